// The console: an output pane that shows what the script prints and a
// one-line prompt whose lines the machine runs on its console thread.
#pragma once

#include "ui/Gdi.h"
#include "ui/Window.h"

#include <deque>
#include <string>
#include <vector>

namespace Tamsic {

class Vexor;

// The output pane: a read-only superclass of EDIT that owns the console font.
class CPlainTextView : public Window {
public:
    // Characters a text keeps in the pane; the pane is emptied before a text
    // while it holds more.
    static constexpr long kLimit = 16000;
    // Longest line the pane draws: the edit control wraps a line in time that
    // grows with the square of its length, so longer ones are broken.
    static constexpr long kLongestLine = 256;

    ~CPlainTextView() override;
    HWND Create(HWND parent);
    HFONT Font() const { return font_.get(); }

    // [UI thread] Appends texts in order as one append each would: line feeds
    // become CR LF, carriage returns go. The pane is emptied before any text
    // while it holds more than kLimit characters, and before a text longer
    // than that, of which only the last kLimit characters are kept; `fresh`
    // starts from an empty pane.
    void Append(const std::deque<std::string>& texts, bool fresh);
    // [UI thread] The text shown: CR LF line ends, and those the pane put
    // into long lines. SetText puts `text` in place of it.
    std::string Text() const;
    void SetText(const std::string& text);

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnCreate(WPARAM wParam, LPARAM lParam);
    LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
    LRESULT OnPaint(WPARAM wParam, LPARAM lParam);
    // The edit commands of a host's Edit menu.
    bool OnEditCommand(WORD id);
    // The characters shown, not counting the line breaks the pane made.
    long Length() const;

    GdiObject<HFONT> font_;
    // Characters after the pane's last line end, and the line ends it put
    // into long lines; both follow every change of the text.
    long column_ = 0;
    long breaks_ = 0;
};

class ConsoleView : public Window {
public:
    // The frame class that holds this view.
    static constexpr const char kFrameKind[] = "ConsoleFrame";
    // A property of the view's window, there while the console thread has
    // typed lines to run or runs one (a command line waiting for its tick
    // does not count): a program that types lines can wait for them.
    static constexpr const char kBusyProperty[] = "VexorConsoleBusy";

    class CPythonPrompt : public Window {
    public:
        explicit CPythonPrompt(ConsoleView& console) : console_(console) {}
        HWND Create(HWND parent);
        // Puts `completion` in place of `word` if the prompt still ends there.
        void Complete(const std::string& word, const std::string& completion);

    private:
        LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
        void OnEnter();
        void OnHistoryKey(WPARAM key);
        // Ctrl+C with nothing selected; otherwise the edit control copies.
        bool OnCopyOrInterrupt();
        void OnTab();
        void Recall();
        std::string Text() const;
        DWORD Caret() const;

        ConsoleView& console_;
        std::vector<std::string> history_;
        int historyIndex_ = -1;
    };

    ConsoleView() : prompt_(*this) {}
    // [UI thread] Creates the view, its pane and its prompt as a child of `frame`.
    HWND Create(HWND frame);

    // [UI thread] Appends one text at the end of the pane.
    void AppendText(const char* text);
    // [UI thread] Moves everything waiting in the machine's output queue into the pane.
    void FlushText();

    // [UI thread] The output pane's text (CPlainTextView::Text), and the pane set to `text`.
    std::string OutputText() const { return output_.Text(); }
    void SetOutputText(const std::string& text) { output_.SetText(text); }

    HWND OutputWindow() const { return output_.hwnd(); }
    HWND PromptWindow() const { return prompt_.hwnd(); }

    // The owning machine; set when the machine makes its windows.
    Vexor* machine = nullptr;
    const int promptHeight = 20;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnCreate(WPARAM wParam, LPARAM lParam);
    void OnSize();
    void OnLoadGate();
    void OnDeferredCommands();
    void ShowBusy();

    CPlainTextView output_;
    CPythonPrompt prompt_;
};

}  // namespace Tamsic
