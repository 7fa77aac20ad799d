/*
 * Turns the peaks and limiter reduction published by the mixer into the static state the meters
 * draw. Update runs once per frame number, pulling the levels up fast and letting them fall
 * slowly, then asks for another frame while something is still lit. Reset also forgets the last
 * frame number, so frame 0 can run again.
 */
#include "audio/output/OutMeters.h"

#include "audio/cache/AudioMixerState.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>

OutMeters::State OutMeters::st;

namespace {
int64_t s_lastFrame = -1;
}

void OutMeters::Reset()
{
    st = State();
    s_lastFrame = -1;
}

void OutMeters::Update(int64_t uiFrame, float dt)
{
    if (uiFrame == s_lastFrame)
        return;
    s_lastFrame = uiFrame;
    // Written as a negation so a NaN dt becomes 0 too; both coefficients are then 0 and the levels
    // stay put.
    if (!(dt > 0.0f)) dt = 0.0f;
    float attack = 1.0f - std::exp(-dt / 0.015f);
    float release = 1.0f - std::exp(-dt / 0.28f);
    bool playing = mixer.playing.load(std::memory_order_relaxed);
    int channels = mixer.meterChannels.load(std::memory_order_relaxed);
    st.meterCount = channels < 2 ? 1 : std::min(channels, kChannels);
    bool lit = false;
    for (int i = 0; i < kChannels; i++) {
        float x = playing && i < st.meterCount ? mixer.meterPeak[i].load(std::memory_order_relaxed) : 0.0f;
        if (!std::isfinite(x) || x < 0.0f) x = 0.0f;
        float& level = st.meterLevel[i];
        level += (x - level) * (level < x ? attack : release);
        if (x > st.meterHeld[i]) {
            st.meterHeld[i] = x;
            st.meterHold[i] = 1.5f;
        } else {
            st.meterHold[i] -= dt;
            // At dt = 1/60 the peak loses 5% per frame; past 1/3 s the factor goes negative, hence
            // the max.
            if (st.meterHold[i] <= 0.0f)
                st.meterHeld[i] = std::max(0.0f, st.meterHeld[i] * (1.0f - 3.0f * dt));
        }
        lit |= level > 0.0005f || st.meterHeld[i] > 0.0005f;
    }
    float y = playing ? mixer.limiterReduction.load(std::memory_order_relaxed) : 0.0f;
    if (!std::isfinite(y)) y = 0.0f;
    float& lim = st.meterLimiterSmoothed;
    lim += (y - lim) * (lim < y ? attack : release);
    lit |= lim > 0.01f;
    if (lit)
        ui.requestFrame = true;
}
