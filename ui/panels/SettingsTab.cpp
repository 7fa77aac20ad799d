// The Settings tab: its frame and every section after the audio one.
#include "ui/panels/SettingsTab.h"

#include "audio/output/AudioOutput.h"
#include "documents/PresetPlacing.h"
#include "documents/presets/LedgerStore.h"
#include "documents/presets/PresetFolders.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "platform/NumText.h"
#include "platform/Seams.h"
#include "platform/Worker.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/jobs/ExportRun.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>

namespace SettingsTab {

// Draws the Settings tab once per frame, edits the shared ui state in place and writes the
// preferences through one hook when a control changes. DrawSettingsTab first resolves the ledger
// folder and lets LedgerHistoryUpkeep collect or start a background count, then draws the sections
// in order, and the delivered files section prints the last finished count. Text and number rules
// sit in functions without widget calls. The ledger figures, the folder and the named rectangles
// are statics of this unit; the worker writes one result field, which the UI thread copies after
// Poll reports it finished.
std::function<bool()> g_savePrefs = [] { return SavePrefs(); };
// Both hooks may be left empty: SetTabSave then writes nothing, and the frame uses an empty folder
// name, which SetTabWalk reports as not valid, so the history line disappears.
std::function<std::string()> g_ledgerDir = [] { return LedgerDir(); };

const char* const kIntervalLabels[6] = {"1 min", "2 min", "5 min", "10 min", "15 min", "30 min"};
// Matched by index with kIntervalLabels. The combo and IntervalIndex both loop to 6, so a new
// interval needs an entry in both arrays and a change to those loops.
const float kIntervalValues[6] = {60.0f, 120.0f, 300.0f, 600.0f, 900.0f, 1800.0f};

namespace {

// The export-history count: at most one a minute, on its own worker, so a
// large ledger never stalls a frame. The result fields are written by the
// worker and read only after Poll joined it.
struct SetTabLedgerCount {
    // Far enough in the past that the first upkeep call starts a count at once instead of waiting
    // out the minute.
    double statsAt = -1e9; // UI seconds of the last count started
    LedgerFigures stats;   // the last finished count
    LedgerFigures result;  // the running count's
    std::string folder;    // what the last count walked
    int32_t started = 0;
};
SetTabLedgerCount s_ledger;
// Declared after s_ledger and therefore destroyed before it, which matters because the job running
// on it writes into s_ledger.
Worker s_ledgerWorker("export history count");

std::map<std::string, std::array<float, 4>> s_rects;
// The folder a click on the history line opens. It is refreshed every frame, so it is kept apart
// from s_ledger.folder, which the worker reads while it runs.
std::string s_ledgerFolder;

void SetTabSave()
{
    if (g_savePrefs)
        g_savePrefs();
}

void SetTabTitle(const char* title)
{
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col::TextDim));
    ImGui::TextUnformatted(title);
    ImGui::PopStyleColor();
}

// A colour of 0 selects the usual dim text colour, so a caller cannot ask for the packed value 0
// itself.
void SetTabDimLine(const char* text, ImU32 colour = 0)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour ? colour : Col::TextDim));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// A drag over a whole number stored as float: the value follows every frame
// of the drag, the preferences are written once, when it is released after a
// change.
void SetTabDragMs(const char* id, float* value, int lo, int hi, float width)
{
    // The widget edits a whole-number copy. A stored 12.4 shows as 12 and stays 12.4 until a drag
    // really changes it, so merely drawing the tab never rounds the setting.
    int v = ClampWhole(*value, lo, hi);
    ImGui::SetNextItemWidth(width);
    if (Kit::DragInt(id, &v, 0.5f, lo, hi, "%d ms", ImGuiSliderFlags_AlwaysClamp))
        *value = (float)ClampWhole((float)v, lo, hi);
    // Asks about the last submitted item, so no other widget may come between the drag and this
    // test.
    if (ImGui::IsItemDeactivatedAfterEdit())
        SetTabSave();
}

// Returns true only in the frame the box was switched, after the new value has been saved, so a
// caller can hang a follow-up step on the result.
bool SetTabCheckbox(const char* label, bool* v)
{
    if (!Kit::Checkbox(label, v))
        return false;
    SetTabSave();
    return true;
}

