// [SECTION] edits
// [SECTION] numbers
// [SECTION] the card
#include "ui/inspector/BedLayersCard.h"

#include "audio/cache/CacheSync.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/NumConv.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <unordered_map>

// Shows the layers of a bed event as a scrolling list in a recessed card and edits them.
// DrawBedLayersCard works out the drag state and the drop gap, lets DrawBedRow draw each row, then
// carries out the reorder or the chosen menu entry. An edit refuses bad input before it takes an
// undo step, keeps the event's parallel layer arrays in line, and ends in BedFollowUp. Press state
// and cached file facts last between frames in statics, while g_bedCardFrame is refilled on each
// draw.
BedCardFrame g_bedCardFrame;

namespace {

// A drag in progress: the row and the event whose card it began on.
int s_bedDragIdx = -1;
// With the row index alone, a drag begun on one bed could reorder another one shown before the
// release. -1 means no drag.
int s_bedDragEvent = -1;

// What a row keeps between frames, so that drawing neither asks the disk nor measures text each
// time. The negative defaults force the first use to fill it: checkedAt below 0 asks for a check,
// and labelWidth -1 can't equal a room, which is at least 0.
struct BedRowRecord {
    double checkedAt = -1.0;
    bool missing = false;
    std::string label;
    float labelWidth = -1.0f;
    ImFont* labelFont = nullptr;
    float labelFontSize = 0.0f;
};
// Keyed by id and path, so two layers with the same file and id share one record. Emptied when the
// signature below changes.
std::unordered_map<std::string, BedRowRecord> s_bedRows;
uint64_t s_bedRowsSig = 0;

// Tooltip numbers from the file header; both stay 0 when it can't be read.
struct BedFileMeta {
    int channels = 0;
    float seconds = 0.0f;
};
// Keyed by path alone and kept across events; entries stay until ResetBedCardCaches.
std::unordered_map<std::string, BedFileMeta> s_bedMeta;

// Replaces ImGui's time when set, so the recheck interval can be driven from outside.
double (*s_bedClock)() = nullptr;
int s_bedChecks = 0;

// Pixels the mouse must be from the press point before a press counts as a drag; compared squared,
// and exactly 4 is already a drag.
constexpr float kBedDragSlop = 4.0f;

// Works without an ImGui context too, where time stands at 0.
double BedCardNow()
{
    if (s_bedClock)
        return s_bedClock();
    return ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
}

// The index test comes first because the shape test reads the event at that index.
bool BedEventValid(int ei)
{
    return Commands::ValidEvent(ei) && Commands::Events()[(size_t)ei].shape == ShapeType::Bed;
}

// Layer k of a bed event exists and no worker holds the session.
bool BedLayerEditable(int ei, int k)
{
    return BedEventValid(ei) && k >= 0 && k < (int)Commands::Events()[(size_t)ei].pinnedFiles.size() &&
           !EditBlockedByWorker();
}

} // namespace

// [SECTION] edits

void BedFollowUp(int ei)
{
    // Call this only once the event's layer arrays have their final form: the result is updated
    // from the event first, and the mixer indices and the blocks follow that result.
    eng.UpdateBedResult(ei);
    RemapMixerResultIndices();
    SyncBedBlocks(ei);
    ui.projectModified = true;
}

// from is a row, but target is a gap between rows: 0 lies above the first row and n below the
// last. target must already be in 0..n, as the card's clamp leaves it.
bool DropBedLayer(int ei, int from, int target)
{
    if (!BedEventValid(ei))
        return false;
    // Taking the row out closes the gaps below it by one. With 4 layers and from 1, target 4 gives
    // 3, the last place, while targets 1 and 2 both give 1, which is no move.
    const int to = from < target ? target - 1 : target;
    const int n = (int)Commands::Events()[(size_t)ei].pinnedFiles.size();
    // Refused before PushUndo, so a drop in place leaves no undo step.
    if (to == from || from < 0 || from >= n || EditBlockedByWorker())
        return false;
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    // Entry k of all four arrays describes the same layer, so each gets the same move; skipping
    // one would give a layer another's id, loop flag or weight.
    MoveBedLayerEntry(from, to, ev.pinnedFiles);
    MoveBedLayerEntry(from, to, ev.pinnedFileIds);
    MoveBedLayerEntry(from, to, ev.bedLayerLoop);
    MoveBedLayerEntry(from, to, ev.bedLayerWeight);
    BedFollowUp(ei);
    return true;
}

