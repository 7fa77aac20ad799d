// Delivery at film scale over the session export benches' own session
// (bench/ClipSession.h: 2,000 clips, 30 minutes, 24 buses).
//
// BM_FilmSessionSideBySide runs, in one process and three rounds, each
// inside an export run as the export job makes it (the keep included): the
// AAF session export, the WAV stereo mix of the same session, dd
// (conv=fdatasync) of the essence's byte count into the same folder, the
// REAPER session export and dd of its joined files' byte count. Counters
// are medians of the three rounds: the AAF export over the WAV mix (goal
// 1.2 at most), essence plus keep over dd (goal 0.5 at least), the AAF
// file's share of the call (goal 5 % at most), the REAPER join's MB/s of
// joined output over dd (goal 0.25 at least); and the load before and after.
// About 2 GB of essence a round: skipped with the reason when the folder
// lacks 8 GB.
//
// BM_FilmSessionPeak runs one delivery in a child process and gives its
// peak resident size (VmHWM) and its growth over the child's resident size
// when it began (the session already in memory): arg 0 the AAF export of
// the session; 1 a whole-source loop fill of a 30-minute 5.1 source; 2 an
// hour-long silent seat; 3 the WAV delivery with tracks and clips through
// the export job, with the prints ledger's growth; 4 the REAPER export.
// Goals: 0 and 4 under 1 GiB above the session, 1 and 2 under 256 MiB, 3
// under 1.5 GiB peak and a ledger growing by a few MB. Arg 3 writes about
// 14 GB (24 half-hour stereo tracks): it runs only with TW_BENCH_BIG=1.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "bench/BenchProcess.h"
#include "bench/ClipSession.h"
#include "bench/ProcStatus.h"
#include "dsp/Downmix.h"
#include "export/ExportAAF.h"
#include "export/ExportCleanup.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWAV.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFTrackLayout.h"
#include "export/interchange/RppWriter.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ClipSession;

double FsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double FsMedian(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The program's own lines stay out of the report.
struct FsQuiet {
    int saved = -1;
    FsQuiet()
    {
        std::fflush(stdout);
        saved = dup(1);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            close(devNull);
        }
    }
    ~FsQuiet()
    {
        std::fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
};

struct FsSession {
    double callS = 0.0, loopS = 0.0, writerS = 0.0, keepS = 0.0;
    uint64_t essence = 0, joined = 0;
    double joinS = 0.0;
    bool ok = false;
};

// One session export into out inside an export run, its keep included.
FsSession FsExport(const std::string& out, bool reaper)
{
    Session& s = Make();
    FsSession r;
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::create_directories(out, ec);
    g_exportFailReason.clear();
    g_exportCancel.store(false);
    RPPSessionExtras extras;
    extras.eventNames.assign(s.events.size(), "Event");
    std::vector<ExportedFile> files;
    FsQuiet quiet;
    ExportRunJournal run(out);
    g_exportRun = &run;
    const double t0 = FsNow();
    bool ok = ExportAAF(out, s.blocks, mixer, kRate, s.buses, true, 1.0f, 25.0f, 3600.0f, false, -1.0f, s.events,
                        s.shapes, true, -1.0f, true, (float)kSeconds, 0.0f, false, nullptr, 0.0f, true, false,
                        "Bench", s.recipes, files, "bench", &s.comps, nullptr, nullptr, false, false,
                        reaper ? &extras : nullptr, nullptr);
    const double t1 = FsNow();
    ok = run.Finish(ok) && ok;
    const double t2 = FsNow();
    g_exportRun = nullptr;
    const ExportAAFTimes phases = ExportAAFTimesForThisThread();
    r.ok = ok;
    r.callS = t2 - t0;
    r.keepS = t2 - t1;
    r.loopS = phases.loopMs / 1000.0;
    r.writerS = phases.writerMs / 1000.0;
    r.essence = BytesUnder(out + "/Bench/Audio Files");
    if (reaper) {
        r.joined = JoinedBytesUnder(out + "/Bench/Audio Files");
        r.joinS = RppLastCountsForThisThread().joinMs / 1000.0;
    }
    std::fprintf(stderr,
                 "[FilmSession] %s: %.2f s (plan %.2f, essence %.2f, layout %.2f, writer %.2f%s, keep %.2f), "
                 "%.0f MB essence\n",
                 reaper ? "REAPER" : "AAF", r.callS, phases.planMs / 1000.0, r.loopS, phases.layoutMs / 1000.0,
                 r.writerS, reaper ? (" of it join " + std::to_string(r.joinS)).c_str() : "", r.keepS,
                 (double)r.essence / 1e6);
    return r;
}

// The WAV stereo mix of the session into out inside an export run, kept.
double FsWavMix(const std::string& out, bool& ok)
{
    Session& s = Make();
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::create_directories(out, ec);
    g_exportFailReason.clear();
    WavExportParams p;
    p.kind = 0;
    p.layoutIndex = Downmix::kTargetStereo;
    p.baseName = "Mix";
    FsQuiet quiet;
    ExportRunJournal run(out);
    g_exportRun = &run;
    const double t0 = FsNow();
    ok = ExportWAV(out, s.blocks, mixer, kRate, s.layout, (float)kSeconds, p, 0.0f, 0.0f) > 0;
    ok = run.Finish(ok) && ok;
    const double t1 = FsNow();
    g_exportRun = nullptr;
    return t1 - t0;
}

void BM_FilmSessionSideBySide(benchmark::State& state)
{
    if (FreeBytes() < 8ull << 30) {
        state.SkipWithError("the bench folder has less than 8 GB free (each round writes about 4 GB, dd as much)");
        return;
    }
    Make();
    const std::string loadBefore = Load();
    std::vector<double> aafOverMix, essenceOverDd, writerShare, joinOverDd;
    std::vector<double> aafS, mixS, essenceMBs, ddMBs, writerS, joinMBs, joinDdMBs, rppS;
    for (auto _ : state) {
        for (int round = 0; round < 3; round++) {
            const FsSession aaf = FsExport(Dir() + "/aaf", false);
            if (!aaf.ok) {
                state.SkipWithError(("AAF export failed: " + g_exportFailReason).c_str());
                return;
            }
            const double ddEssence = Dd(aaf.essence);
            std::filesystem::remove_all(Dir() + "/aaf");
            bool mixed = false;
            const double mix = FsWavMix(Dir() + "/mix", mixed);
            std::filesystem::remove_all(Dir() + "/mix");
            if (!mixed) {
                state.SkipWithError(("WAV mix failed: " + g_exportFailReason).c_str());
                return;
            }
            const FsSession rpp = FsExport(Dir() + "/rpp", true);
            if (!rpp.ok) {
                state.SkipWithError(("REAPER export failed: " + g_exportFailReason).c_str());
                return;
            }
            const double ddJoined = Dd(rpp.joined);
            std::filesystem::remove_all(Dir() + "/rpp");

            const double essenceRate = (double)aaf.essence / 1e6 / (aaf.loopS + aaf.keepS);
            const double ddRate = (double)aaf.essence / 1e6 / ddEssence;
            const double joinRate = (double)rpp.joined / 1e6 / rpp.joinS;
            const double joinDdRate = (double)rpp.joined / 1e6 / ddJoined;
            aafS.push_back(aaf.callS);
            mixS.push_back(mix);
            aafOverMix.push_back(aaf.callS / mix);
            essenceMBs.push_back(essenceRate);
            ddMBs.push_back(ddRate);
            essenceOverDd.push_back(essenceRate / ddRate);
            writerS.push_back(aaf.writerS);
            writerShare.push_back(100.0 * aaf.writerS / aaf.callS);
            rppS.push_back(rpp.callS);
            joinMBs.push_back(joinRate);
            joinDdMBs.push_back(joinDdRate);
            joinOverDd.push_back(joinRate / joinDdRate);
        }
    }
    const std::string loadAfter = Load();
    std::fprintf(stderr, "[FilmSession] load before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
    state.SetLabel("load " + loadBefore + " -> " + loadAfter);
    state.counters["AAF s"] = FsMedian(aafS);
    state.counters["WAV mix s"] = FsMedian(mixS);
    state.counters["AAF / mix"] = FsMedian(aafOverMix);
    state.counters["essence+keep MB/s"] = FsMedian(essenceMBs);
    state.counters["dd MB/s"] = FsMedian(ddMBs);
    state.counters["essence / dd"] = FsMedian(essenceOverDd);
    state.counters["AAF file s"] = FsMedian(writerS);
    state.counters["AAF file %"] = FsMedian(writerShare);
    state.counters["REAPER s"] = FsMedian(rppS);
    state.counters["join MB/s"] = FsMedian(joinMBs);
    state.counters["join dd MB/s"] = FsMedian(joinDdMBs);
    state.counters["join / dd"] = FsMedian(joinOverDd);
}
BENCHMARK(BM_FilmSessionSideBySide)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// [SECTION] peaks in a child

struct FsPeak {
    double peakMiB = -1.0, beforeMiB = -1.0, seconds = 0.0, ledgerMB = -1.0;
    bool ok = false;
};

double FsFolderMB(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            bytes += (uint64_t)it->file_size(ec);
    return (double)bytes / 1e6;
}

// A loop fill over the whole of a 30-minute 5.1 source.
bool FsWholeSourceFill()
{
    const std::string path = LongSource(Dir(), "long51.wav", 6, (int64_t)kRate * 1800);
    LayerList blocks(1);
    std::vector<CachedAudio> cache(1);
    ResultBlock& r = blocks[0];
    r.name = "Long";
    r.filepath = path;
    r.startTime = 10.0f;
    r.duration = 60.0f;
    r.sourceDuration = 60.0f;
    r.procMode = ProcMode::Fill;
    CachedAudio& ca = cache[0];
    ca.resultIndex = 0;
    ca.frames = kRate * 60;
    ca.left.assign((size_t)ca.frames, 0.1f);
    ca.fillChunks = {{0, kRate * 40, 0}, {0, kRate * 21, kRate}};
    std::vector<std::string> buses{"FX"};
    AAFExportRun run;
    run.blocks = &blocks;
    run.cache = &cache;
    run.cacheReady = true;
    run.busNames = &buses;
    run.sampleRate = kRate;
    run.sessionDir = Dir();
    run.audioFilesDir = Dir() + "/fill";
    Files::MakeDirs(run.audioFilesDir);
    run.printToken = "~TWBENCH00";
    run.handles = true;
    run.handleLength = -1.0f;
    run.fillVirtual = true;
    AAFPlanClips(run);
    ExportCleanup tx;
    return AAFClipLoop(run) && run.table.Rows() >= 2;
}

// One row of an hour-long file on a combined stereo track: the layout adds
// its other seat as an hour of silence.
bool FsHourOfSilence()
{
    LayerList blocks;
    std::vector<CachedAudio> cache;
    std::vector<std::string> buses{"FX"};
    AAFExportRun run;
    run.blocks = &blocks;
    run.cache = &cache;
    run.busNames = &buses;
    run.sampleRate = kRate;
    run.sessionDir = Dir();
    run.audioFilesDir = Dir() + "/seats";
    Files::MakeDirs(run.audioFilesDir);
    const int64_t hour = (int64_t)kRate * 3600;
    AAFClipTable& t = run.table;
    t.files.push_back(run.audioFilesDir + "/Long.L.wav");
    t.clipNames.push_back("Long.L.wav");
    t.starts.push_back(0);
    t.lengths.push_back(hour);
    t.sourceOffsets.push_back(0);
    t.fileLengths.push_back(hour);
    t.tracks.push_back(0);
    t.fadeIns.push_back(0);
    t.fadeOuts.push_back(0);
    t.automation.push_back(AAFClipAutomation{});
    t.gains.push_back(1.0f);
    run.multichannel.enabled = true;
    run.multichannel.trackChannels[0] = 2;
    run.multichannel.groupKeys = {1};
    run.multichannel.seats = {0};
    run.trackNames = {"FX 01"};
    ExportCleanup tx;
    return AAFTrackLayout(run) && run.table.Rows() == 2;
}

// The WAV delivery of the session with its tracks and clips, as the export
// job runs it, into a home of the child's own (for the prints ledger).
bool FsWavDelivery(double& ledgerMB)
{
    const std::string home = Dir() + "/home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    Files::MakeDirs(home + "/.local/share");
    IntoEngine();
    ExportJobSettings s;
    s.outputDir = Dir() + "/wav";
    s.sessionName = "Bench";
    s.exportFormatAAF = false;
    s.exportFormatWAV = true;
    s.exportWavMixdown = s.exportWavStems = false;
    s.exportWavTracks = s.exportWavClips = true;
    s.projectSampleRate = kRate;
    s.sessionLength = (float)kSeconds;
    s.busNames = Make().buses;
    s.version = "bench";
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    g_exportCancel.store(false);
    ExportJob(s);
    ledgerMB = FsFolderMB(home + "/.local/share");
    return ui.exportDone.load() && !ui.exportFailed.load();
}

void BM_FilmSessionPeak(benchmark::State& state)
{
    const int kind = (int)state.range(0);
    const char* big = std::getenv("TW_BENCH_BIG");
    if (kind == 3 && !(big && std::strcmp(big, "1") == 0)) {
        state.SkipWithError("set TW_BENCH_BIG=1 (the WAV delivery writes about 14 GB)");
        return;
    }
    if (FreeBytes() < (kind == 3 ? 20ull : 6ull) << 30) {
        state.SkipWithError("the bench folder lacks the room for this delivery");
        return;
    }
    // The session (and the long sources) before the fork, so the child
    // starts with what it would have in the application.
    if (kind == 0 || kind == 3 || kind == 4)
        Make();
    if (kind == 1)
        LongSource(Dir(), "long51.wav", 6, (int64_t)kRate * 1800);
    const std::string loadBefore = Load();
    for (auto _ : state) {
        FsPeak p;
        BenchInChildAs(
            [&](FsPeak& c) {
                malloc_trim(0);
                ProcResetPeak();
                c.beforeMiB = ProcStatusKiB("VmRSS") / 1024.0;
                const double t0 = FsNow();
                {
                    FsQuiet quiet;
                    if (kind == 0 || kind == 4)
                        c.ok = FsExport(Dir() + "/peak", kind == 4).ok;
                    else if (kind == 1)
                        c.ok = FsWholeSourceFill();
                    else if (kind == 2)
                        c.ok = FsHourOfSilence();
                    else
                        c.ok = FsWavDelivery(c.ledgerMB);
                }
                c.seconds = FsNow() - t0;
                c.peakMiB = ProcStatusKiB("VmHWM") / 1024.0;
                return c.ok;
            },
            p);
        std::error_code ec;
        for (const char* sub : {"/peak", "/fill", "/seats", "/wav", "/home"})
            std::filesystem::remove_all(Dir() + sub, ec);
        if (!p.ok) {
            state.SkipWithError("the delivery failed in the child");
            return;
        }
        state.counters["peak MiB"] = p.peakMiB;
        state.counters["session MiB"] = p.beforeMiB;
        state.counters["above session MiB"] = p.peakMiB - p.beforeMiB;
        state.counters["s"] = p.seconds;
        if (p.ledgerMB >= 0.0)
            state.counters["ledger MB"] = p.ledgerMB;
    }
    state.SetLabel("load " + loadBefore + " -> " + Load());
}
BENCHMARK(BM_FilmSessionPeak)->DenseRange(0, 4)->ArgName("delivery")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
