/*
 * Gathers the export choices from the UI state, works out whether an export may start, and turns
 * its end into status text and notes. A click passes through ExportButtonFrame, which asks for a
 * destination, looks for files already there, and either parks the path in the Replace state or
 * freezes the settings with BuildSnapshot and requests the run. When the run ends,
 * ExportCompletion reads the result flags, ReportCompletion decides the wording without touching
 * the UI, and ApplyCompletion posts it. The drawing half wires these to widgets and records where
 * it put them, starting from a blank record on each draw.
 */
#include "ui/panels/ExportTab.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/ReverbUnit.h"
#include "documents/ProjectFile.h"
#include "dsp/Downmix.h"
#include "export/ExportJob.h"
#include "export/NeverClip.h"
#include "export/protools/PtxTemplates.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "ui/jobs/ExportRun.h"
#include "ui/panels/ReaperSessionExtras.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

// SetLoudness writes the preferences through this pointer, so a caller can put another function in
// or set it to null to write nothing.
bool (*g_exportTabSavePrefs)() = SavePrefs;
// Goes up by one for each pass EqDefault makes over the events; it stands still once the EQ choice
// is decided.
int32_t g_exportTabEqScans = 0;

namespace ExportTab {

// The positions are the format numbers that SessionFormatIndex returns and SetSessionFormat takes,
// so the order here cannot change alone.
const char* const kSessionNames[3] = {"AAF", "REAPER", "Pro Tools"};
const char* const kTrackLayoutNames[2] = {"Multi-mono", "Multichannel"};
const char* const kChannelModeNames[2] = {"Conform to layout", "Keep source channels"};
const char* const kWavLayouts[4] = {"Stereo", "5.1", "7.1.4", "AmbiX"};
const char* const kLUFSLabels[5] = {"Off", "-14 LUFS (streaming)", "-16 LUFS", "-18 LUFS", "-23 LUFS (EBU R128)"};

// Copies the live state into plain values, which leaves ExportEnabled a pure function of its
// argument.
EnableInput EnableInputNow()
{
    EnableInput in;
    in.haveResults = !eng.results.empty();
    in.haveSaveHook = (bool)ui.exportSavePanelHook;
    in.aaf = ui.exportFormatAAF;
    in.wav = ui.exportFormatWAV;
    in.mix = ui.exportWavMixdown;
    in.stems = ui.exportWavStems;
    in.tracks = ui.exportWavTracks;
    in.clips = ui.exportWavClips;
    // Relaxed order is enough, as just the flag's value is used here and no cache data is read on
    // the strength of it.
    in.cacheBuilt = mixer.cacheReady.load(std::memory_order_relaxed);
    in.running = ui.exportRunning.load();
    return in;
}

bool ExportEnabled(const EnableInput& in)
{
    // A ticked WAV section without a kind blocks the whole export, even with a session ticked
    // beside it. The cache matters to WAV alone: a session-only export may start before it is
    // built.
    const bool wavKind = in.mix || in.stems || in.tracks || in.clips;
    return in.haveResults && in.haveSaveHook && (in.aaf || in.wav) && (!in.wav || wavKind) &&
           (!in.wav || in.cacheBuilt) && !in.running;
}

std::string ExportLabel(bool running, bool aaf, bool wav, bool reaper, bool ptx)
{
    if (running)
        return "Exporting\xE2\x80\xA6";
    // REAPER wins when both flags are set, as in SessionFormatIndex. Session and WAV ticked with
    // the Pro Tools flag give "Export Pro Tools + WAV".
    const char* session = reaper ? "REAPER" : ptx ? "Pro Tools" : "AAF";
    char label[64];
    if (aaf && wav)
        snprintf(label, sizeof(label), "Export %s + WAV", session);
    else if (aaf)
        snprintf(label, sizeof(label), "Export %s", session);
    else if (wav)
        snprintf(label, sizeof(label), "Export WAV");
    else
        snprintf(label, sizeof(label), "Export");
    return label;
}

std::string RoleLine(const int32_t* roles, int count)
{
    std::string line;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            line += ' ';
        line += Downmix::RoleName(roles[i]);
    }
    return line;
}

