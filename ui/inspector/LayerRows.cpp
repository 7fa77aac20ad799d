// [SECTION] pure rules
// [SECTION] live writes into the cached blocks
// [SECTION] edits
// [SECTION] drawing
#include "ui/inspector/LayerRows.h"

#include "ui/events/DragUndo.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/Desktop.h"
#include "ui/inspector/LayerJobs.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

// The record of the last DrawLayerRows call: row and item rectangles, labels, tips and the
// requests its clicks raised. It is cleared at the start of each call.
LayerRowsFrame g_layerRowsFrame;

// Looks an item up by the id RecordLayerItem stored, such as "##mute3". The first match wins, and
// an unknown id gives an all-zero rectangle.
ImVec4 LayerRowsFrame::Item(const char* id) const
{
    for (size_t i = 0; i < itemIds.size(); i++)
        if (itemIds[i] == id)
            return itemRects[i];
    return ImVec4(0, 0, 0, 0);
}

// [SECTION] pure rules

int LayerHistoryPosition(const ResultBlock& r)
{
    // The live state sits one past the newest entry: with 3 entries, no cursor gives 3, and a
    // cursor on the second entry gives 1.
    return r.historyPos < 0 ? (int)r.history.size() : r.historyPos;
}

bool LayerIsEmpty(const ResultBlock& r) { return r.filepath.empty() || r.sourceMissing || r.silent; }

bool LayerCanStepBack(const ResultBlock& r) { return LayerHistoryPosition(r) >= 1; }

bool LayerCanStepForward(const ResultBlock& r)
{
    // Forward needs a cursor with a newer entry after it. The live state has no cursor, so the
    // row's forward arrow asks for a new sound there.
    return r.historyPos >= 0 && r.historyPos < (int)r.history.size() - 1;
}

const char* EmptyLayerCause(const ResultBlock& r, const LibraryState& library)
{
    // Tested first because an empty library would also explain a layer without a file, and adding
    // a folder is the more useful hint.
    if (library.libraries.empty())
        return "Empty - add a folder of sounds in the Library";
    if (r.filepath.empty())
        return "Empty - no sound in your library fits it";
    // The error_code form reports a failed lookup in ec instead of throwing in the middle of
    // drawing a row.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(r.filepath, ec);
    if (ec || !std::filesystem::exists(st))
        return "Empty - its sound is offline";
    return "Empty - its sound could not be read";
}

std::string FormatCrossover(float hz)
{
    char buf[32];
    // Below 1000 the value is shown in whole hertz, from there in kilohertz with one decimal: 250
    // gives "250 Hz", 2500 gives "2.5 kHz".
    if (hz < 1000.0f)
        std::snprintf(buf, sizeof(buf), "%.0f Hz", hz);
    else
        std::snprintf(buf, sizeof(buf), "%.1f kHz", hz / 1000.0f);
    return buf;
}

float LayerVolumeDb(float gain)
{
    // The floor meets the curve, since a gain of 0.001 is -60 dB, and it keeps zero away from the
    // logarithm. A gain of 0.5 gives about -6.0 dB.
    return gain > 0.001f ? 20.0f * std::log10(gain) : -60.0f;
}

float LayerVolumeFromDb(float db)
{
    const float g = std::pow(10.0f, db / 20.0f);
    // A NaN level becomes silence, and the gain is capped at 2: +6 dB gives about 1.995 and
    // passes, +12 dB is cut to 2.
    return std::isnan(g) ? 0.0f : std::min(2.0f, g);
}

// [SECTION] geometry

float LayerLineHeight(float unit) { return std::max(22.0f, 1.3f * unit); }

float LayerRowsHeight(int eventIndex, float unit)
{
    const float lineH = LayerLineHeight(unit);
    float h = 0.0f;
    for (const ResultBlock& r : eng.results.View())
        if (r.eventIdx == eventIndex)
            h += (r.procMode == ProcMode::Alloy ? 5.0f * lineH : lineH) + 13.0f + 1.0f;
    return h;
}

// [SECTION] live writes into the cached blocks

