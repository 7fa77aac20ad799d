/*
 * Decides which rows the event menu shows and works out what its commands will do, without reading
 * or changing the session. The caller passes in a snapshot, the events or a manifest, and gets
 * back a plain value to act on; nothing is kept between calls. Disk access for an unbounce comes
 * in as two callbacks, one resolving file ids and one testing for presence. The unbounce plan
 * lists events and layers with the files each layer lacks, and its layout note ends up in the
 * closing message.
 */
#include "ui/events/EventMenuModel.h"

#include "documents/presets/RenderManifest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace EventMenu {

// A null or unknown id counts as the timeline's popup.
Popup PopupFromId(const char* popupId)
{
    if (popupId && strcmp(popupId, "##wfEventCtx") == 0)
        return Popup::Waveform;
    if (popupId && strcmp(popupId, "##eventCtx") == 0)
        return Popup::List;
    return Popup::Timeline;
}

namespace {

bool EmAlloyEligible(ShapeType s) { return s == ShapeType::Spot || s == ShapeType::Bloom || s == ShapeType::Contour; }

} // namespace

Model BuildModel(const Snapshot& s)
{
    Model m;
    m.wholeMenuDisabled = s.exporting;
    const bool any = !s.selected.empty();
    // Editing needs only that no job runs, while canAct also requires a built session, for rows
    // that work on rendered layers.
    const bool canAct = s.built && !s.busy && !s.exporting;
    // No edit while a blocking job may be writing the events it would change.
    const bool editable = !s.busy && !s.exporting;

    // The lock and hero flags start from any, so an empty selection reads "Lock" and "Hero".
    // allAlloy may start true because it is only used together with anyEligible.
    bool fitFlag = false, allLocked = any, allHero = any, anyEligible = false, allAlloy = true, anyFolder = false;
    bool anyClip = false;
    int flagged = 0;
    for (const SelectedEvent& e : s.selected) {
        // Bit 0 alone offers Fit to Cut, while any set bit counts for Mark OK: flags of 2 show
        // only the latter.
        fitFlag |= (e.conformFlags & 1) != 0;
        flagged += e.conformFlags != 0 ? 1 : 0;
        allLocked &= e.locked;
        allHero &= e.hero;
        anyFolder |= e.hasFolder;
        anyClip |= e.shape == ShapeType::Clip;
        // Shapes that cannot take alloy are ignored, so a Spot with alloy selected beside a Clip
        // still shows the tick.
        if (EmAlloyEligible(e.shape)) {
            anyEligible = true;
            allAlloy &= e.alloy;
        }
    }
    const bool oneClip = s.selected.size() == 1 && s.selected[0].shape == ShapeType::Clip;

    // A hidden row is never enabled, and an export disables every row here. That is why some calls
    // below test only busy.
    auto set = [&](Item i, bool shown, bool enabled, std::string label) {
        Row& r = m.rows[(size_t)i];
        r.shown = shown;
        r.enabled = shown && enabled && !m.wholeMenuDisabled;
        r.label = std::move(label);
    };
    set(Item::FitToCut, fitFlag, editable, "Fit to Cut");
    set(Item::MarkOK, flagged > 0, editable, flagged > 1 ? "Mark OK (all selected)" : "Mark OK");

    char tryLabel[96];
    snprintf(tryLabel, sizeof(tryLabel), "\xef\x81\xb4  Try another section here (%d of %d)", (int)s.chunkNumber,
             (int)s.chunkCount);
    set(Item::TryAnotherSection, s.popup == Popup::Waveform && s.fillChunkOffered, !s.fillEventLocked && canAct,
        tryLabel);
    set(Item::Lock, true, editable, allLocked ? "\xef\x82\x9c  Unlock" : "\xef\x80\xa3  Lock");
    set(Item::Hero, true, editable, allHero ? "\xef\x98\xa1  Clear Hero" : "\xef\x98\xa1  Hero");
    set(Item::Rebuild, true, editable && (s.built || anyClip), "\xef\x80\xa1  Rebuild");
    set(Item::Alloy, anyEligible, canAct, "\xee\x81\xae  Alloy");
    m.rows[(size_t)Item::Alloy].checked = anyEligible && allAlloy;
    set(Item::TraceIntoNewEvent, oneClip && s.selected[0].hasFile, !s.busy, "\xef\x85\x80  Trace into New Event");
    set(Item::BounceToClip, true, any && s.built && !s.busy, "\xee\x91\xba  Bounce to Clip");
    set(Item::UnbounceToSource, oneClip, oneClip && s.selected[0].hasFile && s.selected[0].hasManifest,
        "\xee\x91\xb7  Unbounce to Source");
    set(Item::UnbounceToRecipe, oneClip, oneClip && s.selected[0].hasBounceSource, "\xef\x81\xb4  Unbounce to Recipe");
    set(Item::ExportVariations, true, any && s.built && !s.busy, "Export Variations");
    set(Item::Group, true, editable, "Group");
    set(Item::Ungroup, true, editable && anyFolder, "Ungroup");
    set(Item::Delete, true, editable, "Delete");
    return m;
}

