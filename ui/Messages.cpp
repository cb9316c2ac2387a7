/*
 * Holds three message ids that stay 0 until RegisterMessages first runs; Windows then returns the
 * same id for the same string throughout the session.
 */
#include "ui/Messages.h"

#include <mutex>

namespace Tamsic {

UINT UWM_ADDTEXT = 0;
UINT UWM_UPDATEPEERS = 0;
UINT UWM_KEEPFOREGROUND = 0;

void RegisterMessages() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        UWM_ADDTEXT = RegisterWindowMessageA("UWM_ADDTEXT");
        UWM_UPDATEPEERS = RegisterWindowMessageA("UWM_UPDATEPEERS");
        UWM_KEEPFOREGROUND = RegisterWindowMessageA("UWM_KEEPFOREGROUND");
    });
}

}  // namespace Tamsic
