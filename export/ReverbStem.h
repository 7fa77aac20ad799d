#pragma once
// The session's reverb rendered offline: the wet stereo stem from every
// block's send through a fresh network, and the multichannel beds that spread
// the reverb's per-line returns and the diffuse halo over a delivery layout.
// Each call starts from silence, independent of playback and earlier exports.
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"
#include "export/OfflineRender.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AudioMixerState;
struct FDNReverb;

// Sums every cached block's reverb send (its own send, else its bus's from
// mixer.busReverbSend, halved) into a stereo bus and runs it through a new
// network with params. left and right receive duration x rate frames of wet
// stem; extra (may be null) receives eight per-line returns of that length.
// False, outputs untouched, when the stem would be empty or the cache is not
// ready.
bool RenderReverbStem(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                      double renderStart, std::vector<float>& left, std::vector<float>& right,
                      std::vector<std::vector<float>>* extra);

// RenderReverbStem one piece at a time: the sends and the network carry
// their state from one piece to the next, so a long stem is rendered in
// consecutive pieces without being held whole, each sample the one the whole
// render gives. Open refuses as RenderReverbStem does (bad rate, a length of
// 0 or past 2^31 frames, the cache not ready) and sets frames, the stem's
// length. Render writes stem frames [at, at + count) into left and right
// (and the eight per-line returns into lines when Open was asked for them);
// pieces follow each other without gaps, each a multiple of 2048 frames but
// the last. heard becomes true once a piece held anything but silence: a
// stem never heard is empty and is not delivered.
struct ReverbStemStream {
    struct Send {
        size_t index = 0;
        BlockWalk walk;
        float fadeIn = 0.0f, fadeOut = 0.0f, level = 0.0f, send = 0.0f;
        float ll = 0.0f, lr = 0.0f, rl = 0.0f, rr = 0.0f;
        bool two = false;
        int64_t offset = 0, first = 0;
    };
    const AudioMixerState* mixer = nullptr;
    int rate = 0;
    double renderStart = 0.0;
    int64_t frames = 0;
    bool withLines = false;
    bool heard = false;
    std::unique_ptr<FDNReverb> net;
    std::vector<size_t> byStart; // sending blocks by the output frame of their frame 0
    size_t nextToOpen = 0;
    std::vector<Send> sends;     // the open ones, in cache order
    std::vector<float> tapBuf;

    ReverbStemStream();
    ~ReverbStemStream();
    bool Open(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
              double renderStart, bool withLines);
    void Render(int64_t at, int64_t count, float* left, float* right, float* const* lines);
    // After Open: whether some block sends into the stem within its length.
    // When none does the stem is silent (never heard).
    bool MaySound() const;
};

// AccumulateDiffuseBed one piece at a time, its filters carried from one
// piece to the next: Add turns the halo pieces into their part above 250 Hz
// (in place) and adds their spread into count frames of the seats (one
// buffer per seat of target, seatsGiven of them, each holding the piece).
struct DiffuseAllPass {
    std::vector<float> line;
    size_t pos = 0;
    explicit DiffuseAllPass(int length);
    float Tick(float x);
};
struct DiffuseAllPassChain {
    DiffuseAllPass a, b, c, d;
    DiffuseAllPassChain(int la, int lb, int lc, int ld);
    float Tick(float x);
};
struct DiffuseBedStream {
    int rate = 0;
    Downmix::TargetLayout target;
    double lowLeft[2] = {}, lowRight[2] = {}; // the 250 Hz low-pass of each side
    std::vector<DiffuseAllPassChain> chains;  // ambisonic: left, right; else one per fed seat
    std::vector<int> chainSeat;
    std::vector<float> chainPan;
    float K = 1.0f;

    void Begin(int rate, const Downmix::TargetLayout& target);
    void Add(float* haloLeft, float* haloRight, int64_t count, float* const* seats, int seatsGiven);
};

// Adds the per-line returns of RenderReverbStem as a ring of eight virtual
// sources into the seats of target (one vector per seat; a shorter vector
// takes what fits).
void AccumulateReverbBed(const std::vector<std::vector<float>>& extra, int64_t frames,
                         const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats);

// Turns the two halo buffers into their part above 250 Hz (in place) and
// adds their decorrelated spread into the seats of target, each at least
// frames long (nothing happens otherwise).
void AccumulateDiffuseBed(float* haloLeft, float* haloRight, int64_t frames, int rate,
                          const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats);

// Test seam: when set, called with the length of every chunk the stem's
// network processes.
extern void (*g_reverbStemChunkSeen)(int frames);
