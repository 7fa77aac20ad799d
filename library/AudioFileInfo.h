#pragma once
// The analysed record of one sound file: where it is, what it is called, what its
// embedded metadata says, its identity and format, and the measured values casting
// uses to judge its character. AnalyzeAudioFile (library/AnalyzeAudioFile.h) fills
// it; the library file stores every field but mmRole.
#include <cstdint>
#include <string>

struct AudioFileInfo {
    std::string path;        // absolute path of the audio file
    std::string name;        // the path's stem
    std::string description; // merged description text
    std::string keywords;    // merged keyword text, blank-separated
    std::string fileId;      // file resolver id (16 lower-case hex digits); empty when fingerprinting failed
    uint64_t contentHash = 0;
    uint64_t fileSize = 0;
    int64_t mtime = 0;       // last-write time, whole seconds since 1970 UTC; 0 when unreadable

    float duration = 0.0f;   // seconds
    float sampleRate = 0.0f;
    int32_t channels = 0;
    int32_t bitDepth = 0;

    uint64_t mmGroup = 0;    // multichannel set of mono files, 0 = none
    int32_t mmRole = -1;     // channel role within that set, -1 = none; never stored
    int32_t layoutClass = -1; // Downmix::LayoutClass from the file's own channel map, -1 = none
    int32_t interpret = 0;   // user's channel interpretation, 0 = the library's default

    float bandEnergy[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}; // relative to the strongest band, 0..1
    float centroid = 0.5f;      // log-scale spectral centroid, 0..1
    float highRatio = 0.0f;     // share of magnitude at and above 2 kHz
    float weight = 0.5f;        // 0.1 all lowest band .. 0.9 all highest band
    float dynamicsDb = 0.0f;    // same value as crestDb
    float peakPos = 0.0f;       // first sample peak, fraction of the analysed span
    float zeroCross = 0.0f;     // zero-crossing rate x 4, clamped 0..1
    float crestDb = 0.0f;       // 20 log10(peak / RMS)
    float rmsDb = -100.0f;      // dBFS, -100 when silent
    float timeCentroid = 0.5f;  // energy-weighted centre, fraction of the span
    float flux = 0.0f;          // mean spectral change between hops, 0..1
    float pitchHz = 0.0f;       // 0 = no confident pitch
    int32_t midiNote = -1;      // nearest MIDI note 0..127, -1 = no pitch
    float pitchCents = 0.0f;    // deviation of pitchHz from midiNote
    float pitchConfidence = 0.0f; // kept even when the pitch is rejected
    float flatness = 0.0f;      // spectral flatness 0..1
    float harmonicity = 0.0f;   // share of the long-term spectrum near the first eight harmonics
    float inharmonicity = 0.0f; // weighted relative mistuning of the harmonic peaks
    float onsetPos = 0.0f;      // first loud hop, fraction of the hop count
    float attackTime = 0.0f;    // median 10-90 % rise time of the onsets, seconds
};

// A file whose loudest sample stays at or below this level holds digital
// silence for casting: -90 dBFS is the dither floor of 16-bit audio, so
// nothing below it is heard at any sane gain, while quiet material such as
// room tone (-60 to -40 dBFS) stays well above it.
constexpr float kDigitalSilencePeakDb = -90.0f;

// Whether the file's analysis shows digital silence: no level measured at all
// (rmsDb at its -100 dBFS mark, or not a number) or a peak (rmsDb + crestDb)
// at or below kDigitalSilencePeakDb. Such a file is never cast.
bool IsDigitalSilence(const AudioFileInfo& info);

// Adds a piece of text to a text field: trailing blanks and line breaks of the
// piece are dropped, an empty piece or one the target already contains changes
// nothing, otherwise it is appended after a blank.
void MergeText(std::string& target, const std::string& text);

// The file's last-write time in whole seconds since 1970-01-01 UTC, 0 when it
// cannot be read.
int64_t FileMTimeEpoch(const std::string& path);
