#pragma once
// Fundamental-frequency estimation of a mono buffer. Both return the pitch in Hz,
// 0 when unvoiced, and a confidence 0..1 (0 when unvoiced). Single-threaded and
// re-entrant: they keep no state between calls.

// The YIN estimator over at most the first 8192 samples (lags for 30 Hz .. 10 kHz).
float DetectPitchYIN(const float* samples, int count, float sampleRate, float& confidence);

// YIN refined by a decimated second pass for notes below 160 Hz and by a spectral
// peak with a harmonic check above; harmonics that agree add confidence.
float DetectPitchHybrid(const float* samples, int count, float sampleRate, float& confidence);
