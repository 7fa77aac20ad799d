#pragma once
// Small routines of the main window's own: the text of a title-band tab
// button and the character filter of the timecode field.
#include <imgui.h>

#include <string>

// The text a tab button shows: compact, the label up to its first double
// space (the icon glyph), at most 15 bytes; otherwise the whole label.
// tooltip receives what a compact button's tooltip shows: the text after
// the double space, or the whole label when there is none.
std::string TabButtonText(const std::string& label, bool compact, std::string* tooltip = nullptr);

// Input-text callback of a timecode field (CharFilter | CallbackAlways):
// accepts digits, ':', ';' and '.' only; on other events, when the bool
// passed as user data is set, selects the whole text and clears it.
int TimecodeFieldFilter(ImGuiInputTextCallbackData* data);