std::string ChannelLine(int32_t layoutIndex)
{
    // The tables list role numbers in channel order for RoleLine to name, twelve of them for
    // 7.1.4. Stereo (0) gives an empty line, and an index outside the known ones falls back to the
    // stereo roles.
    static const int32_t kFive1[] = {0, 1, 2, 3, 4, 5};
    static const int32_t kSeven14[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    static const int32_t kSeven1[] = {0, 1, 2, 3, 4, 5, 6, 7};
    static const int32_t kStereo[] = {0, 1};
    switch (layoutIndex) {
    case 0: return std::string();
    case 1: return RoleLine(kFive1, (int)std::size(kFive1));
    case 2: return RoleLine(kSeven14, (int)std::size(kSeven14));
    case 3: return "W Y Z X (ACN / SN3D)";
    case 4: return RoleLine(kSeven1, (int)std::size(kSeven1)); // 7.1, only from a stored preference
    default: return RoleLine(kStereo, (int)std::size(kStereo));
    }
}

bool EqDefault(const std::vector<SyncEvent>& events, bool& exportEQ, bool& exportEQDecided)
{
    // Once decided, by a click or by an earlier find, the choice is left alone and the events are
    // not scanned again.
    if (exportEQDecided)
        return false;
    g_exportTabEqScans++;
    for (const SyncEvent& e : events) {
        const SyncEvent::EventEQ& q = e.eq;
        // A cut counts when its value is above zero and a bell when its gain differs from zero, so
        // -3 counts as much as +3. A bypassed EQ does not count, whatever its values.
        const bool active = q.lowCut > 0.0f || q.highCut > 0.0f || q.bell1.gain != 0.0f || q.bell2.gain != 0.0f;
        if (active && !q.bypass) {
            exportEQ = true;
            exportEQDecided = true;
            return true;
        }
    }
    // Nothing found leaves the choice undecided, so the next call scans again and an EQ added
    // later can still switch the option on.
    return false;
}

void EqClicked(bool on)
{
    eng.exportEQ = on;
    // Set when switching off as well; otherwise EqDefault would find the equalised event on the
    // next frame and switch the option back on.
    eng.exportEQDecided = true;
    ui.projectModified = true;
}

std::string WorkAreaLabel(float in, float out, float startSeconds, float fps, bool dropFrame)
{
    // Written as a negated test so that a NaN bound also ends in an empty label. An unset bound is
    // negative and fails the same way.
    if (!(in >= 0.0f && out >= 0.0f && in < out))
        return std::string();
    const double rate = std::max(1.0, (double)fps);
    // The bounds count from the session's start, so the start time is added: a start of 3600 with
    // 10 to 25 is labelled from 3610 to 3625 seconds. The sums are made in double to keep frames
    // exact at large start times.
    double a = (double)startSeconds + in, b = (double)startSeconds + out;
    a = a < 0.0 ? 0.0 : a;
    b = b < 0.0 ? 0.0 : b;
    char ta[32], tb[32];
    Timecode::FormatSeconds(a, rate, dropFrame, ta, sizeof(ta));
    Timecode::FormatSeconds(b, rate, dropFrame, tb, sizeof(tb));
    return std::string(ta) + " - " + tb;
}

int32_t SessionFormatIndex()
{
    // Two flags hold three choices. If both are set REAPER is reported, and the label and the
    // snapshot follow the same precedence.
    return ui.exportSessionREAPER ? 1 : ui.exportSessionPTX ? 2 : 0;
}

void SetSessionFormat(int32_t index)
{
    // Writing both flags at once keeps them from being set together; index 0 clears both, which
    // stands for AAF.
    ui.exportSessionREAPER = index == 1;
    ui.exportSessionPTX = index == 2;
}

std::string SessionFormatTooltip(const std::string& templatesFolder)
{
    // The empty result tells the caller to draw no tooltip, as there is nothing to explain once a
    // template is present.
    if (Ptx::AnyTemplatePresent(templatesFolder + "/"))
        return {};
    return std::string("Pro Tools is available:\n") + Ptx::kNoTemplatesNote;
}

int32_t TracksShownIndex()
{
    // REAPER is shown as multichannel without touching the stored choice, which reappears when
    // another format is picked.
    if (ui.exportSessionREAPER)
        return 1;
    return ui.exportAAFMultichannelTracks ? 1 : 0;
}

bool TracksEnabled()
{
    return !ui.exportSessionREAPER;
}

void SetTracksLayout(int32_t index)
{
    ui.exportAAFMultichannelTracks = index == 1;
    // SetChannelMode does the same: a hash taken under the previous choice must not stay beside
    // the new one.
    ui.fitPreviewHash = -1;
}

void SetChannelMode(int32_t index)
{
    ui.exportAAFSourceChannels = index == 1;
    ui.fitPreviewHash = -1;
}

void SetLoudness(int32_t index)
{
    // An index past the table is pulled back to its end, 7 becoming 4. Unlike the neighbouring
    // setters this one also writes the preferences at once.
    ui.exportWavLUFSIndex = std::clamp(index, 0, 4);
    if (g_exportTabSavePrefs)
        g_exportTabSavePrefs();
}

void SetWavLayout(int32_t index)
{
    // The combo offers four layouts, so the 7.1 index 4 that ChannelLine knows cannot be set
    // through here.
    ui.exportWavLayout = std::clamp(index, 0, 3);
}

FileSystem RealFileSystem()
{
    FileSystem fs;
    fs.exists = [](const std::string& path) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link still counts as
        // something occupying the name.
        const auto st = std::filesystem::symlink_status(path, ec);
        return !ec && std::filesystem::exists(st);
    };
    fs.list = [](const std::string& dir, std::vector<std::string>& names) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec), end;
        if (ec)
            return false;
        // The stepping form with an error code does not throw. The code is tested in the loop and
        // again at the end, so a listing that breaks off is reported as failed; names already
        // added stay in the vector for the caller to discard.
        for (; it != end; it.increment(ec)) {
            if (ec)
                return false;
            names.push_back(it->path().filename().string());
        }
        return !ec;
    };
    return fs;
}

