#include "export/ExportAAF.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "documents/PrintIdentity.h"
#include "dsp/ReverbParams.h"
#include "export/BwfPrintStamp.h"
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFComposition.h"
#include "export/aaf/AAFTrackLayout.h"
#include "export/aaf/AAFWriter.h"
#include "export/protools/PtxTemplates.h"
#include "model/ResultBlock.h"
#include "platform/Files.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>

std::function<bool(const ExportAAFCall&)> g_exportAAFFake;
bool (*g_exportAAFClipLoop)(AAFExportRun& run) = AAFClipLoop;
std::function<decltype(BuildRPPFile)> g_exportRPPWriter = BuildRPPFile;
std::function<decltype(BuildPTXFile)> g_exportPTXWriter = BuildPTXFile;

static thread_local ExportAAFTimes t_exportAAFTimes;
ExportAAFTimes& ExportAAFTimesForThisThread() { return t_exportAAFTimes; }
static thread_local std::vector<std::string> t_exportAAFOverlapLines;
std::vector<std::string>& ExportAAFOverlapLinesForThisThread() { return t_exportAAFOverlapLines; }

std::string ExportAAFSessionName(const std::string& outputDir, const std::string& deliveryName)
{
    std::string name = deliveryName;
    if (name.empty()) {
        const size_t slash = outputDir.find_last_of('/');
        name = slash == std::string::npos ? outputDir : outputDir.substr(slash + 1);
    }
    if (name.empty())
        name = "Tarnwell";
    return SanitizePathComponent(name, 150);
}

int64_t ExportAAFStartSamples(float frameRate, float startSeconds, int sampleRate)
{
    double fps = frameRate;
    if (fps < 0.0 || !std::isfinite(fps))
        fps = 24.0;
    if (!std::isfinite(startSeconds))
        return 0;
    if (fps <= 0.0)
        return Num::RoundToInt<int64_t>((double)startSeconds * sampleRate);
    const int64_t n = std::max<int64_t>(1, Num::RoundToInt<int64_t>(fps));
    const bool fractional = std::fabs(fps - (double)n) > 0.01;
    const double nominal = fractional ? 1000.0 * (double)n : (double)n;
    const double pull = fractional ? 1001.0 : 1.0;
    const double frames = std::round((double)startSeconds * nominal / pull);
    // std::round takes halves away from zero, as the start is specified.
    return Num::RoundToInt<int64_t>(frames * (double)sampleRate * pull / nominal);
}

