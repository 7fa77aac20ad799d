/*
 * Draws the library search panel and carries out what the user does in it: typing a query, picking
 * a hit, auditioning, dragging, pinning, placing or tracing it. The drawing code works from the
 * shared hit list g_findHits and its row g_findSel. A frame runs in a fixed order: top row, due
 * search, keys, query field, list, bottom row, and last the action for a double-click or Enter, so
 * what is drawn and acted on follows the newest search. The small rules for timing, stepping,
 * trim, weight and labels are separate functions that the drawing calls. Two caches, one for
 * shortened names and one for casting notes, keep unchanged rows cheap, and g_materialFrame
 * records where things were drawn.
 */
#include "ui/inspector/MaterialPanel.h"

#include "audio/cache/AudioMixerState.h"
#include "casting/CastReasons.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/FindActions.h"
#include "ui/widgets/MainWindowServices.h"
#include "ui/picture/TraceSound.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/MaterialWaveStrip.h"
#include "ui/panels/KeywordInput.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Meters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/ShortcutServices.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

double g_findEditedAt = 0.0;
bool g_findScrollTo = false;
bool g_findFocus = false;
// When set, this replaces ImGui's time. The edit stamp and the due test both go through
// MaterialNow, so they stay on one clock.
std::function<double()> g_materialClock;
// Counts the searches started through MaterialSearch; a direct call of FindRunSearch does not show
// up here.
int64_t g_materialSearchCount = 0;
MaterialFrame g_materialFrame;
// May be emptied or replaced; the trim tests it before each call, so an empty function means the
// trim is changed but not written.
std::function<bool()> g_materialSavePrefs = [] { return SavePrefs(); };

// [SECTION] plain rules of the face

namespace {

double MaterialNow() { return g_materialClock ? g_materialClock() : ImGui::GetTime(); }

void MaterialSearch()
{
    g_materialSearchCount++;
    FindRunSearch();
}

// The marks belong to whichever file the wave strip holds, so the path must match as well. A range
// of 2 ms or less counts as no range.
bool MaterialRangeValid(const std::string& path)
{
    return g_wave.path == path && g_wave.markIn >= 0.0f && g_wave.markOut > g_wave.markIn + 0.002f;
}

// The anchor can outlive the event it pointed to, so it is checked against the current event
// count; -1 stands for no event.
int MaterialPrimary()
{
    const int a = ui.selectionAnchor;
    return (a >= 0 && (size_t)a < eng.events.size()) ? a : -1;
}

} // namespace

// Clips and beds count as not scorable, so for them the panel shows no casting notes and dims no
// rows, just as with no selection.
int MaterialScorableEvent()
{
    const int i = MaterialPrimary();
    if (i < 0)
        return -1;
    const ShapeType s = eng.events[(size_t)i].shape;
    return (s == ShapeType::Clip || s == ShapeType::Bed) ? -1 : i;
}

// The tiny tolerance keeps rounding in the subtraction from delaying a search that is exactly due
// by another frame.
bool MaterialSearchDue(bool pending, double editedAt, double now)
{
    return pending && now - editedAt >= kFindQuietSeconds - 1e-9;
}

// The result stays inside the list even when sel is stale: with 5 rows and sel 9, both directions
// give row 4. From -1 (nothing selected) either direction lands on row 0. An empty list leaves sel
// as it is.
int MaterialArrowStep(int sel, int count, int dir)
{
    if (count <= 0)
        return sel;
    if (dir > 0)
        return std::min(count - 1, sel + 1);
    return sel < 2 ? 0 : std::min(count - 1, sel - 1);
}

// The full track width spans the whole dB range, so with a 36 dB range on a 72 px track one pixel
// is 0.5 dB. Results closer to zero than 0.5 dB become exactly 0. A zero track width or a
// non-finite dx adds nothing.
float PreviewTrimDragged(float trim, float dx, float trackWidth)
{
    float t = PreviewTrimShown(trim);
    if (trackWidth > 0.0f && std::isfinite(dx))
        t += dx * (kTrimMaxDb - kTrimMinDb) / trackWidth;
    t = std::clamp(t, kTrimMinDb, kTrimMaxDb);
    return std::fabs(t) < 0.5f ? 0.0f : t;
}