namespace {

std::string ExpTabLowerAscii(std::string s)
{
    // Changes the letters A to Z and nothing else, so the bytes of UTF-8 characters pass through
    // unharmed and the locale plays no part.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

bool ExpTabEndsWith(const std::string& s, const char* tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

int ExistingDeliveryItems(const std::string& folder, const std::string& name, bool aaf, bool mix, bool stems,
                          bool tracks, bool clips, bool wetStem, std::string& firstFound, const FileSystem& fs)
{
    int count = 0;
    // Counts each item but keeps the name of the first, which is the one the Replace question
    // shows.
    auto found = [&](const std::string& text) {
        if (count == 0)
            firstFound = text;
        count++;
    };
    // Without an exists function everything counts as absent, so no question is raised.
    auto present = [&](const std::string& path) { return fs.exists && fs.exists(path); };
    if (aaf) {
        // The session and the WAV files use different limits, 150 and 100, so a long name can give
        // two different texts and each must be looked up under its own.
        const std::string sessionName = Files::SanitizePathComponent(name, 150);
        if (present(folder + "/" + sessionName))
            found(sessionName);
    }
    const std::string base = Files::SanitizePathComponent(name, 100);
    if (mix && present(folder + "/" + base + ".wav"))
        found(base + ".wav");
    // With Stems on, the wet stem's file is one of the stems the scan finds.
    if (wetStem && (tracks || clips) && !stems && present(folder + "/" + base + " - Reverb.wav"))
        found(base + " - Reverb.wav");
    // Both sides are lowered before comparing, so files that differ from the planned names only in
    // case are found too.
    const std::string prefix = ExpTabLowerAscii(base + " - ");
    auto scan = [&](const std::string& dir, const char* display) {
        std::vector<std::string> names;
        if (!fs.list || !fs.list(dir, names))
            names.clear(); // a folder that cannot be listed holds nothing
        for (const std::string& entry : names) {
            const std::string lower = ExpTabLowerAscii(entry);
            // The length test asks for at least one character between prefix and ending. For the
            // base "Mix" the prefix has 6, so a name needs more than 10: "Mix - Music.wav" counts
            // and "Mix - .wav" does not.
            if (lower.size() > prefix.size() + 4 && lower.compare(0, prefix.size(), prefix) == 0 &&
                ExpTabEndsWith(lower, ".wav"))
                found(std::string(display) + entry);
        }
    };
    // Stems lie in the chosen folder itself, tracks and clips in subfolders of it, which the
    // display prefix makes visible in the question.
    if (stems)
        scan(folder, "");
    if (tracks)
        scan(folder + "/Tracks", "Tracks/");
    if (clips)
        scan(folder + "/Clips", "Clips/");
    return count;
}

void SplitDestination(const std::string& path, std::string& folder, std::string& name)
{
    const std::filesystem::path p(path);
    folder = p.has_parent_path() ? p.parent_path().string() : path;
    name = p.filename().string();
    // A path that ends in a separator has no file name: "/out/" gives the folder "/out" and the
    // fallback name.
    if (name.empty())
        name = "Tarnwell";
}

ExportJobSettings BuildSnapshot(const std::string& path)
{
    // The settings are copied by value here, so changes made in the tab afterwards do not reach an
    // export already requested.
    ExportJobSettings s;
    SplitDestination(path, s.outputDir, s.sessionName);
    const bool aaf = ui.exportFormatAAF, wav = ui.exportFormatWAV;
    s.exportFormatAAF = aaf;
    s.exportFormatWAV = wav;
    // Each kind is masked by the WAV switch, so ticks left in a section that is off have no
    // effect.
    s.exportWavMixdown = wav && ui.exportWavMixdown;
    s.exportWavStems = wav && ui.exportWavStems;
    s.exportWavTracks = wav && ui.exportWavTracks;
    s.exportWavClips = wav && ui.exportWavClips;
    s.exportReverbStem = ui.exportReverbStem;
    s.withHandles = true;
    // A negative duration stands for the full source, in place of a number of seconds.
    s.handleDuration = ui.handleFullSource ? -1.0f : ui.handleDuration;
    s.fadeIn = ui.fadeInDuration;
    s.fadeOut = ui.fadeOutDuration;
    s.snapToFrames = false;
    s.exportAAFMarkers = ui.exportAAFMarkers;
    s.exportAAFVolAuto = ui.exportAAFVolAuto;
    // Settles an undecided EQ choice before the next line reads it, so the result does not depend
    // on the tab having been drawn first.
    EqDefault(eng.events.View(), eng.exportEQ, eng.exportEQDecided);
    s.eventEQ = eng.exportEQ;
    s.exportAAFSourceChannels = ui.exportAAFSourceChannels;
    s.exportAAFMultichannelTracks = ui.exportAAFMultichannelTracks;
    s.fillVirtual = true;
    // The same condition as in WorkAreaLabel, so what the tab shows as the work area is what gets
    // exported. Otherwise both ends are -1, for no range.
    const bool ranged = ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaIn < ui.workAreaOut;
    s.rangeStart = ranged ? ui.workAreaIn : -1.0f;
    s.rangeEnd = ranged ? ui.workAreaOut : -1.0f;
    s.projectSampleRate = ui.projectSampleRate;
    s.fps = eng.fps;
    s.sessionLength = eng.totalDuration;
    s.startTime = eng.startTC;
    s.dropFrame = eng.dropFrame;
    const TrackLayout& L = eng.trackLayout;
    // Clamped because the count bounds the reads of L.buses below.
    const int buses = std::clamp(L.busCount, 0, TrackLayout::kMaxBuses);
    for (int i = 0; i < buses; i++)
        s.busNames.emplace_back(L.buses[i].name);
    if (aaf && ui.exportSessionREAPER)
        s.reaperExtras = std::make_shared<RPPSessionExtras>(BuildRPPSessionExtras());
    // Tests the REAPER flag again so that REAPER wins with both set, and the snapshot carries the
    // extras of one session format at most.
    if (aaf && ui.exportSessionPTX && !ui.exportSessionREAPER) {
        auto ptx = std::make_shared<PTXSessionOptions>();
        ptx->templatesFolder = ui.resourcePath + "/ProTools";
        ptx->version = kAppVersionText;
        // Taken from s.eventEQ, which therefore has to be filled in earlier.
        ptx->clipEQFlag = s.eventEQ ? 1 : 0;
        // The same colours as a REAPER project's: per bus, and per result block.
        const RPPSessionExtras colours = BuildRPPSessionExtras();
        ptx->busColours.assign(colours.busColors.begin(), colours.busColors.end());
        ptx->blockColours.assign(colours.blockColors.begin(), colours.blockColors.end());
        s.ptxOptions = std::move(ptx);
    }
    // Read by the job as delivered-file settings.
    s.exportWavLUFSIndex = ui.exportWavLUFSIndex;
    s.exportWavLayout = ui.exportWavLayout;
    // Any mode other than 2 sends zero, whatever amount is stored.
    s.spatialDiffuse = ui.exportSpatialMode == 2 ? ui.exportSpatialDiffuse : 0.0f;
    s.embedPrintToken = ui.embedPrintToken;
    s.confidentialDelivery = ui.confidentialDelivery;
    s.writeProvenanceFile = ui.writeProvenanceFile;
    s.version = kAppVersionText;
    return s;
}

ReplaceState& Replace()
{
    // One state for the whole program: ExportButtonFrame fills in the path and the question, and
    // the footer draws them and sets the answer.
    static ReplaceState s_replace;
    return s_replace;
}

bool ExportButtonFrame(bool clicked, bool enabled, const FileSystem& fs,
                       const std::function<bool(const ExportJobSettings&)>& start)
{
    ReplaceState& r = Replace();
    const bool replaceAnswered = r.goNext;
    // Clearing the answer here means that a Replace given while exporting is disabled is dropped,
    // not kept to start an export unasked later.
    r.goNext = false; // consumed whether or not it can start this frame
    bool afterReplace = false;
    // A fresh click goes before a pending answer: it opens the save panel again and the parked
    // path is forgotten.
    if (clicked && enabled)
        afterReplace = false;
    else if (replaceAnswered && enabled && !r.path.empty())
        afterReplace = true;
    else
        return false;

    std::string path;
    if (afterReplace)
        path = r.path;
    else if (ui.exportSavePanelHook)
        path = ui.exportSavePanelHook();
    // The path has been copied by now, so the old question closes whichever way this frame ends.
    r.path.clear();
    // No path was chosen, so nothing starts and no question remains.
    if (path.empty())
        return false;
    // Just a newly chosen path is checked. Checking an answered one would find the same files and
    // ask the same question without end.
    if (!afterReplace) {
        std::string folder, name, first;
        SplitDestination(path, folder, name);
        const bool wav = ui.exportFormatWAV;
        const int n = ExistingDeliveryItems(folder, name, ui.exportFormatAAF, wav && ui.exportWavMixdown,
                                            wav && ui.exportWavStems, wav && ui.exportWavTracks,
                                            wav && ui.exportWavClips, ui.exportReverbStem, first, fs);
        if (n > 0) {
            // A path that is not empty is what makes the footer show the question. The export
            // waits until a later frame brings the answer.
            r.path = path;
            r.what = first;
            return false;
        }
    }
    r.what.clear();
    const ExportJobSettings settings = BuildSnapshot(path);
    // A start function given by the caller takes over completely: no request is made and the
    // completion handler is left as it is.
    if (start)
        return start(settings);
    // A refused request returns before the handler is replaced, so whatever waits there stays in
    // place.
    if (!RequestExport(settings))
        return false;
    // The previous handler goes without running.
    ui.exportCompletion = ExportCompletion;
    return true;
}

CompletionState CompletionStateNow()
{
    CompletionState st;
    st.cancelled = g_exportCancelled.load();
    st.failed = ui.exportFailed.load();
    {
        // The status text is shared under this mutex; the inner block releases it as soon as the
        // copy is made.
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        st.message = ui.exportStatus;
    }
    st.revealPath = g_exportRevealPath;
    st.ptxNote = g_exportPTXNote;
    st.liftNote = g_exportLiftNote;
    return st;
}

CompletionReport ReportCompletion(const CompletionState& st)
{
    CompletionReport r;
    // Cancelling outranks failure, so a run that is both reads as cancelled; the failure just
    // keeps the line up for 20 seconds instead of 8.
    if (st.cancelled) {
        r.via = CompletionReport::Via::Plain;
        r.status = "Export cancelled - no files kept";
        r.seconds = st.failed ? 20.0f : 8.0f;
        return r;
    }
    // A run that left no message gets a standard text according to how it ended.
    if (st.message.empty()) {
        if (st.failed) {
            r.via = CompletionReport::Via::Attention;
            r.status = "Export failed";
            r.seconds = 20.0f;
            return r;
        }
        r.via = CompletionReport::Via::Done;
        r.status = "Export complete";
    } else {
        r.status = st.message;
        if (st.failed) {
            r.via = CompletionReport::Via::Attention;
            r.seconds = 20.0f;
            return r;
        }
        const std::string& m = st.message;
        // A finished export can still need attention. This is recognised by pieces of the message,
        // so rewording those messages where they are made means changing the searches here too.
        const bool attention = m.find(" did not fit") != std::string::npos ||
                               m.find("without provenance") != std::string::npos ||
                               m.find("Pro Tools session not written") != std::string::npos ||
                               !st.ptxNote.empty() || st.liftNote.find("than an AAF carries") != std::string::npos;
        r.via = attention ? CompletionReport::Via::Attention : CompletionReport::Via::Done;
    }
    // The cancelled and failed cases have returned by now, so a link is offered only for a
    // finished export that left a path.
    r.revealLink = !st.revealPath.empty();
    if (r.via == CompletionReport::Via::Done) {
        r.postNote = true;
        std::string rest = r.status;
        const char kExported[] = "Exported ";
        if (rest.compare(0, sizeof(kExported) - 1, kExported) == 0)
            rest = rest.substr(sizeof(kExported) - 1);
        // The detail is the part up to the first comma, without the opening word: "Exported
        // Scene.aaf, 24 clips" gives "Scene.aaf". The whole sentence is kept in noteExtra.
        const size_t cut = rest.find(", ");
        r.noteDetail = (cut == std::string::npos || cut == 0) ? rest : rest.substr(0, cut);
        r.noteExtra = r.status;
    } else {
        r.replaceNewestLinks = r.revealLink;
    }
    r.seconds = 8.0f;
    return r;
}

void ApplyCompletion(const CompletionReport& r, const std::string& revealPath)
{
    ui.exportCancellable = false;
    switch (r.via) {
    // Writes the text directly, so a cancelled export goes through neither status helper.
    case CompletionReport::Via::Plain: ui.statusText = r.status; break;
    case CompletionReport::Via::Done: StatusDone(r.status); break;
    case CompletionReport::Via::Attention: StatusAttention(r.status); break;
    }
    std::vector<UIState::Note::Link> links;
    if (r.revealLink) {
        // The link holds its own copy of the path, since it may be clicked long after this call.
        // The hook is tested at the click, not now.
        links.push_back({"Reveal", [revealPath]() {
                             if (ui.revealInFinder)
                                 ui.revealInFinder(revealPath);
                         }});
    }
    // Every outcome is a row of its own beside the earlier ones, with its
    // whole text: the note the attention line posted gives way to it, and the
    // status mirror is told the line is said.
    if (r.via == CompletionReport::Via::Attention)
        RemoveNote(r.status);
    // Counts on through the program's run, giving "export:1", "export:2" and so on, so no later
    // outcome reuses an earlier note's key.
    static int s_outcome = 0;
    const std::string key = "export:" + std::to_string(++s_outcome);
    if (r.postNote) {
        UIState::Note& n = PostNote("Export complete", NoteKind::Information, std::move(links), key);
        n.clearable = true; // a plain result: its link asks for no attention
        n.detail = r.noteDetail;
        n.extra = r.noteExtra;
    } else {
        const bool attention = r.via == CompletionReport::Via::Attention;
        // The status is split at the first dash: "Export cancelled - no files kept" gets the title
        // "Export cancelled" and the detail "no files kept". The 3 below is the length of the
        // separator.
        const size_t dash = r.status.find(" - ");
        UIState::Note& n = PostNote(dash == std::string::npos ? r.status : r.status.substr(0, dash),
                                    attention ? NoteKind::Attention : NoteKind::Information, std::move(links), key);
        n.clearable = !attention;
        if (dash != std::string::npos)
            n.detail = r.status.substr(dash + 3);
        n.extra = r.status;
    }
    ui.lastMirroredStatus = r.status;
    // Comes last so that the report's own duration stands over one set by the status helpers
    // above.
    ui.statusSeconds = r.seconds;
}

void ExportCompletion()
{
    // Reads the state once, so the report and the link's path come from the same snapshot.
    const CompletionState st = CompletionStateNow();
    ApplyCompletion(ReportCompletion(st), st.revealPath);
}

} // namespace ExportTab

// [SECTION] drawing

namespace {

ExportTab::DrawnBoxes s_expTabDrawn;

void ExpTabKeepBox(float (&box)[4])
{
    // Takes the item submitted last, so a call belongs right after its widget.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    box[0] = a.x, box[1] = a.y, box[2] = b.x, box[3] = b.y;
}

ImU32 ExpTabAlpha(ImU32 c, int a)
{
    // The top byte of the packed colour is its alpha; a runs from 0 to 255 and replaces the one c
    // had.
    return (c & 0x00FFFFFFu) | ((ImU32)a << 24);
}

// A row's label in the first column, then the cursor at the second.
void ExpTabRowLabel(const char* label, float column)
{
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    ImGui::SameLine(column);
}

// An option box: off, or in a section that is off, it draws dim (fainter
// when only the option itself is off).
bool ExpTabOption(const char* label, bool* value, bool sectionOn)
{
    // Fixed before the checkbox is drawn. A click changes *value in between, and testing that
    // again afterwards would leave the pushes and pops unequal.
    const bool dim = !*value || !sectionOn;
    if (dim) {
        const ImU32 c = sectionOn ? ExpTabAlpha(Col::TextDim, 96) : Col::TextDim;
        ImGui::PushStyleColor(ImGuiCol_Text, c);
        ImGui::PushStyleColor(ImGuiCol_CheckMark, c);
    }
    const bool changed = ImGui::Checkbox(label, value);
    if (dim)
        ImGui::PopStyleColor(2);
    // Keeps the first option that is off in this frame; a right edge of zero means none has been
    // recorded yet.
    if (dim && sectionOn && s_expTabDrawn.offOption[2] == 0.0f)
        ExpTabKeepBox(s_expTabDrawn.offOption);
    return changed;
}

int ExpTabCombo(const char* id, int shown, const char* const* items, int count, float width)
{
    ComboStyle style;
    int v = shown;
    ImGui::SetNextItemWidth(width);
    // Reports an actual change and otherwise -1, so callers do not write back a value that was
    // merely shown, such as REAPER's fixed track layout.
    if (ImGui::Combo(id, &v, items, count) && v != shown)
        return v;
    return -1;
}

void ExpTabSeparator(ImDrawList* dl, float width)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Rounded to a whole pixel so the line stays sharp; the Dummy then takes up the seven pixels
    // of height the line sits in.
    const float y = std::round(p.y + 3.0f);
    dl->AddLine(ImVec2(p.x, y), ImVec2(p.x + width, y), ExpTabAlpha(Col::Border, 0x50));
    ImGui::Dummy(ImVec2(width, 7.0f));
}

// The sections of the options, by their first row's top in the scrolling
// child, for the line that says which follow below the visible rows.
struct ExpTabSectionTop {
    const char* name;
    float top;
};

void ExpTabContent(float width, float fontPx, std::vector<ExpTabSectionTop>& sections)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiStyle& st = ImGui::GetStyle();
    sections.clear();
    float column = 0.0f;
    // The widest label sets where the second column begins, so a new row label that is longer
    // belongs in this list too.
    for (const char* t : {"Handles", "Include", "Bounce", "Placement", "Normalize"})
        column = std::max(column, ImGui::CalcTextSize(t).x);
    column += st.ItemSpacing.x * 3.0f;

    // Session.
    sections.push_back({"Session", ImGui::GetCursorPosY()});
    // Read before the checkbox, so the rest of the section is drawn in one state for the whole
    // frame and a click shows its effect on the next.
    const bool aaf = ui.exportFormatAAF;
    ExpTabOption("Session", &ui.exportFormatAAF, true);
    ImGui::BeginDisabled(!aaf);
    ExpTabRowLabel("Format", column);
    {
        const int v = ExpTabCombo("##sessionformat", ExportTab::SessionFormatIndex(), ExportTab::kSessionNames, 3,
                                  std::max(140.0f, 10.0f * fontPx));
        ExpTabKeepBox(s_expTabDrawn.sessionFormatCombo);
        // The combo is hoverable even when its section is off. The templates folder is looked at
        // only during a hover, not on each frame.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            std::string tip = ExportTab::SessionFormatTooltip(ui.resourcePath + "/ProTools");
            if (!tip.empty())
                ThemedTooltip("%s", tip.c_str());
            s_expTabDrawn.sessionFormatTooltip = std::move(tip);
        }
        if (v >= 0)
            ExportTab::SetSessionFormat(v);
    }
    // The combos of the column share one width: 180 px, or what their longest
    // item ("-23 LUFS (EBU R128)", "Keep source channels") needs beside the
    // arrow at a larger font, as far as the row has room.
    float comboNeed = 0.0f;
    {
        ComboStyle style;
        for (const char* const* list : {ExportTab::kTrackLayoutNames, ExportTab::kChannelModeNames})
            for (int i = 0; i < 2; i++)
                comboNeed = std::max(comboNeed, ImGui::CalcTextSize(list[i]).x);
        for (const char* t : ExportTab::kWavLayouts)
            comboNeed = std::max(comboNeed, ImGui::CalcTextSize(t).x);
        for (const char* t : ExportTab::kLUFSLabels)
            comboNeed = std::max(comboNeed, ImGui::CalcTextSize(t).x);
        // The text needs padding on both sides plus the arrow button, which is as wide as a frame
        // is high.
        comboNeed = std::ceil(comboNeed + ImGui::GetStyle().FramePadding.x * 2.0f + ImGui::GetFrameHeight());
    }
    // The need can raise the width above 180, but the room in the row caps it: with a width of
    // 300, a column of 90 and a need of 210, the room is 202 and the combos get 202. In a very
    // narrow panel they stop shrinking at 60.
    const float comboW = std::min(std::max(180.0f, comboNeed), std::max(60.0f, width - column - 8.0f));
    ExpTabRowLabel("Tracks", column);
    ImGui::BeginDisabled(!ExportTab::TracksEnabled());
    {
        const int v = ExpTabCombo("##aaftracklayout", ExportTab::TracksShownIndex(), ExportTab::kTrackLayoutNames, 2,
                                  comboW);
        if (v >= 0)
            ExportTab::SetTracksLayout(v);
    }
    ImGui::EndDisabled();
    ExpTabRowLabel("Channels", column);
    {
        const int v = ExpTabCombo("##aafchannelmode", ui.exportAAFSourceChannels ? 1 : 0, ExportTab::kChannelModeNames,
                                  2, comboW);
        if (v >= 0)
            ExportTab::SetChannelMode(v);
    }
    ExpTabRowLabel("Handles", column);
    ImGui::BeginDisabled(ui.handleFullSource);
    ImGui::SetNextItemWidth(std::max(48.0f, 4.0f * fontPx));
    // The clamp flag holds a typed value to 0.1 to 10 seconds as well, not just a dragged one.
    ImGui::DragFloat("##hdl", &ui.handleDuration, 0.1f, 0.1f, 10.0f, "%.1fs", ImGuiSliderFlags_AlwaysClamp);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ExpTabOption("Full source", &ui.handleFullSource, aaf);
    ExpTabRowLabel("Include", column);
    ExpTabOption("Clip gain", &ui.exportAAFVolAuto, aaf);
    ImGui::SameLine();
    ExpTabOption("Markers", &ui.exportAAFMarkers, aaf);
    ImGui::SameLine();
    {
        // The box works on a copy because a change has to go through EqClicked, which also marks
        // the choice as decided and the project as modified.
        bool eq = eng.exportEQ;
        if (ExpTabOption("EQ", &eq, aaf))
            ExportTab::EqClicked(eq);
    }
    ImGui::EndDisabled();
    ExpTabSeparator(dl, width);

