#pragma once
// Musical scales for pitch correction: the scale vocabulary and the snap of a
// pitch to the nearest degree of a scale on a root note.
#include <cstddef>
#include <cstdint>

enum class ScaleType : int32_t {
    Off = 0,
    Major,
    NaturalMinor,
    HarmonicMinor,
    Dorian,
    Mixolydian,
    Pentatonic,
    MinorPentatonic,
    Blues,
    WholeTone,
    Chromatic,
    Maj7,
    Min7,
    Dom7,
    Sus4,
    Sus2,
    Power,
    COUNT
};

inline constexpr const char* kScaleNames[] = {
    "Off", "Major", "Natural Minor", "Harmonic Minor", "Dorian", "Mixolydian",
    "Pentatonic", "Minor Pentatonic", "Blues", "Whole Tone", "Chromatic",
    "Maj7", "Min7", "Dom7", "Sus4", "Sus2", "Power (1-5)",
};
static_assert(sizeof(kScaleNames) / sizeof(kScaleNames[0]) == (size_t)ScaleType::COUNT);

// Root notes 0..11.
inline constexpr const char* kNoteNames[] = {
    "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B",
};

// Degrees of a scale in semitones above the root, in table order; count 0 for
// "Off" and for any value outside the enumeration.
int ScaleDegrees(ScaleType scale, const int** degrees);

// Signed shift in semitones (-6..+6) that moves a pitch on the MIDI semitone
// scale (69 = A 440 Hz) to the nearest degree of the scale on root (0 = C).
// Ties go to the degree listed first, so the root wins over the degree below it.
float ComputeScaleCorrection(float pitchSemitones, ScaleType scale, int root);