// NaN and both infinities show as the minimum, so a damaged stored value can neither reach the
// drawing maths nor come up loud.
float PreviewTrimShown(float trim)
{
    return std::isfinite(trim) ? std::clamp(trim, kTrimMinDb, kTrimMaxDb) : kTrimMinDb;
}

// The rank is the share of weights strictly below this one, so sortedWeights must be ascending.
// With 101 weights and 50 of them smaller, the result is 50/100 = 0.5. Below 32 entries the weight
// itself is used.
float MaterialWeightPercentile(float weight, const std::vector<float>& sortedWeights)
{
    // Written as a negated comparison so that NaN is caught together with negative weights.
    if (!(weight >= 0.0f))
        return 0.0f;
    float w = weight;
    if (sortedWeights.size() >= 32) {
        const size_t below = (size_t)(std::lower_bound(sortedWeights.begin(), sortedWeights.end(), weight) -
                                      sortedWeights.begin());
        w = (float)below / (float)(sortedWeights.size() - 1);
    }
    // A weight above the whole list gives size/(size - 1), slightly over 1, which this clamp
    // brings back.
    return std::clamp(w, 0.0f, 1.0f);
}

// Without a valid marked range the default span is returned untouched. With one, the length is at
// least 0.02 s: marks at 1.00 and 1.01 give start 1.00 and length 0.02.
MaterialTraceSpan MaterialTraceArgs(const std::string& path)
{
    MaterialTraceSpan s;
    if (!MaterialRangeValid(path))
        return s;
    s.start = std::max(0.0f, g_wave.markIn);
    s.length = std::max(0.02f, g_wave.markOut - s.start);
    return s;
}

// The length is added only when the marks are on this file: marks at 0.50 and 1.75 append
// "(1.25s)".
std::string MaterialDragLabel(const FindHit& hit)
{
    if (!MaterialRangeValid(hit.path))
        return hit.name;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "  (%.2fs)", g_wave.markOut - g_wave.markIn);
    return hit.name + buf;
}

const char* MaterialPinTooltip()
{
    const int i = MaterialPrimary();
    if (i >= 0 && eng.events[(size_t)i].shape == ShapeType::Clip)
        return "Replace file";
    if (i >= 0 && eng.events[(size_t)i].shape == ShapeType::Bed)
        return "Add to Bed";
    return "Pin to event";
}

// [SECTION] shortened names

namespace {

// One remembered cut per full text, which is the map key; text here is the shortened form. The
// other fields are the conditions it was measured under, and all must match for it to be reused.
struct ElideCut {
    float width = 0.0f;
    ImFont* font = nullptr;
    float size = 0.0f;
    float density = 0.0f;
    std::string text;
};

std::unordered_map<std::string, ElideCut>& ElideCuts()
{
    static std::unordered_map<std::string, ElideCut> s_cuts;
    return s_cuts;
}

int64_t s_elideMeasures = 0;

} // namespace

// Must be called with the font it will be drawn in already pushed, since the current font is part
// of the match. A text asked for at a second width replaces its first cut, so one text drawn at
// two widths in a frame is measured each time. A width of zero, below zero or NaN gives an empty
// string.
std::string ElideToWidth(const std::string& text, float width)
{
    if (!(width > 0.0f))
        return std::string();
    std::unordered_map<std::string, ElideCut>& cuts = ElideCuts();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float density = ImGui::GetIO().DisplayFramebufferScale.x;
    auto it = cuts.find(text);
    if (it != cuts.end() && it->second.width == width && it->second.font == font && it->second.size == size &&
        it->second.density == density)
        return it->second.text;
    // Bounds the memory: the whole memo is dropped rather than single entries. The iterator from
    // the lookup is invalid after this and must not be used below.
    if (cuts.size() > 4096)
        cuts.clear();
    s_elideMeasures++;
    std::string out = FitWithEllipsis(text, width);
    // A cut that lands after a blank would end in " …": drop the blank too.
    static const std::string kEllipsis = "\xE2\x80\xA6";
    // The comparison with text leaves alone a name that fits whole and happens to end in an
    // ellipsis itself.
    if (out.size() > kEllipsis.size() && out.compare(out.size() - kEllipsis.size(), kEllipsis.size(), kEllipsis) == 0 &&
        out != text) {
        size_t end = out.size() - kEllipsis.size();
        while (end > 0 && out[end - 1] == ' ')
            end--;
        out = out.substr(0, end) + kEllipsis;
    }
    ElideCut& cut = cuts[text];
    cut.width = width;
    cut.font = font;
    cut.size = size;
    cut.density = density;
    cut.text = out;
    return out;
}

