// The whole session export over a synthetic 2,000-clip session: 30 minutes
// at 48 kHz on 24 buses, clips of 0.5 to 3 s (three in five mono, the rest
// stereo) re-read from 40 sources with 1 s handles, a tenth varispeeded, a
// quarter with volume automation, one marker per event; 100 of the clips
// are fold comps of two mono layers each, their handles made from the
// layers' sources. The block cache and the comps' renders are made before
// timing. Arg 0: plain tracks; arg 1: combined tracks; args 2 and 3: the
// same two exported as a REAPER project instead of the AAF; arg 4: plain
// tracks inside an export run, as the export job calls it.
//
// Counters: the call's seconds and its phases' (planning, clip essence,
// layout, AAF writer, and the rest, mostly the keep), essence MB and MB/s
// over the clip loop, over the loop and the keep (where the essence is
// flushed), and over the WAV writer's own time, beside dd writing the same
// byte count into the same folder in the same run, the AAF's size, and the
// process's peak
// resident size (VmHWM, the figure GNU time -v reports) beside the
// resident size of the session and its renders before the call.
// Goals to calibrate: the AAF writer under 5 % of the call, the essence
// write at half of dd's throughput or better. For REAPER: the writer's
// seconds and share, the join's part of them (reading the channel files
// and writing the joined ones), the joined files and the join's MB/s of
// joined output, beside dd's; goal: the join at a quarter of dd's or
// better. About 2 GB of essence: the
// case is skipped with the reason when the folder lacks the room.
#include "audio/cache/AudioMixerState.h"
#include "bench/ClipSession.h"
#include "audio/cache/CachedAudio.h"
#include "bench/ProcStatus.h"
#include "export/DeliveryWav.h"
#include "export/ExportAAF.h"
#include "export/ExportProgress.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "export/interchange/RppWriter.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace {

using namespace ClipSession;

void BM_ExportAAF2000Clips(benchmark::State& state)
{
    struct statvfs vfs;
    if (statvfs(Dir().c_str(), &vfs) == 0 && (uint64_t)vfs.f_bavail * vfs.f_frsize < 5ull * 1024 * 1024 * 1024) {
        state.SkipWithError("the bench folder has less than 5 GB free (the export writes about 2 GB, dd as much)");
        return;
    }
    const bool combined = state.range(0) == 1 || state.range(0) == 3;
    const bool reaper = state.range(0) == 2 || state.range(0) == 3;
    // Arg 4: plain, inside an export run as the job makes it, whose log names
    // each temporary before it is made and whose keep comes after the call.
    const bool inRun = state.range(0) == 4;
    Session& s = Make();
    const std::string out = Dir() + (combined ? "/combined" : "/plain") + (reaper ? "-rpp" : "");
    double callS = 0.0;
    uint64_t essence = 0, aaf = 0, joinedBytes = 0;
    ExportAAFTimes phases;
    WavWriterTimes writer;
    // The session and its renders alone, so the call's own share of the
    // peak shows.
    const double fixtureMB = ProcStatusKiB("VmRSS") / 1024.0;
    RppWriteCounts rpp;
    RPPSessionExtras extras;
    extras.eventNames.assign(s.events.size(), "Event");
    for (auto _ : state) {
        std::filesystem::remove_all(out);
        g_exportFailReason.clear();
        g_exportCancel.store(false);
        WavWriterTimesForThisThread() = WavWriterTimes{};
        std::vector<ExportedFile> files;
        std::unique_ptr<ExportRunJournal> run;
        if (inRun) {
            std::filesystem::create_directories(out);
            run = std::make_unique<ExportRunJournal>(out);
            g_exportRun = run.get();
        }
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = ExportAAF(out, s.blocks, mixer, kRate, s.buses, true, 1.0f, 25.0f, 3600.0f, false, -1.0f,
                                  s.events, s.shapes, true, -1.0f, true, (float)kSeconds, 0.0f, false, nullptr,
                                  0.0f, true, false, "Bench", s.recipes, files, "bench", &s.comps, nullptr, nullptr,
                                  combined, false, reaper ? &extras : nullptr, nullptr);
        if (run) {
            ok = run->Finish(ok) && ok;
            g_exportRun = nullptr;
        }
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(sec);
        callS += sec;
        if (!ok) {
            state.SkipWithError(g_exportFailReason.c_str());
            return;
        }
        phases = ExportAAFTimesForThisThread();
        writer = WavWriterTimesForThisThread();
        rpp = RppLastCountsForThisThread();
        essence = BytesUnder(out + "/Bench/Audio Files");
        joinedBytes = reaper ? JoinedBytesUnder(out + "/Bench/Audio Files") : 0;
        struct stat st;
        aaf = stat((out + "/Bench/Bench" + (reaper ? ".RPP" : ".aaf")).c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    const double perCall = callS / (double)state.iterations();
    const double dd = Dd(essence);
    std::filesystem::remove_all(out);
    state.counters["call s"] = perCall;
    state.counters["plan s"] = phases.planMs / 1000.0;
    state.counters["essence s"] = phases.loopMs / 1000.0;
    state.counters["layout s"] = phases.layoutMs / 1000.0;
    const char* writerName = reaper ? "REAPER" : "AAF";
    state.counters[std::string(writerName) + " s"] = phases.writerMs / 1000.0;
    state.counters[std::string(writerName) + " %"] = 100.0 * phases.writerMs / 1000.0 / perCall;
    if (reaper) {
        state.counters["join s"] = rpp.joinMs / 1000.0;
        state.counters["join %"] = 100.0 * rpp.joinMs / 1000.0 / perCall;
        state.counters["joined files"] = rpp.joined;
        state.counters["join MB/s"] = (double)joinedBytes / 1e6 / (rpp.joinMs / 1000.0);
        state.counters["items"] = rpp.items;
    }
    state.counters["essence MB"] = (double)essence / 1e6;
    state.counters["essence MB/s"] = (double)essence / 1e6 / (phases.loopMs / 1000.0);
    // The rest of the call is mostly the keep: the essence reaches the disk
    // there (every temporary flushed, then renamed), so the essence's own
    // throughput, as dd's with its fdatasync, counts the loop and the keep.
    const double keepS = std::max(
        0.0, perCall - (phases.planMs + phases.loopMs + phases.layoutMs + phases.writerMs + phases.ptxMs) / 1000.0);
    state.counters["keep s"] = keepS;
    state.counters["essence+keep MB/s"] = (double)essence / 1e6 / (phases.loopMs / 1000.0 + keepS);
    // The WAV writer's own time (writing, flushing, closing, patching): the
    // loop's rest is reading, resampling and varispeeding.
    const double writerS = (writer.writeMs + writer.postWriteMs) / 1000.0;
    state.counters["WAV writer s"] = writerS;
    state.counters["WAV writer MB/s"] = writerS > 0.0 ? (double)essence / 1e6 / writerS : 0.0;
    state.counters["dd MB/s"] = (double)essence / 1e6 / dd;
    state.counters[std::string(writerName) + " MB"] = (double)aaf / 1e6;
    state.counters["peak RSS MB"] = ProcStatusKiB("VmHWM") / 1024.0;
    state.counters["fixture RSS MB"] = fixtureMB;
}
BENCHMARK(BM_ExportAAF2000Clips)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
