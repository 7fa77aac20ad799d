#pragma once
// WAV delivery: one call writes one kind of delivery (the mixdown, one stem per
// bus, one file per delivery track or one file per clip, plus the reverb stem
// for the last three) from the mixer's block cache. All files of a call form
// one transaction: a call that fails or is refused leaves nothing behind and
// returns 0.
#include "export/ExportedFile.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <string>
#include <vector>

struct AudioMixerState;
struct ReverbParams;
struct TrackLayout;

enum class WavExportKind : int32_t { Mixdown = 0, Stems = 1, Tracks = 2, Clips = 3 };

struct WavExportParams {
    int32_t kind = 0;               // WavExportKind; anything else is the mixdown
    bool applyMasterVolume = true;  // mixdown and stems take the mixer's master volume
    int32_t layoutIndex = 0;        // Downmix::GetTarget index of the mixdown and the stems
    double timecodeStart = 0.0;     // seconds, added to every time reference
    double frameRate = 0.0;         // timecodeStart is snapped to this rate; <= 0: not snapped
    bool writeReverbStem = false;
    const ReverbParams* reverb = nullptr; // rendered only when present and enabled
    std::string baseName;
    bool normalizeLoudness = false;
    float loudnessTarget = -16.0f;  // LUFS
    float spatialDiffuse = 0.0f;    // halo amount of the multichannel render
    bool writeSilentTracks = false; // declared track slots are written even when silent
    const std::vector<std::string>* eventRecipeIXML = nullptr; // by result eventIdx (clips)
    const std::string* fileRecipeIXML = nullptr; // every other file; empty counts as none
    bool tokenInNames = false;
    std::string version;
    std::vector<ExportedFile>* files = nullptr;
    // The loudness gain the mixdown was given, also given to the stems, the
    // delivery tracks and the reverb stem so that they sum to the mix (not
    // its limiter); 1 when the mix was not normalised.
    float mixLoudnessGain = 1.0f;
    // Where a mixdown call reports the loudness gain it gave (may be null).
    float* appliedLoudnessGain = nullptr;
};

// Writes the delivery of params.kind into outDir (created with its parents
// when missing) and returns the number of files written, the reverb stem
// included; 0 when refused, failed or rolled back, with the reason noted by
// NoteExportFailReason. rangeStart < rangeEnd with rangeStart >= 0 restricts
// the render to that range, else the whole timeline is rendered. Runs on the
// export job's thread; the block cache is read without its lock.
int ExportWAV(const std::string& outDir, const LayerList& results, const AudioMixerState& mixer,
              int sampleRate, const TrackLayout& layout, float timelineLength, const WavExportParams& params,
              float rangeStart, float rangeEnd);

// The timecode start snapped to whole frames of frameRate (drop-frame rates
// to multiples of 1001 / (1000 x base)); unchanged when frameRate <= 0.
double SnapTimecodeStart(double timecodeStart, double frameRate);

// The number of the first delivery track of every bus: tracks are numbered
// across buses in the layout's bus order.
void DeliveryTrackFirstNumbers(const TrackLayout& layout, int (&first)[16]);

// The gain of the clip envelope at t seconds into a clip of duration d with
// fades fi and fo (already floored), shape flag xfadeOut, without the curves.
float ClipFadeGain(float t, float d, float fi, float fo, bool xfadeOut);

// Test seam: true renders each file whole in memory before writing it, the
// way a short render is made; the blocked render must give the same bytes.
extern bool g_wavExportWholeBuffers;

// Test seam: when 0 or more, that many render buffer allocations succeed and
// the next one fails as if memory ran out (it then goes back to -1, off).
extern int g_wavExportAllocsLeft;