size_t ElideMemoSize() { return ElideCuts().size(); }
int64_t ElideMeasureCount() { return s_elideMeasures; }

// [SECTION] casting's notes

namespace {

// Casting's note for each hit, for the scorable event as its layers stand:
// made again only when the hits, the event, its words or its layers change.
struct MaterialNotes {
    // -2 never equals a real index or the -1 of "no event", so the first refresh always builds the
    // notes.
    int event = -2;
    int32_t resultsGen = -1;
    size_t results = 0;
    std::string keywords;
    bool weightAny = false;
    std::vector<std::string> paths; // of the hits the notes are for
    std::vector<CastReasonNote> notes;
};
MaterialNotes s_materialNotes;

// Without a scorable event only the event and the hit paths are compared, and the notes become
// blanks, one per hit. With one, the layer generation, layer count, keywords and weightAny are
// compared too. Paths are compared in order, so a re-sorted list also rebuilds.
void RefreshMaterialNotes(int scorable)
{
    MaterialNotes& n = s_materialNotes;
    const SyncEvent* ev = scorable >= 0 ? &eng.events[(size_t)scorable] : nullptr;
    bool same = n.event == scorable && n.paths.size() == g_findHits.size();
    if (same && ev)
        same = n.resultsGen == eng.resultsGen && n.results == eng.results.size() && n.keywords == ev->keywords &&
               n.weightAny == ev->weightAny;
    for (size_t i = 0; same && i < g_findHits.size(); i++)
        same = n.paths[i] == g_findHits[i].path;
    if (same)
        return;
    std::vector<CastReasonNote> notes(g_findHits.size());
    if (ev) {
        // A cast holds the layers meanwhile: keep the old notes and try again
        // next frame.
        std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
        // Returns before anything in n is changed, so the mismatch is found again next frame.
        // Until then the notes can be fewer than the hits, which is why the list checks the row
        // against their size.
        if (!lock.owns_lock())
            return;
        const CastReasons reasons = MakeCastReasons(eng, sfxLib, scorable);
        for (size_t i = 0; i < g_findHits.size(); i++)
            if (const AudioFileInfo* f = sfxLib.FindFileInfo(g_findHits[i].path))
                notes[i] = CastReasonFor(reasons, *f);
        // Recorded while the lock is still held, so these values describe the same layers the
        // reasons were made from.
        n.resultsGen = eng.resultsGen;
        n.results = eng.results.size();
        n.keywords = ev->keywords;
        n.weightAny = ev->weightAny;
    }
    n.notes = std::move(notes);
    n.event = scorable;
    n.paths.clear();
    for (const FindHit& h : g_findHits)
        n.paths.push_back(h.path);
}

} // namespace

// [SECTION] the face

