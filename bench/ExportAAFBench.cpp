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

constexpr int kEabRate = 48000;
constexpr int kEabClips = 2000;
constexpr int kEabComps = 100; // of the clips
constexpr int kEabBuses = 24;
constexpr double kEabSession = 1800.0;

const std::string& EabDir()
{
    static const std::string s_dir = [] {
        char t[] = "/tmp/tw-exportaafbench-XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

// 40 sources of 6 s, mono and stereo alternating.
std::string EabSource(int i)
{
    const std::string path = EabDir() + "/src" + std::to_string(i) + ".wav";
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return path;
    const int channels = 1 + i % 2;
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = kEabRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    std::vector<float> x((size_t)(kEabRate * 6 * channels));
    for (size_t f = 0; f < x.size(); f++)
        x[f] = 0.2f * (float)std::sin(0.013 * (double)(f / (size_t)channels) * (1 + i % 7));
    if (SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info)) {
        sf_writef_float(f, x.data(), (sf_count_t)(x.size() / (size_t)channels));
        sf_close(f);
    }
    return path;
}

struct EabSession {
    std::vector<ResultBlock> blocks;
    std::vector<CachedAudio> comps;
    std::vector<SyncEvent> events;
    std::vector<std::string> buses;
    std::vector<std::string> recipes;
    std::vector<UserShape> shapes;
    std::vector<float> curve = std::vector<float>(64);
};

EabSession& EabMake()
{
    static EabSession s_s;
    if (!s_s.blocks.empty())
        return s_s;
    for (int b = 0; b < kEabBuses; b++)
        s_s.buses.push_back("Bus " + std::to_string(b + 1));
    for (int i = 0; i < 64; i++)
        s_s.curve[(size_t)i] = 0.5f + 0.5f * (float)i / 63.0f;
    std::mt19937 rng(2000);
    std::uniform_real_distribution<double> length(0.5, 3.0);
    mixer.blocks.clear();
    mixer.sampleRate = kEabRate;
    // The plain clips first, then two layers for each comp, then the comps.
    const int plain = kEabClips - kEabComps;
    for (int i = 0; i < plain + 2 * kEabComps; i++) {
        const bool member = i >= plain;
        const bool stereo = !member && i % 5 >= 3;
        const double seconds = length(rng);
        ResultBlock r;
        r.name = "Clip " + std::to_string(i);
        r.filepath = EabSource(2 * (i % 20) + (stereo ? 1 : 0));
        r.group = i % kEabBuses;
        r.track = i % kEabBuses;
        r.groupTrack = (i / kEabBuses) % 2;
        r.fmt = stereo ? 1 : 0;
        r.eventIdx = i;
        r.startTime = (float)(kEabSession * (double)i / kEabClips);
        r.duration = (float)seconds;
        if (member) {
            // Layer m of comp k: the comp's start, then 0.3 s later.
            const int k = (i - plain) / 2, m = (i - plain) % 2;
            r.startTime = (float)(kEabSession * (double)(k * 19 + 7) / kEabClips + 0.3 * m);
            r.duration = 0.6f;
            r.fitRole = 1;
            r.fitComp = plain + 2 * kEabComps + k;
        }
        r.sourceOffset = 1.5f;
        r.sourceDuration = r.duration;
        if (i % 10 == 0 && !member)
            r.pitchShift = 2.0f;
        s_s.blocks.push_back(r);
        SyncEvent e;
        e.time = r.startTime;
        e.duration = r.duration;
        s_s.events.push_back(e);
        CachedAudio c;
        c.uid = r.uid;
        c.start = r.startTime;
        c.duration = r.duration;
        c.frames = (int32_t)std::lround((double)r.duration * kEabRate);
        c.resultIndex = i;
        c.eventIndex = i;
        c.bus = r.group;
        c.stereo = stereo;
        c.left.assign((size_t)c.frames, 0.1f);
        if (stereo)
            c.right.assign((size_t)c.frames, -0.1f);
        if (i % 4 == 0) {
            c.automation = s_s.curve.data();
            c.automationCount = 64;
        }
        mixer.blocks.push_back(std::move(c));
    }
    for (int k = 0; k < kEabComps; k++) {
        ResultBlock comp = s_s.blocks[(size_t)(plain + 2 * k)];
        comp.name = "Comp " + std::to_string(k);
        comp.fitRole = 2;
        comp.fitComp = -1;
        comp.duration = 0.9f;
        comp.sourceDuration = 0.9f;
        const int index = (int)s_s.blocks.size();
        CachedAudio c;
        c.uid = comp.uid;
        c.start = comp.startTime;
        c.duration = comp.duration;
        c.frames = (int32_t)std::lround((double)comp.duration * kEabRate);
        c.resultIndex = index;
        c.eventIndex = comp.eventIdx;
        c.bus = comp.group;
        c.left.assign((size_t)c.frames, 0.15f);
        s_s.blocks.push_back(std::move(comp));
        s_s.comps.push_back(std::move(c));
    }
    mixer.cacheReady.store(true);
    s_s.recipes.resize(s_s.events.size());
    return s_s;
}

uint64_t EabBytesUnder(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file())
            bytes += (uint64_t)e.file_size();
    return bytes;
}

// Bytes of the interleaved files under dir (the REAPER join's output).
uint64_t EabJoinedBytesUnder(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        SF_INFO info = {};
        SNDFILE* f = e.is_regular_file() ? sf_open(e.path().c_str(), SFM_READ, &info) : nullptr;
        if (!f)
            continue;
        sf_close(f);
        if (info.channels > 1)
            bytes += (uint64_t)e.file_size();
    }
    return bytes;
}

double EabDd(uint64_t bytes)
{
    const std::string path = EabDir() + "/dd.bin";
    const uint64_t blocks = (bytes + 65535) / 65536;
    const std::string cmd = "dd if=/dev/zero of='" + path + "' bs=64K count=" + std::to_string(blocks) +
                            " conv=fdatasync status=none";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::remove(path.c_str());
    return rc == 0 ? s : NAN;
}

void BM_ExportAAF2000Clips(benchmark::State& state)
{
    struct statvfs vfs;
    if (statvfs(EabDir().c_str(), &vfs) == 0 && (uint64_t)vfs.f_bavail * vfs.f_frsize < 5ull * 1024 * 1024 * 1024) {
        state.SkipWithError("the bench folder has less than 5 GB free (the export writes about 2 GB, dd as much)");
        return;
    }
    const bool combined = state.range(0) == 1 || state.range(0) == 3;
    const bool reaper = state.range(0) == 2 || state.range(0) == 3;
    // Arg 4: plain, inside an export run as the job makes it, whose log names
    // each temporary before it is made and whose keep comes after the call.
    const bool inRun = state.range(0) == 4;
    EabSession& s = EabMake();
    const std::string out = EabDir() + (combined ? "/combined" : "/plain") + (reaper ? "-rpp" : "");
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
        bool ok = ExportAAF(out, s.blocks, mixer, kEabRate, s.buses, true, 1.0f, 25.0f, 3600.0f, false, -1.0f,
                                  s.events, s.shapes, true, -1.0f, true, (float)kEabSession, 0.0f, false, nullptr,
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
        essence = EabBytesUnder(out + "/Bench/Audio Files");
        joinedBytes = reaper ? EabJoinedBytesUnder(out + "/Bench/Audio Files") : 0;
        struct stat st;
        aaf = stat((out + "/Bench/Bench" + (reaper ? ".RPP" : ".aaf")).c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    }
    const double perCall = callS / (double)state.iterations();
    const double dd = EabDd(essence);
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
