#pragma once
// The main window's picture upkeep, once per frame before the commands: the
// playhead advanced from the audio clock with the docked picture slaved to
// it, the stop at the end of the timeline, the picture output on a second
// display kept up or taken down with its reason, the warning about a picture
// that cannot be decoded, the end of a single-layer audition and the mixer's
// position kept at the stopped playhead. It also carries out the Picture on
// External Display command. UI thread only; the output engine and the player
// are called, never waited for.
#include <cstdint>

struct PictureDisplay;
struct PictureStatus;
struct VideoPlayer;

namespace PictureFollow {

// The whole step of one frame. now: GUI seconds; frameSeconds: the GUI's
// frame time (advances the playhead when no audio clock runs).
void Run(double now, float frameSeconds);

// [SECTION] the steps, each callable alone (tests, benchmarks)

// The transport and the docked picture.
void Follow(float frameSeconds);
// Puts the output up, keeps it there, or takes it down with its reason.
void UpdateOutput(double now);
// Once per picture path.
void CodecWarning();
void AuditionEnd();
// While stopped with the output device running, the mixer waits at the playhead.
void StoppedPosition();

// Picture on External Display: on, on to the next display, or off.
void OutputCommand(double now);

// Seconds from the mixer's clock to the picture that goes with it: the
// device's latency plus the user's sync offset.
float PictureDelay();

// The docked picture sought to timeline time `seconds` (through the seams).
void SeekPicture(float seconds);

// What the step calls of the player, the output engine and the shell,
// replaceable by tests (null members: the real ones).
struct Seams {
    // The player. present: a platform player stands behind the loaded movie.
    bool (*present)(const VideoPlayer& v) = nullptr;
    void (*seek)(VideoPlayer& v, float seconds) = nullptr;
    void (*play)(VideoPlayer& v) = nullptr;
    void (*pause)(VideoPlayer& v) = nullptr;
    float (*update)(VideoPlayer& v) = nullptr;
    void (*followClock)(VideoPlayer& v, int64_t samplePos, double sampleRate, double delay) = nullptr;
    bool (*drivesReferenceAudio)(const VideoPlayer& v) = nullptr;
    // The output engine.
    bool (*supported)() = nullptr;
    int (*enumerate)(PictureDisplay* displays, int capacity) = nullptr;
    bool (*consumeDisplayChanged)() = nullptr;
    bool (*isShown)() = nullptr;
    bool (*show)(uint64_t displayId) = nullptr;
    void (*hide)() = nullptr;
    bool (*outputOnMainWindowDisplay)() = nullptr;
    void (*getStatus)(PictureStatus& out) = nullptr;
    void (*publish)() = nullptr; // PublishPictureTransport
    // The shell: an output stream runs, and the preferences are written.
    bool (*audioRunning)() = nullptr;
    bool (*savePrefs)() = nullptr;
};
extern Seams g_seams;

// Tests: forgets the memories kept between frames (the enumeration time, the
// last play state, the warned path) and restores the real seams.
void ResetForTests();

} // namespace PictureFollow
