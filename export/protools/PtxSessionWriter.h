#pragma once
// The Pro Tools session beside an AAF export, over the same essence files
// and clip table: copies of the shipped templates edited one operation
// after another and saved once. Export job's thread only.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"
#include "export/protools/PTXSessionOptions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Writes path (which must not exist) from the shipped templates. False with
// a one-line reason in note, and no file. Inside an export's transaction the
// session is saved under the transaction's temporary name for path, and the
// essence is read where it lies until the delivery is kept; every name the
// session holds comes from path and files as given.
bool BuildPTXFile(const std::string& path, const PTXSessionOptions& options, const std::vector<std::string>& files,
                  const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                  const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                  const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames,
                  const std::vector<int32_t>& trackBuses, const std::vector<std::string>& busNames, int32_t sampleRate,
                  const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                  const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                  const std::vector<AAFMarker>& markers, const AAFMultichannelPlan& plan, int64_t start, float fps,
                  bool dropFrame, std::string& note);

namespace Ptx {

// The session's timecode-rate code, 0 for a rate the writer refuses.
int32_t SessionRateCode(float fps, bool dropFrame);

// One clip of a track channel as the session places it, in samples of the
// session's timeline and of the clip's file.
struct LaidClip {
    size_t row = 0;
    std::string name; // the clip name without its extension
    int64_t position = 0;
    int64_t source = 0;
    int64_t length = 0;
    int64_t fadeIn = 0;
    int64_t fadeOut = 0;
    int64_t cut = 0;        // with an outgoing crossfade: where it is centred
    int64_t crossfade = 0;  // its length (0: none)
    int64_t pastEnd = 0;    // samples cut because the file ends sooner (logged)
};

// What the layout of one channel reads of the clip table; frames holds each
// row's file frame count.
struct GroupRows {
    const std::vector<int64_t>& starts;
    const std::vector<int64_t>& lengths;
    const std::vector<int64_t>& sourceOffsets;
    const std::vector<int32_t>& fadeIns;
    const std::vector<int32_t>& fadeOuts;
    const std::vector<std::string>& clipNames;
    const std::vector<int64_t>& frames;
    int64_t start = 0;
};

struct GroupLayout {
    std::vector<LaidClip> clips;
    // The first clip that cannot be placed (after those in clips): the
    // reason, and what was past its file's end when that was logged first.
    std::string failure;
    std::string failureName;
    int64_t failurePastEnd = 0;
};

// Lays out the rows of one channel (any order): overlaps become crossfades
// centred on a cut or are cut off the later clip's head, and nothing lies
// before the session start or past a file. Stops at the first clip that
// cannot be placed.
GroupLayout LayOutGroup(std::vector<size_t> rows, const GroupRows& in);

// Where the last BuildPTXFile on this thread spent its time: per kind of
// operation its calls and milliseconds, and the saved session's size. Each
// operation is one pass over the session, so these show how the cost grows
// with the delivery.
struct WriterTimes {
    enum Kind { Templates, Rate, Track, File, Clip, Gain, EQ, Place, Markers, Start, Relocate, Save, kKinds };
    int calls[kKinds] = {};
    double ms[kKinds] = {};
    uint64_t sessionBytes = 0;
};
WriterTimes& WriterTimesForThisThread();

// The session's 1904-based time stamp for a Unix time: the first second from
// then whose four bytes hold no block marker (every identifier starts with it).
uint32_t SessionStamp(double unixSeconds);
const char* WriterTimeName(WriterTimes::Kind kind);

// Where the writer looks for a cancel.
enum class Checkpoint { Track, File, Clip, Channel };
// Test seam: called at every cancellation check, just before the flag is read.
extern std::function<void(Checkpoint)> g_cancelCheckSeam;

} // namespace Ptx
