/*
 * Builds one synthetic clip session per process and offers helpers for timing disk work around it.
 * The first Make call writes small tone files into a temporary folder, fills a static Session with
 * results, events and comps, and fills the global mixer with matching cached blocks. Later calls
 * hand back the same Session, and IntoEngine loads it into the global engine. The remaining
 * functions measure folder sizes, raw write speed, free space and machine load, or write longer
 * source files. Some mixer blocks point into the static Session, so the two belong together.
 */
#include "bench/ClipSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/UIState.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace ClipSession {


const std::string& Dir()
{
    // A plain array: it outlives the string below at exit, when it is removed.
    static char s_made[512];
    static const std::string s_dir = [] {
        const char* base = std::getenv("TW_BENCH_DIR");
        // An empty TW_BENCH_DIR counts as unset. A base too long for the buffer cuts off the
        // trailing X's, so mkdtemp fails and /tmp itself is returned, with no removal at exit.
        std::snprintf(s_made, sizeof s_made, "%s/tw-clipsession-XXXXXX", base && *base ? base : "/tmp");
        const char* d = mkdtemp(s_made);
        if (d)
            std::atexit([] {
                // The error_code form keeps a failed removal from throwing inside an exit handler.
                std::error_code ec;
                std::filesystem::remove_all(s_made, ec);
            });
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

// 40 sources of 6 s, mono and stereo alternating.
static std::string SourceFile(int i)
{
    const std::string path = Dir() + "/src" + std::to_string(i) + ".wav";
    struct stat st;
    // The path depends on i alone, so a source is written once and later clips share it.
    if (stat(path.c_str(), &st) == 0)
        return path;
    const int channels = 1 + i % 2;
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    std::vector<float> x((size_t)(kRate * 6 * channels));
    // Samples are interleaved: dividing by the channel count gives the frame, so both channels of
    // a stereo file carry the same tone.
    for (size_t f = 0; f < x.size(); f++)
        x[f] = 0.2f * (float)std::sin(0.013 * (double)(f / (size_t)channels) * (1 + i % 7));
    if (SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info)) {
        sf_writef_float(f, x.data(), (sf_count_t)(x.size() / (size_t)channels));
        sf_close(f);
    }
    return path;
}

// The guard looks only at the Session's blocks. A later call therefore does not restore mixer
// blocks that a caller has changed since.
Session& Make()
{
    static Session s_s;
    if (!s_s.blocks.empty())
        return s_s;
    for (int b = 0; b < kBuses; b++)
        s_s.buses.push_back("Bus " + std::to_string(b + 1));
    for (int i = 0; i < 64; i++)
        s_s.curve[(size_t)i] = 0.5f + 0.5f * (float)i / 63.0f;
    // The fixed seed gives the same clip lengths on every run, so timings stay comparable.
    std::mt19937 rng(2000);
    std::uniform_real_distribution<double> length(0.5, 3.0);
    mixer.blocks.clear();
    mixer.sampleRate = kRate;
    // The plain clips first, then two layers for each comp, then the comps.
    const int plain = kClips - kComps;
    for (int i = 0; i < plain + 2 * kComps; i++) {
        const bool member = i >= plain;
        const bool stereo = !member && i % 5 >= 3;
        const double seconds = length(rng);
        ResultBlock r;
        r.name = "Clip " + std::to_string(i);
        // Even source numbers are mono and odd ones stereo, which keeps the file in step with fmt.
        // Clip 23 has 23 % 5 = 3, so it is stereo and reads source 2 * 3 + 1 = 7.
        r.filepath = SourceFile(2 * (i % 20) + (stereo ? 1 : 0));
        r.group = i % kBuses;
        r.track = i % kBuses;
        r.groupTrack = (i / kBuses) % 2;
        r.fmt = stereo ? 1 : 0;
        r.eventIdx = i;
        r.startTime = (float)(kSeconds * (double)i / kClips);
        r.duration = (float)seconds;
        if (member) {
            // Layer m of comp k: the comp's start, then 0.3 s later.
            const int k = (i - plain) / 2, m = (i - plain) % 2;
            r.startTime = (float)(kSeconds * (double)(k * 19 + 7) / kClips + 0.3 * m);
            r.duration = 0.6f;
            r.fitRole = 1;
            // The index its comp will have in blocks: comps are appended in order of k after all
            // clips and layers. Changing the push order breaks this link.
            r.fitComp = plain + 2 * kComps + k;
        }
        // Clips last at most 3 s, so the region ends by 4.5 s, inside the 6 s source.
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
        c.frames = (int32_t)std::lround((double)r.duration * kRate);
        c.resultIndex = i;
        c.eventIndex = i;
        c.bus = r.group;
        c.stereo = stereo;
        c.left.assign((size_t)c.frames, 0.1f);
        if (stereo)
            c.right.assign((size_t)c.frames, -0.1f);
        if (i % 4 == 0) {
            // The block holds a pointer into the static Session's curve, so the curve must keep
            // its place while the mixer has these blocks.
            c.automation = s_s.curve.data();
            c.automationCount = 64;
        }
        mixer.blocks.push_back(std::move(c));
    }
    for (int k = 0; k < kComps; k++) {
        // Starts from the comp's first layer, taking over its start, bus and event. The second
        // layer begins 0.3 s later and lasts 0.6 s, hence the 0.9 s length below.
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
        c.frames = (int32_t)std::lround((double)comp.duration * kRate);
        c.resultIndex = index;
        c.eventIndex = comp.eventIdx;
        c.bus = comp.group;
        c.left.assign((size_t)c.frames, 0.15f);
        s_s.blocks.push_back(std::move(comp));
        // Comp audio is kept in the Session and not added to the mixer, whose blocks are the plain
        // clips and layers only.
        s_s.comps.push_back(std::move(c));
    }
    mixer.cacheReady.store(true);
    s_s.recipes.resize(s_s.events.size());
    TrackLayout& L = s_s.layout;
    L.busCount = kBuses;
    for (int b = 0; b < TrackLayout::kMaxBuses; b++)
        L.busOrder[b] = b;
    for (int b = 0; b < kBuses && b < TrackLayout::kMaxBuses; b++) {
        std::snprintf(L.buses[b].name, sizeof(L.buses[b].name), "%s", s_s.buses[(size_t)b].c_str());
        L.buses[b].tracks = 1;
    }
    return s_s;
}

// Counts direct entries only, without descending into subfolders; a folder that cannot be opened
// gives 0.
uint64_t BytesUnder(const std::string& dir)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file())
            bytes += (uint64_t)e.file_size();
    return bytes;
}

