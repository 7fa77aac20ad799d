#pragma once
// The session export benches' own session: 2,000 clips over 30 minutes at
// 48 kHz on 24 buses, clips of 0.5 to 3 s (three in five mono, the rest
// stereo) re-read from 40 sources of 6 s, a tenth varispeeded, a quarter
// with volume automation, one event each; 100 of the clips are fold comps
// of two mono layers each. Its block cache lives in the global mixer, made
// once per process; the bench folder is removed at exit.
#include "audio/cache/CachedAudio.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/TrackLayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ClipSession {

constexpr int kRate = 48000;
constexpr int kClips = 2000;
constexpr int kComps = 100; // of the clips
constexpr int kBuses = 24;
constexpr double kSeconds = 1800.0;

struct Session {
    LayerList blocks;
    std::vector<CachedAudio> comps;
    std::vector<SyncEvent> events;
    std::vector<std::string> buses;
    std::vector<std::string> recipes;
    std::vector<UserShape> shapes;
    TrackLayout layout; // the 24 buses, one track each
    std::vector<float> curve = std::vector<float>(64);
};

// A folder of the bench's own under TW_BENCH_DIR (default /tmp).
const std::string& Dir();
// The session, its render in the global mixer.
Session& Make();
// The session in the globals the export job reads (events, results, layout).
void IntoEngine();

// Bytes of the regular files directly under dir; of those with more than
// one channel.
uint64_t BytesUnder(const std::string& dir);
uint64_t JoinedBytesUnder(const std::string& dir);
// Seconds dd takes to write bytes of zeros into dir (Dir() by default; 64 KiB
// blocks, conv=fdatasync), NaN when it fails.
double DdIn(const std::string& dir, uint64_t bytes);
double Dd(uint64_t bytes);
// dir/name, a kRate source of channels and frames written block by block
// (16-bit keeps the file small; the reader converts to float either way)
// unless the file is there already.
std::string LongSource(const std::string& dir, const char* name, int channels, int64_t frames);
// The three load averages, as /proc/loadavg gives them.
std::string Load();
// Free bytes in Dir()'s volume.
uint64_t FreeBytes();

} // namespace ClipSession
