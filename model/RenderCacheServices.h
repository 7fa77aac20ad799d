#pragma once
// What the session model asks of the render cache (the global mixer's block
// cache). Declared here, defined in audio/; binaries link every folder as one
// group, so model code calls these without including audio headers.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct ShapeAudio;
struct SyncEvent;
struct TrackLayout;

// The mixer's cache mutex, which guards the block list. The audio thread only
// tries it; UI and build threads hold it briefly.
// Defined in audio/cache/AudioMixerState.cpp.
void LockMixerCache();
void UnlockMixerCache();

// While the cache mutex is held: forget every cached block's pointer into its
// event (the events are about to be replaced).
// Defined in audio/cache/AudioMixerState.cpp.
void ClearMixerBlockEventPointers();
// While the cache mutex is held: point every block that follows its event's
// intensity curve at that curve again (the event vector may have moved).
// Defined in audio/cache/AudioMixerState.cpp.
void RepointMixerBlockEventPointers(const std::vector<SyncEvent>& events);

// Empties the queue of events waiting for a re-render and forgets the clips
// being edited live or finishing an edit (undo and redo start from scratch).
// Defined in audio/cache/AudioMixerState.cpp.
void CancelPendingEventCache();
// Asks for the blocks of one event to be rendered again.
// Defined in audio/cache/AudioMixerState.cpp.
void IncrementalCacheEvent(int eventIndex);
// Sets each cached block's result index from its layer uid (-1 when gone).
// Defined in audio/cache/CacheSync.cpp.
void RemapMixerResultIndices();
// After undo, redo or a conform: keeps and moves the blocks whose layer still
// exists, re-renders changed clips in the background (playing their old audio
// meanwhile) and queues the events that lost blocks, or rebuilds everything
// when too many did.
// Defined in audio/cache/CacheSync.cpp.
void SyncCacheAfterStateRestore();
// After undo or redo replaced the layout: the mixer's per-bus fader, mute,
// solo, send and loudness copy and the timeline's lane flags are indexed by
// bus, not kept in the steps. Moves each entry from its index in `was` (the
// layout they were indexed by) to the index its busId has now; a bus `was`
// does not hold gets the values of a new bus.
// Defined in audio/cache/CacheSync.cpp.
void FollowBusesAfterRestore(const TrackLayout& was);
// Checks that blocks and layers match one to one; on a failure asks for a rebuild.
// Defined in audio/cache/CacheSync.cpp.
void ValidateAndRepairCache();

// Runs every outstanding clip re-render to completion and lands it (before a
// blocking job or an export starts); does nothing while one runs.
// Defined in audio/cache/ClipRecache.cpp.
void FlushClipRecache();

// With the cache mutex held: drops the blocks of the deleted events (indices
// before any deletion, out of oldEventCount events), shifts the event indices
// of the others and points their event curves at the shrunken event vector.
// The queued re-render requests and the live and finishing clip indices
// follow the same way. The dropped blocks wait for FinishMixerAfterDelete.
// Defined in audio/cache/CacheSync.cpp.
void SyncMixerAfterDeleteLocked(const std::vector<int>& deletedEvents, int oldEventCount);
// After the cache mutex is released: remaps result indices, recounts bus rows,
// balances the gains and only then frees the dropped blocks.
// Defined in audio/cache/CacheSync.cpp.
void FinishMixerAfterDelete();

// Computes the peak overview of a clip file for the timeline (200 buckets per
// second, 64 to 16,000) unless it is being computed already. An empty path
// does nothing.
// Defined in audio/cache/ClipWaveform.cpp.
void CacheClipWaveform(const std::string& path);

// Moves the mixer's play position to a time on the timeline; the audio thread
// continues from there.
// Defined in audio/cache/AudioMixerState.cpp.
void ReseatMixerPlayhead(float seconds);

// Bytes of sample memory held by the blocks kept with a shape memory.
// Defined in audio/cache/AudioMixerState.cpp.
int64_t ShapeAudioBytes(const ShapeAudio& audio);

// Moves the cached blocks of one event, in cache order with their fade values,
// out of the mixer into a new record; the other blocks close up.
// Defined in audio/generators/ShapeAudio.cpp.
std::shared_ptr<ShapeAudio> TakeEventAudio(int eventIndex);
// Appends copies of the blocks as blocks of the event, moved by `shift`
// seconds and following that event's intensity curve. The record is unchanged.
// With `newUids`, only blocks whose layer uid it maps are appended, under the
// mapped uid (pasted layers).
// Defined in audio/generators/ShapeAudio.cpp.
void PutEventAudio(int eventIndex, const ShapeAudio& audio, float shift,
                   const std::unordered_map<int32_t, int32_t>* newUids = nullptr);