namespace {

bool ValidLayer(int ri) { return ri >= 0 && (size_t)ri < eng.results.size(); }

// The first cached block of result ri, -1 none. The UI thread is the only
// writer of the block list while no job runs, so it reads it unlocked.
int FirstBlockOfLayer(int ri)
{
    for (size_t i = 0; i < mixer.blocks.size(); i++)
        if (mixer.blocks[i].resultIndex == ri)
            return (int)i;
    return -1;
}

} // namespace

// Bans go by path, so layers that share a file are banned together. A layer without a file does
// not count as banned.
bool LayerFileBanned(const std::string& path)
{
    return !path.empty() && std::find(eng.bannedFiles.begin(), eng.bannedFiles.end(), path) != eng.bannedFiles.end();
}

// Flips the flag on the cached blocks so the change is heard without rendering again. A layer may
// own several blocks, hence no early exit from the loop.
void MuteLayerBlocks(int ri, bool muted)
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks)
        if (b.resultIndex == ri)
            b.muted = muted;
}

// Works across layers: each cached block whose layer uses this file follows. Blocks whose result
// index is out of range are passed over before the index is used.
void MuteBlocksOfFile(const std::string& path, bool muted)
{
    const LayerList& rs = eng.results.View();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks)
        if (b.resultIndex >= 0 && (size_t)b.resultIndex < rs.size() && rs[(size_t)b.resultIndex].filepath == path)
            b.muted = muted;
}

// [SECTION] edits

void ToggleLayerMute(int ri)
{
    // A banned layer stays muted until the ban is lifted; DrawOneLayerRow would mute it again at
    // the next draw anyway.
    if (!ValidLayer(ri) || LayerFileBanned(eng.results.View()[(size_t)ri].filepath))
        return;
    // The undo step comes before the first write, so it holds the state from before the click.
    PushUndo();
    ResultBlock& r = eng.results[(size_t)ri];
    r.muted = !r.muted;
    eng.mixGeneration++;
    MuteLayerBlocks(ri, r.muted);
}

void ToggleLayerBan(int ri)
{
    if (!ValidLayer(ri))
        return;
    const ResultBlock& rv = eng.results.View()[(size_t)ri];
    // Copied because the code below changes the results and the ban list while it still needs both
    // strings.
    const std::string path = rv.filepath, id = rv.fileId;
    if (path.empty())
        return;
    PushUndo();
    // Lifting a ban also unmutes the clicked layer, in its flag and in its cached blocks, so the
    // row and the sound agree.
    if (LayerFileBanned(path)) {
        eng.UnbanFile(path);
        eng.results[(size_t)ri].muted = false;
        eng.mixGeneration++;
        MuteLayerBlocks(ri, false);
        return;
    }
    const int ei = rv.eventIdx;
    // A banned file cannot stay liked, so its pin on this event goes first. A layer without a
    // valid event can still be banned.
    if (Commands::ValidEvent(ei))
        eng.events[(size_t)ei].RemovePin(path);
    eng.BanFile(path, id);
    // The flag is set here for the clicked layer alone, while the blocks of all layers with this
    // file fall silent below. Other layers get their flag from the ban check when their rows are
    // drawn.
    eng.results[(size_t)ri].muted = true;
    eng.mixGeneration++;
    MuteBlocksOfFile(path, true);
}