namespace {

// The preview trim at the right end of the face row.
void DrawMaterialTrim(float facesEnd, float rowTop, float panelWidth, float callerFontSize)
{
    // The layout runs from the right edge inwards. Half a cap width is kept free at both track
    // ends so the cap stays inside the hit area at the extremes. For a 16 px font c is 13.6, H
    // 17.6 and k 11.
    const float fontSize = ImGui::GetFontSize();
    const float c = std::max(12.0f, 0.85f * fontSize);
    const float H = c + 4.0f;
    const float k = std::round(0.62f * H);
    const std::string icon = Utf8(0xF025);
    const float iconW = ImGui::CalcTextSize(icon.c_str()).x;
    const float trackEnd = panelWidth - 8.0f - k * 0.5f;
    const float room = trackEnd - (facesEnd + 10.0f + iconW + 6.0f + k * 0.5f);
    const float trackW = std::min(room, std::max(48.0f, 4.0f * callerFontSize));
    // Too little room beside the faces: nothing is drawn and trimTrack stays a zero rectangle.
    // This must come before the cursor is moved, because the restore at the end is skipped.
    if (trackW < 32.0f)
        return;
    const float trackLeft = trackEnd - trackW;
    const float trackTop = rowTop + (fontSize + 6.0f - c) * 0.5f;
    const ImVec2 saved = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(trackLeft - k * 0.5f, trackTop - 2.0f));
    const ImVec2 hitMin = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##previewTrim", ImVec2(trackW + k, H));
    const bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
    // The value last written: a release saves only what changed since, so a
    // drag writes once and a double-click (two presses, two releases) once.
    static float s_trimSavedDb = 0.0f;
    if (ImGui::IsItemActivated())
        s_trimSavedDb = mixer.previewTrimDb;
    // Tested before the drag, so the mouse movement of the double-click frame cannot shift the
    // trim away from 0 again. Setting s_trimSavedDb here stops the release that follows from
    // writing a second time.
    if ((hovered || held) && ImGui::IsMouseDoubleClicked(0)) {
        mixer.previewTrimDb = 0.0f;
        s_trimSavedDb = 0.0f;
        if (g_materialSavePrefs)
            g_materialSavePrefs();
    } else if (held) {
        mixer.previewTrimDb = PreviewTrimDragged(mixer.previewTrimDb, ImGui::GetIO().MouseDelta.x, trackW);
    }
    // Also true when the stored trim is NaN, since NaN equals nothing.
    if (ImGui::IsItemDeactivated() && !(mixer.previewTrimDb == s_trimSavedDb) && g_materialSavePrefs)
        g_materialSavePrefs();
    if (hovered || held)
        ThemedTooltip("Preview: %+.1f dB", PreviewTrimShown(mixer.previewTrimDb));

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 origin(hitMin.x + k * 0.5f, hitMin.y + 2.0f); // the track's top left
    g_materialFrame.trimTrack = ImVec4(origin.x, origin.y, origin.x + trackW, origin.y + c);
    dl->AddText(ImVec2(hitMin.x - 6.0f - iconW, origin.y + (c - fontSize) * 0.5f),
                (hovered || held) ? Col::Text : Col::WithAlpha(Col::Text, 150), icon.c_str());
    dl->AddRectFilled(origin, ImVec2(origin.x + trackW, origin.y + c), Col::WithAlpha(Col::Text, 22), 2.0f);
    // The 0 dB mark, two thirds along: 48 px into a 72 px track. The cap meets it at 0 dB only
    // while kTrimMinDb is -24 and the range is 36 dB, so these literals must change together with
    // the limits.
    const float zeroX = std::round(origin.x + trackW * 24.0f / 36.0f);
    dl->AddLine(ImVec2(zeroX, origin.y - 1.0f), ImVec2(zeroX, origin.y + c + 1.0f), Col::WithAlpha(Col::Text, 150));
    const float capX = origin.x + trackW * (PreviewTrimShown(mixer.previewTrimDb) - kTrimMinDb) / 36.0f;
    DrawFaderCap(dl, ImVec2(capX, origin.y + c * 0.5f), k, H, false, hovered, held, false, -1, true);
    ImGui::SetCursorPos(saved);
}

} // namespace