    // WAV bounce.
    sections.push_back({"WAV Bounce", ImGui::GetCursorPosY()});
    const bool wav = ui.exportFormatWAV;
    ExpTabOption("WAV Bounce", &ui.exportFormatWAV, true);
    ImGui::BeginDisabled(!wav);
    ExpTabRowLabel("Bounce", column);
    ExpTabOption("Mix", &ui.exportWavMixdown, wav);
    ImGui::SameLine();
    ExpTabOption("Stems", &ui.exportWavStems, wav);
    ImGui::SameLine();
    ExpTabOption("Tracks", &ui.exportWavTracks, wav);
    ImGui::SameLine();
    ExpTabOption("Clips", &ui.exportWavClips, wav);
    ExpTabRowLabel("Layout", column);
    {
        const int shown = std::clamp(ui.exportWavLayout, 0, 3);
        const int v = ExpTabCombo("##wavlayout", shown, ExportTab::kWavLayouts, 4, comboW);
        if (v >= 0)
            ExportTab::SetWavLayout(v);
    }
    if (ui.exportWavLayout != 0) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + column);
        const std::string line = "Channels: " + ExportTab::ChannelLine(ui.exportWavLayout);
        ImGui::PushStyleColor(ImGuiCol_Text, ExpTabAlpha(Col::TextDim, 178));
        ImGui::TextUnformatted(line.c_str());
        ImGui::PopStyleColor();
    }
    ExpTabRowLabel("Normalize", column);
    {
        const int v = ExpTabCombo("##wavlufs", std::clamp(ui.exportWavLUFSIndex, 0, 4), ExportTab::kLUFSLabels, 5,
                                  comboW);
        ExpTabKeepBox(s_expTabDrawn.loudnessCombo);
        if (v >= 0)
            ExportTab::SetLoudness(v);
    }
    ImGui::EndDisabled();
    ExpTabSeparator(dl, width);

    // Reverb.
    const bool reverbOn = mixer.reverbUnit && mixer.reverbUnit->params.Load().enabled;
    // The row needs a delivery to belong to and a reverb that is switched on. Without them it is
    // greyed out, while the stored tick stays as it was.
    const bool reverbRow = (ui.exportFormatAAF || ui.exportFormatWAV) && reverbOn;
    ImGui::BeginDisabled(!reverbRow);
    sections.push_back({"Reverb wet stem", ImGui::GetCursorPosY()});
    ExpTabRowLabel("Reverb", column);
    ExpTabOption("Wet stem", &ui.exportReverbStem, reverbRow);
    ExpTabKeepBox(s_expTabDrawn.wetStem);
    ImGui::EndDisabled();
}