void ToggleLayerLike(int ri)
{
    if (!ValidLayer(ri))
        return;
    const ResultBlock& rv = eng.results.View()[(size_t)ri];
    const std::string path = rv.filepath, id = rv.fileId;
    const int ei = rv.eventIdx;
    // A like is stored as a pin on the event, so it needs both a file and a valid event.
    if (path.empty() || !Commands::ValidEvent(ei))
        return;
    const std::vector<std::string>& pins = Commands::Events()[(size_t)ei].pinnedFiles;
    // Settled before the undo step and the edits, which may touch the list that pins refers to.
    const bool pinned = std::find(pins.begin(), pins.end(), path) != pins.end();
    PushUndo();
    if (pinned) {
        eng.events[(size_t)ei].RemovePin(path);
        return;
    }
    if (LayerFileBanned(path)) {
        eng.UnbanFile(path);
        // The layer follows its blocks, so the row does not show it muted
        // while it plays.
        eng.results[(size_t)ri].muted = false;
        eng.mixGeneration++;
        MuteLayerBlocks(ri, false);
    }
    SyncEvent& ev = eng.events[(size_t)ei];
    ev.AddPin(path, id);
    // The first like on a scatter event whose count is 0 fixes the count to the scatter layers it
    // has now: five layers store 5, and none still stores 1.
    if (ev.shape == ShapeType::Scatter && ev.scatterSounds == 0) {
        int n = 0;
        for (const ResultBlock& r : eng.results.View())
            if (r.eventIdx == ei && r.procMode == ProcMode::Scatter)
                n++;
        ev.scatterSounds = std::max(1, n);
    }
}

// Changes the level in place, in the layer and in its cached blocks, so a drag is heard while it
// goes on. It takes no undo step itself; the caller brackets the drag for that.
void SetLayerVolumeDb(int ri, float db)
{
    if (!ValidLayer(ri))
        return;
    // Read before the write below, because the cached gains are scaled by the ratio of the new
    // level to this one.
    const float old = eng.results.View()[(size_t)ri].userVolume;
    const float now = LayerVolumeFromDb(db);
    ResultBlock& r = eng.results[(size_t)ri];
    r.userVolume = now;
    ui.projectModified = true;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (CachedAudio& b : mixer.blocks) {
        if (b.resultIndex != ri)
            continue;
        // Scaling by the ratio keeps whatever else is in the gain: going from 1.0 to 0.5 halves
        // both values. Near zero the division would blow up, so that case takes the other branch.
        if (old > 1e-6f) {
            const float k = now / old;
            b.gain *= k;
            b.baseGain *= k;
        } else {
            // Scaling zero leaves zero: the gain is rebuilt as a render would.
            b.gain = b.baseGain = AudioMixerState::BlockGain(r, AudioMixerState::BlockGainPeak(b));
        }
    }
}

// Solos the layer's first cached block and plays from the layer's start. A layer with no cached
// block returns false before any state is changed.
bool StartLayerAudition(int ri)
{
    if (!ValidLayer(ri))
        return false;
    const int block = FirstBlockOfLayer(ri);
    if (block < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.soloBlock = block;
    }
    // Ends a running preview, so it does not sound over the soloed layer.
    mixer.previewEnd.store(0, std::memory_order_relaxed);
    ui.auditionLayer = ri;
    ui.lastAuditionLayer = ri;
    const float t = eng.results.View()[(size_t)ri].startTime;
    // A start time that is infinite or NaN would spoil the playhead, so playback begins at 0
    // instead.
    ui.playhead = std::isfinite(t) ? t : 0.0f;
    // The mixer is moved before its playing flag goes up, so it does not start from the old
    // position.
    ReseatMixerPlayhead(ui.playhead);
    ui.playing = true;
    mixer.playing.store(true, std::memory_order_relaxed);
    if (video.loaded) {
        VideoSeek(video, ui.playhead);
        // The picture is moved in any case but runs only where it has frames to show: with offset
        // 10 and duration 30, a playhead at 5 seeks without playing and one at 15 plays.
        if (ui.playhead >= video.offset && ui.playhead <= video.offset + video.duration)
            VideoPlay(video);
    }
    return true;
}

void StopLayerAudition()
{
    // The lock is taken only when a block is soloed. The playing flags are left alone, so stopping
    // the audition brings the full mix back rather than halting playback.
    if (mixer.soloBlock >= 0) {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.soloBlock = -1;
    }
    mixer.previewEnd.store(0, std::memory_order_relaxed);
    // The guard keeps a second stop from replacing the remembered layer with -1; its row keeps a
    // faint outline.
    if (ui.auditionLayer >= 0)
        ui.lastAuditionLayer = ui.auditionLayer;
    ui.auditionLayer = -1;
}

// [SECTION] drawing