namespace {

// The result list; returns the row double-clicked this frame, -1 when none.
int DrawMaterialList(float top, float listWidth, float panelHeight, int scorableEvent)
{
    const bool scorable = scorableEvent >= 0;
    RefreshMaterialNotes(scorableEvent);
    const float frameH = 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
    // Ends the list 8 px above the bottom row, whose top DrawMaterialPanel computes from the same
    // frameH + 6. Both need the same font pushed to agree.
    const float listH = std::max(40.0f, panelHeight - top - 8.0f - (frameH + 6.0f));
    ImGui::SetCursorPos(ImVec2(8.0f, top));
    ImGui::BeginChild("##matscroll", ImVec2(listWidth, listH), false);
    int acted = -1;
    const int count = (int)g_findHits.size();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (count == 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
        ImGui::TextUnformatted(g_findQuery[0] || scorable ? "No matches" : "Search your library");
        ImGui::PopStyleColor();
    }
    const float fontSize = ImGui::GetFontSize();
    const float rowH = std::max(22.0f, 1.4f * fontSize);
    const float side = 0.34f * rowH;
    const float inset = std::floor((rowH - side) * 0.5f);
    const float durColW = ImGui::CalcTextSize("00.0s").x + inset + 4.0f;
    // The clamp is for drawing only; g_findSel itself is not corrected here.
    const int sel = count > 0 ? std::clamp(g_findSel, 0, count - 1) : -1;
    if (count > 0)
        sfxLib.EnsureWeightDist();
    // Hides the Selectable's own highlight, because the selected row paints its own background and
    // outline below.
    ImGui::PushStyleColor(ImGuiCol_Header, 0);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, 0);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, 0);
    for (int r = 0; r < count; r++) {
        const FindHit& hit = g_findHits[(size_t)r];
        char id[24];
        std::snprintf(id, sizeof(id), "##fh%d", r);
        const float rowW = ImGui::GetContentRegionAvail().x;
        if (ImGui::Selectable(id, false, ImGuiSelectableFlags_AllowDoubleClick, ImVec2(rowW, rowH))) {
            g_findSel = r;
            // The first click auditions the hit; the second is only remembered, and the caller
            // acts on it after the rest of the panel is drawn.
            if (ImGui::IsMouseDoubleClicked(0))
                acted = r;
            else
                FindAudition(hit);
        }
        if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_None)) {
            g_findDragHit = hit;
            const int payload = r;
            ImGui::SetDragDropPayload("MATERIAL_FILE", &payload, sizeof(payload));
            ImGui::TextUnformatted(MaterialDragLabel(hit).c_str());
            ImGui::EndDragDropSource();
        }
        // Must stay ahead of the visibility test: a row reached by arrow key may be off screen,
        // and skipping it first would leave the scroll request waiting.
        if (r == sel && g_findScrollTo) {
            ImGui::SetScrollHereY(0.5f);
            g_findScrollTo = false;
        }
        if (!ImGui::IsItemVisible())
            continue;
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        if (r == 0)
            g_materialFrame.firstRow = ImVec4(a.x, a.y, b.x, b.y);
        if (r == sel) {
            g_materialFrame.currentRow = ImVec4(a.x, a.y, b.x, b.y);
            dl->AddRectFilled(a, b, Col::WithAlpha(Col::Accent, 45), 5.0f);
            dl->AddRect(a, b, Col::WithAlpha(Col::Accent, 220), 5.0f, 0, 1.0f);
        }
        const float w = MaterialWeightPercentile(hit.weight, sfxLib.weightDist);
        dl->AddRectFilled(ImVec2(a.x + inset, a.y + inset), ImVec2(a.x + inset + side, a.y + inset + side),
                          Col::WeightColor(w), 2.0f);
        const float textY = a.y + (rowH - fontSize) * 0.5f;
        // A file the event plays says how; else the search's own reason to
        // pass it over comes first, then casting's.
        const CastReasonNote* cast =
            scorable && (size_t)r < s_materialNotes.notes.size() ? &s_materialNotes.notes[(size_t)r] : nullptr;
        const bool used = cast && cast->used && !cast->text.empty();
        const std::string& noteText = used                ? cast->text
                                      : !hit.reason.empty() ? hit.reason
                                      : cast                ? cast->text
                                                            : hit.reason;
        const bool noted = scorable && !used && !noteText.empty();
        char dur[24];
        std::snprintf(dur, sizeof(dur), "%.1fs", hit.duration);
        const float durW = ImGui::CalcTextSize(dur).x;
        float reserved = 0.0f;
        std::string shownNote;
        if (scorable && !noteText.empty()) {
            // The note keeps at most about half the row; the name the rest.
            shownNote = ElideToWidth(noteText, std::max(40.0f, 0.55f * (b.x - a.x) - durColW));
            const float noteW = ImGui::CalcTextSize(shownNote.c_str()).x;
            reserved = noteW + 10.0f;
            dl->AddText(ImVec2(b.x - durColW - 6.0f - noteW, textY),
                        used ? Col::WithAlpha(Col::Accent, 200) : Col::WithAlpha(Col::TextDim, 150),
                        shownNote.c_str());
            g_materialFrame.notes.push_back({r, noteText, shownNote, used});
        }
        dl->AddText(ImVec2(b.x - inset - durW, textY), noted ? Col::WithAlpha(Col::TextDim, 110)
                                                             : Col::WithAlpha(Col::TextDim, 190), dur);
        const float nameX = a.x + inset + side + 6.0f;
        // Ends the name 10 px before the note. In a narrow panel the width can fall to zero or
        // below; the result is then empty and no name is drawn.
        const std::string name = ElideToWidth(hit.name, b.x - durColW - reserved - 6.0f - nameX);
        const ImU32 nameCol = noted ? Col::WithAlpha(Col::Text, 110) : (r == sel ? Col::Text : Col::WithAlpha(Col::Text, 215));
        if (!name.empty()) {
            dl->AddText(ImVec2(nameX, textY), nameCol, name.c_str());
            ImVec4& seen = noted ? g_materialFrame.notedName : g_materialFrame.plainName;
            // Keeps the first drawn name of each kind. The selected row is passed over for the
            // plain sample because its text has a different colour.
            if (seen.z <= seen.x && (noted || r != sel)) {
                const ImVec2 ts = ImGui::CalcTextSize(name.c_str());
                seen = ImVec4(nameX, textY, nameX + ts.x, textY + ts.y);
            }
        }
        if (ImGui::IsItemHovered() && !ImGui::IsMouseDragging(0)) {
            // Without a scorable event the search's reason is not drawn in the row, so shownNote
            // is empty and differs from it; the tooltip is then where the reason can be read.
            if (shownNote != noteText)
                ThemedTooltip("%s\n%s", hit.name.c_str(), noteText.c_str());
            else if (name != hit.name)
                ThemedTooltip("%s", hit.name.c_str());
        }
    }
    ImGui::PopStyleColor(3);
    ImGui::EndChild();
    return acted;
}

