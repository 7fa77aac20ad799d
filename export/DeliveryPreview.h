#pragma once
// The live answer to "how would this session land on the delivery tracks",
// and the monitor that lets the user hear it. The preview re-runs the
// delivery fit when the bus declarations or the packing change: the frame
// copies the session and the plan worker fits the copy, and the frame keeps
// showing the last plan until the new one lands. The monitor fits a private
// copy again on one worker, with the fold comps rendered, and hands the comps
// to the playback mixer.
#include "export/FitPlan.h"
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

struct AudioMixerState;
struct Engine;
struct SyncEvent;

// The snapshot one monitor build works on and what it hands back. Made by
// the arm on the UI thread, touched only by the build thread while it runs,
// read again on the UI thread after the thread was joined.
struct DeliveryMonitorJob {
    // One fold member's block in the playback cache. The arm copies all of
    // the block but its sample planes into mixer; the build thread copies
    // the planes (minutes of audio) from the cache in short slices, each
    // under the cache mutex, and gives up when the block was replaced.
    struct SourceBlock {
        size_t cacheIndex = 0;
        int32_t uid = 0;
        int32_t resultIndex = -1;
        // Planes in order: left, right, then the native channels. The data
        // pointer tells a plane replaced since the arm from the same one.
        std::vector<const float*> planeData;
        std::vector<size_t> planeSize;
    };

    LayerList results;
    std::vector<SyncEvent> events;
    TrackLayout layout;
    std::unique_ptr<AudioMixerState> mixer; // holds copies of the fold members' blocks only
    std::set<int32_t> sourceMembers;        // result indices copied into mixer
    std::vector<SourceBlock> sources;       // parallel to mixer->blocks
    int32_t sampleRate = 0;
    bool exportEQ = false;
    int32_t eqGen = 0;
    int32_t hash = 0;
    int32_t cacheGen = 0;
    size_t cacheCount = 0;
    // Outputs.
    std::vector<CachedAudio> comps;
    std::vector<float> compFadeIn;
    std::vector<float> compFadeOut;
    std::vector<uint8_t> replaced; // per result of the plan: folded or not placed
    std::set<int32_t> missingMembers;
    bool built = false;
    // The cache changed under the copy, or the owner gave the job up: the
    // poll drops it and the next frame arms afresh.
    bool stale = false;
    std::atomic<bool> cancel{false};
    const std::atomic<bool>* workerCancel = nullptr; // the build thread's own flag, raised at clean exit
    int64_t longestHoldNs = 0; // longest cache-mutex hold of the copy
    int32_t holds = 0;         // cache-mutex holds of the copy
    int32_t longHolds = 0;     // of them, those over half a millisecond
    int64_t copyNs = 0;        // the whole copy on the build thread

    DeliveryMonitorJob();
    ~DeliveryMonitorJob();
};

struct DeliveryMonitorWorker {
    Worker thread{"delivery monitor"}; // its done flag is raised as the body's last act
    std::unique_ptr<DeliveryMonitorJob> job;
    std::set<int32_t> missingMembers; // reported by earlier builds at missingHash
    int32_t missingHash = -1;
    bool failed = false;
    int32_t failedHash = -1;
};

// One re-plan of the preview: the session as the frame copied it and the plan
// the worker made of it. Made by the frame, touched only by the plan worker
// while it runs, read again by the frame after the worker was joined.
struct DeliveryPlanJob {
    LayerList results;
    std::vector<SyncEvent> events;
    TrackLayout layout;
    int32_t sampleRate = 0;
    int32_t hash = 0;      // DeliveryPreviewHash at the copy
    int32_t eventsGen = 0; // g_eventsGen at the copy: any step, undo, redo or other project moves it
    int32_t eqGen = 0;     // g_eventEQGen at the copy
    FitPlan plan;
    bool planned = false;

    DeliveryPlanJob();
    ~DeliveryPlanJob();
};

struct DeliveryPlanWorker {
    Worker thread{"delivery plan"};
    std::unique_ptr<DeliveryPlanJob> job; // out: started, not yet landed or dropped
};

extern FitPlan g_deliveryPreviewPlan;
extern bool g_deliveryPreviewValid;
extern DeliveryMonitorWorker g_deliveryMonitorWorker;
extern int32_t g_deliveryMonitorStamp; // preview hash of the installed monitor audio; -1 none
extern int32_t g_deliveryMonitorEQGen;
extern bool g_deliveryMonitorEQOn;

extern DeliveryPlanWorker g_deliveryPlanWorker;
// ui.fitPreviewHash while a re-plan is out: a caller that asks for a re-plan
// meanwhile (-1) makes the frame drop the plan that comes back and plan again.
constexpr int32_t kDeliveryPreviewPlanning = -2;

// Test seam: the UI library's left-button state. Null reads the window's.
extern bool (*g_deliveryPreviewMouseDown)();
// Test seam: runs on the plan worker before the fit; tests hold the work here
// to show the frame goes on meanwhile.
extern std::function<void()> g_deliveryPlanGate;
// The same for the monitor's build, before it copies anything.
extern std::function<void()> g_deliveryMonitorBuildGate;

// The hash of what the preview depends on: the edit and packing counters and
// the buses' declared groups (n and fmt, per bus index).
int32_t DeliveryPreviewHash(const Engine& engine);

// Per-frame upkeep of the preview: sends a re-plan out when the hash moved,
// lands it when done, polls and arms the monitor. UI thread.
void RefreshDeliveryPreview();
// Snapshots the session into a job and starts the build. UI thread.
void ArmDeliveryMonitor();
// Lands a finished build. UI thread.
void PollDeliveryMonitorBuild();
// The build thread's first step: copies the sample planes of job.sources
// from the cache of from into job.mixer. False when cancelled or when a
// source block was removed, moved or given new planes meanwhile; the job is
// then stale and must not be installed.
bool CopyDeliveryMonitorPlanes(DeliveryMonitorJob& job, AudioMixerState& from);

// The monitor switch of the timeline and the settings panel: on arms a build
// 0.4 s later, off drops the installed monitor at once.
void SwitchDeliveryMonitor(bool on);

// Clean exit: joins a build and a re-plan in flight and drops their jobs.
void StopDeliveryMonitor();
// A re-plan is out: the preview still shows the plan before it.
bool DeliveryPreviewPlanning();
// Waits for the re-plan's worker to return (tests and benches; never the frame).
void JoinDeliveryPreviewPlanForTests();

// What the timeline draws of the current preview, per session result: the
// fitted bus and row, whether the fit placed it, and which comp carries it
// (comps numbered 0..compositeCount-1 in the order the fit made them).
struct DeliveryPreviewPlan {
    bool valid = false;        // a fit was made for the current session
    bool layoutUsable = false; // layout below may be drawn
    TrackLayout layout;        // fitted buses, their order and rows (tracks)
    std::vector<int32_t> blockBus;  // -1: not drawn
    std::vector<int32_t> blockLane;
    std::vector<uint8_t> notFitted; // 1 when the fit could not place the block
    std::vector<int32_t> blockComposite; // -1 none
    int32_t compositeCount = 0;
};

// Kept beside g_deliveryPreviewPlan by RefreshDeliveryPreview.
extern DeliveryPreviewPlan g_deliveryTimelinePlan;

DeliveryPreviewPlan DeliveryPreviewPlanOf(const FitPlan& plan);