namespace {

// Indexed by part number, the same order AlloyPartPath and the audition keys use.
const char* const kAlloyRoleNames[4] = {"Low", "Mid", "High", "Shape"};

// Notes the last item under its id (the part after "##").
void RecordLayerItem(const std::string& label)
{
    // The icon before the marker is dropped, so a mute button is found as "##mute3" whichever
    // glyph it shows. A label without the marker is stored whole.
    const size_t at = label.find("##");
    // Reads the rectangle of the item ImGui submitted last, so a call must follow its widget
    // directly.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_layerRowsFrame.itemIds.push_back(at == std::string::npos ? label : label.substr(at));
    g_layerRowsFrame.itemRects.push_back(ImVec4(a.x, a.y, b.x, b.y));
}

bool LayerIconButton(const std::string& label, ImVec2 pos, ImVec2 size, ImU32 text)
{
    ImGui::SetCursorScreenPos(pos);
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    const bool clicked = Kit::Button(label.c_str(), size);
    ImGui::PopStyleColor();
    RecordLayerItem(label);
    return clicked;
}

// id is a printf pattern with one %d for the layer: "##mute%d" with layer 3 gives the glyph
// followed by "##mute3".
std::string LayerLabel(uint32_t glyph, const char* id, int ri)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), id, ri);
    return Utf8(glyph) + buf;
}

const std::string& AlloyPartPath(const ResultBlock& r, int part)
{
    switch (part) {
    case 1: return r.alloyMid().filepath;
    case 2: return r.alloyHigh().filepath;
    case 3: return r.alloyEnv().filepath;
    // Part 0 has no sub-block of its own; its file is the layer's main one.
    default: return r.filepath;
    }
}

void DrawLayerMenu(int ri, const ResultBlock& r, float bw, float bh, ImVec2 pos)
{
    const TagEntry* tag = nullptr;
    if (!r.filepath.empty()) {
        auto it = sfxLib.tagIndex.find(r.filepath);
        if (it != sfxLib.tagIndex.end())
            tag = &it->second;
    }
    // The reset entry is offered only for a file with more than one channel whose stored
    // interpretation is not 0, the value the reset writes back.
    const bool interp = tag && tag->channels > 1 && tag->interpret != 0;
    // The button takes the accent colour when the menu holds something to reset, so an override
    // shows without opening the menu.
    const ImU32 col = (interp || r.foldPin != 0) ? Col::WithAlpha(Col::Accent, 220) : Col::WithAlpha(Col::TextDim, 150);
    char popup[32];
    std::snprintf(popup, sizeof(popup), "##laymenu%d", ri);
    {
        // Scoped to the button, so its style is popped before the popup is drawn.
        InspBtnStyle style;
        if (LayerIconButton(LayerLabel(0xF142, "##lm%d", ri), pos, ImVec2(bw, bh), col))
            ImGui::OpenPopup(popup);
    }
    PopupStyle ps;
    if (!ImGui::BeginPopup(popup))
        return;
    if (r.foldPin != 0) {
        const char* text = r.foldPin == 1 ? "Delivery: never folded - reset" : "Delivery: folded into a layer - reset";
        if (ImGui::MenuItem(text)) {
            PushUndo();
            ResultBlock& w = eng.results[(size_t)ri];
            w.foldPin = 0;
            w.foldTarget = -1;
            // Clears the stored hash, because the fold settings it was taken with have just
            // changed.
            ui.fitPreviewHash = -1;
            ui.projectModified = true;
        }
    }
    if (interp) {
        const char* name = tag->interpret == 1   ? "Surround"
                           : tag->interpret == 2 ? "Discrete (multi-mono)"
                           : tag->interpret == 3 ? "Ambisonic"
                                                 : "Auto";
        char text[64];
        std::snprintf(text, sizeof(text), "Channel layout: %s - reset", name);
        if (ImGui::MenuItem(text)) {
            // The path is copied before the library call, so the call does not depend on a
            // reference into the layer.
            const std::string path = r.filepath;
            sfxLib.SetFileInterpret(path, 0);
            // The rebuild is only flagged here, so the row being drawn keeps its cached blocks.
            ui.pendingCacheRebuild = true;
        }
    }
    if (ImGui::MenuItem("Show in Folder"))
        Desktop::Reveal(eng.results.View()[(size_t)ri].filepath);
    ImGui::EndPopup();
}

