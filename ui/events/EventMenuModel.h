#pragma once
// The event context menu as data: what the selection looks like (a snapshot),
// which items it shows, enables and how they read (the model), and the edit
// plans the heavier commands follow. Everything here is pure, so the menu's
// rules are tested without a window; ui/events/EventContextMenu.cpp draws the model
// and runs the plans.
#include "model/ResultBlock.h"
#include "model/ShapeType.h"
#include "model/SyncEvent.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct RenderManifest;

namespace EventMenu {

// The items in the order they are drawn.
enum class Item : int32_t {
    FitToCut = 0,
    MarkOK,
    TryAnotherSection,
    Lock,
    Hero,
    Rebuild,
    Alloy,
    TraceIntoNewEvent,
    BounceToClip,
    UnbounceToSource,
    UnbounceToRecipe,
    ExportVariations,
    Group,
    Ungroup,
    Delete,
    COUNT
};

// Where the menu was opened: an event on the timeline, one rendered layer of
// the timeline, or the Events tab's list.
enum class Popup : int32_t { Timeline = 0, Waveform = 1, List = 2 };
Popup PopupFromId(const char* popupId);

// What the menu needs of one selected event.
struct SelectedEvent {
    ShapeType shape = ShapeType::Spot;
    int32_t conformFlags = 0;
    bool locked = false;
    bool hero = false;
    bool alloy = false;
    bool hasFile = false;         // a Clip's pinnedFile is set
    bool hasFolder = false;       // folder name set
    bool hasBounceSource = false; // bounceSource not empty
    bool hasManifest = false;     // a render manifest exists for its file
};

struct Snapshot {
    Popup popup = Popup::Timeline;
    bool built = false;
    bool busy = false;
    bool exporting = false;
    std::vector<SelectedEvent> selected;
    // The right-clicked layer of "##wfEventCtx": a fill that does not loop,
    // the chunk inside its map, its event selected.
    bool fillChunkOffered = false;
    bool fillEventLocked = false;
    int32_t chunkNumber = 0; // from 1
    int32_t chunkCount = 0;
};

struct Row {
    bool shown = false;
    bool enabled = false;
    bool checked = false;
    std::string label;
};

struct Model {
    bool wholeMenuDisabled = false; // an export runs
    std::array<Row, (size_t)Item::COUNT> rows;
    const Row& operator[](Item i) const { return rows[(size_t)i]; }
};

Model BuildModel(const Snapshot& s);

// [SECTION] plans

// Rebuild: Clips re-made at once, the rest unlocked (a Scatter also gets seed
// 0) and handed to the next build as kind 3 (one event selected), kind 4 (the
// list) or nothing.
struct RebuildPlan {
    std::vector<int32_t> clips;
    std::vector<int32_t> others;
    int32_t buildKind = 0; // 0, 3 or 4
};
RebuildPlan PlanRebuild(const std::vector<SyncEvent>& events, const std::set<int32_t>& selection);

// Delete: valid selected indices, highest first.
std::vector<int32_t> DeleteOrder(const std::set<int32_t>& selection, int32_t eventCount);

// The variations name: base (from the naming tokens) or, when empty, the
// shape name lower-cased; cut to 63 bytes on a character boundary, stripped
// of characters that no file name may hold and of trailing spaces; what is
// left empty, "." or ".." reads "variation".
std::string VariationName(const std::string& base, const std::string& shapeName);

// Unbounce to Source over a manifest read from the clip file.
struct UnbounceLayer {
    ResultBlock result;                // eventIdx: a position in events; startTime moved by t - t0
    std::vector<std::string> missing;  // sources it lacks (empty: restored with its audio)
};
struct UnbouncePlan {
    std::vector<SyncEvent> events;     // times already t + their manifest time
    std::vector<UnbounceLayer> layers; // only those whose event is restored
    std::string layoutNote;            // "" or e.g. "stereo → 5.1 (upmixed by the spatialiser)"
};
// resolve: a file id to the path it has now ("" unknown); present: whether a
// path names a usable file.
using ResolveFn = std::function<std::string(const std::string& fileId)>;
using PresentFn = std::function<bool(const std::string& path)>;
UnbouncePlan PlanUnbounce(const RenderManifest& manifest, float t, const ResolveFn& resolve,
                          const PresentFn& present);

// "stereo → 5.1 (upmixed by the spatialiser)"; "" when the layouts agree or
// the source layout is not known.
std::string LayoutNote(int32_t sourceFmt, int32_t deliveredFmt);

// The line an unbounce leaves: "Restored 3 events / 1 layer - 2 sources not
// found" (or "…, locked" with nothing missing), the layout note after
// ",  delivered as ".
std::string UnbounceMessage(int events, int layers, int missingLayers, const std::string& layoutNote);

} // namespace EventMenu