// Under a fold, the last visible line names the sections whose first row is
// not in view ("More below: Reverb wet stem"); a click scrolls down to them.
void ExpTabMoreBelow(const std::vector<ExpTabSectionTop>& sections)
{
    const float scroll = ImGui::GetScrollY(), visible = ImGui::GetWindowHeight();
    const float rowH = ImGui::GetFrameHeightWithSpacing();
    std::string hidden;
    // A section counts as hidden unless its whole first row is in view: with no scroll, a height
    // of 300 and rows of 25, a top at 280 ends at 305 and is named.
    for (const ExpTabSectionTop& sec : sections)
        if (sec.top + rowH > scroll + visible)
            hidden += (hidden.empty() ? "" : ", ") + std::string(sec.name);
    // At the end of the scroll there is nothing further down to point to; the half pixel allows
    // for rounding.
    if (hidden.empty() || ImGui::GetScrollMaxY() <= scroll + 0.5f)
        return;
    const std::string text = Utf8(0xF0D7) + "  More below: " + hidden;
    const ImVec2 wp = ImGui::GetWindowPos();
    const float lineH = ImGui::GetFontSize() + 8.0f;
    const ImVec2 a(wp.x, wp.y + visible - lineH), b(wp.x + ImGui::GetWindowWidth(), wp.y + visible);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Drawn after the rows, so the filled strip covers the text beneath it on the window's last
    // line.
    dl->AddRectFilled(a, b, Col::Panel);
    dl->AddLine(ImVec2(a.x, a.y + 0.5f), ImVec2(b.x, a.y + 0.5f), ExpTabAlpha(Col::Border, 0x50));
    ImGui::SetCursorScreenPos(a);
    if (ImGui::InvisibleButton("##expmore", ImVec2(b.x - a.x, lineH)))
        ImGui::SetScrollY(ImGui::GetScrollMaxY());
    const bool hovered = ImGui::IsItemHovered();
    if (hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddText(ImVec2(a.x + 2.0f, a.y + 4.0f), hovered ? Col::Text : Col::TextMid, text.c_str());
    s_expTabDrawn.moreBelow[0] = a.x, s_expTabDrawn.moreBelow[1] = a.y;
    s_expTabDrawn.moreBelow[2] = b.x, s_expTabDrawn.moreBelow[3] = b.y;
    s_expTabDrawn.moreBelowText = text;
}

void ExpTabFooter(ImDrawList* dl, ImVec2 p0, ImVec2 size, float footerH)
{
    const float fy = size.y - footerH;
    dl->AddLine(ImVec2(p0.x + 16.0f, p0.y + fy), ImVec2(p0.x + size.x - 16.0f, p0.y + fy),
                ExpTabAlpha(Col::TextDim, 0x1e));
    const bool enabled = ExportTab::ExportEnabled(ExportTab::EnableInputNow());
    const std::string label = Utf8(0xE09A) + " " +
                              ExportTab::ExportLabel(ui.exportRunning.load(), ui.exportFormatAAF, ui.exportFormatWAV,
                                                     ui.exportSessionREAPER, ui.exportSessionPTX) +
                              "##exportgo";
    // Centres the button in the footer: with a footer of 60 and a button of 24 it begins 18 below
    // the dividing line.
    ImGui::SetCursorPos(ImVec2(16.0f, fy + (footerH - ImGui::GetFrameHeight()) * 0.5f));
    bool clicked = false;
    {
        TintedBtnStyle style;
        ImGui::BeginDisabled(!enabled);
        clicked = ImGui::Button(label.c_str());
        ImGui::EndDisabled();
    }
    // A Replace answered on an earlier frame is consumed here, before the
    // question is drawn again.
    ExportTab::ExportButtonFrame(clicked, enabled);
    ExportTab::ReplaceState& r = ExportTab::Replace();
    // Tested after ExportButtonFrame, so a click that finds existing files shows the question in
    // the same frame.
    if (!r.path.empty()) {
        ImGui::SameLine(0.0f, 12.0f);
        ImGui::AlignTextToFramePadding();
        ImGui::PushStyleColor(ImGuiCol_Text, Col::Warning);
        ImGui::Text("Replace %s?", r.what.c_str());
        ExpTabKeepBox(s_expTabDrawn.question);
        ImGui::PopStyleColor();
        ImGui::SameLine();
        // Just notes the answer; ExportButtonFrame picks it up on the next drawn frame and starts
        // with the parked path.
        if (ImGui::Button("Replace##exrep"))
            r.goNext = true;
        ExpTabKeepBox(s_expTabDrawn.replaceButton);
        ImGui::SameLine();
        // Forgetting the path ends the question, and no export starts.
        if (ImGui::Button("Keep##exkeep"))
            r.path.clear();
        ExpTabKeepBox(s_expTabDrawn.keepButton);
    }
}

} // namespace

