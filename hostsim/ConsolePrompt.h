// Typing at a machine's console from the host's side: the console is a tool
// window owned by the main frame, titled with the machine's name, whose view
// holds a multi-line output pane and a one-line prompt.
#pragma once

#include <windows.h>

#include <string>

namespace hostsim {

// The prompt of the console titled `machineName` (or "<name> Console") that
// `mainFrame` owns; null if there is none.
HWND FindConsolePrompt(HWND mainFrame, const std::string& machineName);
// Puts `line` into the prompt and presses Enter there; false when the line
// is longer than the prompt takes, which cuts it.
bool TypeLine(HWND prompt, const std::string& line);
// [the console's thread] True while the console's own thread has typed lines
// to run or runs one, as the console view's "VexorConsoleBusy" property says;
// a command line waiting for the machine's tick does not count.
bool ConsoleBusy(HWND prompt);

}  // namespace hostsim
