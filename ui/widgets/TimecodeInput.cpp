/*
 * Filters typed characters down to those a timecode uses and selects the field's text once on
 * request.
 */
#include "ui/widgets/TimecodeInput.h"

int TimecodeInputFilter(ImGuiInputTextCallbackData* data)
{
    if (!data)
        return 0;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        const ImWchar c = data->EventChar;
        const bool keep = c <= 255 && ((c >= '0' && c <= '9') || c == ':' || c == ';' || c == '.');
        // A non-zero return makes Dear ImGui drop the character.
        return keep ? 0 : 1;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
        bool* selectAll = static_cast<bool*>(data->UserData);
        // Clearing the flag keeps later frames from selecting again over the user's typing.
        if (selectAll && *selectAll) {
            data->SelectAll();
            *selectAll = false;
        }
    }
    return 0;
}
