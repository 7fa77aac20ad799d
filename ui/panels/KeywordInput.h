#pragma once
// The keyword text field of the inspector, the batch editor and the Material
// face: a single-line field whose word under the caret is completed from the
// libraries' keyword index. Up and Down choose a suggestion, Tab takes it,
// Enter takes it only when the user moved to it (Up, Down or the pointer) and
// otherwise keeps what was typed; Escape closes the list until the text
// changes. UI thread only.
//
// Keys the list takes are claimed (Shortcuts::ClaimKey) and hidden from the
// text field, so neither the field, keyboard navigation nor the shortcut scan
// acts on them as well.
#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

struct KeywordIndex;

// Set while a keyword field shows its completion list for the active field;
// the main window clears it at the start of every frame.
extern bool g_AutocompleteActive;

// Edits buf (bufSize bytes, NUL-terminated) in place at the given width (the
// current item width when <= 0), showing hint while it is empty; flags are the
// text field's own. Returns the field's result: edited this frame, or Enter
// with ImGuiInputTextFlags_EnterReturnsTrue (an Enter that takes a suggestion
// is the list's, not the field's). index may be null (no completion).
bool KeywordInput(const char* id, const char* hint, char* buf, size_t bufSize, const KeywordIndex* index, float width,
                  ImGuiInputTextFlags flags);

// The word at a byte offset of keyword text: separators are ' ', '+' and '-'
// (a word may carry a leading + or -, which stays outside it). The prefix
// runs from start to the cursor, the tail from the cursor to the next
// separator or the end.
struct KeywordWord {
    int start = 0;
    int prefixLen = 0;
    int tailLen = 0;
};
KeywordWord KeywordWordAt(const char* text, int cursor);

// Puts suggestion in place of the word at the text field's cursor, followed by
// one space unless a space already follows, and leaves the cursor after it.
// When the result would not fit the buffer nothing changes and it returns
// false: the typed word is kept.
bool KeywordCompleteWord(ImGuiInputTextCallbackData* data, const char* suggestion);

// The suggestions the field with that id (in the current ID scope) shows this
// frame, and its list window's rectangle (min x, min y, max x, max y); null
// when it shows none. For probes.
const std::vector<std::string>* KeywordInputSuggestions(const char* id, ImVec4* listRect = nullptr);