// [SECTION] plans

RebuildPlan PlanRebuild(const std::vector<SyncEvent>& events, const std::set<int32_t>& selection)
{
    RebuildPlan p;
    for (int32_t i : selection) {
        if (i < 0 || i >= (int32_t)events.size())
            continue;
        if (events[(size_t)i].shape == ShapeType::Clip)
            p.clips.push_back(i);
        else
            p.others.push_back(i);
    }
    // The kind depends on the size of the whole selection. One Spot gives 3, one Clip gives 0, and
    // a Spot with a Clip gives 4 although only the Spot is left to build.
    if (p.others.empty())
        p.buildKind = 0;
    else if (selection.size() == 1)
        p.buildKind = 3;
    else
        p.buildKind = 4;
    return p;
}

std::vector<int32_t> DeleteOrder(const std::set<int32_t>& selection, int32_t eventCount)
{
    std::vector<int32_t> order;
    // The set is sorted, so walking it backwards gives the descending order without a sort.
    for (auto it = selection.rbegin(); it != selection.rend(); ++it)
        if (*it >= 0 && *it < eventCount)
            order.push_back(*it);
    return order;
}

std::string VariationName(const std::string& base, const std::string& shapeName)
{
    // A given base keeps its case; only the shape fallback is lowered. The unsigned cast matters
    // there, since tolower is undefined for negative char values.
    std::string name = base;
    if (name.empty()) {
        name = shapeName;
        for (char& c : name)
            c = (char)std::tolower((unsigned char)c);
    }
    // 63 bytes, never ending inside a UTF-8 sequence.
    if (name.size() > 63) {
        // Bytes of the form 10xxxxxx continue a character. If a two-byte character sits at 62 and
        // 63, the cut moves back to 62 and the whole character goes.
        size_t cut = 63;
        while (cut > 0 && ((unsigned char)name[cut] & 0xC0) == 0x80)
            cut--;
        name.resize(cut);
    }
    std::string out;
    for (char c : name)
        if (!strchr("/\\:*?\"<>|", c) || c == 0)
            out += c;
    // Trimmed after the filter, which can expose a space: "Boom :" becomes "Boom " and then
    // "Boom".
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // "." and ".." would name the project's own folder or its parent.
    if (out.empty() || out == "." || out == "..")
        out = "variation";
    return out;
}

// [SECTION] unbounce

namespace {

const char* EmLayoutName(int32_t fmt)
{
    static const char* const kNames[] = {"mono", "stereo", "5.1", "7.1"};
    return fmt >= 0 && fmt < 4 ? kNames[fmt] : "?";
}

int EmLayoutChannels(int32_t fmt)
{
    static const int kChannels[] = {1, 2, 6, 8};
    return fmt >= 0 && fmt < 4 ? kChannels[fmt] : 2;
}

} // namespace