namespace {

// The pending print stamp never outlives the call.
struct AafStampGuard {
    ~AafStampGuard() { ClearBwfPrintStamp(); }
};

// The thread's never-clip state is the caller's again on every way out.
struct AafLiftRunScope {
    ExportLiftRun savedRun;
    int32_t savedRole = 0;
    AafLiftRunScope() : savedRun(LiftRunForThisThread()), savedRole(LiftRoleForThisThread())
    {
        LiftRunForThisThread() = ExportLiftRun{};
        LiftRoleForThisThread() = 1;
    }
    ~AafLiftRunScope()
    {
        LiftRoleForThisThread() = savedRole;
        LiftRunForThisThread() = std::move(savedRun);
    }
};

// The clip EQ and recipe text belong to the clip being written; none is
// left for the next writer of the thread.
struct AafClipStateGuard {
    ~AafClipStateGuard()
    {
        g_exportClipEQ = DeconEQ::Settings{};
        g_exportClipRecipeIXML = nullptr;
    }
};

// Creates dir and its missing parents, each new folder tracked by the
// transaction so a rollback removes exactly the folders this call made.
bool AafMakeDirs(const std::string& dir)
{
    if (dir.empty())
        return false;
    if (Files::IsDirectory(dir))
        return true;
    std::vector<std::string> missing;
    std::string p = dir;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    while (!p.empty() && !Files::IsDirectory(p)) {
        missing.push_back(p);
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        p.resize(slash);
    }
    for (size_t i = missing.size(); i-- > 0;)
        if (!ExportMakeDir(missing[i]))
            return false;
    return true;
}

ExportedFile AafSessionFile(const std::string& path, const PrintIdentity& identity, const char* kind,
                            int sampleRate, float sessionLength, double startSeconds)
{
    ExportedFile e;
    e.path = path;
    e.identity = identity;
    e.kind = kind;
    e.channelLayout = kind;
    e.channels = 0;
    e.sampleRate = sampleRate;
    e.bitDepth = 24;
    e.durationSec = sessionLength;
    e.t0 = startSeconds;
    e.eventIndex = -1;
    return e;
}

// The plan holds one entry per row; ungrouped rows keep -1 unless they are
// to be groups of their own (the AAF and Pro Tools writers want that).
void AafPadPlan(AAFMultichannelPlan& plan, size_t rows, bool ownGroups)
{
    plan.groupKeys.resize(rows, -1);
    plan.seats.resize(rows, 0);
    if (ownGroups)
        for (size_t r = 0; r < rows; r++)
            if (plan.groupKeys[r] < 0)
                plan.groupKeys[r] = -((int64_t)r + 1);
}

// The AAF track count the writers see: named tracks and every track a row uses.
size_t AafTrackCount(const AAFExportRun& run)
{
    size_t n = run.trackNames.size();
    for (int32_t t : run.table.tracks)
        if (t >= 0)
            n = std::max(n, (size_t)t + 1);
    return n;
}

// A Pro Tools session that could not be written leaves no file under its
// name once the run keeps: its temporary goes now, an earlier session of
// that name at the keep (it would describe other essence than the AAF's).
void AafForgetSession(ExportCleanup& cleanup, const std::string& path)
{
    bool earlier = false;
    for (const auto& pair : cleanup.replacedFiles)
        earlier = earlier || pair.first == path;
    cleanup.Discard(path);
    if (earlier)
        cleanup.DropAtKeep(path);
}

// An earlier session of the other kind under the session's name describes
// the delivery this one replaces: a REAPER keep drops channel files an
// earlier AAF or Pro Tools session names, and an earlier REAPER project
// would point at essence of mixed deliveries. It goes when the run keeps
// (set aside and put back when the run is undone, like every other file).
void AafDropOtherSessions(ExportCleanup& cleanup, const std::string& sessionDir, const std::string& sessionName,
                          bool reaper)
{
    static const char* const kAafKinds[] = {".aaf", ".ptx"};
    static const char* const kReaperKinds[] = {".RPP"};
    const auto drop = [&](const char* ext) {
        const std::string path = sessionDir + "/" + sessionName + ext;
        if (Files::Exists(path))
            cleanup.DropAtKeep(path);
    };
    if (reaper)
        for (const char* ext : kAafKinds)
            drop(ext);
    else
        for (const char* ext : kReaperKinds)
            drop(ext);
}

// Runs the Pro Tools writer; false with the note's text when it failed or threw.
bool AafWritePTX(const AAFExportRun& run, const std::string& path, const PTXSessionOptions& options,
                 const std::vector<int32_t>& trackBuses, int64_t startSamples, std::string& note)
{
    const AAFClipTable& t = run.table;
    try {
        std::string writerNote;
        if (g_exportPTXWriter(path, options, t.files, t.clipNames, t.starts, t.lengths, t.sourceOffsets, t.tracks,
                              run.trackNames, trackBuses, *run.busNames, run.sampleRate, t.fadeIns, t.fadeOuts,
                              t.automation, t.gains, run.markerList, run.multichannel, startSamples, run.frameRate,
                              run.dropFrame, writerNote))
            return true;
        note = writerNote;
    } catch (const std::bad_alloc&) {
        note = "not enough memory to build it";
    } catch (const std::exception& e) {
        const std::string what = e.what() ? e.what() : "";
        note = what.empty() ? std::string("it could not be built") : "it could not be built (" + what + ")";
    } catch (...) {
        note = "it could not be built";
    }
    return false;
}

} // namespace

