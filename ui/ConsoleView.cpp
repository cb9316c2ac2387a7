/*
 * Shows printed text in a read-only pane above a one-line prompt, and passes what is typed there
 * to the machine. UWM_ADDTEXT makes the view take the waiting backlog and append it to the pane,
 * which turns line feeds into CR LF and breaks overlong lines. Enter goes the other way: the line
 * is echoed in the pane, then queued. Tab asks for a completion, whose answer is collected by the
 * same flush that fetches output. A null machine is allowed: lines are still echoed but go
 * nowhere. The pane must be created before the prompt, which borrows its font.
 */
#include "ui/ConsoleView.h"

#include "machine/MachineWindows.h"
#include "machine/Vexor.h"
#include "ui/Messages.h"
#include "ui/ToolWindow.h"

#include <cctype>
#include <cstring>

namespace Tamsic {

namespace {

constexpr DWORD kPaneStyle = 0x56200944;    // child, visible, clipping, WS_VSCROLL, multiline read-only
constexpr DWORD kPromptStyle = 0x568000C0;  // child, visible, clipping, WS_BORDER, one line
constexpr int kLineLimit = 1024;            // characters taken from the prompt
// The append loop flushes early enough to stay inside this size, so a longer text goes in as
// several insertions.
constexpr size_t kStagingSize = 16384;      // one append's converted text, terminator included
// Eight average characters of the pane's font, in dialog units.
constexpr int kTabStop = 32;

// The pane's length of a character once line feeds are CR LF and carriage returns gone.
long ConvertedLength(char c) { return c == '\n' ? 2 : c == '\r' ? 0 : 1; }

// Counts from `from` to the end, in the pane's terms: "a\r\nb" gives 1 + 0 + 2 + 1 = 4.
long ConvertedLength(const std::string& text, size_t from = 0) {
    long length = 0;
    for (size_t at = from; at < text.size(); ++at) length += ConvertedLength(text[at]);
    return length;
}

// Where the last `limit` converted characters of `text` begin.
size_t TailStart(const std::string& text, long limit) {
    // Walks backwards and stops before the character that would exceed the limit, so a line feed
    // is kept whole or left out. For "ab\ncd" with limit 3, d and c make 2, the line feed would
    // make 4, and the result is 3, the index of c.
    size_t start = text.size();
    for (long length = 0; start > 0; --start) {
        length += ConvertedLength(text[start - 1]);
        if (length > limit) break;
    }
    return start;
}

}  // namespace

// ---- Output pane -----------------------------------------------------------

CPlainTextView::~CPlainTextView() { Destroy(); }  // the window goes before its font

// The class is built on EDIT, so whatever HandleMessage does not answer itself still gets the
// system control's behaviour through Default.
HWND CPlainTextView::Create(HWND parent) {
    static constexpr char kKind[] = "ConsolePane";
    return Window::Create(WS_EX_CLIENTEDGE, RegisterSuperclass(kKind, "EDIT", base_), "", kPaneStyle, parent);
}

LRESULT CPlainTextView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: return OnCreate(wParam, lParam);
    case WM_SETTEXT: return OnSetText(wParam, lParam);
    case WM_PAINT: return OnPaint(wParam, lParam);
    case WM_COMMAND:
        if (OnEditCommand(LOWORD(wParam))) return 0;
        break;
    }
    return Default(message, wParam, lParam);
}

// Keeps the append state in step with text that replaces everything, including the empty text with
// which Append clears the pane. column_ becomes the length of the last line: "ab\r\ncde" gives 3,
// a null text 0. The new text holds no breaks inserted by Append, so breaks_ starts again at 0.
LRESULT CPlainTextView::OnSetText(WPARAM wParam, LPARAM lParam) {
    const LRESULT set = Default(WM_SETTEXT, wParam, lParam);
    const char* text = reinterpret_cast<const char*>(lParam);
    const char* lineEnd = text ? std::strrchr(text, '\n') : nullptr;
    column_ = text ? static_cast<long>(std::strlen(lineEnd ? lineEnd + 1 : text)) : 0;
    breaks_ = 0;
    return set;
}

