#pragma once
// A Clip event's speed and direction: the pitch field and the Reverse button
// of the inspector rewrite the clip around its sync mark, so the mark stays
// on the same sound and the event's time does not move. UI thread.
#include "ui/events/ClipGeom.h"

struct SyncEvent;

// A clip's playback, compared exactly (a not-a-number field is never equal),
// so a second Reverse click can tell whether anything else touched the clip.
struct ClipPlay {
    float clipSourceOffset = 0.0f;
    float clipSourceDuration = 0.0f;
    float syncOffset = 0.0f;
    float time = 0.0f;
    float duration = 0.0f;
    float clipFadeIn = -1.0f;
    float clipFadeOut = -1.0f;
    float clipPitchRate = 1.0f;
    bool clipReverse = false;

    bool operator==(const ClipPlay& o) const;
    bool operator!=(const ClipPlay& o) const { return !(*this == o); }
};
ClipPlay ClipPlayOf(const SyncEvent& ev);
void ApplyClipPlay(SyncEvent& ev, const ClipPlay& p);

// Sets speed (clamped to 0.25..4) and direction and rewrites the region,
// duration, sync offset and fades so the mark keeps its sound. With a base
// the computation starts from it, so the calls of one drag do not add up
// rounding. A flip swaps the fades and makes them explicit. When the mark
// would sit before the session's start, the clip's head is shortened.
void ClipSetPlayback(SyncEvent& ev, float fileLength, float speed, bool reverse, const ClipBase* base);

// Makes the event's cached blocks play at `speed` at once, without a
// re-render; the frame re-caches the clip once the dragged control lets go.
// Takes the results mutex, then the mixer's cache mutex (nothing allocated
// under it). Ignores an invalid event, a non-finite speed or a first layer
// with a non-finite place.
void ClipLivePitch(int eventIndex, float speed);