void SetTabPicture(float F)
{
    SetTabTitle("Picture");
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Video Sync Offset");
    ImGui::SameLine();
    SetTabDragMs("##avsync", &ui.avSyncOffsetMs, -500, 500, 5.0f * F);
    NoteRect("avsync");
    const AudioOutput& out = g_audioOutput;
    // Shown for information only; nothing here adds it to the offset the user drags above.
    const std::string comp = Num::CFormat("Automatic Compensation: %.0f ms", CompensationMs(out.latencyFrames, out.streamRate));
    SetTabDimLine(comp.c_str(), ImGui::GetColorU32(ImGuiCol_TextDisabled));

    PictureStatus status;
    PE_GetStatus(status);
    bool otherDisplay = false;
    for (const PictureDisplay& d : g_pictureDisplays)
        otherDisplay = otherDisplay || !d.hasMainWindow;
    // The rows below appear while a picture is shown, or when one could be sent: the engine is
    // supported, not switched off, and some display does not hold the main window. The early
    // return means anything added further down is hidden along with them.
    if (!status.shown && !(PE_Supported() && !ui.pictureEngineDisabled && otherDisplay))
        return;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Picture Output");
    ImGui::SameLine();
    if (ImGui::RadioButton("Native##pq", ui.pictureQuality == 0) && ui.pictureQuality != 0) {
        ui.pictureQuality = 0;
        SetTabSave();
    }
    ImGui::SameLine();
    // Any stored value other than 0 counts as Draft. The second test is against 1, so with a
    // stored 2 the button looks selected, yet a click still stores 1 and saves.
    if (ImGui::RadioButton("Draft##pq", ui.pictureQuality != 0) && ui.pictureQuality != 1) {
        ui.pictureQuality = 1;
        SetTabSave();
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("   Display Offset");
    ImGui::SameLine();
    SetTabDragMs("##pictureoffset", &ui.pictureOutputOffsetMs, -250, 250, 5.0f * F);
    const ImU32 disabled = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    if (status.shown) {
        const std::string line = Num::CFormat("%s, %dx%d, %.2f Hz", status.displayName, (int)status.width,
                                              (int)status.height, status.refreshHz);
        SetTabDimLine(line.c_str(), disabled);
        if (status.error[0])
            SetTabDimLine(status.error, disabled);
    } else {
        SetTabDimLine("V sends the picture to the other display", disabled);
    }
}

void SetTabWorkflow(float F)
{
    SetTabTitle("Workflow");
    SetTabCheckbox("Follow selection##af", &ui.audioFocusLatched);
    SetTabCheckbox("Import Chains as groups##chain", &ui.chainsImportAsGroup);
    // The setting also lives in an atomic outside ui; it is updated only in the frame the box
    // changes, to keep the two in step.
    if (SetTabCheckbox("Extend short sources##extshort", &ui.extendShortSources))
        g_extendShortSources.store(ui.extendShortSources);
    // The desktop's chooser where one answers; off keeps the built-in browser.
    SetTabCheckbox("Use the system file chooser##sysdlg", &ui.systemFileDialogs);
    NoteRect("sysdlg");

    // The box works on a copy because the change has to go through SetAutoSave, which also
    // restarts the countdown.
    bool enabled = ui.autoSaveEnabled;
    if (Kit::Checkbox("Auto-save##as", &enabled))
        SetAutoSave(enabled, ui.autoSaveInterval);
    ImGui::SameLine();
    // Reads the flag after the checkbox was handled, so the combo greys out in the same frame that
    // auto-save is switched off. EndDisabled is called whether or not the combo is open, which
    // keeps the pair balanced.
    ImGui::BeginDisabled(!ui.autoSaveEnabled);
    ComboStyle comboStyle;
    ImGui::SetNextItemWidth(5.0f * F);
    const int shown = IntervalIndex(ui.autoSaveInterval);
    if (ImGui::BeginCombo("##asint", kIntervalLabels[shown])) {
        // Picking the interval already shown also calls SetAutoSave and so restarts the countdown.
        for (int i = 0; i < 6; i++)
            if (ImGui::Selectable(kIntervalLabels[i], i == shown))
                SetAutoSave(ui.autoSaveEnabled, kIntervalValues[i]);
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
}

void SetTabDelivered()
{
    SetTabTitle("Delivered files");
    bool confidential = ui.confidentialDelivery;
    if (Kit::Checkbox("Confidential delivery##confd", &confidential))
        SetConfidentialDelivery(confidential);
    // While confidential delivery is on, both source options are greyed out but keep their stored
    // values, so they come back unchanged when it is switched off.
    ImGui::BeginDisabled(ui.confidentialDelivery);
    SetTabCheckbox("Source record in delivery folder##prov", &ui.writeProvenanceFile);
    NoteRect("prov");
    SetTabCheckbox("Source stamp in filenames##ptok", &ui.embedPrintToken);
    ImGui::EndDisabled();

    const std::string line = ExportHistoryText(LedgerHistory());
    if (line.empty())
        return;
    SetTabDimLine(line.c_str(), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    NoteRect("history");
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const ImGuiIO& io = ImGui::GetIO();
        // Counts as a click only if the pointer strayed less than 4 pixels while the button was
        // down (16 is the square of that), so a drag that ends over the line does not open the
        // folder.
        if (ImGui::IsMouseReleased(0) && io.MouseDragMaxDistanceSqr[0] < 16.0f && ui.revealInFinder &&
            !s_ledgerFolder.empty())
            ui.revealInFinder(s_ledgerFolder);
    }
}

void SetTabVariations(float F)
{
    static const char* const kStyleLabels[] = {"Simple", "UCS-tagged"};
    SetTabTitle("Export Variations");
    ComboStyle comboStyle;
    // Any stored value but 1 is shown as Simple, which also keeps the index inside the two labels.
    const int style = ui.varNameStyle == 1 ? 1 : 0;
    ImGui::SetNextItemWidth(8.0f * F);
    if (ImGui::BeginCombo("Filename style##var", kStyleLabels[style])) {
        for (int i = 0; i < 2; i++)
            if (ImGui::Selectable(kStyleLabels[i], i == style) && i != style) {
                ui.varNameStyle = i;
                SetTabSave();
            }
        ImGui::EndCombo();
    }
    SetTabCheckbox("Normalize takes to##var", &ui.varNormalize);
    ImGui::SameLine();
    ImGui::BeginDisabled(!ui.varNormalize);
    // Clamps before drawing, so a stored value outside -24 to 0 is shown at the nearer end. The
    // setting itself is only rewritten when the drag reports a change.
    int db = std::clamp<int>(ui.varNormalizeDb, -24, 0);
    ImGui::SetNextItemWidth(5.0f * F);
    if (Kit::DragInt("##vardb", &db, 0.05f, -24, 0, "%d dBFS", ImGuiSliderFlags_AlwaysClamp))
        ui.varNormalizeDb = std::clamp(db, -24, 0);
    if (ImGui::IsItemDeactivatedAfterEdit())
        SetTabSave();
    ImGui::EndDisabled();
}

void SetTabDemo()
{
    SetTabTitle("Demo Content");
    if (Kit::Button("Restore Demo Content")) {
        ui.statusText = RestoreDemoContent();
        ui.statusSeconds = 3.0f;
    }
}

void SetTabUpdates()
{
    SetTabTitle("Updates");
    const std::string version = ui.appVersion;
    if (UpdateShown()) {
        char head[128];
        Num::CFormatTo(head, sizeof head, "Version %s is available.", ui.updateInfo->version.c_str());
        ImGui::TextUnformatted(head);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col::TextDim));
        ImGui::Text("You're on %s.", version.c_str());
        for (const std::string& note : ui.updateInfo->notes) {
            const std::string line = "  \xe2\x80\xa2 " + note;
            // The note is passed as an argument and not as the format, so a percent sign in its
            // text is printed as it stands.
            ImGui::TextWrapped("%s", line.c_str());
        }
        ImGui::PopStyleColor();
        bool view = false;
        {
            // The braces limit the style to this one button; the click is kept in a flag and acted
            // on after the scope has closed.
            TintedBtnStyle tinted;
            view = Kit::Button("View update");
        }
        NoteRect("viewupdate");
        if (ImGui::IsItemHovered())
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (view)
            ViewUpdate();
        ImGui::SameLine();
        bool dismiss = false;
        {
            LinkBtnStyle link;
            dismiss = ImGui::Button("Dismiss");
        }
        if (dismiss)
            DismissUpdate();
    } else {
        const std::string line = UpdateStateText(version, ui.updateCheckEnabled, ui.lastUpdateCheck);
        SetTabDimLine(line.c_str());
    }
    if (ui.lastUpdateCheck > 0) {
        const std::string line = LastCheckedText((int64_t)Seams::WallSeconds(), ui.lastUpdateCheck);
        SetTabDimLine(line.c_str());
    }
    // While a check is in flight the button is replaced by a text line, so a second check cannot
    // be started from here.
    if (g_updateCheckInFlight.load()) {
        SetTabDimLine("Checking\xe2\x80\xa6");
        NoteRect("checking");
    } else {
        if (Kit::Button("Check now"))
            CheckForUpdateAsync();
        NoteRect("checknow");
    }
    SetTabCheckbox("Check for updates automatically", &ui.updateCheckEnabled);
}

