#pragma once
// The Settings tab: the audio device and monitor format with its routing and
// test tone, picture sync and output, workflow switches, what delivered files
// carry, the export history, variation naming, demo content and the update
// check. The decisions live in plain functions so tests reach them without a
// window; DrawSettingsTab only wires them to widgets. UI thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ImDrawList;
struct UILayout;

// The tab's body; the main window calls it once per frame while tab 5 shows.
void DrawSettingsTab(ImDrawList* drawList, const UILayout& layout);

namespace SettingsTab {

// Writes the preferences (SavePrefs unless a test installs a counter).
extern std::function<bool()> g_savePrefs;
// The prints ledger folder whose history the tab shows (LedgerDir).
extern std::function<std::string()> g_ledgerDir;

// [SECTION] audio

// The monitor format combo's items, in menu order.
enum class MonitorFormat : int32_t { Stereo = 0, Surround51 = 1, Surround714 = 2, Headphones = 3, COUNT };
struct FormatItem {
    const char* label = "";
    bool enabled = false;
    bool selected = false;
};
// deviceChannels: outputs of the device in use (2 when none); state: the
// mixer's monitor layout state.
std::array<FormatItem, (size_t)MonitorFormat::COUNT> FormatItems(int deviceChannels, int state, bool binaural);
const char* FormatPreview(int state, bool binaural);
// The channel count a choice asks the stream for.
int FormatRequestChannels(MonitorFormat choice, int deviceChannels);
// The monitor state, binaural flag and stored layout once the stream reopened
// with `reopened` channels: a speaker layout that got 2 channels or fewer
// falls back to stereo.
struct FormatOutcome {
    int32_t state = 0;
    bool binaural = false;
    int32_t monitorLayout = 0;
};
FormatOutcome ApplyFormat(MonitorFormat choice, int reopened);
// The whole choice on g_audioOutput and the mixer: stops the test tone,
// reopens the stream, stores the outcome, applies the channel map and saves.
void ChooseFormat(MonitorFormat choice);

// "512  (10.7 ms)"; the milliseconds at 48 kHz when rate is below 1.
std::string BufferItemText(int frames, int rate);
// "device is using %d samples, not %d" when the device runs another buffer
// size than was asked; empty otherwise.
std::string BufferMismatchText(int actual, int asked);
// Picks device i: the output switches (or stays after a refusal), the name in
// use is stored, the channel map applied and the preferences saved.
void ChooseDevice(int index);
// Asks for buffer size n and stores what the output kept.
void ChooseBufferFrames(int frames);

// Role names of the routing rows of a monitor state ("?" for the AmbiX
// channels); stereo and headphones give L and R.
std::vector<const char*> RoutingRows(int state, bool binaural);
// The channel map's key: the device name ("default" when none), "|" and the
// channel count (at least 2).
std::string ChmapKey(const std::string& deviceName, int channels);
// The output a row plays on: its map entry when that is an output of an
// m-channel stream, else the row's own index.
int RoutedOutput(int entry, int row, int m);
// Routes row j to output k of an m-channel stream; a test tone on the row's
// old output follows it.
void RouteRow(int row, int output, int m);
// The tone button of an output: stops the tone there, else moves it there.
void ToggleTone(int output);
// Identity map in all twelve entries.
void ResetRouting();
// The first n entries of the mixer's map stored under key, and saved.
void StoreRouting(const std::string& key, int n);
// Seconds between device list refreshes while the device combo is open.
constexpr float kDeviceRefreshSeconds = 3.0f;
// The "Audio" section, first in the tab's scrolling area; `width` is the
// row width.
void DrawAudioSection(float width);

// [SECTION] settings

// The auto-save intervals offered, in seconds, and the item shown for a stored
// interval: the first within 1 s, else "5 min".
extern const char* const kIntervalLabels[6];
extern const float kIntervalValues[6];
int IntervalIndex(float seconds);
// Auto-save switch or interval changed: the countdown starts again; nothing
// is saved until the next preferences write.
void SetAutoSave(bool enabled, float interval);
// "Automatic Compensation: %.0f ms" figure from the stream's latency.
double CompensationMs(int latencyFrames, int rate);
// A drag-edited whole number: clamped into lo..hi.
int ClampWhole(float value, int lo, int hi);

// Export history over the prints ledger folder.
struct LedgerFigures {
    int32_t exports = 0;
    int64_t bytes = 0;
    bool valid = false;
};
// Walks folder (directory links not followed): every regular file adds its
// size; a ".json" file whose path contains "records" is one export. A missing
// folder is not valid; an error ends the walk with what was counted.
LedgerFigures LedgerStats(const std::string& folder);
// "Export history: 1 export, 0 MB" / "..., 1.5 GB"; empty when not valid.
std::string ExportHistoryText(const LedgerFigures& figures);
// The update line when no update is offered: checks off, never answered
// (lastCheck 0), or answered with nothing newer.
std::string UpdateStateText(const std::string& version, bool checksOn, int64_t lastCheck);
// Once per frame: starts a count of folder on the worker when none ran in
// the last 60 s (now: UI seconds), and takes a finished one.
void LedgerHistoryUpkeep(double now, const std::string& folder);
const LedgerFigures& LedgerHistory();
int32_t LedgerCountsStarted(); // tests: how many counts were started
void LedgerJoinForTests();      // waits for a running count

// "Last checked just now", "... 1 min ago", "... 3 h ago", "... 2 days ago";
// now and t in seconds since 1970.
std::string LastCheckedText(int64_t now, int64_t t);
// An update is offered and not dismissed.
bool UpdateShown();
// "View update": the update's own https page, else the maker's download
// page, through ui.openURL (nothing without the hook).
void ViewUpdate();
void DismissUpdate();
// "Restore Demo Content": delivers missing demo items, reloads recipes and
// chains; the status text for the line.
std::string RestoreDemoContent();

// Forgets the tab's statics (tests).
void ResetForTests();
// Where a named control was drawn in the last frame, in screen pixels (x0, y0,
// x1, y1; zero when it was not drawn): "avsync", "history", "tone<j>",
// "warning", "rate", "prov", "sysdlg", "checknow", "checking", "viewupdate"
// (tests and the shots' probes).
std::array<float, 4> LastRect(const std::string& name);
void NoteRect(const std::string& name); // the last item's rectangle under name

} // namespace SettingsTab