// Wine's edit control paints whole lines only, and a scroll moves the strip
// below them too: what it moved there would stay. The strip gets the
// control's background after each paint.
LRESULT CPlainTextView::OnPaint(WPARAM wParam, LPARAM lParam) {
    RECT format{}, client{};
    SendMessageA(hwnd(), EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    GetClientRect(hwnd(), &client);
    const LRESULT painted = Default(WM_PAINT, wParam, lParam);
    // The format rectangle reaches the bottom edge, so there is no strip to fill.
    if (format.bottom >= client.bottom) return painted;
    const RECT strip{client.left, format.bottom, client.right, client.bottom};
    HDC dc = GetDC(hwnd());
    // Asks the parent for the brush, as a read-only edit control does for its own background, so
    // the strip matches the text area. The dialog face colour serves when the parent returns none.
    const auto brush = reinterpret_cast<HBRUSH>(SendMessageA(
        GetParent(hwnd()), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd())));
    FillRect(dc, &strip, brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
    ReleaseDC(hwnd(), dc);
    return painted;
}

// Each forced break put two characters, CR LF, into the control that no printed text contained.
// Taking them off makes the result comparable with the sums of ConvertedLength in Append.
long CPlainTextView::Length() const { return GetWindowTextLengthA(hwnd()) - 2 * breaks_; }

// The extra character is room for the terminator; the resize to the copied count removes it again.
std::string CPlainTextView::Text() const {
    std::string text(GetWindowTextLengthA(hwnd()) + 1, '\0');
    text.resize(GetWindowTextA(hwnd(), text.data(), static_cast<int>(text.size())));
    return text;
}

void CPlainTextView::SetText(const std::string& text) { SetWindowTextA(hwnd(), text.c_str()); }

// Works in two passes: the first only counts, to find which texts would survive, and the second
// converts and inserts those. `fresh` means that the pane's present content is to be discarded, as
// when older output was dropped from the queue.
void CPlainTextView::Append(const std::deque<std::string>& texts, bool fresh) {
    const HWND pane = hwnd();
    if (!pane) return;
    // Only the texts after the last point where the pane would be emptied stay visible.
    size_t first = 0, firstStart = 0;
    bool empty = fresh;
    long length = fresh ? 0 : Length();
    for (size_t i = 0; i < texts.size(); ++i) {
        // The limit is tested before a text is added, so the pane may exceed it by one text. With
        // a limit of 16,000, a text of 3,000 after 15,000 stays whole at 18,000; the next text
        // then starts an emptied pane.
        if (length > kLimit) {
            first = i;
            firstStart = 0;
            empty = true;
            length = 0;
        }
        const long added = ConvertedLength(texts[i]);
        // Nothing before this text can remain, so the pane restarts with the text's tail. Later
        // texts are still counted on top of it.
        if (added > kLimit) {  // fills the pane by itself
            first = i;
            firstStart = TailStart(texts[i], kLimit);
            empty = true;
            length = ConvertedLength(texts[i], firstStart);
        } else {
            length += added;
        }
    }
    // A person who scrolled up to read keeps the place, and the selection
    // made there, as a terminal keeps them; at the end the pane follows the text.
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_ALL;
    // True when the last line is below the visible page. With nMax 99 and nPage 20, position 80 is
    // the end, since 80 + 20 exceeds 99, while 79 counts as scrolled up. A pane about to be
    // emptied has no place to keep.
    const bool scrolledUp = !empty && GetScrollInfo(pane, SB_VERT, &scroll) && scroll.nPage > 0 &&
                            scroll.nPos + static_cast<int>(scroll.nPage) <= scroll.nMax;
    // The first visible line and the selection must be read before the caret moves to the end
    // below, which changes both.
    const LRESULT firstShown = SendMessageA(pane, EM_GETFIRSTVISIBLELINE, 0, 0);
    DWORD selectionStart = 0, selectionEnd = 0;
    SendMessageA(pane, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart), reinterpret_cast<LPARAM>(&selectionEnd));
    const bool selected = selectionStart != selectionEnd;
    // Drawn once, when the text is in: the scrolls in between leave no
    // half-drawn lines behind.
    SendMessageA(pane, WM_SETREDRAW, FALSE, 0);
    // Goes through OnSetText, which also resets column_ and breaks_; the loop below relies on
    // that.
    if (empty) SetWindowTextA(pane, "");
    const LPARAM end = GetWindowTextLengthA(pane);
    // EM_REPLACESEL writes over the selection, so an empty selection at the end turns it into an
    // append.
    SendMessageA(pane, EM_SETSEL, end, end);
    SendMessageA(pane, EM_SCROLLCARET, 0, 0);

    char staging[kStagingSize];
    size_t staged = 0;
    // Hands the staged text to the control and empties the buffer. The caret ends up behind the
    // inserted text, so the next chunk follows on. FALSE keeps the insertion out of the undo
    // buffer.
    auto insert = [&] {
        if (staged == 0) return;
        staging[staged] = 0;
        SendMessageA(pane, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(staging));
        staged = 0;
    };
    long lineEnds = 0;
    auto lineEnd = [&] {
        staging[staged++] = '\r';
        staging[staged++] = '\n';
        column_ = 0;
        ++lineEnds;
    };
    for (size_t i = first; i < texts.size(); ++i) {
        for (size_t at = i == first ? firstStart : 0; at < texts[i].size(); ++at) {
            const char c = texts[i][at];
            if (c == '\r') continue;
            if (c == '\n') {
                lineEnd();
            } else {
                // column_ survives between calls, so a line printed in several pieces is measured
                // as one. The break comes before the character that would be too many, and is
                // counted so that Length can leave it out.
                if (column_ >= kLongestLine) {
                    lineEnd();
                    ++breaks_;
                }
                staging[staged++] = c;
                ++column_;
            }
            // Room for a line end, a character and the terminator.
            if (staged + 5 > kStagingSize) insert();
        }
    }
    insert();
    if (scrolledUp) {
        // Wine's EM_SETSEL scrolls to the selection; the line scroll below undoes that.
        if (selected) SendMessageA(pane, EM_SETSEL, selectionStart, static_cast<LPARAM>(selectionEnd));
        // The scroll is relative, hence the difference from the line now on top. Text was added
        // only at the end, so firstShown still names the same line.
        SendMessageA(pane, EM_LINESCROLL, 0, firstShown - SendMessageA(pane, EM_GETFIRSTVISIBLELINE, 0, 0));
    } else if (lineEnds > 0) {
        // Asks for more lines than were added; the control stops at its last line, so overshooting
        // does no harm.
        SendMessageA(pane, EM_LINESCROLL, 0, 2 * lineEnds);
    }
    SendMessageA(pane, WM_SETREDRAW, TRUE, 0);
    // Turning redraw on again paints nothing by itself. The whole pane is invalidated, with its
    // frame so that the scroll bar shows the new range.
    RedrawWindow(pane, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE);
}

