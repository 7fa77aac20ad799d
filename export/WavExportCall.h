#pragma once
// The state one ExportWAV call shares between its passes (mixdown and stems
// in ExportWAV.cpp, tracks and clips in DeliveryTracks.cpp). Not a public API.
#include "export/ExportWAV.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ExportCleanup;

struct WavExportCall {
    const std::string& outDir;
    const LayerList& results;
    const AudioMixerState& mixer;
    const TrackLayout& layout;
    const WavExportParams& params;
    int rate = 48000;
    double start = 0.0;      // render range start, seconds
    float rangeStart = 0.0f; // the call's arguments, for the clips' overlap test
    float rangeEnd = 0.0f;
    bool restricted = false;
    float duration = 0.0f;
    int64_t frames = 0;
    float masterGain = 1.0f;
    double timecode = 0.0; // snapped timecode start
    double timeRef = 0.0;  // seconds, every file but the clips
    std::string base{};
    const char* fileIXML = nullptr;
    ExportCleanup* cleanup = nullptr;
    std::set<std::string> names{}; // lower-cased names given out
    int written = 0;
    bool failed = false;
    bool noPrintIdentity = false; // a file got no identity: the kind fails

    PrintIdentity StampNewPrint(const char* operation, int channels);
    void RecordWrittenFile(const PrintIdentity& id, const std::string& path, const char* kind, int channels,
                           const char* channelLayout, double durationSec, double t0, int eventIndex);
    std::string WithPrintToken(const std::string& name, const PrintIdentity& id) const;
    std::string UniqueFileName(const std::string& name);
    // The mixer's gain of a block's bus (clamped to 0..15).
    float BusGain(int bus) const;
    // Zeroed planar buffers; false with a reason noted when memory runs out.
    bool AllocBuffers(std::vector<std::vector<float>>& bufs, int channels, int64_t frames, const char* what);
    // Gives a stem, a delivery track or the reverb stem the mix's loudness gain.
    void ScaleToMixLoudness(std::vector<std::vector<float>>& bufs) const;
};

// The passes of DeliveryTracks.cpp; each returns the call's result.
int WavExportTracksPass(WavExportCall& call);
int WavExportClipsPass(WavExportCall& call);
// The files rendered and written block by block (DeliveryBlocks.cpp), each
// the bytes the whole-buffer render writes; false when a file could not be
// rendered or written, with the reason noted.
// The mixdown at the call's layout with its levels; given receives the
// loudness gain the mix was given.
bool WavMixdownBlocked(WavExportCall& call, const std::string& path, const char* name, float& given);
// The stem of bus (the blocks whose stemOf is bus).
bool WavStemBlocked(WavExportCall& call, const std::vector<int>& stemOf, int bus, const std::string& path,
                    const char* name);
// The reverb stem: its length, and false when no block sends into it (it
// would be silent); then the file, with heard false when it held nothing but
// silence after all (the caller takes it back).
bool WavReverbStemPlan(WavExportCall& call, int64_t& frames);
bool WavReverbStemBlocked(WavExportCall& call, const std::string& path, const char* name, int64_t frames,
                          bool& heard);
// Delivery track `track` as a file of fileChannels (1, 2, or a bed of
// targetIndex's seats).
bool WavTrackBlocked(WavExportCall& call, int track, int fileChannels, int targetIndex, const std::string& path,
                     const char* name);
// Writes planar seats of a bed target in the file's channel order (by mask bit).
bool WavWriteMultiInFileOrder(const std::string& path, std::vector<std::vector<float>>& seats, int targetIndex,
                              int rate, double start, const char* description, const char* ixml);