// Walks one ledger folder; the worker's body and the tests' direct call.
LedgerFigures SetTabWalk(const std::string& folder, const std::atomic<bool>* cancel)
{
    namespace fs = std::filesystem;
    LedgerFigures f;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return f;
    f.valid = true;
    // Uses increment with an error code because the plain ++ would throw. An error on the iterator
    // ends the loop and keeps the totals so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        // Has its own error code, so one file whose type or size cannot be read is passed over
        // without ending the walk. A file of unknown size adds no bytes but can still count as an
        // export.
        std::error_code sec;
        if (!it->is_regular_file(sec))
            continue;
        const uintmax_t size = it->file_size(sec);
        if (!sec)
            f.bytes += (int64_t)size;
        const fs::path& p = it->path();
        if (p.extension() == ".json" && p.string().find("records") != std::string::npos)
            f.exports++;
    }
    return f;
}

} // namespace

void NoteRect(const std::string& name)
{
    // Takes the rectangle of the item submitted last, so the call has to follow its widget
    // directly.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    s_rects[name] = {a.x, a.y, b.x, b.y};
}

std::array<float, 4> LastRect(const std::string& name)
{
    const auto it = s_rects.find(name);
    return it == s_rects.end() ? std::array<float, 4>{} : it->second;
}

int IntervalIndex(float seconds)
{
    // A tolerance of 1 second absorbs rounding in stored values: 299.4 gives index 2, and so does
    // 45, which matches nothing and falls through to the default.
    for (int i = 0; i < 6; i++)
        if (std::fabs(seconds - kIntervalValues[i]) <= 1.0f)
            return i;
    return 2;
}

