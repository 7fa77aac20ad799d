#pragma once
// Bloom and Contour casting beyond the branch itself (CastBloomContour,
// casting/CastPass.h): the per-event palette of files, one or more per weight
// level, and the loudness profile a layer's source region is fitted to.
#include "casting/Candidates.h"

#include <cstdint>
#include <vector>

struct AudioFileInfo;
struct CastEvent;
struct CastPass;
struct Engine;
struct SyncEvent;

struct PaletteSound {
    const AudioFileInfo* file = nullptr;
    float weight = 0.0f; // the file's palette weight (the level's value with weightAny)
    int level = 0;       // the level it was first chosen for
    int stage = 0;       // the search stage 0..5 that found it
};

// A cast layer of the event, seconds from the event start.
struct Placement {
    int sound = 0; // palette index
    float start = 0.0f;
    float end = 0.0f;
};

// Files chosen for one Bloom or Contour event, alive for its branch only.
struct BloomPalette {
    Engine* engine = nullptr;
    CastPass* pass = nullptr;
    const CastEvent* ce = nullptr;
    std::vector<float> levels;
    std::vector<PaletteSound> palette;
    std::vector<std::vector<int>> levelFiles; // palette indices per level, in the order added
    float bandSums[5] = {};
    float toneSum = 0.0f;
    int paletteCount = 0;
    int lastPickStage = 0;
    std::vector<UsedSegment> eventFiles; // one zero-length entry per palette file

    BloomPalette(Engine& e, CastPass& p, const CastEvent& c, const std::vector<float>& levelList);

    // A file for weight w (-1 any) and a layer of length seconds, widening the
    // search stage by stage up to lastStage (0..5); null when none is left.
    // With words to match, stage 2 drops the weight and stage 3 the words.
    const AudioFileInfo* PickPaletteFile(float w, float length, float intensity, int lastStage);
    // The palette index of file, added for level (-1 for no file).
    int AddPaletteSound(int level, const AudioFileInfo* file);
};

// 0..1 from a file's spectral position (0.1..0.9); NaN as 0.
float PaletteWeight(const AudioFileInfo& file);

// The event's intensity over fractions a..b in 16 steps, lowered where its
// weight strays from w, scaled so the loudest is 1 (when above 1e-8).
void LayerLoudnessProfile(const SyncEvent& ev, float w, float a, float b, float out[16]);
