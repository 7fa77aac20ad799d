#pragma once
// "Try another section here": moves one chunk of a fill layer to another part
// of its source. Finding the section reads the source (up to three hours of
// it for a long file), so the search runs on a worker over a copy of the
// layer; the UI frame puts the copy back, with an undo step and a new uid,
// only when the session's layer is still the one that was copied.
//
// Everything here runs on the UI thread except the worker's body, which
// touches only its job.
#include "model/ResultBlock.h"
#include "platform/Worker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One search, owned by the worker's owner; the body writes block and found.
struct FillRepickJob {
    int32_t eventIndex = -1;
    int32_t oldUid = -1;
    int32_t chunkIndex = 0;
    int32_t rate = 48000;
    std::vector<int32_t> tried;                          // starts offered before
    std::vector<ResultBlock::FillChunkInfo> oldChunks;   // the map that was copied
    ResultBlock block;                                   // the copy searched on
    bool found = false;
};

struct FillRepickWorker {
    std::unique_ptr<FillRepickJob> job; // set from start until landed
    // Test seam: the search itself (AudioMixerState::RepickFillChunk when empty).
    std::function<bool(ResultBlock&, int, int, const std::vector<int32_t>&)> pick;
    // Declared last so it is joined before the job it writes goes.
    Worker thread{"fill re-pick"};

    FillRepickWorker() = default;
    ~FillRepickWorker() { thread.Join(); }
    FillRepickWorker(const FillRepickWorker&) = delete;
    FillRepickWorker& operator=(const FillRepickWorker&) = delete;
};

extern FillRepickWorker g_fillRepick;

// Starts a search for another section of chunk chunkIndex of the fill layer at
// session index resultIndex: updates the tried list in ui.fillRepick (a new
// event, file or chunk starts a new list) and hands a copy of the layer to the
// worker. False, with the reason on the status line where there is one, when
// the layer is no fill with that chunk, a search runs already, or a blocking
// job or an export holds the session.
bool StartFillRepick(int resultIndex, int chunkIndex);
// The frame's step: puts a finished search back into the session when no
// blocking job or export runs and the session's results are free; a layer
// edited or removed meanwhile keeps its state and the result is dropped.
void PollFillRepick();
// A search runs or waits to be put back.
bool FillRepickPending();
// Clean exit and session reset: waits for a running search and drops it.
void StopFillRepick();
