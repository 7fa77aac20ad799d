#pragma once
// The Project tab's "Layouts" popup: apply, save, delete and pick the default
// bus template. The decisions are plain functions over the template list and
// the session's layout so tests reach them without a window; the popup only
// wires them to widgets. UI thread only.
#include "documents/BusTemplates.h"

#include <string>
#include <vector>

struct TrackLayout;

namespace BusTemplateMenu {

// "Layout N" with the smallest N from 1 that no template is named; "Layout"
// when 1..998 are all taken.
std::string ProposeName(const std::vector<BusTemplate>& templates);
// Position of the first template named name (byte for byte), or -1.
int FindByName(const std::vector<BusTemplate>& templates, const std::string& name);
// True when t has the layout's bus count and, at every order position, a bus
// of the same name (order entries out of range stand for their position).
bool Matches(const BusTemplate& t, const TrackLayout& layout);
// The template matching the layout: among matches the one named lastApplied,
// else the first in store order; -1 without a match.
int FindMatch(const std::vector<BusTemplate>& templates, const TrackLayout& layout, const std::string& lastApplied);

enum class DefaultEntry : int32_t {
    Unavailable, // "Set current as default", disabled: nothing matches
    Clear,       // the match is the default: "Clear default"
    Set,         // "Set current as default"
};
DefaultEntry DefaultEntryFor(const std::vector<BusTemplate>& templates, const TrackLayout& layout,
                             const std::string& defaultName, const std::string& lastApplied);
// Carries out the default entry over g_busTemplates and the session layout:
// clears the default or makes the match the default, then writes the store.
// False (nothing written) when the entry is unavailable.
bool ChooseDefaultEntry();

// Stores the session's layout as a template named name: the template of that
// name is replaced in place, else one is appended; the name becomes the last
// applied one and the store is written. False (nothing changes) for an
// empty name.
bool SaveCurrentAs(const std::string& name);
// Deletes the template at position i, clearing the default when it was the
// default, and writes the store. False for a position out of range.
bool DeleteAt(int i);

// The status text after an apply that sent n events back to automatic
// routing; empty for n < 1.
std::string ReflowMessage(int n);
// Applies t as one undo step with the cache moved onto the new buses, sets
// the last-applied name and shows ReflowMessage for 6 s when events fell
// back. Returns the fallback count, -1 when edits are refused.
int Apply(const BusTemplate& t);
// "Default": a fresh three-bus layout applied the same way.
int ApplyDefault();

// "Import track list...": the file's declarations become the session's
// buses in one undo step, the template named after the file's stem. An
// unusable file or more than 16 buses change nothing and say why for 5 s.
// Returns the fallback count, -1 when nothing changed.
int ImportTrackList(const std::string& path);

} // namespace BusTemplateMenu

// The popup "##busTplMenu" drawn under the "Layouts" button (call right after
// the button; opened is true in the frame the button was clicked).
void DrawBusTemplateMenu(bool opened);
// For shots and tests: the popup opens in the next frame it is drawn, in
// edit mode (1), with the name row (2) or plain (0).
void OpenBusTemplateMenuNextFrame(int mode);
// For tests: the popup is in edit mode.
bool BusTemplateMenuEditMode();
// For shots: where the last drawn popup put its first template row and the
// "(Default)" tag (screen pixels; zero when not drawn).
struct BusTemplateMenuMarks {
    float firstRow[4] = {};   // min x, min y, max x, max y
    float defaultTag[4] = {};
};
extern BusTemplateMenuMarks g_busTemplateMenuMarks;