void DrawExportTab(ImDrawList* /*drawList*/, const UILayout& layout)
{
    CapLookScope capLook;
    // Blank at the start of each draw, so a box that is not drawn this time reads as zero and the
    // checks for an unset box work.
    s_expTabDrawn = ExportTab::DrawnBoxes{};
    const ImVec2 size(layout.panelW, layout.topH);
    const float fontPx = layout.fontSize > 0.0f ? layout.fontSize : ImGui::GetFontSize();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    ImGui::BeginChild("##export_panel", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The colour is read when the child begins, so it is popped at once and does not reach the
    // widgets inside.
    ImGui::PopStyleColor();
    if (ui.bodyFont)
        ImGui::PushFont(ui.bodyFont);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    dl->AddRectFilled(p0, ImVec2(p0.x + size.x, p0.y + size.y), Col::Panel);
    dl->AddText(ImVec2(p0.x + 16.0f, p0.y + 10.0f), Col::TextMid, "EXPORT");

    const std::string work =
        ExportTab::WorkAreaLabel(ui.workAreaIn, ui.workAreaOut, eng.startTC, eng.fps, eng.dropFrame);
    if (!work.empty()) {
        const ImVec2 ts = ImGui::CalcTextSize(work.c_str());
        const ImVec2 at(p0.x + size.x - 16.0f - ts.x, p0.y + 10.0f);
        dl->AddText(at, Col::Accent, work.c_str());
        s_expTabDrawn.workArea[0] = at.x, s_expTabDrawn.workArea[1] = at.y;
        s_expTabDrawn.workArea[2] = at.x + ts.x, s_expTabDrawn.workArea[3] = at.y + ts.y;
        if (ImGui::IsMouseHoveringRect(at, ImVec2(at.x + ts.x, at.y + ts.y)) && ImGui::IsWindowHovered())
            ThemedTooltip("Work area");
    }

    // The EQ choice follows the session's first equalised event until decided.
    ExportTab::EqDefault(eng.events.View(), eng.exportEQ, eng.exportEQDecided);

    const ImGuiStyle& st = ImGui::GetStyle();
    const float footerH = st.FramePadding.y * 2.0f + ImGui::GetFontSize() + 24.0f;
    ImGui::SetCursorPos(ImVec2(16.0f, 30.0f));
    // Held to at least one pixel because ImGui reads a child size of zero or less as "use the
    // space that is left", which would run over the footer.
    const ImVec2 contentSize(std::max(1.0f, size.x - 32.0f), std::max(1.0f, size.y - 30.0f - footerH));
    ImGui::BeginChild("##exp_content", contentSize, false);
    // Kept between frames to reuse its memory; ExpTabContent empties it before filling it.
    static std::vector<ExpTabSectionTop> s_expTabSections;
    // The scrollbar's width is set aside even when no bar shows, so the rows do not shift when one
    // appears.
    ExpTabContent(contentSize.x - st.ScrollbarSize, fontPx, s_expTabSections);
    {
        const ImVec2 cp = ImGui::GetWindowPos();
        s_expTabDrawn.content[0] = cp.x, s_expTabDrawn.content[1] = cp.y;
        s_expTabDrawn.content[2] = cp.x + contentSize.x, s_expTabDrawn.content[3] = cp.y + contentSize.y;
    }
    // Has to run inside the child and after its rows, since it uses this frame's section tops and
    // the child's scroll position.
    ExpTabMoreBelow(s_expTabSections);
    ImGui::EndChild();

    // Drawn in the outer window once the scrolling child has ended, so the button and the question
    // stay put while the options scroll.
    ExpTabFooter(dl, p0, size, footerH);
    if (ui.bodyFont)
        ImGui::PopFont();
    ImGui::EndChild();
}

const ExportTab::DrawnBoxes& ExportTab::LastDrawn()
{
    // Hands out the live record, not a copy: the next DrawExportTab overwrites it, so a caller
    // comparing two frames must copy the first.
    return s_expTabDrawn;
}
