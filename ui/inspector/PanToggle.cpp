// [SECTION] bus tag
// [SECTION] toggle
// [SECTION] pan menu
#include "ui/inspector/PanToggle.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/PanPad.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

PanMenuFrame g_panMenuFrame;
// Stays null unless something installs a hook, so PastePan tests it before each call.
void (*g_panPasteLockSeen)(int target, bool locking) = nullptr;

// [SECTION] bus tag

namespace {

bool BusTagSeparator(char c) { return c == ' ' || c == '\t' || c == '-' || c == '_'; }

// Length of the UTF-8 character starting at p, never past the word's end.
int BusTagCharLength(const char* p, int left)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative and count them as
    // ASCII below.
    const unsigned char b = (unsigned char)*p;
    // The lead byte gives the length: 0xC3 starts two bytes, 0xE2 three. A stray continuation byte
    // counts as one, so the caller always moves forward.
    int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, left);
}

// Appends one whole character (upper-cased when ASCII and asked) when it fits.
bool BusTagAppend(char* out, int& n, int cap, const char* p, int left, bool upper)
{
    // The whole character is measured before a byte is written, so one that doesn't fit leaves
    // both the buffer and n as they were.
    const int len = BusTagCharLength(p, left);
    if (n + len > cap)
        return false;
    for (int k = 0; k < len; k++) {
        char c = p[k];
        if (upper && c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        out[n++] = c;
    }
    return true;
}

} // namespace

// Records the words as pointers and lengths into name, without copying, then builds the tag from
// them. "Drums" gives "Dru", "fx-return" gives "FR" and "lead vox main bus" gives "LVB".
void BusAbbrev(const char* name, char* out, int size)
{
    if (!out || size <= 0)
        return;
    // Ended first, so a null name still leaves the caller a valid empty string.
    out[0] = 0;
    if (!name)
        return;
    const char* start[8];
    int length[8];
    int words = 0;
    // Scanning stops after the eighth word, so in a longer name the eighth counts as the last.
    for (const char* p = name; *p && words < 8;) {
        if (BusTagSeparator(*p)) {
            p++;
            continue;
        }
        const char* s = p;
        while (*p && !BusTagSeparator(*p))
            p++;
        start[words] = s;
        length[words] = (int)(p - s);
        words++;
    }
    const int cap = size - 1;
    int n = 0;
    if (words == 0) {
        if (cap >= 1)
            out[n++] = '?';
    } else if (words == 1) {
        int used = 0;
        // chars counts characters while used counts bytes, so three accented letters may take six
        // bytes of the buffer. The case is kept here, unlike for initials.
        for (int chars = 0; chars < 3 && used < length[0]; chars++) {
            const int len = BusTagCharLength(start[0] + used, length[0] - used);
            if (!BusTagAppend(out, n, cap, start[0] + used, length[0] - used, false))
                break;
            used += len;
        }
    } else {
        const int pick[3] = {0, 1, words - 1};
        // With two words the third pick, words - 1, would be the second word again, so just two
        // are taken.
        for (int k = 0; k < (words == 2 ? 2 : 3); k++)
            if (!BusTagAppend(out, n, cap, start[pick[k]], length[pick[k]], true))
                break;
    }
    out[n] = 0;
}

// [SECTION] toggle

bool PannerToggleButton(ImVec2 pos, bool manual, float x, float y)
{
    InspBtnStyle style;
    ImGui::SetCursorScreenPos(pos);
    const float bs = ImGui::GetFrameHeight();
    // Held in a local so that the style pushes and the pop after the button agree. The click is
    // just reported; opening or closing the view is left to the caller.
    const bool open = ui.panViewOpen;
    if (open) {
        ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 130));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::WithAlpha(Col::Accent, 175));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::WithAlpha(Col::Accent, 175));
    }
    const bool clicked = Kit::Button("##spacemode", ImVec2(bs, bs));
    if (open)
        ImGui::PopStyleColor(3);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    // Keeps the crosshair 4 px inside the button: 24 px wide gives a half length of 8.
    const float half = std::max((b.x - a.x) * 0.5f - 4.0f, 1.0f);
    const float styleAlpha = ImGui::GetStyle().Alpha;
    const ImU32 cross = Col::WithAlpha(Col::TextMid, (int)((open ? 110.0f : 75.0f) * styleAlpha));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(c.x - half, c.y), ImVec2(c.x + half, c.y), cross, 1.0f);
    dl->AddLine(ImVec2(c.x, c.y - half), ImVec2(c.x, c.y + half), cross, 1.0f);
    dl->AddCircleFilled(PanToggleDot(c, half, manual, x, y), 2.6f,
                        Col::WithAlpha(kPanDefaultPuck, (int)(255.0f * styleAlpha)), 12);
    return clicked;
}