bool ToggleBedLayerLoop(int ei, int k)
{
    if (!BedLayerEditable(ei, k))
        return false;
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    // The flags may be fewer than the files, where an absent one means no loop. With 3 files and
    // no flags, toggling layer 1 first fills 0,0,0 and then leaves 0,1,0.
    ev.bedLayerLoop.resize(ev.pinnedFiles.size(), 0);
    ev.bedLayerLoop[(size_t)k] = ev.bedLayerLoop[(size_t)k] ? 0 : 1;
    BedFollowUp(ei);
    return true;
}

bool RemoveBedLayer(int ei, int k)
{
    if (!BedLayerEditable(ei, k))
        return false;
    PushUndo();
    SyncEvent& ev = eng.events[(size_t)ei];
    ev.pinnedFiles.erase(ev.pinnedFiles.begin() + k);
    // The arrays beside pinnedFiles may be shorter, and then there is no entry to erase. Where
    // there is one it must go, or the later layers would take over their neighbour's values.
    if ((size_t)k < ev.pinnedFileIds.size())
        ev.pinnedFileIds.erase(ev.pinnedFileIds.begin() + k);
    if ((size_t)k < ev.bedLayerLoop.size())
        ev.bedLayerLoop.erase(ev.bedLayerLoop.begin() + k);
    if ((size_t)k < ev.bedLayerWeight.size())
        ev.bedLayerWeight.erase(ev.bedLayerWeight.begin() + k);
    BedFollowUp(ei);
    return true;
}

// True means that the edit ran, not that a file was chosen. The layer's loop flag is left alone,
// so the new file takes it over.
bool ReplaceBedLayer(int ei, int k)
{
    if (!BedLayerEditable(ei, k))
        return false;
    PushUndo();
    // Without a dialog hook the path stays empty, the same as a cancelled dialog.
    const std::string path = ui.openFileDialog ? ui.openFileDialog("Replace Bed Layer", "wav") : std::string();
    if (!path.empty()) {
        const std::string id = GetFileResolver().Acquire(path).id;
        const float weight = Engine::MeasureFileWeight(path, id, &sfxLib.libraries, false);
        SyncEvent& ev = eng.events[(size_t)ei];
        const size_t n = ev.pinnedFiles.size();
        ev.pinnedFiles[(size_t)k] = path;
        // Ids and weights may be shorter than the file list, so they are grown before entry k is
        // written. Other layers without a weight get -1, which is drawn as the grey swatch.
        ev.pinnedFileIds.resize(n);
        ev.pinnedFileIds[(size_t)k] = id;
        ev.bedLayerWeight.resize(n, -1.0f);
        ev.bedLayerWeight[(size_t)k] = weight;
    }
    // A cancelled dialog still rebuilds: the step is recorded either way.
    BedFollowUp(ei);
    return true;
}

// [SECTION] numbers

float BedWeightPercentile(float w, const std::vector<float>& sortedWeights)
{
    float p = w;
    // Below 32 weights the raw weight is used in place of a rank. Otherwise the rank is the share
    // of weights below w, for which the list must be ascending: 25 of 101 below it give 25/100 =
    // 0.25. A w above all 101 gives 1.01, hence the clamp.
    if (sortedWeights.size() >= 32) {
        const auto it = std::lower_bound(sortedWeights.begin(), sortedWeights.end(), w,
                                         [](float a, float b) { return a < b; });
        p = (float)(it - sortedWeights.begin()) / (float)(sortedWeights.size() - 1);
    }
    // NaN would pass through the clamp unchanged, so it is turned into 0 first.
    return std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f);
}

