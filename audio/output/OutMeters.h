#pragma once
// Output meter ballistics: turns the per-buffer peaks the render publishes
// (mixer.meterPeak, meterChannels, limiterReduction) into smoothed levels and
// held peaks for the meters, at most once per UI frame. UI thread only; the
// published inputs are read without a lock (the smoothing hides a torn read).
#include <cstdint>

struct OutMeters {
    static constexpr int kChannels = 12;
    struct State {
        int meterCount = 0;           // channels to show: 1..12
        float meterLevel[kChannels] = {};
        float meterHeld[kChannels] = {};
        float meterHold[kChannels] = {}; // seconds before the held peak falls
        float meterLimiterSmoothed = 0.0f;
    };
    static State st;

    // Advances the state for UI frame `uiFrame` lasting dt seconds; a second
    // call with the same frame number changes nothing. Asks the UI for
    // another frame while anything is still lit.
    static void Update(int64_t uiFrame, float dt);
    // Back to silence (tests).
    static void Reset();
};
