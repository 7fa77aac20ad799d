/*
 * Folds speaker channels to two ears and can add a short pattern of reflections to a stereo pair.
 * BinauralFolder::configure turns each speaker's direction into a delay, two gains and two
 * low-pass coefficients, and process runs each channel through its slot and sums the near and far
 * ears. EarlyReflections works separately, in place, on left and right buffers. Both carry filter
 * and delay state from one call to the next, so configure has to come before process and
 * consecutive blocks must be passed in order.
 */
#include "dsp/BinauralFolder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Spatial {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kMaxItd = 0.00076530606f; // seconds, a head's largest interaural delay

// Coefficient for y += c * (x - y). It stays between 0 and 1 for any positive frequency, so the
// filter can't become unstable at low rates.
float OnePoleCoef(float hz, float rate) { return 1.0f - std::exp(-kTwoPi * hz / rate); }

// Keeps a design frequency below Nyquist so low rates give a usable filter.
float BelowNyquist(float hz, float rate) { return std::min(hz, 0.49f * rate); }

// A range test, so it depends on the height roles sitting together between Ltf and Rtr.
bool IsHeight(int role) { return role >= Downmix::Ltf && role <= Downmix::Rtr; }

// The left and right times differ at every tap, so the two sides don't produce identical patterns.
// The first left tap is 379 samples at 48000.
constexpr float kLeftTapSec[6] = {0.0079f, 0.0151f, 0.0193f, 0.0273f, 0.0311f, 0.0407f};
constexpr float kRightTapSec[6] = {0.0093f, 0.0131f, 0.0217f, 0.0247f, 0.0339f, 0.0379f};
constexpr float kPairGain[6] = {0.34f, 0.27f, 0.22f, 0.18f, 0.14f, 0.11f};

} // namespace

void Biquad::setIdentity()
{
    b0 = 1.0f;
    b1 = b2 = a1 = a2 = 0.0f;
    s1 = s2 = 0.0f;
}

// a is the square root of the gain at the centre frequency: 1.2956867 gives about +4.5 dB and
// 0.81752306 about -3.5 dB. Setting a filter also clears its state.
void Biquad::setPeaking(float frequency, float q, float a, float sampleRate)
{
    const float w = kTwoPi * BelowNyquist(frequency, sampleRate) / sampleRate;
    const float cw = std::cos(w);
    const float alpha = std::sin(w) / (2.0f * q);
    const float a0 = 1.0f + alpha / a;
    b0 = (1.0f + alpha * a) / a0;
    b1 = -2.0f * cw / a0;
    b2 = (1.0f - alpha * a) / a0;
    a1 = -2.0f * cw / a0;
    a2 = (1.0f - alpha / a) / a0;
    s1 = s2 = 0.0f;
}

// Well above the corner the gain is a squared, so 1.1220183 lifts by about 2 dB. A slope of 1
// cancels the first term under the root.
void Biquad::setHighShelf(float frequency, float slope, float a, float sampleRate)
{
    const float w = kTwoPi * BelowNyquist(frequency, sampleRate) / sampleRate;
    const float cw = std::cos(w);
    const float alpha = std::sin(w) / 2.0f * std::sqrt((a + 1.0f / a) * (1.0f / slope - 1.0f) + 2.0f);
    const float sa = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1.0f) - (a - 1.0f) * cw + sa;
    b0 = a * ((a + 1.0f) + (a - 1.0f) * cw + sa) / a0;
    b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * cw) / a0;
    b2 = a * ((a + 1.0f) + (a - 1.0f) * cw - sa) / a0;
    a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * cw) / a0;
    a2 = ((a + 1.0f) - (a - 1.0f) * cw - sa) / a0;
    s1 = s2 = 0.0f;
}