void SetAutoSave(bool enabled, float interval)
{
    ui.autoSaveEnabled = enabled;
    ui.autoSaveInterval = interval;
    ui.secondsSinceSave = 0.0;
}

double CompensationMs(int latencyFrames, int rate)
{
    if (latencyFrames < 1)
        return 0.0;
    // 512 frames at 48000 give about 10.7 ms. A rate below 1 is replaced by 48000, which also
    // avoids a division by zero.
    return (double)latencyFrames / (rate < 1 ? 48000.0 : (double)rate) * 1000.0;
}

int ClampWhole(float value, int lo, int hi)
{
    // NaN and both infinities become 0, or the nearest limit when 0 lies outside the range.
    if (!std::isfinite(value))
        return std::clamp(0, lo, hi);
    const float r = std::round(value);
    // Compares as float before converting, because casting a float that does not fit an int is
    // undefined. Halves round away from zero, so -12.5 becomes -13.
    return r <= (float)lo ? lo : r >= (float)hi ? hi : (int)r;
}

LedgerFigures LedgerStats(const std::string& folder) { return SetTabWalk(folder, nullptr); }

std::string UpdateStateText(const std::string& version, bool checksOn, int64_t lastCheck)
{
    if (!checksOn)
        return "Automatic update checks are off.";
    // "The latest" only once a check has answered: a build that names no
    // update service never asks, and must not claim to know.
    if (lastCheck <= 0)
        return "You're on " + version + ".";
    return "You're on " + version + " - the latest version.";
}

std::string ExportHistoryText(const LedgerFigures& f)
{
    if (!f.valid)
        return std::string();
    const double mib = (double)f.bytes / 1048576.0;
    const char* plural = f.exports == 1 ? "" : "s";
    // Units are binary: 1610612736 bytes are 1536 MB and print as 1.5 GB, while 1023 MB still
    // prints in MB.
    if (mib >= 1024.0)
        return Num::CFormat("Export history: %d export%s, %.1f GB", (int)f.exports, plural, mib / 1024.0);
    return Num::CFormat("Export history: %d export%s, %.0f MB", (int)f.exports, plural, mib);
}

void LedgerHistoryUpkeep(double now, const std::string& folder)
{
    // The copy happens only after Poll returns true, when the worker no longer writes result.
    // Until then the tab keeps showing the previous figures.
    if (s_ledgerWorker.Poll())
        s_ledger.stats = s_ledger.result;
    if (s_ledgerWorker.Running() || s_ledgerWorker.Joinable())
        return;
    // With the last start at 100, a call at 159 returns and one at 160 starts a new count. A clock
    // that reads earlier than the last start also starts one, so the count cannot get stuck
    // waiting.
    if (std::isfinite(now) && now - s_ledger.statsAt < 60.0 && now >= s_ledger.statsAt)
        return;
    // Set before the start is attempted, so a worker that fails to start is tried again after a
    // minute and not on every frame. The folder must also be in place before Start, since the job
    // reads it.
    s_ledger.statsAt = now;
    s_ledger.folder = folder;
    s_ledger.started++;
    s_ledgerFolder = folder;
    // If the worker cannot start, the walk runs right here on the calling thread, without a cancel
    // flag, and its figures count at once.
    if (!s_ledgerWorker.Start([] { s_ledger.result = SetTabWalk(s_ledger.folder, &s_ledgerWorker.cancel); }))
        s_ledger.stats = SetTabWalk(folder, nullptr);
}