LRESULT CPlainTextView::OnCreate(WPARAM wParam, LPARAM lParam) {
    // The base procedure goes first, and its -1 is passed on because it makes the window's
    // creation fail. The font set afterwards stays owned by font_; the control only uses it.
    const LRESULT created = Default(WM_CREATE, wParam, lParam);
    if (created == -1) return created;
    LOGFONTA logFont{};
    logFont.lfHeight = 10;
    std::strcpy(logFont.lfFaceName, "Lucida Console");
    font_.reset(CreateFontIndirectA(&logFont));
    SendMessageA(hwnd(), WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
    const int tabStop = kTabStop;
    SendMessageA(hwnd(), EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&tabStop));
    // A single printed text may be longer than the 16,000 characters the pane
    // keeps between texts; the default limit would cut it.
    SendMessageA(hwnd(), EM_SETLIMITTEXT, 0, 0);
    return created;
}

// Returns true when the command was carried out here; false lets HandleMessage pass it to the base
// procedure. The commands that act on everything select all the text first, since WM_CLEAR touches
// only the selection.
bool CPlainTextView::OnEditCommand(WORD id) {
    switch (id) {
    case 0xE120: SendMessageA(hwnd(), WM_CLEAR, 0, 0); return true;
    case 0xE121:
        SendMessageA(hwnd(), EM_SETSEL, 0, -1);
        SendMessageA(hwnd(), WM_CLEAR, 0, 0);
        return true;
    case 0xE122: SendMessageA(hwnd(), WM_COPY, 0, 0); return true;
    case 0xE123: SendMessageA(hwnd(), WM_CUT, 0, 0); return true;
    case 0xE125: SendMessageA(hwnd(), WM_PASTE, 0, 0); return true;
    case 0xE12A:
        SendMessageA(hwnd(), EM_SETSEL, 0, -1);
        SendMessageA(hwnd(), EM_SCROLLCARET, 0, 0);
        return true;
    case 0xE12B: SendMessageA(hwnd(), EM_UNDO, 0, 0); return true;
    }
    return false;
}

// ---- Prompt ----------------------------------------------------------------

HWND ConsoleView::CPythonPrompt::Create(HWND parent) {
    static constexpr char kKind[] = "ConsolePrompt";
    return Window::Create(0, RegisterSuperclass(kKind, "EDIT", base_), "", kPromptStyle, parent);
}