// Rebuilds every slot from its defaults, including the unused ones, so nothing from an earlier
// layout remains. Roles past kMaxSlots are dropped, and a rate of zero or less falls back to
// 48000.
void BinauralFolder::configure(const Downmix::TargetLayout& layout, int sampleRate)
{
    const float fs = (float)(sampleRate > 0 ? sampleRate : 48000);
    count = (int32_t)std::min<size_t>(layout.roles.size(), kMaxSlots);
    for (int k = 0; k < kMaxSlots; k++) {
        SpeakerSlot& s = slots[k];
        s = SpeakerSlot();
        for (Biquad& b : s.eq) b.setIdentity();
        if (k >= count)
            continue;
        s.active = true;
        const int role = layout.roles[k];
        // The LFE and unknown roles have no usable direction, so they go to both ears at half gain
        // without delay. The range test must come before kRoleAzimuth is indexed.
        if (role < 0 || role >= Downmix::kSpeakerRoleCount || role == Downmix::LFE) {
            s.omni = true;
            s.nearLeft = true;
            s.delay = 0;
            s.nearGain = s.farGain = 0.5f;
            s.nearCoef = s.farCoef = 1.0f;
            continue;
        }
        // Delay and head shadow grow with the sine of the azimuth, and a positive sine means the
        // left ear is near. At 30 degrees and 48000 the far ear gets 18 samples of delay, a gain
        // of 0.74 and a 2800 Hz cutoff; at 90 degrees 37 samples, 0.48 and 550 Hz.
        const float theta = Downmix::kRoleAzimuth[role];
        const float sn = std::fabs(std::sin(theta));
        const float cs = std::cos(theta);
        s.nearLeft = std::sin(theta) >= 0.0f;
        s.delay = std::min((int32_t)(sn * kMaxItd * fs + 0.5f), (int32_t)kMaxDelay);
        const float fShadow = (1.0f - sn) * (1.0f - sn) * 9000.0f + 550.0f;
        float nearHz, farHz;
        if (cs >= 0.0f) {
            s.nearGain = 1.0f;
            s.farGain = 1.0f - 0.52f * sn;
            nearHz = 16000.0f;
            farHz = fShadow;
        } else {
            // Speakers behind the listener are dulled for both ears, from about 9000 Hz just
            // behind the side down to 2000 Hz straight behind.
            const float fRear = (cs + 1.0f) * 7000.0f + 2000.0f;
            s.nearGain = 0.92f;
            s.farGain = 0.92f * (1.0f - 0.52f * sn);
            nearHz = std::min(fRear, 16000.0f);
            farHz = std::min(fRear, fShadow);
        }
        s.nearCoef = OnePoleCoef(nearHz, fs);
        s.farCoef = OnePoleCoef(farHz, fs);
        if (IsHeight(role)) {
            s.nearGain *= 1.03f;
            s.farGain *= 1.03f;
            s.heightEQ = true;
            s.eq[0].setPeaking(7800.0f, 1.05f, 1.2956867f, fs);
            s.eq[1].setPeaking(5000.0f, 1.3f, 0.81752306f, fs);
            s.eq[2].setHighShelf(12000.0f, 1.0f, 1.1220183f, fs);
        }
    }
    splitCoef = OnePoleCoef(1200.0f, fs);
}

// Clears signal memory but keeps the coefficients, delays and gains, so playback can restart
// without another configure.
void BinauralFolder::reset()
{
    for (SpeakerSlot& s : slots) {
        std::memset(s.history, 0, sizeof(s.history));
        s.writePos = 0;
        s.splitState = s.farLowState = s.nearState = s.farHighState = 0.0f;
        for (Biquad& b : s.eq) b.s1 = b.s2 = 0.0f;
    }
}