// [SECTION] pan menu

namespace {

PanClipboard s_panClipboard;
bool s_havePanClipboard = false;

// The selection in index order, or the event alone; invalid ones dropped.
std::vector<int> PanPasteTargets(bool batch, int eventIndex)
{
    std::vector<int> out;
    if (batch) {
        for (int i : ui.selectedEvents)
            if (Commands::ValidEvent(i))
                out.push_back(i);
    } else if (Commands::ValidEvent(eventIndex)) {
        out.push_back(eventIndex);
    }
    return out;
}

} // namespace

void CopyPan(int eventIndex)
{
    if (!Commands::ValidEvent(eventIndex))
        return;
    const SyncEvent& ev = Commands::Events()[(size_t)eventIndex];
    // The values are stored as the event has them; PastePan brings them into range.
    s_panClipboard = PanClipboard{ev.panManual, ev.panX, ev.panY, ev.panZ};
    s_havePanClipboard = true;
}

bool PanClipboardHeld() { return s_havePanClipboard; }

PanClipboard PanClipboardValue() { return s_panClipboard; }

void ResetPanClipboard()
{
    s_panClipboard = PanClipboard();
    s_havePanClipboard = false;
}

bool PastePanEnabled(bool batch, int eventIndex)
{
    if (!s_havePanClipboard)
        return false;
    // A batch needs no more than a non-empty selection here; indices that don't name an event are
    // dropped when PanPasteTargets builds the list.
    return batch ? !ui.selectedEvents.empty() : Commands::ValidEvent(eventIndex);
}

void PastePan(bool batch, int eventIndex)
{
    if (!PastePanEnabled(batch, eventIndex))
        return;
    const std::vector<int> targets = PanPasteTargets(batch, eventIndex);
    // Pushed once, before the first target is written, so a single undo restores the whole batch.
    PushUndo();
    const PanClipboard c = s_panClipboard;
    for (int t : targets) {
        SyncEvent& ev = eng.events[(size_t)t];
        if (c.manual) {
            ev.panManual = true;
            // Each coordinate falls back to front centre on the floor when it isn't finite. A
            // clipboard of x 2, y NaN, z 0.3 is pasted as 1, 1, 0.3.
            ev.panX = std::isfinite(c.x) ? std::clamp(c.x, -1.0f, 1.0f) : 0.0f;
            ev.panY = std::isfinite(c.y) ? std::clamp(c.y, -1.0f, 1.0f) : 1.0f;
            ev.panZ = std::isfinite(c.z) && c.z > 0.0f ? std::min(c.z, 1.0f) : 0.0f;
        } else {
            ev.panManual = false;
            ev.panX = 0.0f;
            ev.panY = 1.0f;
            ev.panZ = 0.0f;
        }
        const SyncEvent& placed = Commands::Events()[(size_t)t];
        // Taken inside the loop, so the mutex is released between targets and a thread waiting for
        // the cache can get in. The event's fields are written before it, since the blocks are
        // placed from them.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        if (g_panPasteLockSeen)
            g_panPasteLockSeen(t, true);
        // Walks the whole list without stopping at a match, because one event can own several
        // blocks.
        for (CachedAudio& b : mixer.blocks)
            if (b.eventIndex == t)
                AudioMixerState::ResolveBlockPlacement(b, &placed);
        if (g_panPasteLockSeen)
            g_panPasteLockSeen(t, false);
    }
    ui.projectModified = true;
}

// Call it straight after the item it belongs to, since the hover test looks at the last item.
// Opening and drawing must also share one ID scope, or the popup name won't match.
void PanContextMenu(bool batch, int eventIndex)
{
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right))
        ImGui::OpenPopup("##panctx");
    PopupStyle popupStyle;
    if (!ImGui::BeginPopup("##panctx"))
        return;
    PanMenuFrame& f = g_panMenuFrame;
    f.open = true;
    // Both states are settled before the entries are drawn, so a copy made now enables Paste Pan
    // from the next frame.
    f.copyEnabled = Commands::ValidEvent(eventIndex);
    f.pasteEnabled = PastePanEnabled(batch, eventIndex);
    if (ImGui::MenuItem("Copy Pan", nullptr, false, f.copyEnabled))
        CopyPan(eventIndex);
    if (ImGui::MenuItem("Paste Pan", nullptr, false, f.pasteEnabled))
        PastePan(batch, eventIndex);
    ImGui::EndPopup();
}
