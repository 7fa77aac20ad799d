/*
 * Splits a tab label at its double space for compact buttons and screens what is typed into a
 * timecode field. Both routines work on their arguments alone and keep no state between calls.
 */
#include "ui/widgets/MainWindowUtils.h"

std::string TabButtonText(const std::string& label, bool compact, std::string* tooltip)
{
    const size_t gap = label.find("  ");
    // The + 2 steps over both spaces: "X  Project" has its gap at 1, so the tooltip is "Project"
    // and the compact text "X".
    if (tooltip)
        *tooltip = gap == std::string::npos ? label : label.substr(gap + 2);
    if (!compact)
        return label;
    std::string text = label.substr(0, gap == std::string::npos ? label.size() : gap);
    if (text.size() > 15) {
        // Cut on a character boundary: no half glyph reaches the font.
        size_t n = 15;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
            n--;
        text.resize(n);
    }
    return text;
}

int TimecodeFieldFilter(ImGuiInputTextCallbackData* data)
{
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        const ImWchar c = data->EventChar;
        if (c > 255)
            return 1;
        return (c >= '0' && c <= '9') || c == ':' || c == ';' || c == '.' ? 0 : 1;
    }
    // The flag is cleared once honoured, so the next callback leaves the user's own caret and
    // selection alone.
    bool* selectAll = static_cast<bool*>(data->UserData);
    if (selectAll && *selectAll) {
        data->SelectionStart = 0;
        data->SelectionEnd = data->BufTextLen;
        data->CursorPos = data->BufTextLen;
        *selectAll = false;
    }
    return 0;
}
