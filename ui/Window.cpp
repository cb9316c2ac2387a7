#include "ui/Window.h"
#include "host/HostEdge.h"

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace Tamsic {

namespace {

// The object whose window this thread is creating: bound at the window's first message.
thread_local Window* t_creating = nullptr;

struct RegisteredClass {
    ATOM atom;
    WNDPROC base;
};

// Process-wide: one class per kind, registered on first use by the UI thread.
std::map<const char*, RegisteredClass>& Classes() {
    // Keys compare by address, not text: an equal string at another address misses here, and
    // registering its identical class name again fails.
    static std::map<const char*, RegisteredClass> classes;
    return classes;
}

std::string UniqueClassName(const char* kind) {
    char name[128];
    std::snprintf(name, sizeof name, "Tamsic.%s.%p", kind, static_cast<void*>(ModuleInstance()));
    return name;
}

ATOM Register(const char* kind, WNDCLASSA wc, WNDPROC base) {
    const std::string name = UniqueClassName(kind);
    wc.lpfnWndProc = &Window::Procedure;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = name.c_str();
    const ATOM atom = RegisterClassA(&wc);
    // A failed registration is not recorded, so the next call for this kind tries again.
    if (atom) Classes()[kind] = {atom, base};
    return atom;
}

}  // namespace

HINSTANCE ModuleInstance() {
    HMODULE module = nullptr;
    // Looks the module up by an address inside it; the reference count stays unchanged, so this
    // call does not keep the DLL loaded.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&ModuleInstance), &module);
    return module;
}

ATOM RegisterOwnClass(const char* kind, UINT style, HBRUSH background, HCURSOR cursor) {
    auto found = Classes().find(kind);
    if (found != Classes().end()) return found->second.atom;
    WNDCLASSA wc{};
    wc.style = style;
    wc.hbrBackground = background;
    wc.hCursor = cursor;
    return Register(kind, wc, DefWindowProcA);
}

ATOM RegisterSuperclass(const char* kind, const char* system, WNDPROC& base) {
    auto found = Classes().find(kind);
    if (found != Classes().end()) {
        base = found->second.base;
        return found->second.atom;
    }
    WNDCLASSA wc{};
    // Fills in the system class's style and extra bytes, which the superclass must keep for the
    // original procedure to work.
    if (!GetClassInfoA(nullptr, system, &wc)) return 0;
    base = wc.lpfnWndProc;
    return Register(kind, wc, base);
}

void UnregisterOwnClasses() {
    // Windows of these classes must be gone by now, since Windows refuses to unregister a class
    // still in use.
    for (const auto& entry : Classes()) UnregisterClassA(MAKEINTATOM(entry.second.atom), ModuleInstance());
    Classes().clear();
}

// The derived part, and with it the handler, is gone here: the window's last
// messages go straight to its class's base procedure, which frees what a
// system control keeps for the window.
Window::~Window() {
    if (HWND window = hwnd()) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base_));
        hwnd_.store(nullptr, std::memory_order_release);
        DestroyWindow(window);
    }
}

// The handler sees WM_DESTROY and WM_NCDESTROY; Procedure lets go of the window at the latter.
void Window::Destroy() {
    if (HWND window = hwnd()) DestroyWindow(window);
}

HWND Window::Create(DWORD exStyle, ATOM windowClass, const char* text, DWORD style, HWND parent) {
    if (!windowClass) return nullptr;
    t_creating = this;
    HWND window = CreateWindowExA(exStyle, MAKEINTATOM(windowClass), text, style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr, ModuleInstance(), nullptr);
    t_creating = nullptr;
    return window;
}

LRESULT Window::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcA(base_, hwnd(), message, wParam, lParam);
}

LRESULT CALLBACK Window::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Window*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!self && t_creating) {
        // Emptying the slot here keeps a window created inside this handler from binding to the
        // same object.
        self = std::exchange(t_creating, nullptr);
        self->hwnd_.store(hwnd, std::memory_order_release);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (!self) return DefWindowProcA(hwnd, message, wParam, lParam);
    // The host's message loop is not ours to unwind.
    const LRESULT result =
        AtHostEdge<LRESULT>("window message", 0, [&] { return self->HandleMessage(message, wParam, lParam); });
    // Unbinds only after the handler, which may still use hwnd() during WM_NCDESTROY, as
    // ToolWindow does to hide its frame.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        self->hwnd_.store(nullptr, std::memory_order_release);
    }
    return result;
}

}  // namespace Tamsic
