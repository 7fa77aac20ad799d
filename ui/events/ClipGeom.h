#pragma once
// Where a Clip event's sound sits: the region of its file it plays, at what
// speed and direction, and where on the timeline, around the sync mark (the
// event's time). Every editor that trims, re-speeds or re-marks a clip goes
// through these, so the mark stays on the same sound. UI thread.
#include <cstdint>

struct SyncEvent;

// The shortest region an event keeps; trims and the source view keep 0.01 s.
constexpr float kClipMinRegion = 0.001f;
constexpr float kClipMinTrim = 0.01f;

struct ClipGeom {
    float sourceOffset = 0.0f; // where the region starts in the file, s
    float sourceLength = 0.0f; // the region's length in the file, s
    float speed = 1.0f;        // 0.25..4
    float timelineStart = 0.0f; // time - syncOffset
    bool reverse = false;
};

// The state a drag or a speed change starts from.
struct ClipBase {
    float sourceOffset = 0.0f;
    float sourceLength = 0.0f;
    float speed = 1.0f;
    float timelineStart = 0.0f;
    bool reverse = false;
    float sync = 0.0f;     // syncOffset within 0..timeline length
    float fadeIn = -1.0f;  // as stored: negative is automatic
    float fadeOut = -1.0f;
};

// The effective speed: 0.25..4, 1 when not finite.
float ClipSpeed(float rate);
// Effective region of a file of `fileLength` seconds (unknown when 0 or
// less: 300 s after the offset), at least `minimum` long.
float ClipRegionLength(const SyncEvent& ev, float fileLength, float minimum);
ClipGeom ClipGeomOf(const SyncEvent& ev, float fileLength, float minimum = kClipMinRegion);
ClipBase ClipBaseOf(const SyncEvent& ev, float fileLength, float minimum = kClipMinRegion);

// Trims the head (true) or the tail by `delta` timeline seconds measured from
// the geometry and sync offset at the press; the edge stops at the session's
// start and length, the file's ends and kClipMinTrim x speed of file. Writes
// the region, duration, sync offset and time (the mark keeps its sound) and
// caps stored fades at 45 % of the new length.
void ClipTrimEdge(SyncEvent& ev, const ClipGeom& g, float syncAtPress, bool head, float delta, float fileLength,
                  float sessionLength);
// Puts the sync mark `syncOffset` timeline seconds after the clip's start, the
// event's time staying; a mark later than the time shortens the clip's head
// so it starts at 0.
void ClipPlaceAtMark(SyncEvent& ev, const ClipGeom& g, float syncOffset);
// Copies the fades of the event's layers into the mixer's block fades, so a
// fade edit is heard without a re-render. Takes the results and cache mutexes.
void SyncClipFadesToMixer(int eventIndex);
