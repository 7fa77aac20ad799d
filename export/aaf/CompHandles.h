#pragma once
// Handle audio for delivered clips: a clip's source region re-read with head
// and tail handles and folded to stereo or mono at the export rate, the
// handles of a fold comp rebuilt from the members that reach its edges, and
// the record of every delivered clip's key. All of it runs on the export
// job's thread and keeps no state between calls, except the delivered list.
#include "dsp/Downmix.h"
#include "export/SourceRegion.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <string>
#include <vector>

struct AudioMixerState;
struct CachedAudio;

// Handles of a fold comp: one vector per comp channel. The head's last frame
// sits right before the comp's first frame, the tail's first frame right
// after its last. 0 frames means no handle and no channels.
struct CompHandles {
    int32_t headFrames = 0;
    int32_t tailFrames = 0;
    std::vector<std::vector<float>> head;
    std::vector<std::vector<float>> tail;
};

// Folds interleaved multichannel frames to stereo by role, as the monitor
// does. Unknown, discrete (and ambisonic with fewer than two channels)
// layouts give the channels' mean in left and an empty right, returning
// false; first-order ambisonic gives W +/- Y.
bool FoldMultichannelLikeMonitor(const float* frames, int64_t frameCount, int channels, const Downmix::Layout& layout,
                                 std::vector<float>& left, std::vector<float>& right);

// [start, start + length) seconds of path with head and tail seconds of handle,
// at rate, folded to stereo (right emptied when the source folds to mono).
// headFrames and bodyFrames are at rate. True when left holds samples.
bool ReadStereoRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                      std::vector<float>& left, std::vector<float>& right, int& headFrames, bool& isStereo,
                      int* bodyFrames = nullptr);
// The same region folded to one channel: two channels average at 0.5 each,
// three or more go through the monitor fold.
bool ReadMonoRegion(const std::string& path, float start, float length, float head, float tail, int rate,
                    std::vector<float>& mono, int& headFrames, int* bodyFrames = nullptr);

// One channel of a region as ReadStereoRegion (its left or right) or
// ReadMonoRegion (the fold) gives it, produced a block at a time so a long
// region is never held: the same samples bit for bit. Only for a file at
// the export rate (Open is false for one that needs converting, or that
// does not open). reversed gives the region's frames from its end.
struct AAFRegionChannel {
    enum class Side { Mono, Left, Right };
    AAFRegionReader reader;
    Side side = Side::Mono;
    bool reversed = false;
    bool stereo = false; // ReadStereoRegion's isStereo for this region
    int64_t frames = 0, head = 0, body = 0;
    std::vector<float> block;

    bool Open(const std::string& path, float start, float length, float head, float tail, int rate, Side side,
              bool reversed);
    // Frames [first, first + count) of the channel; false on a short read.
    bool Read(int64_t first, int64_t count, float* out);
};

// Head and tail handles of the fold comp blocks[compIndex] whose render is
// comp, mixed from its members' sources. handleSeconds < 0 means 10 s.
// blockToCache maps a block index to its first mixer cache entry with frames
// (-1 for none); without it no handles are built.
CompHandles BuildCompHandles(const LayerList& blocks, int compIndex, const CachedAudio& comp,
                             const AudioMixerState& mixer, int rate, float handleSeconds, float lfeAmount,
                             const std::vector<int32_t>* blockToCache);

// Called with a member's source path before BuildCompHandles reads it; null
// outside tests.
extern void (*g_compHandlesReadHook)(const std::string& path);

// Records the key of a delivered clip file once, with the clip it belongs to,
// in g_exportDeliveredClips. Names without a key record nothing.
void NoteDeliveredClip(const std::string& fileName, int32_t clipIndex);