// A square icon button of the bottom row; tooltips show while disabled too.
bool MaterialRowButton(int slot, const char* id, uint32_t glyph, ImVec2 pos, float side, bool enabled, const char* tip)
{
    ImGui::SetCursorPos(pos);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(id, ImVec2(side, side));
    ImGui::EndDisabled();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_materialFrame.buttons[slot] = ImVec4(a.x, a.y, b.x, b.y);
    DrawIconCentered(ImGui::GetWindowDrawList(), a, b, Utf8(glyph).c_str(), ImGui::GetColorU32(ImGuiCol_Text), 0.0f);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ThemedTooltip("%s", tip);
    return clicked && enabled;
}

} // namespace

namespace {
int s_lastScorable = -2;      // the scorable event of the last frame drawn; -2 = none drawn yet
bool s_fieldListOpen = false; // the search field's completion list showed last frame
} // namespace

// Setting s_lastScorable to -2 makes the next drawn frame search at once, whatever is selected.
// The query and the hits are left alone.
void ResetMaterialPanel()
{
    s_lastScorable = -2;
    s_materialNotes = MaterialNotes();
    s_fieldListOpen = false;
    ResetMaterialStrip();
}

void DrawMaterialPanel(ImDrawList* /*drawList*/, float width, float height)
{
    CapLookScope capLook;
    g_materialFrame = MaterialFrame();
    // Read before the panel font is pushed, so the trim's width follows the caller's font and not
    // the panel's.
    const float callerFontSize = ImGui::GetFontSize();
    // Remembers whether a popup was open when the frame began, so the Escape meant for that popup
    // does not close the panel too.
    const bool popupAtStart = g_popupOpenAtFrameStart;

    // ImGui takes a zero or negative child size as "fill the remaining space", so collapsed sizes
    // are raised to 1.
    ImGui::BeginChild("##materialpanel", ImVec2(std::max(width, 1.0f), std::max(height, 1.0f)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    g_materialRectMin[0] = wp.x;
    g_materialRectMin[1] = wp.y;
    g_materialRectMax[0] = wp.x + ws.x;
    g_materialRectMax[1] = wp.y + ws.y;
    if ((Col::Panel >> IM_COL32_A_SHIFT) & 0xFF)
        ImGui::GetWindowDrawList()->AddRectFilled(wp, ImVec2(wp.x + ws.x, wp.y + ws.y), Col::Panel);

    const int preset = std::clamp((int)ui.fontPreset, 0, UIState::kFontPresets - 1);
    ImFont* panelFont = ui.regularFontTable[preset][0];
    // The font may be null for a preset; every push and pop of it tests the same pointer, so the
    // pairs stay balanced.
    if (panelFont)
        ImGui::PushFont(panelFont);
    ImGui::SetCursorPos(ImVec2(8.0f, 8.0f));
    const float facesEnd = DrawRightPanelFaces();
    const float rowBottom = ImGui::GetCursorPosY();
    DrawMaterialTrim(facesEnd, 8.0f, ws.x, callerFontSize);

    const int scorable = MaterialScorableEvent();
    // A change of scorable event searches at once, without the quiet time that typing waits for.
    if (scorable != s_lastScorable) {
        s_lastScorable = scorable;
        MaterialSearch();
    }
    if (MaterialSearchDue(g_findSearchPending, g_findEditedAt, MaterialNow()))
        MaterialSearch();

    // While the field's completion list showed last frame, the arrows and
    // Escape are the list's.
    const int count0 = (int)g_findHits.size();
    if (!s_fieldListOpen && count0 > 0) {
        if (KeyPressedUnclaimed(ImGui::GetKeyIndex(ImGuiKey_DownArrow), true)) {
            g_findSel = MaterialArrowStep(g_findSel, count0, +1);
            g_findScrollTo = true;
        }
        if (KeyPressedUnclaimed(ImGui::GetKeyIndex(ImGuiKey_UpArrow), true)) {
            g_findSel = MaterialArrowStep(g_findSel, count0, -1);
            g_findScrollTo = true;
        }
    }
    // Leaving early has to undo what is open at this point, the panel font and the child window.
    // The rectangle is set with its maximum below its minimum, so no point lies inside a closed
    // panel.
    if (!s_fieldListOpen && !popupAtStart && ui.sceneRenameIndex < 0 &&
        KeyPressedUnclaimed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
        ui.findOpen = false;
        g_materialFocus = false;
        mixer.previewEnd.store(0, std::memory_order_relaxed);
        g_materialRectMin[0] = g_materialRectMin[1] = 0.0f;
        g_materialRectMax[0] = g_materialRectMax[1] = -1.0f;
        if (panelFont)
            ImGui::PopFont();
        ImGui::EndChild();
        return;
    }

    // The search field, in the default font.
    ImGui::SetCursorPos(ImVec2(8.0f, rowBottom + 4.0f));
    // The focus request applies to the next widget, so nothing may be submitted between this and
    // KeywordInput. It is cleared to act once.
    if (g_findFocus) {
        ImGui::SetKeyboardFocusHere();
        g_findFocus = false;
    }
    if (panelFont)
        ImGui::PopFont();
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::Bg);
    const bool listBefore = g_AutocompleteActive;
    const std::string queryBefore = g_findQuery;
    const bool enter = KeywordInput("##findq", "Search", g_findQuery, sizeof(g_findQuery), &sfxLib.keywordIndex,
                                    ws.x - 16.0f, ImGuiInputTextFlags_EnterReturnsTrue);
    // The flag is shared between inputs, so the list counts as this field's only if the flag came
    // on during its own call.
    s_fieldListOpen = !listBefore && g_AutocompleteActive;
    ImGui::PopStyleColor();
    // KeywordInput edits the buffer in place, hence the copy taken before it. Each change restarts
    // the quiet time.
    if (queryBefore != g_findQuery) {
        g_findSearchPending = true;
        g_findEditedAt = MaterialNow();
    }
    // Enter does not wait for the quiet time: the hits must match the typed text before the action
    // at the end uses them.
    if (enter && g_findSearchPending)
        MaterialSearch();
    // While the field shows its completions the hits start below them, so
    // the best hit is never hidden under a suggestion.
    float listTop = ImGui::GetCursorPosY() + 4.0f;
    ImVec4 completions;
    if (KeywordInputSuggestions("##findq", &completions)) {
        g_materialFrame.completionList = completions;
        // Converts the completion list's bottom from screen to window coordinates. With the window
        // at y 100, no scroll and a bottom at 260, the hits start no higher than 164.
        listTop = std::max(listTop, completions.w - ImGui::GetWindowPos().y + ImGui::GetScrollY() + 4.0f);
    }

    if (panelFont)
        ImGui::PushFont(panelFont);
    const int acted = DrawMaterialList(listTop, ws.x - 16.0f, ws.y, scorable);

    // Bottom row.
    const int count = (int)g_findHits.size();
    // Clamped the same way as in the list, so the buttons and the strip use the highlighted row;
    // null when there are no hits.
    const FindHit* cur = count > 0 ? &g_findHits[(size_t)std::clamp(g_findSel, 0, count - 1)] : nullptr;
    const float frameH = 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
    const ImVec2 row(8.0f, ws.y - frameH - 6.0f);
    {
        InspBtnStyle style;
        // Pinning needs a hit and a selected event, while placing and tracing need only the hit.
        if (MaterialRowButton(0, "##matpin", 0xF060, row, frameH, cur && MaterialPrimary() >= 0, MaterialPinTooltip()))
            FindActOn(*cur);
        if (MaterialRowButton(1, "##matdrop", 0xF063, ImVec2(row.x + frameH + 6.0f, row.y), frameH, cur != nullptr,
                              "Place at playhead") &&
            !EditBlockedByWorker()) {
            // The undo step is taken before the clip is placed. The playhead is captured by value,
            // so the clip lands where it stood at the click even if the callback runs later.
            PushUndo("Place Sound");
            const float at = ui.playhead;
            FindWithFile(*cur, [at](const FindHit& h, const std::string& path) { FindPlaceClipAtFile(h, at, path); });
        }
        // The trace reads the file on its worker; the button waits while it runs.
        const bool tracing = TraceSoundBusy();
        if (MaterialRowButton(2, "##mattrace", 0xF140, ImVec2(row.x + 2.0f * (frameH + 6.0f), row.y), frameH,
                              cur != nullptr && !tracing, tracing ? "Tracing..." : "Trace (new event)")) {
            const MaterialTraceSpan span = MaterialTraceArgs(cur->path);
            StartTraceIntoNewContour(cur->path, span.start, span.length, ui.playhead, true, nullptr);
        }
    }
    if (cur) {
        const ImVec2 origin = ImGui::GetWindowPos();
        // Starts after three buttons, their two 6 px gaps and 8 px of space: with frameH 24 that
        // is 8 + 72 + 12 + 8 = 100.
        const float x0 = row.x + 3.0f * frameH + 12.0f + 8.0f;
        const FindHit hit = *cur; // the strip may audition, which can search again
        g_materialFrame.strip = ImVec4(origin.x + x0, origin.y + row.y, origin.x + ws.x - 8.0f, origin.y + row.y + frameH);
        MaterialWaveStrip(ImGui::GetWindowDrawList(), ImVec2(origin.x + x0, origin.y + row.y),
                          ImVec2(std::max(40.0f, ws.x - 8.0f - x0), frameH), hit);
    }

    // A double-click wins over Enter, so one frame acts on at most one of them. The hit is passed
    // as a copy, which stays valid if the action replaces g_findHits.
    if (acted >= 0 && count > 0)
        FindActOn(FindHit(g_findHits[(size_t)std::min(acted, count - 1)]));
    else if (enter && count > 0)
        FindActOn(FindHit(g_findHits[(size_t)(g_findSel < 0 ? 0 : std::min(g_findSel, count - 1))]));

    if (panelFont)
        ImGui::PopFont();
    ImGui::EndChild();
}
