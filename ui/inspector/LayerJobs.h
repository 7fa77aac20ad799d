#pragma once
// The blocking jobs the layer rows ask for (swap an alloy's parts, re-cast
// one part, step a layer's history, pick the next sound) and the loader that
// reads one alloy part on a worker so it can be heard alone.
#include "ui/inspector/LayerRows.h"

#include <atomic>
#include <mutex>
#include <vector>

struct ResultBlock;

// [SECTION] dispatch and jobs

// After the layer rows, holding the results mutex: starts at most one job,
// in the order swap, re-cast, back, forward, next, after one undo step; the
// rest of the frame's requests are dropped. While a job, an export or a
// picture trace runs nothing starts, no undo step is taken, and the status
// line says why for 3 s.
void DispatchLayerRequests(const LayerRequests& req);

// History steps on one block: false when the step does not apply. The first
// step back from the live state saves it as the newest entry; a step forward
// never returns the cursor to -1.
bool StepLayerHistoryBack(ResultBlock& r);
bool StepLayerHistoryForward(ResultBlock& r);

// The job bodies (blocking-job thread): true on success, after the changed
// event was re-cached, the cache checked and the mixer re-seated at playhead.
bool SwapAlloyPartsJob(int ri, float playhead);
bool ReCastAlloyPartJob(int ri, int part, float playhead);
bool LayerHistoryBackJob(int ri, float playhead);
bool LayerHistoryForwardJob(int ri, float playhead);
bool NextSoundJob(int ri, float playhead);

// [SECTION] alloy part audition

// The buffer the loaders hand their samples to (created on first use, never
// freed). key = 4 x result index + part.
struct PartAudition {
    std::mutex mutex;
    std::vector<float> samples; // mono
    int rate = 0;
    int readyKey = -1;          // samples wait to be played; -1 none
    std::atomic<int> generation{0}; // raised by every click on a part row
};
PartAudition& PartAuditionBuffer();
// Key of the part the preview voice plays, -1 none.
int AlloyHeardKey();

// Reads part 0..3 of an alloy block as mono at rate (at most 12 s); false
// when nothing could be read. A seam: tests put a fake here.
using AlloyPartReader = bool (*)(const ResultBlock& block, int rate, int part, std::vector<float>& out);
extern AlloyPartReader g_alloyPartReader;
bool ReadAlloyPartMono(const ResultBlock& block, int rate, int part, std::vector<float>& out);

// The loader's body: reads the part and, when no later click happened and it
// was not cancelled, leaves the samples in the buffer under readyKey.
void LoadAlloyPartAudio(const ResultBlock& block, int rate, int part, int generation, int key,
                        const std::atomic<bool>* cancel);
// A click on part p of result ri: raises the generation; the heard part
// stops; any other part starts a loader (older loaders are cancelled).
void ClickAlloyPart(int ri, int part);
// Once per frame: plays a finished load through the preview voice, and
// forgets the heard part once the preview has ended.
void TakeFinishedPartLoad();
// Cancels and joins the running loaders (the clean-exit step does the same).
void StopPartLoaders();
// Loaders started and not yet joined.
int RunningPartLoaders();