const LedgerFigures& LedgerHistory() { return s_ledger.stats; }

int32_t LedgerCountsStarted() { return s_ledger.started; }

void LedgerJoinForTests() { s_ledgerWorker.Join(); }

std::string LastCheckedText(int64_t now, int64_t t)
{
    // A last check later than now gives a negative difference and reads as just now. The divisions
    // drop the remainder, so 7300 seconds print as 2 h.
    const long long d = (long long)(now - t);
    if (d < 60)
        return "Last checked just now";
    if (d < 3600)
        return Num::CFormat("Last checked %lld min ago", d / 60);
    if (d < 86400)
        return Num::CFormat("Last checked %lld h ago", d / 3600);
    const long long days = d / 86400;
    return Num::CFormat("Last checked %lld day%s ago", days, days == 1 ? "" : "s");
}

// Only the one dismissed version is hidden; an update with a different version is offered again.
bool UpdateShown() { return ui.updateInfo && ui.updateInfo->version != ui.dismissedUpdateVersion; }

void ViewUpdate()
{
    if (!ui.openURL)
        return;
    const std::string page = UpdatePageToOpen();
    if (!page.empty())
        ui.openURL(page);
}

void DismissUpdate()
{
    if (!ui.updateInfo)
        return;
    ui.dismissedUpdateVersion = ui.updateInfo->version;
    SetTabSave();
}

std::string RestoreDemoContent()
{
    if (!DemoContentShipped())
        return "No demo content is installed";
    // Installs before the two refreshes, so the reloaded lists can include the items just
    // delivered.
    InstallDemoContent(true);
    RefreshEventPresets();
    RefreshGroupPresets();
    return "Demo content restored";
}

void ResetForTests()
{
    // The worker is stopped first because its job writes into s_ledger, which the next line
    // replaces.
    s_ledgerWorker.Stop();
    s_ledger = SetTabLedgerCount();
    s_ledgerFolder.clear();
    s_rects.clear();
}

} // namespace SettingsTab

void DrawSettingsTab(ImDrawList* /*drawList*/, const UILayout& layout)
{
    using namespace SettingsTab;
    const ImVec2 size(layout.panelW, layout.topH);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    ImGui::BeginChild("##settings_tab", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Popped straight after BeginChild, which has already used the colour, so the scrolling child
    // below does not inherit the panel background.
    ImGui::PopStyleColor();
    if (ui.bodyFont)
        ImGui::PushFont(ui.bodyFont);
    // Read after the body font is pushed, so the widget widths given as multiples of F follow that
    // font.
    const float F = ImGui::GetFontSize();
    const ImVec2 p0 = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddText(ImVec2(p0.x + 16.0f, p0.y + 10.0f), Col::TextMid, "SETTINGS");

    s_ledgerFolder = g_ledgerDir ? g_ledgerDir() : std::string();
    // Runs before the sections are drawn, so a count that finished since the last frame shows in
    // this one.
    LedgerHistoryUpkeep(Seams::MonoSeconds(), s_ledgerFolder);

    ImGui::SetCursorPos(ImVec2(16.0f, 30.0f));
    // Leaves 16 pixels on each side, and the height below leaves 30 above and 8 beneath. The
    // minimum of 1 matters because ImGui reads a child size of zero or less as a share of the
    // remaining space.
    const float w = std::max(1.0f, size.x - 32.0f);
    ImGui::BeginChild("##settingsscroll", ImVec2(w, std::max(1.0f, size.y - 38.0f)), false);
    const float rowW = ImGui::GetContentRegionAvail().x;
    DrawAudioSection(rowW);
    SetTabPicture(F);
    SetTabWorkflow(F);
    SetTabDelivered();
    SetTabVariations(F);
    SetTabDemo();
    SetTabUpdates();
    ImGui::EndChild();

    // The font was pushed inside the outer child, so it is popped before that child ends.
    if (ui.bodyFont)
        ImGui::PopFont();
    ImGui::EndChild();
}