bool ExportAAF(const std::string& outputDir, const LayerList& blocks, const AudioMixerState& mixer,
               int sampleRate, const std::vector<std::string>& busNames, bool handles, float handleLength,
               float frameRate, float startTimecode, bool snapToFrames, float rangeStart,
               const std::vector<SyncEvent>& events, const std::vector<UserShape>& userShapes, bool markers,
               float rangeEnd, bool volumeAutomation, float sessionLength, float, bool reverbReturns,
               const ReverbParams*, float, bool fillVirtual, bool sourceChannels, const std::string& deliveryName,
               const std::vector<std::string>& recipeIXMLByEvent, std::vector<ExportedFile>& files,
               const std::string& appVersion, const std::vector<CachedAudio>* foldComps,
               const std::map<int32_t, std::string>* foldCompIXML, const TrackLayout* deliveryLayout,
               bool multichannelTracks, bool dropFrame, RPPSessionExtras* reaperExtras,
               PTXSessionOptions* ptxOptions)
{
    ExportAAFTimes& times = ExportAAFTimesForThisThread();
    times = ExportAAFTimes{};
    ExportAAFOverlapLinesForThisThread().clear();
    if (g_exportAAFFake) {
        const ExportAAFCall call{outputDir, blocks,       sampleRate, sessionLength,          rangeStart,
                                 deliveryName, files, reaperExtras != nullptr, ptxOptions != nullptr};
        return g_exportAAFFake(call);
    }
    // The guards are made first so that they end last, after the
    // transaction has rolled back or been committed.
    AafClipStateGuard clipState;
    AafStampGuard stamp;

    // 1. Delivered clips and the never-clip state of this call only.
    g_exportDeliveredClips.clear();
    AafLiftRunScope lift;

    if (sampleRate <= 0) {
        NoteExportFailReason("AAF export needs a positive sample rate");
        return false;
    }
    if (outputDir.empty()) {
        NoteExportFailReason("AAF export needs an output folder");
        return false;
    }

    // 2. A source-native clip has no comp to stand in for it.
    bool foldCompsSetAside = false;
    if (sourceChannels && foldComps && !foldComps->empty()) {
        printf("[Export] AAF: source-native channels is on - fold comps are not exported. %d comp(s) ignored.\n",
               (int)foldComps->size());
        foldComps = nullptr;
        foldCompsSetAside = true;
    }

    // 3. One print identity for every file of the call.
    const PrintIdentity identity = MintPrintIdentity();
    if (!identity.Valid()) {
        NoteExportFailReason(kNoPrintIdentity);
        return false;
    }
    SetBwfPrintStamp(identity, "aaf essence", appVersion.c_str(), sampleRate, 1);

    // 4. The span the reverb returns cover.
    const bool ranged = rangeStart >= 0.0f && rangeStart < rangeEnd;
    const double span = ranged ? (double)rangeEnd - (double)rangeStart : (double)sessionLength;

    // 5. The transaction publishes itself in g_exportCleanup and puts the
    // previous one back when it ends.
    ExportCleanup cleanup;
    // A REAPER session joins the channel files of its multichannel clips and
    // drops them at the keep: those bytes wait in memory rather than going
    // to the disk at once.
    cleanup.lazyWriteBack = reaperExtras != nullptr;

    // 6. A file past the WAV limit is refused before anything renders. The
    // handles are not counted: the essence writer refuses such a file later.
    int64_t longest = 0;
    for (const CachedAudio& c : mixer.blocks)
        longest = std::max<int64_t>(longest, c.frames);
    if (reverbReturns && span > 0.0 && mixer.reverbUnit && mixer.reverbUnit->params.Load().enabled)
        longest = std::max<int64_t>(longest, Num::CeilToInt<int64_t>((double)sampleRate * span) + 1);
    if ((uint64_t)longest * 3u > kAAFEssenceLimitBytes) {
        NoteExportFailReason("an AAF essence file would exceed the WAV 4 GB limit - refused before rendering "
                             "(a WAV export writes RF64)");
        return false;
    }

    // 7. The session's name.
    const std::string sessionName = ExportAAFSessionName(outputDir, deliveryName);

    // 8. Folders, each new one tracked; then the free space.
    std::string outDir = outputDir;
    while (outDir.size() > 1 && outDir.back() == '/')
        outDir.pop_back();
    const std::string sessionDir = (outDir == "/" ? std::string() : outDir) + "/" + sessionName;
    const std::string audioDir = sessionDir + "/Audio Files";
    if (!AafMakeDirs(outDir) || !AafMakeDirs(sessionDir) || !AafMakeDirs(audioDir)) {
        NoteExportFailReason(DescribeWriteFailure(outDir, "could not create the session folder " + sessionDir));
        return false;
    }
    if (!ExportPreflightDiskSpace(sessionDir, "AAF export"))
        return false;

    // 9. The session start on the clip table's scale.
    const int64_t startSamples = ExportAAFStartSamples(frameRate, startTimecode, sampleRate);
    const double startSeconds = (double)startSamples / (double)sampleRate;

    AAFExportRun run;
    run.blocks = &blocks;
    run.cache = &mixer.blocks;
    run.cacheReady = mixer.cacheReady.load();
    run.foldComps = foldComps;
    run.foldCompsSetAside = foldCompsSetAside;
    run.busNames = &busNames;
    run.events = &events;
    run.layout = deliveryLayout;
    run.rangeStart = rangeStart;
    run.rangeEnd = rangeEnd;
    run.sourceChannels = sourceChannels;
    run.fillVirtual = fillVirtual;
    run.multichannelTracks = multichannelTracks;
    run.reaper = reaperExtras != nullptr;
    run.ptx = ptxOptions != nullptr && !run.reaper;
    run.sampleRate = sampleRate;
    run.sessionDir = sessionDir;
    run.audioFilesDir = audioDir;
    run.printToken = identity.printToken;
    run.startSamples = startSamples;
    run.startSeconds = startSeconds;
    run.frameRate = frameRate;
    run.dropFrame = dropFrame;
    run.snapToFrames = snapToFrames;
    run.frameLength = frameRate > 0.0f && std::isfinite(frameRate) ? (double)sampleRate / (double)frameRate : 0.0;
    run.handles = handles;
    run.handleLength = handleLength;
    run.sessionLength = sessionLength;
    run.volumeAutomation = volumeAutomation;
    run.markers = markers;
    run.reverbReturns = reverbReturns;
    run.mixer = &mixer;
    run.userShapes = &userShapes;
    run.recipesByEvent = &recipeIXMLByEvent;
    run.recipesByBlock = foldCompIXML;

    // 10-13. Planning, essence and layout.
    double clock = Seams::MonoSeconds();
    auto lap = [&clock]() {
        const double now = Seams::MonoSeconds();
        const double ms = (now - clock) * 1000.0;
        clock = now;
        return ms;
    };
    AAFPlanClips(run);
    times.planMs = lap();
    const bool looped = g_exportAAFClipLoop(run);
    times.loopMs = lap();
    if (!looped)
        return false;
    const bool laidOut = AAFTrackLayout(run);
    times.layoutMs = lap();
    if (!laidOut)
        return false;

    AAFClipTable& t = run.table;
    const size_t rows = t.Rows();

    // 14. REAPER: a project over the same essence instead of the AAF.
    if (reaperExtras) {
        const std::string rppPath = sessionDir + "/" + sessionName + ".RPP";
        AafPadPlan(run.multichannel, rows, false);
        std::vector<int32_t> trackBuses = run.trackBus;
        trackBuses.resize(AafTrackCount(run), -1);
        if (!g_exportRPPWriter(rppPath, audioDir, t.files, t.clipNames, t.starts, t.lengths, t.sourceOffsets,
                               t.tracks, run.trackNames, trackBuses, busNames, sampleRate, t.fadeIns, t.fadeOuts,
                               t.automation, t.gains, run.multichannel, blocks, &events, markers, startSamples,
                               frameRate, dropFrame, *reaperExtras, cleanup)) {
            times.writerMs = lap();
            return false;
        }
        times.writerMs = lap();
        AafDropOtherSessions(cleanup, sessionDir, sessionName, true);
        if (!cleanup.Commit()) {
            NoteExportFailReason("the REAPER session could not be put in place");
            return false;
        }
        files.push_back(AafSessionFile(rppPath, identity, "rpp", sampleRate, sessionLength, startSeconds));
        return true;
    }

    // 15. The AAF over the essence.
    const std::string aafPath = sessionDir + "/" + sessionName + ".aaf";
    cleanup.PrepareOverwrite(aafPath);
    printf("[AAF] writing '%s'  (essence clips=%d, handles=%d, fillVirtual=%d, aafDir exists=%d)\n",
           aafPath.c_str(), (int)rows, handles ? 1 : 0, fillVirtual ? 1 : 0, Files::IsDirectory(sessionDir) ? 1 : 0);
    AafPadPlan(run.multichannel, rows, true);
    if (run.multichannel.enabled)
        printf("[AAF] multichannel tracks: %d combined track(s)\n", (int)run.multichannel.trackChannels.size());
    const int trimmedBefore = g_aafOverlapTrimmedClips.load();
    const int droppedBefore = g_aafOverlapDroppedClips.load();
    bool written;
    if (handles || fillVirtual)
        written = BuildAAFFileWithHandles(aafPath, t.files, t.clipNames, t.starts, t.lengths, t.sourceOffsets,
                                          t.fileLengths, t.tracks, run.trackNames, sampleRate, t.fadeIns,
                                          t.fadeOuts, run.markerList, t.automation, t.gains, &run.multichannel,
                                          frameRate, startTimecode, dropFrame);
    else
        written = BuildAAFFile(aafPath, t.files, t.clipNames, t.starts, t.lengths, t.fileLengths, t.tracks,
                               run.trackNames, sampleRate, run.markerList, t.automation, t.gains, &run.multichannel,
                               frameRate, startTimecode, dropFrame);
    times.writerMs = lap();
    g_exportTrimmedClips.fetch_add(g_aafOverlapTrimmedClips.load() - trimmedBefore);
    g_exportDroppedClips.fetch_add(g_aafOverlapDroppedClips.load() - droppedBefore);
    for (const AAFOverlapClip& o : AAFOverlapClipsForThisThread()) {
        if (o.row >= t.clipNames.size())
            continue;
        const int32_t track = o.row < t.tracks.size() ? t.tracks[o.row] : -1;
        std::string line = std::string(o.dropped ? "dropped  " : "trimmed  ") + t.clipNames[o.row];
        if (track >= 0 && (size_t)track < run.trackNames.size())
            line += " on " + run.trackNames[(size_t)track];
        line += ", " + std::to_string((long long)o.samples) +
                (o.dropped ? " samples wholly under the clip before" : " samples of its head under the clip before");
        ExportAAFOverlapLinesForThisThread().push_back(std::move(line));
    }
    // A failed AAF leaves only its temporary, which the rollback removes; an
    // earlier AAF of that name stays as it was.
    if (!written)
        return false;
    // The new AAF belongs to the transaction like the essence it points at,
    // so a cancel below removes it with them.
    cleanup.TrackFile(aafPath);
    const size_t filesBefore = files.size();
    files.push_back(AafSessionFile(aafPath, identity, "aaf", sampleRate, sessionLength, startSeconds));

    if (ptxOptions) {
        const std::string ptxPath = sessionDir + "/" + sessionName + ".ptx";
        cleanup.PrepareOverwrite(ptxPath);
        PTXSessionOptions options = *ptxOptions;
        if (options.clipEQFlag) {
            options.clipEQ.assign(blocks.size(), DeconEQ::Settings{});
            for (size_t b = 0; b < blocks.size(); b++)
                if (const CachedAudio* a = AAFRenderedAudio(run, (int)b))
                    options.clipEQ[b] = a->eqSettings;
        }
        std::vector<int32_t> trackBuses = run.trackBus;
        trackBuses.resize(AafTrackCount(run), -1);
        std::string note;
        const bool ptxWritten = AafWritePTX(run, ptxPath, options, trackBuses, startSamples, note);
        times.ptxMs = lap();
        if (ptxWritten) {
            cleanup.TrackFile(ptxPath);
            files.push_back(AafSessionFile(ptxPath, identity, "ptx", sampleRate, sessionLength, startSeconds));
        } else {
            AafForgetSession(cleanup, ptxPath);
            // The no-templates note says itself what the AAF is for.
            g_exportPTXNote = "Pro Tools session not written: " + note +
                              (note == Ptx::kNoTemplatesNote ? "" : " - the AAF beside it is complete");
            printf("[PTX] %s\n", g_exportPTXNote.c_str());
        }
    }

    // 16. A cancel that came while the writers ran undoes the whole call.
    if (g_exportCancel.load()) {
        g_exportPTXNote.clear();
        NoteExportFailReason("cancelled");
        files.resize(filesBefore);
        return false;
    }
    AafDropOtherSessions(cleanup, sessionDir, sessionName, false);
    if (!cleanup.Commit()) {
        NoteExportFailReason("the AAF session could not be put in place");
        files.resize(filesBefore);
        return false;
    }
    return true;
}