// One layer row at the cursor; returns its height.
float DrawOneLayerRow(int ri, const SyncEvent& ev, float width, float unit, LayerRequests& req)
{
    LayerRowsFrame& f = g_layerRowsFrame;
    const float lineH = LayerLineHeight(unit);
    const bool alloy = eng.results.View()[(size_t)ri].procMode == ProcMode::Alloy;
    // Must stay equal to the height LayerRowsHeight adds per row, less the 1 pixel gap that
    // DrawLayerRows puts between rows.
    const float h = (alloy ? 5.0f * lineH : lineH) + 13.0f;
    const ImVec2 c = ImGui::GetCursorScreenPos();
    const ImVec2 p(c.x + 10.0f, c.y);
    const ImVec2 q(c.x + width, c.y + h);
    ImDrawList* dl = ImGui::GetWindowDrawList();

    // Ban check: a banned file is muted at once, without an undo step.
    {
        const ResultBlock& rv = eng.results.View()[(size_t)ri];
        if (!rv.muted && LayerFileBanned(rv.filepath)) {
            eng.results[(size_t)ri].muted = true;
            eng.mixGeneration++;
            MuteLayerBlocks(ri, true);
        }
    }
    // Fetched after the ban check, which may have written to this layer, so the colours below show
    // the result.
    const ResultBlock& r = eng.results.View()[(size_t)ri];
    const bool banned = LayerFileBanned(r.filepath);
    const bool auditioned = ui.auditionLayer == ri;

    dl->AddRectFilled(p, q, r.muted ? Col::WithAlpha(Col::Panel, 160) : Col::WithAlpha(Col::PanelLight, 100), 4.0f);
    if (auditioned)
        dl->AddRect(p, q, Col::WithAlpha(Col::Accent, 100), 4.0f, 0, 1.0f);
    else if (ui.lastAuditionLayer == ri)
        dl->AddRect(p, q, Col::WithAlpha(Col::Text, 50), 4.0f, 0, 1.0f);
    f.results.push_back(ri);
    f.rects.push_back(ImVec4(p.x, p.y, q.x, q.y));

    const float bw = std::max(16.0f, 1.1f * unit), bh = lineH - 2.0f, vw = std::max(40.0f, 3.0f * unit);
    const float ly = p.y + 6.0f + 1.0f; // the main line's buttons
    const bool clipOrBed = ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed;
    // Alloy layers have arrows on each part line instead, and clip and bed events get neither the
    // history arrows nor like and ban.
    const bool history = !alloy && !clipOrBed;
    const bool likeBan = !alloy && !clipOrBed;
    float x = p.x + 5.0f;

    InspBtnStyle style;
    if (history) {
        // With nothing older the arrow is still drawn, but dimmed and with its click ignored, so
        // the other buttons do not shift.
        const bool usable = LayerCanStepBack(r);
        if (LayerIconButton(LayerLabel(0xF053, "##bk%d", ri), ImVec2(x, ly), ImVec2(bw, bh),
                            usable ? Col::WithAlpha(Col::TextMid, 180) : Col::WithAlpha(Col::TextDim, 60)) &&
            usable)
            req.back = ri;
        if (ImGui::IsItemHovered())
            ThemedTooltip("Previous sound");
        x += bw + 2.0f;
        if (LayerIconButton(LayerLabel(0xF054, "##fw%d", ri), ImVec2(x, ly), ImVec2(bw, bh),
                            Col::WithAlpha(Col::TextMid, 180))) {
            // The arrow first walks forward through sounds already tried. It asks for a new one at
            // the newest entry or in the live state.
            if (LayerCanStepForward(r))
                req.forward = ri;
            else
                req.next = ri;
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("Next sound");
        x += bw + 2.0f;
    }

    // Mute.
    {
        const ImU32 col = r.muted ? Col::TextDim : auditioned ? Col::Accent : Col::Text;
        if (LayerIconButton(LayerLabel(r.muted ? 0xF6A9 : 0xF028, "##mute%d", ri), ImVec2(x, ly), ImVec2(bw, bh), col) &&
            !banned)
            ToggleLayerMute(ri);
        // The mute state is read again because the click just above may have flipped it.
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", banned ? "Banned" : eng.results.View()[(size_t)ri].muted ? "Unmute layer" : "Mute layer");
        x += bw + 2.0f;
    }

    // The right-hand group, from the right edge.
    const ResultBlock& rr = eng.results.View()[(size_t)ri];
    // Each item takes its width and a gap of 2 off the right edge. At unit 16 with q.x at 400: ban
    // starts at 377.4, like at 357.8, level at 307.8 and the menu at 288.2, which leaves the name
    // everything up to 286.2.
    float right = q.x - 5.0f;
    const float banX = likeBan ? (right -= bw) : 0.0f;
    if (likeBan)
        right -= 2.0f;
    const float likeX = likeBan ? (right -= bw) : 0.0f;
    if (likeBan)
        right -= 2.0f;
    const float volX = (right -= vw);
    right -= 2.0f;
    const float swapX = alloy ? (right -= bw) : 0.0f;
    if (alloy)
        right -= 2.0f;
    const bool hasFile = !rr.filepath.empty();
    const float moreX = hasFile ? (right -= bw) : 0.0f;
    if (hasFile)
        right -= 2.0f;

    // Name.
    const float nameW = right - x;
    {
        std::string text;
        const bool empty = LayerIsEmpty(rr);
        if (empty)
            text = EmptyLayerCause(rr, sfxLib);
        else
            text = CutNameToFit(rr.name.c_str(), std::max(nameW - 2.0f * ImGui::GetStyle().FramePadding.x, 1.0f));
        // Recorded even when the name is too narrow to be drawn, so labels keeps one entry per row
        // in step with results and rects.
        f.labels.push_back(text);
        const ImU32 col = empty        ? Col::WithAlpha(Col::TextDim, 230)
                          : auditioned ? Col::Accent
                                       : Col::WithAlpha(rr.muted ? Col::TextDim : Col::Text,
                                                        rr.muted ? 60 : rr.support ? 140 : 200);
        // Below this width the name could not be read or clicked, so the item is left out.
        if (nameW > 20.0f) {
            ImGui::SetCursorScreenPos(ImVec2(x, ly));
            ImGui::PushStyleColor(ImGuiCol_Text, col);
            ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.0f, 0.5f));
            char nameId[24];
            std::snprintf(nameId, sizeof(nameId), "##name%d", ri);
            const bool clicked = ImGui::Selectable((text + nameId).c_str(), auditioned, 0, ImVec2(nameW, bh));
            ImGui::PopStyleVar();
            ImGui::PopStyleColor();
            RecordLayerItem(nameId);
            // A click on the name switches the audition: it stops the layer being heard, or else
            // starts this one.
            if (clicked) {
                if (auditioned)
                    StopLayerAudition();
                else
                    StartLayerAudition(ri);
            }
            if (ImGui::IsItemHovered()) {
                const ResultBlock& t = eng.results.View()[(size_t)ri];
                const std::string layout = t.filepath.empty() ? std::string() : sfxLib.LayoutNameForPath(t.filepath);
                const char* sep = layout.empty() ? "" : ", ";
                const char* sup = t.support ? "\nSupport" : "";
                // A shift within a hundredth of a semitone is left out of the tip, as it would
                // print as +0.0.
                if (std::fabs(t.pitchShift) > 0.01f)
                    ThemedTooltip("%s (%+.1f semi)%s%s%s", t.name.c_str(), t.pitchShift, sep, layout.c_str(), sup);
                else
                    ThemedTooltip("%s%s%s%s", t.name.c_str(), sep, layout.c_str(), sup);
            }
        }
    }

    if (hasFile)
        DrawLayerMenu(ri, eng.results.View()[(size_t)ri], bw, bh, ImVec2(moreX, ly));
    if (alloy) {
        // Only noted in req; the job starts after the last row, so no layer changes parts while
        // rows are still being drawn.
        if (LayerIconButton(LayerLabel(0xF021, "##alloyswap%d", ri), ImVec2(swapX, ly), ImVec2(bw, bh), Col::TextMid))
            req.swap = ri;
        if (ImGui::IsItemHovered())
            ThemedTooltip("Swap");
    }

    // Level.
    {
        float db = LayerVolumeDb(eng.results.View()[(size_t)ri].userVolume);
        char id[24];
        std::snprintf(id, sizeof(id), "##vol%d", ri);
        ImGui::SetCursorScreenPos(ImVec2(volX, ly));
        ImGui::SetNextItemWidth(vw);
        // The drag covers -24 to +6 dB, though the layer may hold a level outside it, such as the
        // -60 shown for silence. The layer is written only when the widget reports a change.
        const bool changed = Kit::DragFloat(id, &db, 0.1f, -24.0f, 6.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp);
        RecordLayerItem(id);
        // One undo step per drag of the layer's level.
        if (ImGui::IsItemActivated())
            DragUndoArm();
        if (changed) {
            // Called before the level is written, so the undo step holds the value from before the
            // drag. A press without a change does not get this far.
            DragUndoBeforeChange();
            SetLayerVolumeDb(ri, db);
        }
        if (ImGui::IsItemDeactivated())
            DragUndoEnd();
    }

    if (likeBan) {
        // A copy, because the like and ban clicks below edit the lists and layers this path is
        // looked up in.
        const std::string path = eng.results.View()[(size_t)ri].filepath;
        const std::vector<std::string>& pins = ev.pinnedFiles;
        const bool pinned = !path.empty() && std::find(pins.begin(), pins.end(), path) != pins.end();
        if (LayerIconButton(LayerLabel(0xF164, "##up%d", ri), ImVec2(likeX, ly), ImVec2(bw, bh),
                            pinned ? Col::Accent : Col::WithAlpha(Col::TextDim, 150)))
            ToggleLayerLike(ri);
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", pinned ? "Unlike" : "Like");
        // Looked up again after the like button, since liking a banned file lifts its ban and the
        // thumb must show that in the same frame.
        const bool isBanned = LayerFileBanned(path);
        if (LayerIconButton(LayerLabel(0xF165, "##dn%d", ri), ImVec2(banX, ly), ImVec2(bw, bh),
                            isBanned ? Col::Destructive : Col::WithAlpha(Col::TextDim, 100)))
            ToggleLayerBan(ri);
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", isBanned ? "Unban" : "Ban");
    }

    if (alloy) {
        // Both stay 0 when the layer has no cached block; the part tips then show the file name
        // instead of a frequency range.
        float lo = 0.0f, hi = 0.0f;
        for (const CachedAudio& b : mixer.blocks)
            if (b.resultIndex == ri) {
                b.AlloyCrossovers(lo, hi);
                break;
            }
        const ResultBlock& a = eng.results.View()[(size_t)ri];
        const int heard = AlloyHeardKey();
        for (int part = 0; part < 4; part++) {
            const float py = p.y + 6.0f + lineH * (float)(1 + part) + 1.0f;
            const ImVec2 r0(p.x + 5.0f, py), r1(q.x - 5.0f, py + bh);
            // The same formula as in ClickAlloyPart, so the part being heard finds its own line to
            // highlight.
            const int key = 4 * ri + part;
            if (heard == key)
                dl->AddRectFilled(r0, r1, Col::WithAlpha(Col::Text, 22), 3.0f);
            char id[40];
            std::snprintf(id, sizeof(id), "##alloy%d_%d", ri, part);
            if (LayerIconButton(Utf8(0xF054) + id, r0, ImVec2(bw, bh), Col::WithAlpha(Col::TextMid, 180)))
                req.recast = ri, req.recastPart = part;
            if (ImGui::IsItemHovered())
                ThemedTooltip("%s", part == 3 ? "Next shape" : "Next sound");
            const float tx = r0.x + bw + 6.0f;
            std::snprintf(id, sizeof(id), "##alloyrow%d_%d", ri, part);
            ImGui::SetCursorScreenPos(ImVec2(tx, py));
            // An invisible button covers the line right of the arrow, and the texts are painted
            // over it. The width is at least 1 because ImGui does not accept an item of zero size.
            const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(r1.x - tx, 1.0f), bh));
            RecordLayerItem(id);
            const bool hovered = ImGui::IsItemHovered();
            const float ty = py + (bh - ImGui::GetFontSize()) * 0.5f;
            dl->AddText(ImVec2(tx, ty), Col::WithAlpha(Col::TextDim, 200), kAlloyRoleNames[part]);
            // The names start at one shared column, wide enough for "Shape", so the four lines
            // align whatever their role.
            const float nx = tx + std::max(ImGui::CalcTextSize("Shape").x, 4.0f * unit * 0.5f) + 8.0f;
            const std::string& path = AlloyPartPath(a, part);
            const char* leaf = path.empty() ? "(none)" : PathLeafName(path.c_str());
            const std::string shown = FitWithEllipsis(leaf, std::max(8.0f, r1.x - 4.0f - nx));
            dl->AddText(ImVec2(nx, ty), Col::Text, shown.c_str());
            std::string tip = leaf;
            // The three sounds split the spectrum at two crossovers. With 200 and 2500 the tips
            // read "< 200 Hz", "200 Hz - 2.5 kHz" and "> 2.5 kHz"; the shape has no band and keeps
            // its file name.
            if (part < 3 && lo > 0.0f) {
                if (part == 0)
                    tip = "< " + FormatCrossover(lo);
                else if (part == 1)
                    tip = FormatCrossover(lo) + " - " + FormatCrossover(hi);
                else
                    tip = "> " + FormatCrossover(hi);
            }
            f.partRects.push_back(ImVec4(r0.x, r0.y, r1.x, r1.y));
            f.partTips.push_back(tip);
            if (hovered)
                ThemedTooltip("%s", tip.c_str());
            if (clicked)
                ClickAlloyPart(ri, part);
        }
    }
    // The cursor goes back to the row's corner; the caller places the next row from the returned
    // height.
    ImGui::SetCursorScreenPos(c);
    return h;
}

} // namespace