// Sums the whole file size, header included, of files that libsndfile opens and that have more
// than one channel.
uint64_t JoinedBytesUnder(const std::string& dir)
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

double DdIn(const std::string& dir, uint64_t bytes)
{
    const std::string path = dir + "/dd.bin";
    // Rounds up to whole 64 KiB blocks: 100000 bytes become 2 blocks, so 131072 bytes are written.
    const uint64_t blocks = (bytes + 65535) / 65536;
    // With fdatasync, dd flushes the data before it exits, so the time covers the write to disk
    // and not just to the page cache.
    const std::string cmd = "dd if=/dev/zero of='" + path + "' bs=64K count=" + std::to_string(blocks) +
                            " conv=fdatasync status=none";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::remove(path.c_str());
    return rc == 0 ? s : NAN;
}

double Dd(uint64_t bytes) { return DdIn(Dir(), bytes); }

std::string LongSource(const std::string& dir, const char* name, int channels, int64_t frames)
{
    const std::string path = dir + "/" + name;
    struct stat st;
    // An existing file is reused by name alone; a different length or channel count needs a
    // different name.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return path;
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return path;
    std::vector<float> block((size_t)(65536 * channels));
    // Writing in chunks keeps memory fixed for any length: 100000 frames go out as 65536 and
    // 34464. The phase uses at + i, so the tone runs on across chunks.
    for (int64_t at = 0; at < frames; at += 65536) {
        const int64_t n = std::min<int64_t>(65536, frames - at);
        for (int64_t i = 0; i < n; i++)
            for (int c = 0; c < channels; c++)
                block[(size_t)(i * channels + c)] = 0.2f * (float)std::sin(0.01 * (double)(at + i) + c);
        sf_writef_float(f, block.data(), (sf_count_t)n);
    }
    sf_close(f);
    return path;
}

void IntoEngine()
{
    // Make fills the mixer's blocks on its first call only, while the engine's lists, layout and
    // gains are assigned on every call.
    Session& s = Make();
    eng.events = s.events;
    eng.results = s.blocks;
    eng.trackLayout = s.layout;
    eng.totalDuration = (float)kSeconds;
    ui.projectSampleRate = kRate;
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
}

std::string Load()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

uint64_t FreeBytes()
{
    struct statvfs vfs;
    // Space available to unprivileged users; 0 also stands for a failed query.
    return statvfs(Dir().c_str(), &vfs) == 0 ? (uint64_t)vfs.f_bavail * vfs.f_frsize : 0;
}

} // namespace ClipSession
