#pragma once
// A session returned from the mix, as either returned-session reader fills it:
// the tracks and one clip per returned clip, whatever the file's format, so
// the reconform plan and its apply step never ask where it came from.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One returned clip. start, length and sourceOffset count units of rate
// (samples for a session text, edit units of the returned track for an AAF).
struct AafImportClip {
    int32_t trackIndex = 0;   // into AafImportSession::tracks
    std::string trackName;
    std::string sourceName;   // the source (file) the clip plays
    std::string clipName;     // the name the clip carries in the returned session
    int64_t start = 0;
    int64_t length = 0;
    int64_t sourceOffset = 0;
    double rate = 48000.0;
    double gain = 1.0;        // linear
    std::string path;         // the audio on this machine; empty when not found
    bool embedded = false;    // path was written out from essence inside the AAF by this clip
    int32_t channel = -1;     // channel of a multichannel clip, from 0; -1 for a mono clip
    int64_t group = -1;       // shared by the channels of one multichannel clip; -1 for none
    // False when the session could not say where in its file the clip
    // starts (a session text names no files): sourceOffset is then only a
    // stand-in 0, and a clip linked to its delivered file plays it from the
    // delivered clip's offset.
    bool sourceOffsetKnown = true;
};

struct AafImportSession {
    std::string path;                       // exactly as given to the reader
    std::string name;
    double startSeconds = 0.0;              // where the returned timeline starts
    std::vector<std::string> tracks;
    std::set<std::string> generatedTracks;  // names the AAF reader made up; also in tracks
    std::vector<AafImportClip> clips;       // track by track, in the order of the walk
    std::vector<std::string> messages;      // printed as "[Reconform] %s\n" on landing
};