float DrawLayerRows(int ei, float width, float unit)
{
    LayerRowsFrame& f = g_layerRowsFrame;
    // Cleared before the lock is tried, so a skipped frame does not leave the rectangles of an
    // earlier one behind.
    f = LayerRowsFrame();
    // A job holds this mutex while it edits layers. Rather than stall the window, the frame then
    // draws no rows and reports a height of 0.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock() || !Commands::ValidEvent(ei))
        return 0.0f;
    f.drawn = true;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    float y = start.y;
    LayerRequests req;
    for (size_t ri = 0; ri < eng.results.size(); ri++) {
        if (eng.results.View()[ri].eventIdx != ei)
            continue;
        // Checked for each row, because a click in the row before may have edited the events.
        if (!Commands::ValidEvent(ei))
            break;
        // Sets the widgets of each layer apart by its index.
        ImGui::PushID(1000 + (int)ri);
        ImGui::SetCursorScreenPos(ImVec2(start.x, y));
        y += DrawOneLayerRow((int)ri, Commands::Events()[(size_t)ei], width, unit, req) + 1.0f;
        ImGui::PopID();
    }
    ImGui::SetCursorScreenPos(start);
    // The rows were placed by hand, so one dummy item tells ImGui how much room they took. ImGui
    // adds the item spacing after it, which is why that is taken off first.
    if (y > start.y)
        ImGui::Dummy(ImVec2(width, y - start.y - ImGui::GetStyle().ItemSpacing.y));
    f.requests = req;
    // Runs after the last row with the results lock still held, so the requested indices still
    // name the layers that were clicked. A started job gets the lock once this function returns.
    DispatchLayerRequests(req);
    return y - start.y;
}
