#pragma once
// The clip file row of the inspector: the file's name (cut in the middle),
// its format line, the source view and the description and keywords the file
// carries. Each file's metadata is read once per run. UI thread only.
#include "ui/inspector/EventsTab.h"

#include <functional>
#include <string>

struct AudioFileInfo;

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
// The row's way in: the cached read of path, or nullptr while it is read on
// the clip file worker (started by the first ask; one file at a time, a file
// asked meanwhile is started by a later ask). A finished read lands here.
const ClipMeta* ClipMetaReady(const std::string& path);
// A read is out on the worker.
bool ClipMetaReading();
// Cancels and joins the worker; a read still out is dropped, not cached.
void StopClipMetaRead();
// Waits for the worker's read to return (tests; never the frame).
void JoinClipMetaReadForTests();
// The analysis behind the read when set. A seam: tests block here.
extern std::function<void(const std::string& path, AudioFileInfo& info)> g_clipMetaAnalyze;
// What the row shows: the file's own metadata, else the library's record
// (no keywords), with a description equal to the file's stem dropped. False
// when neither knows the file.
bool ClipMetaShown(const std::string& path, ClipMeta& out);
enum class ClipMetaState { Reading, Shown, Unknown };
// ClipMetaShown for the frame: Reading while the file's first read is out.
ClipMetaState ClipMetaShownOffFrame(const std::string& path, ClipMeta& out);
// "1:35.2  48k  stereo  24-bit".
std::string ClipFormatLine(const ClipMeta& meta);
// The name, format line, source view and text box of a Clip event.
void DrawClipFileRow(int ei, const InspectorMetrics& m, float panelHeight);
