#pragma once
// One clip of the AAF clip loop as every road sees it: the values set once
// before the first road (names, placement, gains, automation, where the
// clip's delivery track put its AAF tracks), and the operations the roads
// share to name, write and place their essence files. Export job's thread.
#include "audio/cache/CachedAudio.h"
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFExportRun.h"

#include <cstdint>
#include <string>
#include <vector>

struct ResultBlock;

// Where one essence file lands: an AAF track, and the channel position
// inside it when that track is a combined multichannel track.
struct AAFSeatTarget {
    int32_t track = 0;
    int32_t seat = 0;
};

// Rows of one clip start their group keys here: block i is i << 20.
inline constexpr int kAAFGroupKeyShift = 20;
// Gain of each side when a mono render is shipped as a stereo pair.
inline constexpr float kAAFMonoPairGain = 0.70710677f;
// Handle seconds that reach a source's ends on every read.
inline constexpr float kAAFWholeSourceSeconds = 999999.0f;

struct AAFClipWork {
    int32_t index = -1; // block index
    const ResultBlock* block = nullptr;
    const CachedAudio* audio = nullptr; // the rendered audio, at least one frame
    int64_t frames = 0;                 // rendered frames

    bool renderMono = false;  // the render carries one channel of content
    bool holdsStereo = false; // the render holds a right channel
    bool wantsStereo = false; // the clip ships as a pair
    float gainFactor = 1.0f;  // 0.70710677 once a mono render ships as a pair
    float level = 1.0f;       // product of the render's three gains

    int32_t deliveryTrack = 0;
    const LaneOut* lane = nullptr; // the delivery track's AAF tracks; null when none
    int32_t layoutFormat = 0;      // 0 mono, 1 stereo, 2 5.1, 3 7.1
    int32_t firstTrack = 0;        // the delivery track's first AAF track, 0 when none
    bool combined = false;         // firstTrack is a combined track of the plan
    int64_t groupKey = 0;
    std::string monoSuffix; // ".C" on a combined track

    std::string busLabel;
    std::string baseName;

    // Placement of a clip row, frames, snapped when the run snaps.
    int64_t start = 0;
    int64_t length = 0;
    int32_t fadeIn = 0;
    int32_t fadeOut = 0;
    AAFClipAutomation automation;

    // BWF time reference of a file without head handle, seconds: with the
    // declutter offset, and without it for files of the whole source.
    double timeRef = 0.0;
    double sourceTimeRef = 0.0;

    double ratio = 1.0; // varispeed ratio for reads of the source; 1 for none
};

// Speed ratio of a block's pitch shift for reads of its source; 1 below a
// hundredth of a semitone.
double AAFVarispeedRatio(const ResultBlock& block);
// Head-handle frames after a varispeed by ratio.
int64_t AAFScaledHead(int64_t head, double ratio);

// Rounds x to the nearest multiple of n (n >= 1), halves up.
int64_t AAFSnapTo(int64_t x, int64_t n);
// The run's frame in samples when it snaps, else 0.
int64_t AAFSnapFrame(const AAFExportRun& run);

// Whether a delivery track's clips go to one mono AAF track.
bool AAFLaneIsMono(const LaneOut* lane);
// Where a file of role (or, with monoSource, a mono file) lands on lane.
std::vector<AAFSeatTarget> AAFSeatTargets(const LaneOut* lane, int role, bool monoSource);
// The first seat target of channel k (or of a mono file), else the track's
// k-th track or seat.
AAFSeatTarget AAFDefaultTarget(const AAFClipWork& clip, int channel, bool monoSource);
// ".L" ... ".Rtr" for roles 0..11, "." + (k + 1) for other roles or k
// outside roles; empty when roles hold one or none.
std::string AAFSeatSuffix(const std::vector<Downmix::Role>& roles, int k);

// The clip's essence file name (with "src_" when native) and its path.
std::string AAFClipFileName(const AAFClipWork& clip, bool native, const std::string& suffix);
std::string AAFClipFilePath(const AAFExportRun& run, const std::string& fileName);

// Writes one mono essence file whose first headFrames frames precede the
// clip (sourceTime: the file holds the whole source, placed without the
// declutter offset). Records the path in run.essencePaths. False when the
// writer failed (it has noted why).
bool AAFWriteClipEssence(AAFExportRun& run, const AAFClipWork& clip, const std::string& path, const float* samples,
                         int64_t frames, int64_t headFrames, const char* description, bool sourceTime = false);
// Removes a file this call wrote whose partner never got written, so no
// file without a row is delivered.
void AAFDiscardClipEssence(AAFExportRun& run, const std::string& path);

// One row for a file of the clip, placed as the clip.
void AAFAddClipRow(AAFExportRun& run, const AAFClipWork& clip, const std::string& path, const std::string& name,
                   int64_t fileLength, int64_t headFrames, AAFSeatTarget target);
// Where the fill road lays one chunk of a fill as a clip, in frames: its
// start on the timeline, length and offset into the file of the whole
// source; covered is what the chunks before it play, lead its crossfade
// into them and scaled its own length.
struct AAFChunkRow {
    size_t chunk = 0; // index into the fill's chunks
    int64_t start = 0, length = 0, offset = 0;
    int64_t covered = 0, lead = 0, scaled = 0;
};
// The rows of a fill of blockFrames frames whose first frame is at p0 (both
// snapped to multiples of snap when it is 1 or more), over a file of
// fileLength frames, chunk frames scaled by chunkScale. Chunks of no length
// get no row. What a reconform traces a fill's pieces back by, too.
std::vector<AAFChunkRow> AAFChunkLayout(const std::vector<CachedAudio::FillChunk>& chunks, int64_t p0,
                                        int64_t blockFrames, int64_t fileLength, double chunkScale, int64_t snap);
// One row per fill chunk of the clip's render, over a file of the whole
// source whose frames are the source's scaled by chunkScale.
void AAFAddChunkRows(AAFExportRun& run, const AAFClipWork& clip, const std::string& path, const std::string& name,
                     int64_t fileLength, AAFSeatTarget target, double chunkScale);

// head + body + tail as one channel; a null head or tail is silence over
// its frames.
std::vector<float> AAFJoinHandles(const float* head, int64_t headFrames, const float* body, int64_t bodyFrames,
                                  const float* tail, int64_t tailFrames);