ImU32 BedSwatchColour(float weight, const std::vector<float>& sortedWeights, bool dragged)
{
    // Written as a negated test so that NaN counts as unknown along with negative weights; `weight
    // < 0` would let NaN through.
    if (!(weight >= 0.0f))
        return Col::WithAlpha(IM_COL32(0x8E, 0x8E, 0x8E, 0), dragged ? 0x50 : 0xC8);
    return Col::WithAlpha(Col::WeightColor(BedWeightPercentile(weight, sortedWeights)), dragged ? 0x50 : 0xFF);
}

// Depends on the event index and on the files and ids in their order, so a reorder changes it as
// well. Loop flags and weights are left out because the row records hold nothing made from them.
uint64_t BedRowsSignature(int ei, const SyncEvent& ev)
{
    uint64_t sig = (uint64_t)(int64_t)(ei + 1) ^ 0x14650fb0739d0383ULL;
    const std::hash<std::string> hash;
    for (const std::string& p : ev.pinnedFiles)
        sig = (sig ^ (uint64_t)hash(p)) * 0x100000001b3ULL;
    for (const std::string& id : ev.pinnedFileIds)
        sig = (sig ^ (uint64_t)hash(id)) * 0x100000001b3ULL;
    return sig;
}

// The library's own layout name wins over the channel count. Counts without a name here, such as
// 3, read "multi"; 0, left by an unreadable header, reads "?".
std::string BedLayoutName(const std::string& libraryLayout, int channels)
{
    if (!libraryLayout.empty())
        return libraryLayout;
    switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 4: return "quad";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return channels > 0 ? "multi" : "?";
    }
}

// Null goes back to ImGui's time.
void SetBedCardClock(double (*clock)()) { s_bedClock = clock; }
int BedExistenceChecks() { return s_bedChecks; }

void ResetBedCardDrag()
{
    s_bedDragIdx = -1;
    s_bedDragEvent = -1;
}

// Also sets the check counter to 0, so the next draw checks its files afresh and counts from
// there.
void ResetBedCardCaches()
{
    s_bedRows.clear();
    s_bedRowsSig = 0;
    s_bedMeta.clear();
    s_bedChecks = 0;
}

// [SECTION] the card

