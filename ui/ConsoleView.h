// The console: an output pane that shows what the script prints and a
// one-line prompt whose lines run at the machine's next tick.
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
    ~CPlainTextView() override;
    HWND Create(HWND parent);
    HFONT Font() const { return font_.get(); }

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnCreate(WPARAM wParam, LPARAM lParam);
    // The edit commands of a host's Edit menu.
    bool OnEditCommand(WORD id);

    GdiObject<HFONT> font_;
};

class ConsoleView : public Window {
public:
    // The frame class that holds this view.
    static constexpr const char kFrameKind[] = "ConsoleFrame";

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

    HWND OutputWindow() const { return output_.hwnd(); }
    HWND PromptWindow() const { return prompt_.hwnd(); }

    // The owning machine; set by Init.
    Vexor* machine = nullptr;
    const int promptHeight = 20;

private:
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnCreate(WPARAM wParam, LPARAM lParam);
    void OnSize();

    // Appends texts in order as one append each would, the pane emptied before
    // any text while it holds more than 16,000 characters; `fresh` starts
    // from an empty pane. Converts through a staging buffer in pieces.
    void AppendTexts(const std::deque<std::string>& texts, bool fresh);

    CPlainTextView output_;
    CPythonPrompt prompt_;
};

}  // namespace Tamsic
