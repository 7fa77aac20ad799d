#pragma once
// The clip file row of the inspector: the file's name (cut in the middle),
// its format line, the source view and the description and keywords the file
// carries. Each file's metadata is read once per run. UI thread only.
#include "ui/inspector/EventsTab.h"

#include <string>

struct ClipMeta {
    float duration = 0.0f;   // seconds
    float sampleRate = 0.0f; // Hz
    int channels = 0;
    int bitDepth = 0;
    std::string description;
    std::string keywords;
    bool readOk = false; // the file opened with frames, channels and rate above 0
};

// The cached read of the file (made on the first call for a path).
const ClipMeta& ClipMetaFor(const std::string& path);
// Files read so far (tests count the reads).
int ClipMetaReads();
// What the row shows: the file's own metadata, else the library's record
// (no keywords), with a description equal to the file's stem dropped. False
// when neither knows the file.
bool ClipMetaShown(const std::string& path, ClipMeta& out);
// "1:35.2  48k  stereo  24-bit".
std::string ClipFormatLine(const ClipMeta& meta);
// The name, format line, source view and text box of a Clip event.
void DrawClipFileRow(int ei, const InspectorMetrics& m, float panelHeight);
