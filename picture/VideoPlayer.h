#pragma once
// The session's reference movie. One global instance `video`.
// Stand-in: only the fields the rest of the program reads are here so far;
// opening, playing and drawing the movie come with the picture engine.
#include <cstdint>

struct VideoPlayer {
    bool loaded = false;     // a movie is open
    float duration = 0.0f;   // seconds
    float fps = 24.0f;
    int32_t width = 0;
    int32_t height = 0;
    float offset = 0.0f;     // timeline time at which movie time 0 sits, seconds
    float position = -1.0f;  // movie time of the frame shown; -1 none
    bool failureReported = false;
    bool hasAudio = false;
    bool refAudioCapped = false;
    bool playing = false;
    float volume = 1.0f; // of the movie's own sound, 0..1
};

extern VideoPlayer video;

// Shows the frame at timeline time `seconds` (the offset subtracted, clamped
// to the movie); nothing without a movie.
// Stand-in: only records the movie time in `position`; no frame is decoded.
void VideoSeek(VideoPlayer& player, float seconds);
void VideoPlay(VideoPlayer& player);
void VideoPause(VideoPlayer& player);
// Sets the movie's volume, clamped to 0..1 (non-finite: 0).
// Stand-in: only stores it in `volume`; no player hears it yet.
void VideoSetVolume(VideoPlayer& player, float volume);

// Open panel for one movie (through ui.openFileDialog, movie types only): a
// newly allocated path the caller releases with free(), or null when
// cancelled or no panel is installed.
char* VideoOpenFileDialog();
