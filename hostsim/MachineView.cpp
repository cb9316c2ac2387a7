/*
 * Draws the song's machines as a grid of boxes and turns mouse and menu input into parameter
 * windows, machine commands and tempo requests. Every menu choice ends in OnMenu, which tells from
 * the range of the identifier what was chosen. The boxes are laid out afresh from the song's list
 * for each paint and each click, so no layout is stored that could go stale. The song's list and
 * tempo are read under the song's mutex. The frame must outlive the view, which hooks itself into
 * the frame's callbacks and unhooks itself when destroyed.
 */
#include "hostsim/MachineView.h"

#include "hostsim/WindowSupport.h"

#include <algorithm>
#include <iterator>

namespace hostsim {

namespace {

const char kViewClass[] = "HostsimMachineView";
constexpr int kBoxWidth = 120, kBoxHeight = 44, kColumns = 4;
constexpr int kHintHeight = 24;  // the line of help at the bottom
// Menu item identifiers: one block of 256 per loaded machine; below them the Machines menu.
constexpr WORD kFirstCommand = 0x1000;
// Machine items run from 0x0800 up to 0x0FFF; an identifier of 0x1000 or more would be taken for a
// command.
constexpr WORD kFirstMachineItem = 0x0800;
// The Tempo menu: ten beats per minute slower or faster, or one of the tempos listed.
constexpr WORD kSlower = 0x0700, kFaster = 0x0701, kFirstTempoItem = 0x0710;
// The position in this list is the offset of the menu item: 126 stands at index 3 and so has
// identifier 0x0713.
constexpr int kTempos[] = {60, 90, 120, 126, 140, 160, 180};
constexpr int kTempoStep = 10;

COLORREF BoxColour(int type) {
    switch (type) {
    case MT_MASTER: return RGB(210, 210, 210);
    case MT_GENERATOR: return RGB(176, 200, 240);
    default: return RGB(240, 190, 180);
    }
}

}  // namespace

WORD TempoMenuId(int bpm) {
    const auto* listed = std::find(std::begin(kTempos), std::end(kTempos), bpm);
    return listed == std::end(kTempos) ? 0 : static_cast<WORD>(kFirstTempoItem + (listed - std::begin(kTempos)));
}

// Command 5 of machine 2 gives 0x1000 + 512 + 5 = 0x1205. An index of 256 or more would run into
// the next machine's block.
WORD CommandMenuId(int number, int index) { return static_cast<WORD>(kFirstCommand + 256 * number + index); }

// Empty lines between others are kept, so an index stays equal to the line's place in the text:
// "A\n\nB\n" gives "A", "" and "B". A final line counts with or without its newline, and null
// gives no lines.
std::vector<std::string> CommandLines(const char* commands) {
    std::vector<std::string> lines;
    std::string line;
    for (const char* p = commands ? commands : ""; *p; ++p) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

MachineView::MachineView(MainFrame& frame, Song& song, std::vector<MachineInstance*> loaded)
    : frame_(frame), song_(song), loaded_(std::move(loaded)), parameters_(song, frame.hwnd()) {
    RegisterWindowClass(kViewClass, &MachineView::Procedure, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                        CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW);
    RECT client{};
    GetClientRect(frame.hwnd(), &client);
    hwnd_ = CreateWindowExA(0, kViewClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, client.right,
                            client.bottom, frame.hwnd(), nullptr, GetModuleHandleA(nullptr), nullptr);
    // Messages that arrive while the window is still being created come before this binding; the
    // null check in Procedure leaves them to DefWindowProcA.
    Bind(hwnd_, this);
    frame.content = hwnd_;

    menuBar_ = CreateMenu();
    machinesMenu_ = CreatePopupMenu();
    AppendMenuA(menuBar_, MF_POPUP, reinterpret_cast<UINT_PTR>(machinesMenu_), "Machines");
    FillMachinesMenu();
    tempoMenu_ = CreatePopupMenu();
    AppendMenuA(menuBar_, MF_POPUP, reinterpret_cast<UINT_PTR>(tempoMenu_), "Tempo");
    FillTempoMenu();
    // The index in loaded_ becomes the machine number inside the command identifiers, so the order
    // of loaded_ must not change while these menus exist.
    for (size_t i = 0; i < loaded_.size(); ++i)
        AppendMenuA(menuBar_, MF_POPUP, reinterpret_cast<UINT_PTR>(CommandMenu(static_cast<int>(i))),
                    loaded_[i]->self->name.c_str());
    SetMenu(frame.hwnd(), menuBar_);
    frame.onMenu = [this](WORD id) { OnMenu(id); };
    // Both menus are refilled just before they open, because the song's machines and tempo may
    // have changed since the last time.
    frame.onMenuPopup = [this](HMENU menu) {
        if (menu == machinesMenu_) FillMachinesMenu();
        if (menu == tempoMenu_) FillTempoMenu();
    };
}

MachineView::~MachineView() {
    // The callbacks capture this object, so they are cleared before anything they use is torn
    // down.
    frame_.onMenu = nullptr;
    frame_.onMenuPopup = nullptr;
    frame_.content = nullptr;
    // The menu bar is taken off the frame before it is destroyed; DestroyMenu then takes the
    // submenus with it.
    SetMenu(frame_.hwnd(), nullptr);
    DestroyMenu(menuBar_);
    UnbindAndDestroy(hwnd_);
}

// The caller owns the menu returned: the constructor hands it to the menu bar, OnRightClick
// destroys it after use.
HMENU MachineView::CommandMenu(int number) {
    HMENU menu = CreatePopupMenu();
    const std::vector<std::string> lines = CommandLines(loaded_[number]->module.getInfo()->Commands);
    // A machine has a block of 256 identifiers, so further lines get no item.
    for (size_t i = 0; i < lines.size() && i < 256; ++i)
        AppendMenuA(menu, MF_STRING, CommandMenuId(number, static_cast<int>(i)), lines[i].c_str());
    return menu;
}

void MachineView::FillMachinesMenu() {
    while (GetMenuItemCount(machinesMenu_) > 0) DeleteMenu(machinesMenu_, 0, MF_BYPOSITION);
    machineItems_.clear();
    {
        // The names are copied under the lock and the menu is built from the copy, so the song is
        // not held up by menu calls.
        std::lock_guard<std::recursive_mutex> lock(song_.mutex);
        for (const StandInMachine& m : song_.machines) machineItems_.push_back(m.name);
    }
    for (size_t i = 0; i < machineItems_.size() && kFirstMachineItem + i < kFirstCommand; ++i)
        AppendMenuA(machinesMenu_, MF_STRING, kFirstMachineItem + i, machineItems_[i].c_str());
}

int MachineView::Tempo() {
    std::lock_guard<std::recursive_mutex> lock(song_.mutex);
    // Zero means that no request is waiting. Counting from a waiting request lets steps add up:
    // Faster chosen twice at 120 asks for 130, then 140, even if 130 is not yet set.
    const int asked = song_.requestedTempo.load(std::memory_order_acquire);
    return asked ? asked : song_.master.BeatsPerMin;
}

// The tempo now, checked among the listed ones.
void MachineView::FillTempoMenu() {
    while (GetMenuItemCount(tempoMenu_) > 0) DeleteMenu(tempoMenu_, 0, MF_BYPOSITION);
    // Read once, so that the "Now" line and the check mark agree. A tempo outside the list, such
    // as 125, leaves all items unchecked.
    const int now = Tempo();
    AppendMenuA(tempoMenu_, MF_STRING | MF_GRAYED, 0, ("Now " + std::to_string(now) + " BPM").c_str());
    AppendMenuA(tempoMenu_, MF_STRING, kSlower, ("&Slower (-" + std::to_string(kTempoStep) + " BPM)").c_str());
    AppendMenuA(tempoMenu_, MF_STRING, kFaster, ("&Faster (+" + std::to_string(kTempoStep) + " BPM)").c_str());
    AppendMenuA(tempoMenu_, MF_SEPARATOR, 0, nullptr);
    for (size_t i = 0; i < std::size(kTempos); ++i)
        AppendMenuA(tempoMenu_, MF_STRING | (kTempos[i] == now ? MF_CHECKED : 0), kFirstTempoItem + i,
                    (std::to_string(kTempos[i]) + " BPM").c_str());
}

void MachineView::SetTempo(int bpm) {
    // Steps past either limit stop at it, so Slower at the lowest tempo just asks for the lowest
    // again.
    bpm = std::clamp(bpm, kLowestTempo, kHighestTempo);
    Log("tempo menu: " + std::to_string(bpm) + " BPM");
    song_.RequestTempo(bpm);
}

// Boxes fill rows of four in the order of the song's list. The fifth machine (i = 4) starts the
// second row at x = 30, y = 30 + 84 = 114. Each box points at the song's own machine record, not
// at a copy.
std::vector<MachineView::Box> MachineView::Boxes() {
    std::vector<Box> boxes;
    std::lock_guard<std::recursive_mutex> lock(song_.mutex);
    int i = 0;
    for (StandInMachine& m : song_.machines) {
        const int x = 30 + (i % kColumns) * (kBoxWidth + 40), y = 30 + (i / kColumns) * (kBoxHeight + 40);
        boxes.push_back({&m, {x, y, x + kBoxWidth, y + kBoxHeight}});
        ++i;
    }
    return boxes;
}

// Gives an empty rectangle when no machine has the name, and the first match when several do.
RECT MachineView::BoxOf(const std::string& name) {
    for (const Box& box : Boxes())
        if (box.machine->name == name) return box.rect;
    return {};
}

// On a match, `number` receives the index in loaded_ that CommandMenu needs; without one it is
// left untouched.
MachineInstance* MachineView::InstanceOf(StandInMachine* machine, int& number) {
    for (size_t i = 0; i < loaded_.size(); ++i)
        if (loaded_[i]->self == machine) {
            number = static_cast<int>(i);
            return loaded_[i];
        }
    return nullptr;
}

void MachineView::Log(const std::string& line) {
    if (log) log(line);
}

LRESULT CALLBACK MachineView::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = BoundTo<MachineView>(hwnd);
    if (self) {
        // Mouse coordinates are signed 16-bit halves of lParam; the casts keep negative ones
        // negative.
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        switch (message) {
        case WM_PAINT: self->OnPaint(); return 0;
        case WM_SIZE: self->OnSize(); return 0;
        case WM_LBUTTONDBLCLK: self->OnDoubleClick(at); return 0;
        case WM_RBUTTONUP: self->OnRightClick(at); return 0;
        }
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void MachineView::SetFooter(HWND footer) {
    footer_ = footer;
    OnSize();
}

void MachineView::OnSize() {
    // WM_SIZE can come before SetFooter has supplied a window to place.
    if (!footer_) return;
    RECT client{}, footer{};
    GetClientRect(hwnd_, &client);
    GetWindowRect(footer_, &footer);
    const int height = footer.bottom - footer.top;
    // Only the position changes; SWP_NOSIZE makes the zero sizes ignored. With a client height of
    // 400 and a footer 92 high, the top is 400 - 24 - 4 - 92 = 280.
    SetWindowPos(footer_, nullptr, 10, client.bottom - kHintHeight - 4 - height, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void MachineView::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd_, &paint);
    SetBkMode(dc, TRANSPARENT);
    for (const Box& box : Boxes()) {
        Brush fill(CreateSolidBrush(BoxColour(box.machine->Info()->Type)));
        RECT r = box.rect;
        FillRect(dc, &r, fill.get());
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        DrawTextA(dc, box.machine->name.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    RECT client{};
    GetClientRect(hwnd_, &client);
    RECT hint{10, client.bottom - kHintHeight, client.right - 10, client.bottom - 4};
    DrawTextA(dc,
              "Double-click a machine for its parameters, with Alt for its console, with Ctrl for its "
              "peer controllers; right-click it for its commands.",
              -1, &hint, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS);
    EndPaint(hwnd_, &paint);
}

void MachineView::OnDoubleClick(POINT at) {
    for (const Box& box : Boxes()) {
        if (!PtInRect(&box.rect, at)) continue;
        if (song_.DoubleClick(box.machine->handle())) return;
        Log("double-click on " + box.machine->name + ": its parameter window");
        parameters_.Open(box.machine);
        return;
    }
}

void MachineView::OnRightClick(POINT at) {
    for (const Box& box : Boxes()) {
        int number = 0;
        // A box without a loaded instance behind it has no command menu, so a right click there
        // does nothing.
        if (!PtInRect(&box.rect, at) || !InstanceOf(box.machine, number)) continue;
        HMENU menu = CommandMenu(number);
        POINT screen = at;
        ClientToScreen(hwnd_, &screen);
        // TPM_RETURNCMD hands back the chosen identifier instead of sending WM_COMMAND, so it is
        // passed to OnMenu by hand; 0 means the menu was dismissed.
        const UINT id = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr);
        DestroyMenu(menu);
        if (id) OnMenu(static_cast<WORD>(id));
        return;
    }
}

void MachineView::OnMenu(WORD id) {
    if (id == kSlower || id == kFaster) return SetTempo(Tempo() + (id == kFaster ? kTempoStep : -kTempoStep));
    if (id >= kFirstTempoItem && id < kFirstTempoItem + std::size(kTempos))
        return SetTempo(kTempos[id - kFirstTempoItem]);
    if (id >= kFirstMachineItem && id < kFirstCommand) {
        const size_t item = id - kFirstMachineItem;
        if (item >= machineItems_.size()) return;
        // Looked up again by name, since the machine may have left the song after the menu was
        // filled.
        if (StandInMachine* m = song_.Find(machineItems_[item])) parameters_.Open(m);
        return;
    }
    if (id < kFirstCommand) return;
    // Undoes CommandMenuId: 0x1205 - 0x1000 = 517, which is machine 2, command 5.
    const size_t number = (id - kFirstCommand) / 256;
    const int command = (id - kFirstCommand) % 256;
    if (number >= loaded_.size() || !loaded_[number]->valid()) return;  // removed from the song
    Log("command " + std::to_string(command) + " of " + loaded_[number]->self->name);
    loaded_[number]->Command(command);
}

}  // namespace hostsim
