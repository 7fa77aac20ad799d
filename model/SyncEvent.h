#pragma once
// One event on the timeline: a span of time with a shape, casting keywords,
// weight and intensity curves and the settings casting, the generators and the
// render cache read. Field names are the document keys. A SyncEvent is a value:
// copies are deep except for shapeMemory entries and preAlloy, which are shared
// and read-only once made.
#include "model/Curve.h"
#include "model/ResultBlock.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The rendered blocks of one event kept with a shape memory. Defined by the
// render cache (audio/), which alone looks inside.
struct ShapeAudio;

// Where an event's intensity curve comes from. The numbers are the ones
// project files store.
enum class IntensityMode : int32_t {
    FollowsPeak = 0, // rebuilt from the peak (syncOffset)
    EmptyFill = 1,   // an empty fill made from the timeline's menu
    Drawn = 2,       // drawn or traced, and kept
};

struct SyncEvent {
    struct EventEQ {
        struct Bell {
            float freq = 0.0f; // Hz
            float gain = 0.0f; // dB
            float q = 1.0f;
        };
        static constexpr float kHighCutMin = 20.0f;

        float lowCut = 0.0f;  // Hz, 0 = off
        float highCut = 0.0f; // Hz, 0 = off
        Bell bell1{250.0f, 0.0f, 1.0f};
        Bell bell2{3000.0f, 0.0f, 1.0f};
        bool bypass = false;

        // Sanitises the EQ in place: finite values inside their ranges, cuts
        // ordered, bells ordered by frequency. bypass is left alone.
        void Clamp();
        // Exact comparison of the nine values; a NaN counts as different.
        bool operator!=(const EventEQ& o) const;
        bool operator==(const EventEQ& o) const { return !(*this != o); }
    };

    // What the event was under one shape; immutable once stored.
    struct ShapeMemory {
        ShapeType shape = ShapeType::Spot;
        Curve intensity{};
        Curve weight{};
        IntensityMode intensityMode = IntensityMode::FollowsPeak;
        float syncOffset = 0.0f;
        float spread = 0.0f;
        float intensityScale = 1.0f;
        float weightOffset = 0.0f;
        float duration = 0.0f;
        bool locked = false;
        bool pinned = false;
        std::vector<std::string> pinnedFiles;
        std::vector<std::string> pinnedFileIds;
        std::vector<uint8_t> bedLayerLoop;
        std::vector<float> bedLayerWeight;
        LayerList results;
        float anchor = 0.0f; // time - syncOffset when taken
        std::shared_ptr<ShapeAudio> audio;
    };

    float time = 0.0f;
    float duration = 0.0f;
    float spread = 0.0f;
    float weightCenter = 0.0f;
    float intensityScale = 1.0f;
    float weightOffset = 0.0f;
    float syncOffset = 0.0f;
    ShapeType shape = ShapeType::Spot;
    int32_t userShapeIdx = -1;
    bool locked = false;
    // Set by the transport bar's "Unlock all" on the events it unlocked, so
    // "Lock again" locks exactly those; never stored in documents.
    uint8_t relockMark = 0;
    std::vector<std::shared_ptr<const ShapeMemory>> shapeMemory; // not stored in documents
    bool muted = false;
    int8_t fmtOverride = -1;
    bool hero = false;
    bool weightAny = false;
    float gain = 1.0f;
    bool alloy = false;
    float alloyMorph = 1.0f;
    std::string alloyShapeFile;
    std::string alloyShapeId;
    float alloyShapeOffset = 0.0f;
    std::shared_ptr<const LayerList> preAlloy; // shared between copies
    float preAlloyStart = 0.0f;
    float preAlloyDur = 0.0f;
    int32_t lastAlloySeed = 0;
    float pitchVariation = 0.0f;
    int32_t scaleTuneOverride = 0;
    float reverbSend = -1.0f;
    int32_t fillLayers = 0;
    float scatterDensity = 20.0f;
    float scatterThrow = 1.0f;
    float scatterLength = 0.5f;
    float scatterBounce = 0.0f;
    float scatterFloat = 0.0f;
    float scatterSwarmFloat = 1.0f;
    float scatterWidth = 0.7f;
    uint32_t scatterSeed = 1;
    bool legacyScatterSeed = false;
    int32_t scatterVoice = 0;
    float scatterRhythm = 0.0f;
    float scatterLife = 0.5f;
    float scatterSpeed = 0.5f;
    int32_t scatterAttack = 0;
    int32_t scatterSounds = 0;
    int32_t groupOverride = -1;
    bool panManual = false;
    float panX = 0.0f;
    float panY = 1.0f;
    float panZ = 0.0f;
    EventEQ eq;
    int32_t sceneLink = -1;
    int32_t sceneCrossfade = 1;
    bool sceneFill = false;
    char keywords[256] = {};
    char pinnedFile[512] = {};
    std::string pinnedFileId;
    bool pinned = false;
    bool exactLayers = false;
    int32_t conformFlags = 0;
    uint64_t conformSig = 0;
    std::vector<std::string> pinnedFiles;
    std::vector<std::string> pinnedFileIds;
    std::vector<uint8_t> bedLayerLoop;
    std::vector<float> bedLayerWeight;
    float clipSourceOffset = 0.0f;
    float clipSourceDuration = 0.0f;
    float clipFadeIn = -1.0f;
    float clipFadeOut = -1.0f;
    float clipPitchRate = 1.0f;
    bool clipReverse = false;
    float clipWeight = -1.0f;
    std::vector<SyncEvent> bounceSource;
    char folder[64] = {};
    char libFilter[512] = {};
    char presetName[64] = {};
    IntensityMode intensityMode = IntensityMode::FollowsPeak;
    Curve weight{};
    Curve intensity{};
    Curve traceGain{};
    bool hasTraceGain = false;

    // Pinned ids as long as pinnedFiles; missing ids acquired from the resolver.
    void SyncPinIds();
    // Pins a path (byte-exact duplicates are not added); an empty id is acquired.
    void AddPin(const std::string& path, const std::string& fileId);
    // Removes every pin of the path with its id.
    void RemovePin(const std::string& path);

    // Gives the event a shape's defaults: length, spread, peak and curves.
    void ApplyShape(ShapeType s, float weightCenter);
    // Re-derives the intensity curve from the peak for a plain shape event.
    void RebuildFromShape();
};

// Copies a C string into a fixed char field, always NUL-terminated.
template <size_t N>
inline void CopyText(char (&dst)[N], const char* src)
{
    size_t i = 0;
    if (src)
        for (; i + 1 < N && src[i]; i++)
            dst[i] = src[i];
    dst[i] = '\0';
}