std::string LayoutNote(int32_t sourceFmt, int32_t deliveredFmt)
{
    // A negative source format counts as unknown and gives no note. Otherwise 1 to 3 reads as
    // stereo to 7.1, upmixed, and 3 to 1 as folded; equal channel counts get no suffix.
    if (sourceFmt < 0 || sourceFmt == deliveredFmt)
        return std::string();
    std::string note = std::string(EmLayoutName(sourceFmt)) + " \xe2\x86\x92 " + EmLayoutName(deliveredFmt);
    const int from = EmLayoutChannels(sourceFmt), to = EmLayoutChannels(deliveredFmt);
    if (from < to)
        note += " (upmixed by the spatialiser)";
    else if (from > to)
        note += " (folded)";
    return note;
}

UnbouncePlan PlanUnbounce(const RenderManifest& manifest, float t, const ResolveFn& resolve, const PresentFn& present)
{
    UnbouncePlan p;
    p.events = manifest.events;
    for (SyncEvent& e : p.events)
        e.time += t;
    // Event times in the manifest are relative, layer times absolute from t0. With t0 at 4 and t
    // at 10, an event at 1 and a layer at 5 both land at 11.
    const float shift = t - (float)manifest.t0;
    auto isPresent = [&](const std::string& path) { return !path.empty() && present && present(path); };
    for (const ResultBlock& r : manifest.results) {
        if (r.eventIdx < 0 || r.eventIdx >= (int32_t)p.events.size())
            continue;
        UnbounceLayer layer;
        layer.result = r;
        layer.result.startTime = r.startTime + shift;
        // The file id is tried first, then the stored path. If neither is present, the layer keeps
        // its stored path and lists it as missing.
        std::string path = (resolve && !r.fileId.empty()) ? resolve(r.fileId) : std::string();
        if (!isPresent(path))
            path.clear();
        if (path.empty() && isPresent(r.filepath))
            path = r.filepath;
        if (!path.empty())
            layer.result.filepath = path;
        auto lack = [&](const std::string& missing) {
            if (std::find(layer.missing.begin(), layer.missing.end(), missing) == layer.missing.end())
                layer.missing.push_back(missing);
        };
        // The parts are checked only when the main file was found. An Alloy part without a path is
        // unused and skipped, but a Scatter source without one counts as missing.
        if (path.empty()) {
            lack(r.filepath);
        } else if (r.procMode == ProcMode::Alloy) {
            for (const ResultBlock::AlloySource* part : {&r.alloyMid(), &r.alloyHigh(), &r.alloyEnv()})
                if (!part->filepath.empty() && !isPresent(part->filepath))
                    lack(part->filepath);
        } else if (r.procMode == ProcMode::Scatter) {
            for (const ScatterSource& src : r.scatterSources())
                if (!isPresent(src.filepath))
                    lack(src.filepath);
        }
        // The first layer with a note speaks for the whole plan.
        if (p.layoutNote.empty())
            p.layoutNote = LayoutNote(r.srcFmt, r.fmt);
        p.layers.push_back(std::move(layer));
    }
    return p;
}

std::string UnbounceMessage(int events, int layers, int missingLayers, const std::string& layoutNote)
{
    char text[160];
    if (missingLayers == 0)
        snprintf(text, sizeof(text), "Restored %d event%s / %d layer%s, locked", events, events == 1 ? "" : "s",
                 layers, layers == 1 ? "" : "s");
    else
        snprintf(text, sizeof(text), "Restored %d event%s / %d layer%s - %d source%s not found", events,
                 events == 1 ? "" : "s", layers, layers == 1 ? "" : "s", missingLayers,
                 missingLayers == 1 ? "" : "s");
    // The note is appended to a string, so the fixed buffer does not limit its length.
    std::string message = text;
    if (!layoutNote.empty())
        message += ",  delivered as " + layoutNote;
    return message;
}

} // namespace EventMenu
