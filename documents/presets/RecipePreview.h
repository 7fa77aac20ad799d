#pragma once
// The recipe preview's mixdown: the cast blocks of one recipe mixed to one
// mono buffer at 48 kHz, peak-normalised, its silent tail cut, and
// quantised to 16 bits with a dither that depends only on the buffer, so
// equal renders give equal files. Pure functions over the cached blocks;
// the preview thread feeds them.
#include "platform/Worker.h"

#include <cstdint>
#include <string>
#include <vector>

struct CachedAudio;
struct EventPreset;
struct SyncEvent;

// The one preview thread. Started and joined on the UI thread only: a save
// waits for the previous render before starting its own, and the clean exit
// joins it.
extern Worker g_previewBakeThread;

namespace RecipePreview {

constexpr int kRate = 48000;
constexpr float kPeak = 0.708f;           // normalised peak
constexpr float kNormaliseAbove = 0.001f; // quieter renders stay as they are
constexpr float kSilence = 0.00001f;      // tail samples below this are cut
constexpr int kTailRamp = 480;            // samples faded after a cut

// The fade lengths of a block of length L seconds from the mixer's requests
// (NaN or too short takes the floor of 3 % of L, at least 15 ms; at most
// 45 % of L); together at most 90 % of L.
void BlockFades(float requestIn, float requestOut, float L, float& fadeIn, float& fadeOut);
// The fade gains at t seconds into a block.
float FadeInGain(float t, float fadeIn);
float FadeOutGain(float t, float L, float fadeOut, bool shapedOut);
// The block's envelope at t seconds: its automation curve, else its
// intensity curve, times its shape curve over the shape's own length.
float BlockEnvelopeAt(const CachedAudio& block, float t, float L);
// Adds one block (not muted) into out, which holds the whole render.
void MixBlock(const CachedAudio& block, float fadeIn, float fadeOut, std::vector<float>& out);

// Scales the buffer so its peak is kPeak, when the peak is above kNormaliseAbove.
void Normalise(std::vector<float>& samples);
// Drops the silent tail; when anything was dropped the last kTailRamp
// samples (fewer when shorter) ramp down to the cut.
void TrimTail(std::vector<float>& samples);
// Clamps to -1..1 (a non-finite sample to 0) and quantises with triangular
// dither seeded from the clamped buffer; exact zeros stay zero.
std::vector<int16_t> Quantise(std::vector<float>& samples);

// Writes the samples as a 16-bit mono 48 kHz WAV: first under path + ".tmp"
// (a stale one removed, the new one created exclusively and never through a
// link), then renamed over path. False, with no ".tmp" left and an older
// file at path untouched, when any step fails.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples);

// The whole render of one recipe, as the preview thread runs it: cast in a
// private session from the sound library, mixed, normalised, trimmed and
// written to GetRecipePreviewPath. False, writing nothing, while a library
// scan runs, without a path, when the recipe casts to nothing or when the
// file cannot be written. Never throws.
bool Render(const EventPreset& recipe);

// Waits for the previous render, then renders a copy of recipe on
// g_previewBakeThread. UI thread only.
void Start(const EventPreset& recipe);

// Test seam: called on the rendering thread with the private event just
// before it is cast, while the render holds the sound library.
extern void (*g_castHook)(const SyncEvent& event);

} // namespace RecipePreview
