#pragma once
// The Export tab: what a delivery consists of (session format, WAV kinds,
// layout, loudness, the wet stem), the work area it covers, and the Export
// button with its replace question. The decisions live in plain functions so
// tests reach them without a window; DrawExportTab wires them to widgets and
// hands the export to the window's export run (ui/jobs/ExportRun.h). UI thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ExportJobSettings;
struct ImDrawList;
struct SyncEvent;
struct UILayout;

// The tab's body; the main window calls it once per frame while tab 4 shows.
void DrawExportTab(ImDrawList* drawList, const UILayout& layout);

namespace ExportTab {

extern const char* const kSessionNames[3];
extern const char* const kTrackLayoutNames[2];
extern const char* const kChannelModeNames[2];
extern const char* const kWavLayouts[4];
extern const char* const kLUFSLabels[5];

// What decides whether the Export button is enabled, read from the session.
struct EnableInput {
    bool haveResults = false;
    bool haveSaveHook = false;
    bool aaf = false, wav = false;
    bool mix = false, stems = false, tracks = false, clips = false;
    bool cacheBuilt = false;
    bool running = false;
};
EnableInput EnableInputNow();
bool ExportEnabled(const EnableInput& in);

// The button's text after its icon: "Exporting…" while running, else
// "Export AAF", "Export REAPER + WAV", "Export WAV", "Export" ...
std::string ExportLabel(bool running, bool aaf, bool wav, bool reaper, bool ptx);

// The roles of a WAV layout index as "L R C LFE Ls Rs"; empty for Stereo.
std::string ChannelLine(int32_t layoutIndex);
// Roles written by their short names, separated by single blanks.
std::string RoleLine(const int32_t* roles, int count);

// The EQ choice of the session: while undecided, the first event with an
// active, unbypassed EQ decides it (on). True when it decided now.
bool EqDefault(const std::vector<SyncEvent>& events, bool& exportEQ, bool& exportEQDecided);
// The user clicked the EQ box: the choice is theirs from now on.
void EqClicked(bool on);

// The work area as "01:00:10:00 - 01:00:20:00", empty when there is none
// (in < 0, out < 0 or in >= out).
std::string WorkAreaLabel(float in, float out, float startSeconds, float fps, bool dropFrame);

// The session-format combo: the index it shows, and a choice written back.
int32_t SessionFormatIndex();
void SetSessionFormat(int32_t index);
// The combo's tooltip: Pro Tools stays a choice, and while templatesFolder
// holds no session template it says what that choice delivers. Empty when
// there is nothing to say.
std::string SessionFormatTooltip(const std::string& templatesFolder);
// The Tracks combo shows "Multichannel" and is disabled while REAPER is chosen.
int32_t TracksShownIndex();
bool TracksEnabled();
// Tracks and Channels changes make the delivery-fit preview fit again.
void SetTracksLayout(int32_t index);
void SetChannelMode(int32_t index);
// The loudness choice, clamped to 0..4 and saved at once.
void SetLoudness(int32_t index);
// The WAV layout choice, clamped to 0..3.
void SetWavLayout(int32_t index);

// The file system as the existence check sees it.
struct FileSystem {
    std::function<bool(const std::string& path)> exists;
    // The entries' names of one directory; false when it cannot be listed.
    std::function<bool(const std::string& dir, std::vector<std::string>& names)> list;
};
FileSystem RealFileSystem();

// Counts the delivery items an export to folder/name would overwrite; the
// first one found goes to firstFound (untouched when none). The WAV kinds are
// passed already combined with the WAV switch.
int ExistingDeliveryItems(const std::string& folder, const std::string& name, bool aaf, bool mix, bool stems,
                          bool tracks, bool clips, bool wetStem, std::string& firstFound,
                          const FileSystem& fs = RealFileSystem());

// The chosen path split as the export uses it: folder (the path itself when
// it has no parent) and base name ("Tarnwell" when the last part is empty).
void SplitDestination(const std::string& path, std::string& folder, std::string& name);

// The job's settings for an export to the chosen path, as the tab and the
// session stand now; runs the EQ default once more.
ExportJobSettings BuildSnapshot(const std::string& path);

// The replace question between frames.
struct ReplaceState {
    std::string path; // pending destination; empty: no question
    std::string what; // first existing item, shown in the question
    bool goNext = false;
};
ReplaceState& Replace();

// One frame of the button: clicked this frame, enabled this frame. Asks the
// save hook after a click, checks for existing items and starts the export
// (through start, or the window's export run when null). True when it started.
bool ExportButtonFrame(bool clicked, bool enabled, const FileSystem& fs = RealFileSystem(),
                       const std::function<bool(const ExportJobSettings&)>& start = nullptr);

// What the job left for its completion.
struct CompletionState {
    bool cancelled = false;
    bool failed = false;
    std::string message; // the export's final status message
    std::string revealPath;
    std::string ptxNote;
    std::string liftNote;
};
CompletionState CompletionStateNow();

// How the completion reports it.
struct CompletionReport {
    enum class Via : int32_t { Plain = 0, Done = 1, Attention = 2 };
    Via via = Via::Plain;         // Plain: the status text is set as it is
    std::string status;
    float seconds = 8.0f;
    bool postNote = false;        // "Export complete", a plain result
    std::string noteDetail;
    std::string noteExtra;        // the full status
    bool revealLink = false;      // a "Reveal" link (on the note, or the newest note's links replaced)
    bool replaceNewestLinks = false;
};
CompletionReport ReportCompletion(const CompletionState& state);
// Carries the report out on the status line and the notes.
void ApplyCompletion(const CompletionReport& report, const std::string& revealPath);

// Installed as the export's completion handler when an export starts.
void ExportCompletion();

// Screen boxes (x0, y0, x1, y1; all 0 when not drawn) of the last frame, for
// tests and screenshots: the replace question, the work-area label, the
// label of the first option drawn switched off in a section that is on, the
// loudness combo, the session-format combo with the tooltip it showed, the
// visible options, the wet stem switch and the line that names the sections
// below the visible rows (a click on it shows them).
struct DrawnBoxes {
    float question[4] = {};
    float workArea[4] = {};
    float offOption[4] = {};
    float replaceButton[4] = {};
    float keepButton[4] = {};
    float loudnessCombo[4] = {};
    float sessionFormatCombo[4] = {};
    std::string sessionFormatTooltip; // shown over that combo, empty when none
    float content[4] = {};   // the visible part of the scrolling options
    float wetStem[4] = {};   // the reverb's wet stem switch
    float moreBelow[4] = {}; // the line that says which sections follow below the visible rows
    std::string moreBelowText;
};
const DrawnBoxes& LastDrawn();

} // namespace ExportTab

// Test seam: the preferences save of the loudness choice.
extern bool (*g_exportTabSavePrefs)();
// For tests: how often the EQ default scanned the events.
extern int32_t g_exportTabEqScans;
