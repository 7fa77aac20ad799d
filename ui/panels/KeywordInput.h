#pragma once
// The keyword text field of the inspector, the batch editor and the Material
// face. UI thread only.
// Stand-in: a plain single-line text field with the final arguments; it offers
// no completion from the keyword index yet (index and flags are unused).
#include <imgui.h>

#include <cstddef>

struct KeywordIndex;

// Edits buf (bufSize bytes, NUL-terminated) in place at the given width (the
// current item width when <= 0), showing hint while it is empty. True on the
// frame the text was committed (Enter, or the field losing the keyboard after
// an edit).
bool KeywordInput(const char* id, const char* hint, char* buf, size_t bufSize, const KeywordIndex* index, float width,
                  ImGuiInputTextFlags flags);
