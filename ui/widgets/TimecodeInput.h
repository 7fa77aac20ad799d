#pragma once
// The input-text callback of the fields a timecode is typed into.
#include <imgui.h>

// As a character filter (ImGuiInputTextFlags_CallbackCharFilter) it keeps
// digits, ':', ';' and '.' and drops everything else; as the always-callback
// (ImGuiInputTextFlags_CallbackAlways) it selects the whole text once when the
// bool its user data points at is set, and clears that bool. UI thread only.
int TimecodeInputFilter(ImGuiInputTextCallbackData* data);
