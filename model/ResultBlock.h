#pragma once
// One rendered layer of an event: a region of one audio file placed on the
// timeline with its gains, fades, pitch and processing mode. Field names are the
// document keys; the session keeps all layers in Engine::results.
#include "model/LayerCurve.h"
#include "model/LayerListFwd.h"
#include "model/OutOfLine.h"
#include "model/TieredVector.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Process-wide source of layer uids; every new layer takes the next value.
extern std::atomic<int32_t> g_nextResultUid;

// One source file of a scatter layer.
struct ScatterSource {
    std::string filepath;
    std::string fileId;
    std::string name;
};

namespace Scatter {
// One playable cut of a source file of a scatter layer.
struct Slice {
    int32_t source = 0;  // index into the layer's scatterSources
    float start = 0.0f;  // seconds into the file
    float length = 0.0f; // seconds
    float weight = 0.0f; // the source's weight 0..1
};
} // namespace Scatter

// One simulated hit of a scatter layer; documents store the first 13 values
// (all but attackTime).
struct ScatterHit {
    float time = 0.0f;       // seconds from the event start
    float sliceStart = 0.0f; // start of the played slice in the source, s
    float sliceLen = 0.0f;
    float gain = 0.0f;
    float rate = 1.0f;
    float pan = 0.0f;
    float panEnd = -9.0f;    // -9 when it equals pan
    uint16_t source = 0;     // index into the layer's scatterSources
    float depth = 0.0f;
    float lateral = 0.0f;
    float lateralEnd = 0.0f;
    float height = 0.0f;
    float attackTime = 0.0f; // filled in by the scatter mix; never stored
    float densityDuck = 1.0f;
};

// How a layer is rendered. The numbers are the ones project files store.
enum class ProcMode : int32_t {
    Plain = 0,
    Fill = 1,             // uses fillChunks
    TransientAligned = 2, // aligned on its transient
    Alloy = 3,
    Scatter = 4,
};

struct ResultBlock {
    // One part of an alloy layer.
    struct AlloySource {
        std::string filepath;
        std::string fileId;
        float offset = 0.0f;   // seconds into the file
        float duration = 0.0f;
        std::string name;
    };

    // The mid, high and envelope parts of an alloy layer (the layer's own file
    // is the low part). Only alloy layers use them, and inline the three made
    // up a third of every layer: kept out of line (OutOfLine), they move with
    // the list as one pointer.
    struct AlloySources {
        AlloySource mid;
        AlloySource high;
        AlloySource env;
    };

    // What a scatter layer plays: its lane, source files, their cuts and the
    // simulated hits. Only scatter layers use them: kept out of line as well.
    struct ScatterParts {
        int32_t lane = 0;
        std::vector<ScatterSource> sources;
        std::vector<Scatter::Slice> slices;
        float sliceLen = 0.0f;
        int32_t attack = 0;
        std::vector<ScatterHit> hits;
    };

    // An earlier source choice of the layer.
    struct LayerSnapshot {
        std::string name;
        std::string filepath;
        std::string fileId;
        float sourceOffset = 0.0f;
        float sourceDuration = 0.0f;
        float fadeIn = 0.0f;
        float fadeOut = 0.0f;
        float audioSyncOffset = 0.0f;
        float srcW = -1.0f;
    };

    // One chunk of a fill: start in the source, length, and the crossfade shared
    // with the chunk before it, all in one unit.
    struct FillChunkInfo {
        int32_t s = 0;
        int32_t l = 0;
        int32_t x = 0;
    };

    // Alloy rendering values of a layer; the defaults are the session's.
    struct AlloyParams {
        float morph = 1.0f;
        int32_t algorithm = 2;
        float transferDepth = 0.2f;
        float attackGraft = 0.03f;
        float microPitch = 0.03f;
        int32_t filterBands = 10;
    };

    static constexpr int kMaxHistory = 20;

