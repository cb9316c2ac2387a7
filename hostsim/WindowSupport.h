// Small pieces shared by the stand-in host's windows.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace hostsim {

// Registers a window class of this program; registering it again fails harmlessly.
inline void RegisterWindowClass(const char* name, WNDPROC procedure, HBRUSH background, UINT style = 0) {
    WNDCLASSA wc{};
    wc.style = style;
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
}

// The object bound to a window of this program, or null.
template <class T>
T* BoundTo(HWND window) {
    return reinterpret_cast<T*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}
inline void Bind(HWND window, void* object) {
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
}

// Unbinds the window from its object, so that no message reaches the object
// any more, and destroys it.
inline void UnbindAndDestroy(HWND window) {
    if (!IsWindow(window)) return;
    Bind(window, nullptr);
    DestroyWindow(window);
}

struct GdiDeleter {
    void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
using Brush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiDeleter>;

}  // namespace hostsim
