#pragma once
// What a REAPER project written by the session export adds from outside the
// session's records: bus levels, mutes and colours, block colours, event
// names and the reference movie. Gathered on the UI thread when the export
// starts (BuildRPPSessionExtras, ui/panels/ReaperSessionExtras.h), then owned by the
// export job and only read by the writer. Colours are 0x00RRGGBB, 0 = none.
#include <cstdint>
#include <string>
#include <vector>

struct RPPSessionExtras {
    std::vector<float> busGains;    // linear fader gain by bus index
    std::vector<uint8_t> busMutes;  // non-zero = muted
    std::vector<uint32_t> busColors;
    float masterVolume = 1.0f;
    std::vector<uint32_t> blockColors; // by result block; the job sizes it to its blocks
    std::vector<std::string> eventNames; // display name by event index
    std::string videoName; // the movie's file name; empty: no movie
    // Where the movie is (absolute). The project names it by videoName alone
    // only when it lies beside the project; empty: videoName is all there is.
    std::string videoPath;
    double videoStart = 0.0;  // timeline seconds of the movie's first frame
    double videoLength = 0.0; // seconds
    float videoVolume = 1.0f; // linear gain of the movie's sound
    bool videoMute = false;
};

// A colour packed with red in the low byte (palette, weight colours) as
// 0x00RRGGBB; the top byte is dropped.
uint32_t RppColorFromPacked(uint32_t packed);

// The weight gradient's colour of weight w (clamped to 1), packed like its
// three colours with the top byte 0: low up to 0.1, high from 0.9, blended
// through mid in between, each byte truncated toward zero.
uint32_t RppWeightBlend(float w, uint32_t low, uint32_t mid, uint32_t high);