    int32_t uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
    std::string name;
    std::string filepath;
    std::string fileId;
    float sourceOffset = 0.0f;
    float sourceDuration = 0.0f;
    float startTime = 0.0f;
    float duration = 0.0f;
    float weight = 0.5f;
    float bands[5] = {};
    int32_t eventIdx = 0;
    int32_t track = 0;
    int32_t group = 0;      // bus index in the TrackLayout
    int32_t groupTrack = 0; // row inside the bus
    ProcMode procMode = ProcMode::Plain;
    float fadeIn = 0.01f;
    float fadeOut = 0.05f;
    float continuity = 0.3f;
    float audioSyncOffset = 0.0f;
    bool syncTransient = false;
    bool legacyTransient = false;
    bool xfadeOut = false;
    int16_t packRow = -1;
    int32_t fmt = 0;
    int32_t srcFmt = -1;
    bool muted = false;
    bool sourceMissing = false;
    int8_t foldPin = 0;
    int32_t foldTarget = -1;
    float srcW = -1.0f;
    bool support = false;
    float layerGain = 1.0f;
    float userVolume = 1.0f;
    float normGain = 1.0f;
    LayerCurve<128> fillGain;
    bool hasFillGain = false;
    LayerCurve<32> deconGain;
    bool hasDeconGain = false;
    float deconOffset = 0.0f;
    LayerCurve<256> intGain;
    bool hasIntGain = false;
    float pitchShift = 0.0f;
    float pitchVarShift = 0.0f;
    bool reversed = false;
    float regionPitchHz = 0.0f;
    int32_t regionPitchNote = -1;
    float regionPitchCents = 0.0f;
    float regionPitchConfidence = 0.0f;
    bool fillLoop = false;
    std::vector<FillChunkInfo> fillChunks;
    OutOfLine<AlloySources> alloySources; // read through alloyMid() and the rest
    float alloyTilt = 0.0f;
    int32_t alloySeed = 0;
    bool alloyIntLead = false;
    OutOfLine<ScatterParts> scatterParts; // read through scatterLane() and the rest
    LayerCurve<32> alloyW;
    bool hasAlloyW = false;
    AlloyParams alloyParams;
    std::vector<LayerSnapshot> history; // oldest first, at most kMaxHistory
    int32_t historyPos = -1;            // -1 at the newest
    // A placeholder cast without a library file ("[Sketch] Spot"): renders
    // silence. Not stored.
    bool sketch = false;

    // Working values of the render cache and the delivery fit follow here;
    // documents never store them.
    bool silent = false;          // render silence of duration without reading (a failed source)
    float scaleCorrection = 0.0f; // semitones the scale added to pitchShift
    // Spectral balance over five bands, lowest first; all 0 when unknown.
    float bandWeights[5] = {};
    // Set only on a delivery fit's copy: 0 ordinary, 1 folded member (ships
    // inside a comp), 2 fold comp, 3 not placed; fitComp is the comp result
    // that carries a folded member, -1 otherwise.
    uint8_t fitRole = 0;
    int32_t fitComp = -1;

    // Level curves of the arrangement passes, 32 linear gains from the
    // block's start to its end; deconGain carries their product.
    LayerCurve<32> densityGain;
    bool hasDensityGain = false;
    LayerCurve<32> heroGain;
    bool hasHeroGain = false;

    const AlloySource& alloyMid() const { return alloySources.Get().mid; }
    const AlloySource& alloyHigh() const { return alloySources.Get().high; }
    const AlloySource& alloyEnv() const { return alloySources.Get().env; }
    int32_t scatterLane() const { return scatterParts.Get().lane; }
    const std::vector<ScatterSource>& scatterSources() const { return scatterParts.Get().sources; }
    const std::vector<Scatter::Slice>& scatterSlices() const { return scatterParts.Get().slices; }
    float scatterSliceLen() const { return scatterParts.Get().sliceLen; }
    int32_t scatterAttack() const { return scatterParts.Get().attack; }
    const std::vector<ScatterHit>& scatterHits() const { return scatterParts.Get().hits; }

    // Records the current source choice before it is replaced.
    void PushHistory();
    // Makes a recorded choice current again.
    void ApplySnapshot(const LayerSnapshot& s);
    // The span of chunk k as fractions 0..1 of the fill; false when there is none.
    bool FillChunkSpan(int k, float& start, float& end) const;
    // The chunk that plays at fraction t, -1 when there is none.
    int FillChunkAt(float t, float* start = nullptr, float* end = nullptr) const;
};

// A session holds hundreds of thousands of layers and an edit inserts or
// erases some in the middle: a tiered list moves a thousand of them where a
// std::vector would move every one after the place.
using LayerList = TieredVector<ResultBlock>;