void BinauralFolder::process(const float* frames, int stride, int frameCount, float* left, float* right)
{
    if (frameCount <= 0)
        return;
    // Channels beyond the stride don't exist in the input and are left out. Without input the
    // outputs are zeroed and the slots' state stays as it was.
    const int n = (frames && stride > 0) ? std::min<int>(count, stride) : 0;
    if (n == 0) {
        std::memset(left, 0, sizeof(float) * (size_t)frameCount);
        std::memset(right, 0, sizeof(float) * (size_t)frameCount);
        return;
    }
    // Wrapping by mask requires kHistory to be a power of two; it also brings a negative writePos
    // - delay back into the buffer.
    constexpr int kMask = SpeakerSlot::kHistory - 1;
    const float split = splitCoef;
    for (int f = 0; f < frameCount; f++) {
        const float* frame = frames + (size_t)f * (size_t)stride;
        float sumL = 0.0f, sumR = 0.0f;
        for (int k = 0; k < n; k++) {
            SpeakerSlot& s = slots[k];
            if (!s.active)
                continue;
            float x = frame[k];
            // A single NaN or infinity would otherwise stay in the recursive filter states and
            // spoil every later sample.
            if (!std::isfinite(x))
                x = 0.0f;
            if (s.heightEQ)
                x = s.eq[2].process(s.eq[1].process(s.eq[0].process(x)));
            // Stored before the delayed read, so a delay of 0 returns the current sample. The
            // height EQ has run by now, so both ears get it.
            s.history[s.writePos] = x;
            float nearOut, farOut;
            if (s.omni) {
                nearOut = x * s.nearGain;
                farOut = x * s.farGain;
            } else {
                // Splits the channel at 1200 Hz for the far ear: the lows arrive late, the highs
                // undelayed but darkened by the shadow filter. The near ear gets the whole signal
                // through its own low-pass.
                s.splitState += split * (x - s.splitState);
                const float high = x - s.splitState;
                const float delayed = s.history[(s.writePos - s.delay) & kMask];
                s.farLowState += split * (delayed - s.farLowState);
                s.farHighState += s.farCoef * (high - s.farHighState);
                s.nearState += s.nearCoef * (x - s.nearState);
                nearOut = s.nearState * s.nearGain;
                farOut = (s.farLowState + s.farHighState) * s.farGain;
            }
            if (s.nearLeft) {
                sumL += nearOut;
                sumR += farOut;
            } else {
                sumL += farOut;
                sumR += nearOut;
            }
            s.writePos = (s.writePos + 1) & kMask;
        }
        left[f] = sumL;
        right[f] = sumR;
    }
}

void EarlyReflections::configure(int sampleRate)
{
    const float fs = (float)(sampleRate > 0 ? sampleRate : 48000);
    std::memset(left, 0, sizeof(left));
    std::memset(right, 0, sizeof(right));
    writePos = 0;
    for (int k = 0; k < 6; k++) {
        // Times are cut to whole samples and held to kMaxTap, so at very high rates the latest
        // taps move closer together. Entries 0 to 5 serve the left line and 6 to 11 the right,
        // sharing the six gains.
        taps[k] = std::min((int32_t)(kLeftTapSec[k] * fs), (int32_t)kMaxTap);
        taps[k + 6] = std::min((int32_t)(kRightTapSec[k] * fs), (int32_t)kMaxTap);
        gains[k] = kPairGain[k];
    }
    lowpassCoef = OnePoleCoef(4500.0f, fs);
}

void EarlyReflections::process(float* l, float* r, int frameCount)
{
    constexpr int kMask = kHistory - 1;
    for (int f = 0; f < frameCount; f++) {
        // The dry input is stored before the reflections are added to l and r, so they never feed
        // back into the lines and the pattern ends after the last tap.
        left[writePos] = l[f];
        right[writePos] = r[f];
        float sumL = 0.0f, sumR = 0.0f;
        for (int k = 0; k < 6; k++) {
            const float a = left[(writePos - taps[k]) & kMask];
            const float b = right[(writePos - taps[k + 6]) & kMask];
            // Each side hears its own tap at full gain and the other side's scaled by cross.
            sumL += gains[k] * (a + cross * b);
            sumR += gains[k] * (b + cross * a);
        }
        // One low-pass at 4500 Hz on the sum darkens all reflections together, and wet sets how
        // much is added to the untouched dry signal.
        state[0] += lowpassCoef * (sumL - state[0]);
        state[1] += lowpassCoef * (sumR - state[1]);
        l[f] += wet * state[0];
        r[f] += wet * state[1];
        writePos = (writePos + 1) & kMask;
    }
}

} // namespace Spatial
