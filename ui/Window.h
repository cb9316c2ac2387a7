// Window objects: each of the machine's windows is an object bound to its
// handle at creation; the class procedure routes every message to the
// object's handler, which passes what it does not handle to its class's
// default procedure.
#pragma once

#include <windows.h>

#include <atomic>

namespace Tamsic {

class Window {
public:
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // [UI thread] One message of this window.
    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // Destroys the window if it still exists, its last messages going to the
    // class's base procedure: a derived class that handles its own
    // destruction calls Destroy in its destructor.
    virtual ~Window();

    // Readable from any thread (to post to the window); null without a window.
    HWND hwnd() const { return hwnd_.load(std::memory_order_acquire); }
    // [UI thread] Destroys the window now, if it exists; the handler sees
    // every message of the destruction, WM_NCDESTROY last.
    void Destroy();

protected:
    // Creates the window of a class registered with `Procedure`, bound to
    // this object from its first message on. No creation parameter is passed.
    HWND Create(DWORD exStyle, ATOM windowClass, const char* text, DWORD style, HWND parent);
    // The class's own procedure for what the object does not handle.
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);
    // Set by superclasses of a system control to that control's procedure.
    WNDPROC base_ = DefWindowProcA;

public:
    // The procedure of every class of the machine's windows.
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

private:
    std::atomic<HWND> hwnd_{nullptr};
};

// The machine module's instance handle, for the window classes.
HINSTANCE ModuleInstance();

// Registers a class of our own under a name unique in the process, once per
// `kind`: `kind` must be a string with static storage. Returns its atom.
ATOM RegisterOwnClass(const char* kind, UINT style, HBRUSH background, HCURSOR cursor);
// Registers a superclass of the system class `system` ("EDIT", "STATIC"):
// everything of that class but the procedure. `base` receives its procedure.
ATOM RegisterSuperclass(const char* kind, const char* system, WNDPROC& base);
// At DLL unload: unregisters every class registered above.
void UnregisterOwnClasses();

}  // namespace Tamsic
