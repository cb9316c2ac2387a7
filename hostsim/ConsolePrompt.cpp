#include "hostsim/ConsolePrompt.h"

#include <vector>

namespace hostsim {

namespace {

struct Search {
    HWND owner;
    std::string name;
    HWND prompt = nullptr;
};

std::string TextOf(HWND window) {
    char text[512];
    const int n = GetWindowTextA(window, text, sizeof text);
    return std::string(text, n > 0 ? n : 0);
}

// The one-line edit beside a read-only multi-line one among the view's children.
HWND PromptIn(HWND view) {
    HWND prompt = nullptr;
    bool pane = false;
    for (HWND child = GetWindow(view, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const LONG style = GetWindowLongA(child, GWL_STYLE);
        // Both bits must be set: an editable multi-line control counts as neither pane nor prompt.
        if ((style & (ES_MULTILINE | ES_READONLY)) == (ES_MULTILINE | ES_READONLY))
            pane = true;
        else if (!(style & ES_MULTILINE))
            prompt = child;
    }
    return pane ? prompt : nullptr;
}

BOOL CALLBACK Visit(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<Search*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId() || GetWindow(window, GW_OWNER) != search.owner) return TRUE;
    const std::string text = TextOf(window);
    if (text != search.name && text != search.name + " Console") return TRUE;
    if (HWND view = GetWindow(window, GW_CHILD)) search.prompt = PromptIn(view);
    // FALSE ends the enumeration; a window with a matching title but no prompt lets it go on.
    return search.prompt ? FALSE : TRUE;
}

}  // namespace

HWND FindConsolePrompt(HWND mainFrame, const std::string& machineName) {
    Search search{mainFrame, machineName};
    EnumWindows(&Visit, reinterpret_cast<LPARAM>(&search));
    return search.prompt;
}

bool TypeLine(HWND prompt, const std::string& line) {
    const LRESULT room = SendMessageA(prompt, EM_GETLIMITTEXT, 0, 0);
    SetWindowTextA(prompt, line.c_str());
    SendMessageA(prompt, WM_CHAR, '\r', 0);
    return room <= 0 || line.size() <= static_cast<size_t>(room);
}

bool ConsoleBusy(HWND prompt) { return prompt && GetPropA(GetParent(prompt), "VexorConsoleBusy"); }

}  // namespace hostsim