namespace {

bool BedFileMissing(const std::string& id, const std::string& path)
{
    s_bedChecks++;
    // With an id the resolver decides and the path is only a hint; the path itself is tested only
    // for layers without an id.
    if (!id.empty())
        return GetFileResolver().ResolveWithHint(id, path).empty();
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // The error_code overload doesn't throw; a status that failed comes back as none and counts as
    // missing.
    return st.type() == std::filesystem::file_type::none || st.type() == std::filesystem::file_type::not_found;
}

// The reference points into the map and stays valid while other entries are added, but not past
// ResetBedCardCaches.
const BedFileMeta& BedMetaFor(const std::string& path)
{
    auto it = s_bedMeta.find(path);
    if (it != s_bedMeta.end())
        return it->second;
    BedFileMeta meta;
    Engine::ClipHeader h; // a checked, regular-file read of the header
    if (Engine::ReadClipHeaderCached(path, h)) {
        meta.channels = h.channels;
        // Guards the division: 96000 frames at 48000 give 2.0 s, and a rate below 1 gives 0.
        meta.seconds = h.sampleRate >= 1 ? (float)((double)h.frames / (double)h.sampleRate) : 0.0f;
    }
    // A failed read is stored too, so an open tooltip doesn't retry it each frame.
    return s_bedMeta.emplace(path, meta).first->second;
}

std::string BedFileName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The chosen menu entry, carried out after the list.
struct BedPending {
    // Row index, or -1 for none. Held back because removing a row inside the loop would shift the
    // rows still to be drawn.
    int remove = -1;
    int replace = -1;
};

// Draws row i and handles its press, tooltip and menu. Draw list calls use screen positions from
// listOrigin, which includes the scroll, while SetCursorPos takes positions within the list; both
// place the row at i * rh and must agree.
void DrawBedRow(int ei, int i, float aw, float bs, float rh, bool dragActive, BedPending& pending)
{
    BedCardFrame& f = g_bedCardFrame;
    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const std::string path = ev.pinnedFiles[(size_t)i]; // a copy: the menu's edits write the event
    const std::string id = (size_t)i < ev.pinnedFileIds.size() ? ev.pinnedFileIds[(size_t)i] : std::string();
    // An event may hold fewer flags or weights than files: an absent flag means no loop, an absent
    // weight is unknown.
    const bool loop = (size_t)i < ev.bedLayerLoop.size() && ev.bedLayerLoop[(size_t)i] != 0;
    const float weight = (size_t)i < ev.bedLayerWeight.size() ? ev.bedLayerWeight[(size_t)i] : -1.0f;
    const bool dragged = dragActive && s_bedDragIdx == i;

    // The separator keeps the key unambiguous: without it, id "a" with path "bc" would equal id
    // "ab" with path "c".
    BedRowRecord& rec = s_bedRows[id + '\x1F' + path];
    const double now = BedCardNow();
    // A file checked at 10.0 s is checked again at the first draw from 12.0 s on, so one that
    // vanishes or returns shows up without a disk query each frame.
    if (rec.checkedAt < 0.0 || now - rec.checkedAt >= 2.0) {
        rec.missing = BedFileMissing(id, path);
        rec.checkedAt = now;
    }

    ImGui::PushID(i);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = f.listOrigin;
    const ImVec2 rowMin(o.x, o.y + (float)i * rh), rowMax(o.x + aw, o.y + (float)i * rh + bs);
    BedCardRow row;
    row.min = rowMin;
    row.max = rowMax;
    row.missing = rec.missing;
    row.looping = loop;
    const ImVec2 mp = ImGui::GetIO().MousePos;
    // Tested by hand because the fill must lie under the row's contents, and the row's items don't
    // exist yet.
    if (!dragged && ImGui::IsWindowHovered() && mp.x >= rowMin.x && mp.x < rowMax.x && mp.y >= rowMin.y && mp.y < rowMax.y)
        dl->AddRectFilled(rowMin, rowMax, Col::WithAlpha(Col::Text, 0x0E), 3.0f);

    // Weight swatch.
    const float s = std::round(0.34f * bs), off = std::floor((bs - s) * 0.5f);
    sfxLib.EnsureWeightDist();
    row.swatchMin = SnapPx(ImVec2(rowMin.x + off, rowMin.y + off));
    row.swatchMax = SnapPx(ImVec2(rowMin.x + off + s, rowMin.y + off + s));
    row.swatchColour = BedSwatchColour(weight, sfxLib.weightDist, dragged);
    dl->AddRectFilled(row.swatchMin, row.swatchMax, row.swatchColour, 2.0f);

    // Columns at the right end, then the name's room.
    const float ic = 0.85f * bs;
    const float nameX = off + s + 6.0f;
    // A missing file's mark takes a third column from the name. With bs 20 and aw 200, ic is 17,
    // so the name ends at 162, or at 145 when the file is missing.
    const float nameEnd = rec.missing ? aw - 3.0f * ic - 4.0f : aw - 2.0f * ic - 4.0f;
    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    const float room = std::max(nameEnd - nameX, 0.0f);
    // Cut again only when the room or font changes; a file going missing narrows the room and so
    // lands here as well.
    if (rec.labelWidth != room || rec.labelFont != font || rec.labelFontSize != fontSize) {
        rec.label = CutEndInStepsIn(font, fontSize, BedFileName(path), room);
        rec.labelWidth = room;
        rec.labelFont = font;
        rec.labelFontSize = fontSize;
    }
    row.label = rec.label;
    row.labelColour = rec.missing ? Col::WithAlpha(Col::TextDim, 0xC8)
                                  : (dragged ? Col::WithAlpha(Col::Text, 0x5A) : Col::Text);
    const float textH = ImGui::GetTextLineHeight();
    dl->AddText(ImVec2(rowMin.x + nameX, rowMin.y + std::floor((bs - textH) * 0.5f)), row.labelColour,
                rec.label.c_str());

    // Hit area over the swatch and the name.
    ImGui::SetCursorPos(ImVec2(0.0f, (float)i * rh));
    // The floor of 20 matters in a narrow card, where nameEnd can reach 0 or less; ImGui asserts
    // on a button of zero width.
    ImGui::InvisibleButton("##bedcard", ImVec2(std::max(20.0f, nameEnd), bs));
    // Only notes the press. It becomes a drag once the mouse has moved far enough, as
    // DrawBedLayersCard tests at the start of each frame.
    if (ImGui::IsItemActivated()) {
        s_bedDragIdx = i;
        s_bedDragEvent = ei;
    }
    // After a real drag the state is left in place, because the reorder step behind the row loop
    // still needs the row index in this same frame.
    if (ImGui::IsItemDeactivated() && s_bedDragIdx == i && s_bedDragEvent == ei) {
        const ImVec2 d(mp.x - ImGui::GetIO().MouseClickedPos[0].x, mp.y - ImGui::GetIO().MouseClickedPos[0].y);
        if (d.x * d.x + d.y * d.y < kBedDragSlop * kBedDragSlop)
            ResetBedCardDrag(); // a click does not reorder
    }
    if (ImGui::IsItemHovered() && !dragActive) {
        const std::string name = BedFileName(path);
        {
            TooltipStyleScope tipStyle;
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(26.0f * ImGui::GetFontSize());
            ImGui::TextUnformatted(name.c_str());
            if (rec.missing) {
                ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::Energy), "Missing");
            } else {
                // Read only for a hovered file that is present, so a missing file doesn't leave
                // empty numbers in the cache.
                const BedFileMeta& meta = BedMetaFor(path);
                const std::string layout = BedLayoutName(sfxLib.LayoutNameForPath(path), meta.channels);
                ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(Col::TextDim), "%s, %.1fs%s", layout.c_str(),
                                   meta.seconds, loop ? ", loop" : "");
            }
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }

    // Loop and missing marks.
    const ImVec2 loopMin(rowMin.x + aw - 2.0f * ic, rowMin.y), loopMax(loopMin.x + ic, rowMin.y + bs);
    if (loop)
        DrawIconCentered(dl, loopMin, loopMax, Utf8(0xF021).c_str(), Col::WithAlpha(Col::TextDim, 0xAA), 0.0f);
    // Recorded whether or not the mark is drawn; row.missing tells which.
    row.missingMarkMin = ImVec2(rowMin.x + aw - 3.0f * ic, rowMin.y);
    row.missingMarkMax = ImVec2(row.missingMarkMin.x + ic, rowMin.y + bs);
    if (rec.missing)
        DrawIconCentered(dl, row.missingMarkMin, row.missingMarkMax, Utf8(0xF127).c_str(), Col::Energy, 0.0f);

    // Menu button and its popup.
    ImGui::SetCursorPos(ImVec2(aw - ic, (float)i * rh));
    row.menuMin = ImVec2(rowMin.x + aw - ic, rowMin.y);
    row.menuMax = ImVec2(row.menuMin.x + ic, rowMin.y + bs);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(Col::TextDim, 150));
    ImGui::PushStyleColor(ImGuiCol_Button, 0);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::FrameActive);
    const std::string menuLabel = Utf8(0xF142) + "##lmenu";
    // PushID(i) makes this popup name distinct for each row, so only this row's menu opens.
    if (ImGui::Button(menuLabel.c_str(), ImVec2(ic, bs)))
        ImGui::OpenPopup("##bedlayermenu");
    // Matches the four pushes above and comes before the popup, so the menu doesn't inherit the
    // button's dimmed text.
    ImGui::PopStyleColor(4);
    {
        PopupStyle popup;
        if (ImGui::BeginPopup("##bedlayermenu")) {
            f.menuOpen = true;
            // Done at once, unlike Replace and Remove, since the number and order of the rows stay
            // the same. The values used further down are copies taken before the edit.
            if (ImGui::MenuItem("Loop", nullptr, loop))
                ToggleBedLayerLoop(ei, i);
            if (ImGui::IsItemHovered())
                ThemedTooltip("Loop");
            ImGui::Separator();
            if (ImGui::MenuItem("Replace\xE2\x80\xA6"))
                pending.replace = i;
            if (ImGui::MenuItem("Remove"))
                pending.remove = i;
            if (!rec.missing && ui.revealInFinder) {
                f.revealOffered = true;
                ImGui::Separator();
                if (ImGui::MenuItem("Show in Folder"))
                    ui.revealInFinder(path);
            }
            ImGui::EndPopup();
        }
    }
    f.rows.push_back(std::move(row));
    ImGui::PopID();
}

} // namespace

