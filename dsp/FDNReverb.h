#pragma once
// The program's algorithmic reverb: pre-delay, tone filter, a three-stage
// eight-channel diffuser and an eight-line feedback delay network with
// modulated lengths, a Householder mix, damping and a bass trim. Stereo in,
// a stereo return plus up to eight decorrelated per-line returns out.
//
// All storage is inside the object (about 1.5 MB: allocate it, never put it on
// a stack). Init clears it; UpdateParams and Process allocate nothing and take
// no lock. One thread at a time: the caller keeps Process away while another
// thread runs Init.
#include "dsp/ReverbParams.h"

#include <cstdint>

struct FDNReverb {
    static constexpr int kLines = 8;
    static constexpr int kLineLen = 16384;       // samples per network line
    static constexpr int kStages = 3;
    static constexpr int kDiffLen = 8192;        // samples per diffuser channel
    static constexpr int kPreDelayLen = 19200;   // samples per input channel
    static constexpr int kMaxExtraOut = 8;

    int sampleRate = 48000;

    // Pre-delay and tone.
    float preBuf[2][kPreDelayLen];
    int preWrite = 0;
    float toneState[2];

    // Diffuser.
    // Each channel's line is followed by a cache line of padding (as are the
    // network's lines), so that the channels written at one position do not
    // all fall in one cache set.
    static constexpr int kDiffRow = kDiffLen + 16;
    float diffBuf[kStages][kLines][kDiffRow];
    float tapTarget[kStages][kLines];
    float tapCurrent[kStages][kLines];
    int tapInt[kStages][kLines];
    float tapFrac[kStages][kLines];
    float tapSign[kStages][kLines];
    int diffWrite[kStages];
    bool tapsSettled = true;

    // Network.
    static constexpr int kLineRow = kLineLen + 16;
    float lineBuf[kLines][kLineRow];
    int lineWrite = 0;
    float lineTarget[kLines];
    float lineCurrent[kLines];
    float osc1Sin[kLines], osc1Cos[kLines], osc1IncSin[kLines], osc1IncCos[kLines];
    float osc2Sin[kLines], osc2Cos[kLines], osc2IncSin[kLines], osc2IncCos[kLines];
    float damp1[kLines], damp2[kLines], bassState[kLines];

    // DC blockers of the returns.
    float extraY[kLines], extraX[kLines];
    float stereoY[2], stereoX[2];

    // Parameter targets and their smoothed values.
    float outGainTarget, outGain;
    float dampCoefTarget, dampCoef;
    float feedbackTarget, feedback;
    float diffMixTarget, diffMix;
    float toneCoefTarget, toneCoef;
    float bassTrimTarget, bassTrim;
    float preDelayTarget, preDelay;
    int preDelayInt = 0;
    float preDelayFrac = 0.0f;
    float modDepthTarget, modDepth;
    float bassCoef;      // 300 Hz band split of the bass trim
    float smooth5ms;     // per sample
    float smooth50ms;    // per 32-sample block

    // Clears every buffer and state and sets the start values for the rate
    // (a rate of 0 or less counts as 48000). Output stays silent until
    // UpdateParams.
    void Init(int rate);
    // New targets; the sound glides to them. Values outside 0..1 (and NaN)
    // are clamped; a non-finite pre-delay counts as 0.
    void UpdateParams(const ReverbParams& p);
    // frameCount frames of stereo input; writes the stereo return and the
    // first extraCount (at most 8) per-line returns when extraOut is given.
    void Process(const float* inL, const float* inR, float* outL, float* outR, int frameCount,
                 float* const* extraOut, int extraCount);

    // Internal steps, public for tests.
    void SetupDiffuser(float spanMs);
    void SetupFeedback(float loopMs, float decaySeconds);
    void UpdateBlockSmoothing();
    // Loop length limit e (ms) of the rate: size 1 gives a loop of e + 15 ms.
    float LoopLimitMs() const;
};