// The arrow keys and Tab end here, since the edit control would otherwise act on them itself.
// Character 3 is Ctrl+C: it goes on to the control, which copies, only when there is a selection.
LRESULT ConsoleView::CPythonPrompt::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_KEYDOWN:
        if (wParam == VK_UP || wParam == VK_DOWN) {
            OnHistoryKey(wParam);
            return 0;
        }
        if (wParam == VK_CANCEL) {  // Ctrl+Break
            if (console_.machine) console_.machine->Interrupt();
            return 0;
        }
        break;
    case WM_CHAR:
        if (wParam == '\r') OnEnter();  // and on to the edit control
        if (wParam == 3 && OnCopyOrInterrupt()) return 0;
        if (wParam == '\t') {
            OnTab();
            return 0;
        }
        break;
    }
    return Default(message, wParam, lParam);
}

std::string ConsoleView::CPythonPrompt::Text() const {
    std::string text(GetWindowTextLengthA(hwnd()) + 1, '\0');
    text.resize(GetWindowTextA(hwnd(), text.data(), static_cast<int>(text.size())));
    return text;
}

// With a selection, its end is taken as the caret.
DWORD ConsoleView::CPythonPrompt::Caret() const {
    DWORD start = 0, end = 0;
    SendMessageA(hwnd(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return end;
}

// Returns true when the key was used as an interrupt, even with no machine to receive it, and
// false when selected text is to be copied.
bool ConsoleView::CPythonPrompt::OnCopyOrInterrupt() {
    DWORD start = 0, end = 0;
    SendMessageA(hwnd(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    if (start != end) return false;
    if (console_.machine) console_.machine->Interrupt();
    return true;
}

namespace {

// Dots count, so a dotted name is completed as a whole. Bytes from 0x80 up count too, so a name
// with non-ASCII letters is not cut. The cast is needed because isalnum is undefined for negative
// values.
bool IsWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// The name before the caret goes to the machine; its console thread answers.
void ConsoleView::CPythonPrompt::OnTab() {
    // Text after the caret is ignored. From "print(os.pa" the scan stops at the bracket and asks
    // for "os.pa"; with no name before the caret nothing is asked.
    const std::string text = Text().substr(0, Caret());
    size_t start = text.size();
    while (start > 0 && IsWordCharacter(text[start - 1])) --start;
    if (start < text.size() && console_.machine) console_.machine->Console().RequestCompletion(text.substr(start));
}

// The answer comes later, so it is used only if the word still stands right before the caret. For
// "print(os.pa" with caret 11, the five characters from 6 match, "os.path" replaces them and the
// caret moves to 13. Testing the caret against the word's size first keeps the unsigned
// subtraction from wrapping.
void ConsoleView::CPythonPrompt::Complete(const std::string& word, const std::string& completion) {
    const std::string text = Text();
    const DWORD caret = Caret();
    if (word.empty() || caret < word.size() || text.compare(caret - word.size(), word.size(), word) != 0)
        return;  // typed on meanwhile
    const std::string completed = text.substr(0, caret - word.size()) + completion;
    SetWindowTextA(hwnd(), (completed + text.substr(caret)).c_str());
    SendMessageA(hwnd(), EM_SETSEL, completed.size(), static_cast<LPARAM>(completed.size()));
}

void ConsoleView::CPythonPrompt::OnEnter() {
    char buffer[kLineLimit];
    *reinterpret_cast<WORD*>(buffer) = kLineLimit;
    // EM_GETLINE reads the buffer's size from its first word and adds no terminator, so the line
    // is built from the returned count.
    const LRESULT copied = SendMessageA(hwnd(), EM_GETLINE, 0, reinterpret_cast<LPARAM>(buffer));
    const std::string line(buffer, copied > 0 && copied <= kLineLimit ? copied : 0);
    history_.push_back(line);
    // -1 means that no history line is being shown, so the next Up starts from the newest.
    historyIndex_ = -1;
    // The echo is written before the line is queued, so it stands above whatever the line prints.
    // Continues is also asked first, while it still describes the block this line was typed into.
    console_.AppendText(console_.machine && console_.machine->Console().Continues() ? "... " : ">>> ");
    console_.AppendText(line.c_str());
    console_.AppendText("\n");
    SetWindowTextA(hwnd(), "");
    if (console_.machine) console_.machine->Console().QueueInput(line.c_str());
    console_.ShowBusy();
}

// Up stops at the oldest line and Down at the newest. With three lines, Up gives 2, 1, 0 and then
// 0 again; Down from there gives 1 and 2, then leaves the prompt as it is. Down does nothing
// before the first Up.
void ConsoleView::CPythonPrompt::OnHistoryKey(WPARAM key) {
    if (history_.empty()) return;
    const int last = static_cast<int>(history_.size()) - 1;
    if (key == VK_UP) {
        historyIndex_ = historyIndex_ == -1 ? last : historyIndex_ > 0 ? historyIndex_ - 1 : 0;
    } else {
        if (historyIndex_ == -1 || historyIndex_ >= last) return;
        ++historyIndex_;
    }
    Recall();
}

// What was typed is replaced; the recalled line is selected, so typing replaces it too.
void ConsoleView::CPythonPrompt::Recall() {
    SetWindowTextA(hwnd(), history_[historyIndex_].c_str());
    SendMessageA(hwnd(), EM_SETSEL, 0, -1);
    SendMessageA(hwnd(), EM_SCROLLCARET, 0, 0);
}

// ---- View ------------------------------------------------------------------

HWND ConsoleView::Create(HWND frame) {
    static constexpr char kKind[] = "ConsoleView";
    const ATOM viewClass = RegisterOwnClass(kKind, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                                            reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), LoadCursor(nullptr, IDC_ARROW));
    return Window::Create(0, viewClass, "", kViewStyle, frame);
}

LRESULT ConsoleView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Without the test for zero, a UWM_ADDTEXT of 0 would match WM_NULL.
    if (UWM_ADDTEXT && message == UWM_ADDTEXT) {
        FlushText();
        return 0;
    }
    switch (message) {
    case WM_CREATE: return OnCreate(wParam, lParam);
    case WM_SIZE: OnSize(); return 0;
    // A window property has to be removed before its window is gone. The message still goes on to
    // Default.
    case WM_DESTROY: RemovePropA(hwnd(), kBusyProperty); break;
    case MachineWindows::WM_RUNLOADGATE: OnLoadGate(); return 0;
    case MachineWindows::WM_RUNDEFERRED: OnDeferredCommands(); return 0;
    }
    return Default(message, wParam, lParam);
}

// Both children must exist before FlushText, which writes to them. It picks up output that was
// queued before there was a window to show it.
LRESULT ConsoleView::OnCreate(WPARAM wParam, LPARAM lParam) {
    output_.Create(hwnd());
    prompt_.Create(hwnd());
    const WPARAM font = SendMessageA(output_.hwnd(), WM_GETFONT, 0, 0);
    SendMessageA(prompt_.hwnd(), WM_SETFONT, font, TRUE);
    FlushText();
    return Default(WM_CREATE, wParam, lParam);
}

void ConsoleView::OnLoadGate() {
    if (machine) machine->RunLoadGate();
}

void ConsoleView::OnDeferredCommands() {
    if (machine) machine->RunDeferredCommands();
}

// The prompt keeps its fixed height at the bottom and the pane gets the rest: were promptHeight
// 20, a client area 300 high would leave 280 for the pane.
void ConsoleView::OnSize() {
    RECT c{};
    GetClientRect(hwnd(), &c);
    SetWindowPos(output_.hwnd(), nullptr, c.left, c.top, c.right - c.left, (c.bottom - promptHeight) - c.top,
                 SWP_NOZORDER);
    SetWindowPos(prompt_.hwnd(), nullptr, c.left, c.bottom - promptHeight, c.right - c.left, promptHeight,
                 SWP_NOZORDER);
}

// Writes straight to the pane, past the machine's queue, so it also works without a machine.
void ConsoleView::AppendText(const char* text) {
    if (!text) return;
    output_.Append({text}, false);
}

void ConsoleView::FlushText() {
    if (!machine) return;
    ConsoleQueues::Backlog backlog = machine->Console().TakeText();
    // When the queue dropped texts, what the pane shows no longer joins up with what follows, so
    // the pane starts afresh.
    if (!backlog.texts.empty()) output_.Append(backlog.texts, backlog.dropped);
    const auto [word, completion] = machine->Console().TakeCompletion();
    // An empty completion means that none is waiting.
    if (!completion.empty()) prompt_.Complete(word, completion);
    ShowBusy();
}

// The window property mirrors whether the console thread is busy, and is brought up to date after
// Enter and after each flush. Only its presence matters here; the 1 is just a non-null value.
void ConsoleView::ShowBusy() {
    if (machine && machine->Console().ThreadBusy())
        SetPropA(hwnd(), kBusyProperty, reinterpret_cast<HANDLE>(1));
    else
        RemovePropA(hwnd(), kBusyProperty);
}

}  // namespace Tamsic