// y1 and lanes are in the window's content coordinates; the scroll is subtracted to get the card's
// screen position.
void DrawBedLayersCard(int ei, const InspectorMetrics& m, float y1, const InspectorLanes& lanes)
{
    BedCardFrame& f = g_bedCardFrame;
    // Cleared before the test, so an event that isn't a bed leaves a frame with nothing drawn.
    f = BedCardFrame();
    if (!BedEventValid(ei))
        return;
    const float bs = m.bs;
    const ImVec2 win = ImGui::GetWindowPos();
    const ImVec2 scroll(ImGui::GetScrollX(), ImGui::GetScrollY());
    const ImVec2 savedCursor = ImGui::GetCursorPos();
    // Reaches down to the bottom of the lanes but is at least two buttons high: lanes from 100 to
    // 300 and y1 150 give 150; y1 290 with bs 20 gives 40.
    const float height = std::max(lanes.top + lanes.height - y1, 2.0f * bs);
    f.cardMin = ImVec2(win.x + m.pad - scroll.x, win.y + y1 - scroll.y);
    f.cardMax = ImVec2(f.cardMin.x + lanes.width, f.cardMin.y + height);
    f.drawn = true;

    ImDrawList* outer = ImGui::GetWindowDrawList();
    ImVec2 innerMin, innerMax;
    DrawRecess(outer, f.cardMin, f.cardMax, 4.0f, CapShade(Col::PanelDark, 0.78f), false, &innerMin, &innerMax);

    // An outside drag of files over the card makes this bed the drop's target.
    const ImVec2 dropPos(ui.dropX, ui.dropY);
    const bool dropInside = dropPos.x >= f.cardMin.x && dropPos.x < f.cardMax.x && dropPos.y >= f.cardMin.y &&
                            dropPos.y < f.cardMax.y;
    // Written only while files hover, so the last answer remains once the hovering ends.
    if (ui.dropHovering)
        ui.bedDropHover = dropInside;

    const uint64_t sig = BedRowsSignature(ei, Commands::Events()[(size_t)ei]);
    // Must come before the rows are drawn, since they hold references into this map.
    if (sig != s_bedRowsSig) {
        s_bedRowsSig = sig;
        s_bedRows.clear();
    }
    const int n = (int)Commands::Events()[(size_t)ei].pinnedFiles.size();
    const float rh = bs + 3.0f;
    f.rowHeight = rh;
    ImGui::SetCursorScreenPos(ImVec2(innerMin.x + 6.0f, innerMin.y + 6.0f));
    // Kept at 1 or more because BeginChild reads 0 or a negative size as the space left over.
    const ImVec2 listSize(std::max(innerMax.x - innerMin.x - 12.0f, 1.0f), std::max(innerMax.y - innerMin.y - 12.0f, 1.0f));
    BedPending pending;
    if (ImGui::BeginChild("##bedfiles", listSize, false, 0)) {
        f.listOrigin = ImVec2(ImGui::GetWindowPos().x - ImGui::GetScrollX(), ImGui::GetWindowPos().y - ImGui::GetScrollY());
        const float aw = ImGui::GetContentRegionAvail().x;
        const ImGuiIO& io = ImGui::GetIO();
        const ImVec2 mp = io.MousePos, press = io.MouseClickedPos[0];
        const float moved = (mp.x - press.x) * (mp.x - press.x) + (mp.y - press.y) * (mp.y - press.y);
        // The stored row may be stale, so it must belong to this event and still exist. Computed
        // once before the rows, it stays true through the frame of the release.
        const bool dragActive = s_bedDragIdx >= 0 && s_bedDragEvent == ei && s_bedDragIdx < n &&
                                moved >= kBedDragSlop * kBedDragSlop;
        int target = -1;
        if (dragActive)
            target = std::clamp(Num::ToI32((0.5f * rh + (mp.y - f.listOrigin.y)) / rh), 0, n);
        f.dragActive = dragActive;
        f.target = target;

        // The event and its size are tested again for each row because a row's menu can edit the
        // event during the loop.
        for (int i = 0; i < n && BedEventValid(ei) && i < (int)Commands::Events()[(size_t)ei].pinnedFiles.size(); i++)
            DrawBedRow(ei, i, aw, bs, rh, dragActive, pending);

        // Reorder.
        ImDrawList* dl = ImGui::GetWindowDrawList();
        if (dragActive && target >= 0) {
            // 1.5 px up centres the line in the 3 px between rows: for target 2 and rh 23 it is at
            // 44.5, between 43 and 46.
            f.targetLineY = f.listOrigin.y + (float)target * rh - 1.5f;
            dl->AddLine(ImVec2(f.listOrigin.x, f.targetLineY), ImVec2(f.listOrigin.x + aw, f.targetLineY), Col::Accent,
                        2.0f);
            if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
                // Copied first, as the reset sets the index to -1.
                const int from = s_bedDragIdx;
                ResetBedCardDrag();
                DropBedLayer(ei, from, target);
            }
        } else if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !ImGui::IsAnyItemActive()) {
            // Clears a press that is not an active drag here, such as one left from another event.
            ResetBedCardDrag();
        }

        // Empty bed.
        if (n == 0) {
            const std::string hint = "Drop audio files here, or use " + Utf8(0xF65E);
            const ImVec2 ts = ImGui::CalcTextSize(hint.c_str());
            const ImVec2 at(std::max((listSize.x - ts.x) * 0.5f, 4.0f), std::max((height - ts.y) * 0.5f, 4.0f));
            dl->AddText(ImVec2(f.listOrigin.x + at.x, f.listOrigin.y + at.y), Col::TextDim, hint.c_str());
            f.emptyHint = true;
        }
        // Gives the content its full height for scrolling: 5 rows of 23 reach 116 with the 1 px
        // item.
        ImGui::SetCursorPos(ImVec2(0.0f, rh * (float)n));
        ImGui::Dummy(ImVec2(1.0f, 1.0f));
    }
    // ImGui needs this even when BeginChild returned false, so it stands outside the if.
    ImGui::EndChild();
    DrawRecessOver(outer, innerMin, innerMax, false);

    if (ui.dropHovering) {
        f.outline = true;
        f.outlineInside = dropInside;
        outer->PushClipRect(f.cardMin, f.cardMax, true);
        outer->AddRect(ImVec2(f.cardMin.x + 0.5f, f.cardMin.y + 0.5f), ImVec2(f.cardMax.x - 0.5f, f.cardMax.y - 0.5f),
                       dropInside ? Col::WithAlpha(Col::Text, 0xE6) : Col::WithAlpha(Col::TextDim, 0x96), 4.0f, 0,
                       dropInside ? 1.5f : 1.0f);
        outer->PopClipRect();
    }

    // Both test the layer index again and refuse while a worker holds the session. Remove wins if
    // both are set.
    if (pending.remove >= 0)
        RemoveBedLayer(ei, pending.remove);
    else if (pending.replace >= 0)
        ReplaceBedLayer(ei, pending.replace);
    // Puts the cursor back, so the card doesn't move what the caller lays out next.
    ImGui::SetCursorPos(savedCursor);
}
