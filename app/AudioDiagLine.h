#pragma once
// The main window's part of the audio diagnostics log line: the device and
// its rates, the picture-to-sound offset, the underruns since the last line
// and the UI frame statistics of the period. Installed as the mixer's
// diagExtraLine; UI thread.
#include <cstdint>
#include <string>

struct AudioDiagInputs {
    int projectRate = 0;
    int deviceRate = 0;   // the stream's rate
    int hardwareRate = 0; // what the device runs at
    int bufferFrames = 0;
    int latencyFrames = 0;
    bool hasOutput = false;
    int api = 0;
    double clockBalance = 0.0;
    bool pictureSoundPlaying = false; // a movie plays with its sound
    double pictureSoundMs = 0.0;
    uint64_t underruns = 0;
};

// The text for these inputs; underrunsBefore is the count at the previous
// line. "av[fmt-error]" when the device part overflows its 224 bytes.
std::string FormatAudioDiagLine(const AudioDiagInputs& in, uint64_t underrunsBefore, const char* uiStats);

// The line for the running program: reads the audio output, the picture and
// the frame statistics (which it resets) and remembers the underrun count.
std::string AudioDiagLine();
