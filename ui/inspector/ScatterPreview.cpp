/*
 * Feeds the scatter preview's tick with the program's state and draws its runs as dots in the pan
 * pad. The tick packs frame, mouse and transport into a plain struct and advances the shared
 * g_scPreview; the advance calls back here for the event's controls, their key, its mute and
 * timing, and pending jobs. Drawing only reads a run, and places each dot with functions that
 * depend on nothing but their arguments.
 */
#include "ui/inspector/ScatterPreview.h"

#include "audio/cache/KeyHash.h"
#include "audio/generators/ScatterJobs.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"

#include <mutex>

ScatterPreview g_scPreview;

Scatter::Controls ScatterPreviewControlsOf(const SyncEvent& event)
{
    return Engine::ScatterControlsOf(event, Scatter::MeanWeight(event));
}

uint64_t ScatterControlsKey(const Scatter::Controls& c)
{
    // A run keeps the key it was made with, and the tick replaces runs whose key differs. A
    // control missing from this hash could change without the preview noticing.
    Fnv64 h;
    h.Float(c.duration);
    h.Float(c.meanWeight);
    h.Int32(c.swarm);
    h.Float(c.floatAmount);
    h.Float(c.maxRate);
    h.Float(c.throwAmount);
    h.Float(c.bounce);
    h.Float(c.rhythm);
    h.Float(c.speed);
    h.Float(c.life);
    h.Float(c.length);
    h.Float(c.stereoWidth);
    h.Float(c.pitchRange);
    h.Int32((int32_t)c.seed);
    // The count first, so curves of different lengths never run together.
    h.Int32((int32_t)std::min<size_t>(c.density.size(), INT32_MAX));
    for (float v : c.density)
        h.Float(v);
    return h.h;
}

bool ScatterJobPendingFor(int eventIndex)
{
    // One lock spans running, queued and done, so all three checks see the same moment. A finished
    // job counts until it leaves done.
    ScatterJobs& j = g_scatterJobs;
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.running == eventIndex)
        return true;
    for (const ScatterJobs::Job& q : j.queue)
        if (q.event == eventIndex)
            return true;
    for (const ScatterJobs::Job& d : j.done)
        if (d.event == eventIndex)
            return true;
    return false;
}

bool ScatterPreviewEventMuted(const SyncEvent& event) { return event.muted; }
float ScatterPreviewEventStart(const SyncEvent& event) { return event.time - event.syncOffset; }
float ScatterPreviewEventDuration(const SyncEvent& event) { return event.duration; }

void ScatterPreviewTick(const SyncEvent& event, int eventIndex)
{
    // Without a Dear ImGui context the frame number stays 0, so a repeated tick for the same
    // unmuted event returns early.
    ScatterTickInput in;
    if (ImGui::GetCurrentContext()) {
        in.frame = ImGui::GetFrameCount();
        in.frameSeconds = ImGui::GetIO().DeltaTime;
        in.mouseHeld = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    }
    in.playhead = ui.playhead;
    in.playing = ui.playing;
    in.windowVisible = ui.windowVisible;
    if (ScatterPreviewAdvance(g_scPreview, event, eventIndex, in))
        ui.animating = true;
}

// [SECTION] drawing helpers

float ScatterCreatureX(const Scatter::Creature& c, float age)
{
    // The path is a loop of 19.2, there and back over a width of 9.6, with the second half
    // mirrored. A raw position of 12.2 gives a path of 12, which folds to 19.2 - 12 + 0.2 = 7.4.
    float path = c.x0 + c.drift * age + c.swayAmp * std::sin(c.swayRate * age + c.swayPhase) - 0.2f;
    path = std::fmod(path, 19.2f);
    if (path < 0.0f)
        path += 19.2f;
    // A non-finite path lands in the middle, at x = 5.
    if (!std::isfinite(path))
        path = 4.8f;
    return (path <= 9.6f ? path : 19.2f - path) + 0.2f;
}

float ScatterCreatureHeight(const Scatter::Creature& c, float age)
{
    return c.height0 + c.bobAmp * std::sin(age * c.bobRate + c.bobPhase);
}

ScatterPanPoint ScatterPanPointOf(float x, float depth, float centreX, float centreY)
{
    ScatterPanPoint q;
    const float X = (x - 5.0f) * 4.0f;
    const float D = std::max(depth, 0.5f);
    // The fraction of a large scaled sine works as a hash: equal depths give equal jitter, so a
    // dot does not flicker between frames.
    const float s = std::sin(D * 127.1f + 311.7f) * 43758.547f;
    const float fr = s - std::floor(s);
    q.pan = std::clamp(centreX + std::clamp(X / 20.0f, -1.0f, 1.0f), -1.0f, 1.0f);
    q.front = std::clamp(centreY + (2.0f * fr - 1.0f), -1.0f, 1.0f);
    // The factor is 1 up to a distance of 1.5 and then falls towards 0.4; at 9.5 it is 0.6 / 2 +
    // 0.4 = 0.7.
    q.near = 0.6f / (std::max(0.0f, std::sqrt(X * X + D * D) - 1.5f) * 0.125f + 1.0f) + 0.4f;
    return q;
}

namespace {

int ScatterPreviewAlphaOf(float a)
{
    return std::isfinite(a) ? (int)std::clamp(a, 0.0f, 255.0f) : 0;
}

ImU32 ScatterPreviewWithAlpha(ImU32 colour, int alpha)
{
    return (colour & ~IM_COL32_A_MASK) | ((ImU32)alpha << IM_COL32_A_SHIFT);
}

} // namespace

int DrawScatterPreviewRun(const ScatterRun& run, ImDrawList* drawList, ImVec2 origin, float scale, float centreX,
                          float centreY, ImU32 colour)
{
    if (!drawList || !run.Live())
        return 0;
    const Scatter::Sim& sim = *run.sim;
    const float cx = std::clamp(std::isfinite(centreX) ? centreX : 0.0f, -1.0f, 1.0f);
    const float cy = std::clamp(std::isfinite(centreY) ? centreY : 0.0f, -1.0f, 1.0f);
    const float base = (float)((colour >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    auto dot = [&](float x, float depth, float radius, float alpha) {
        const ScatterPanPoint q = ScatterPanPointOf(x, depth, cx, cy);
        const int a = ScatterPreviewAlphaOf(alpha * q.near * base);
        // Alpha is truncated to a whole number, so a dot fainter than 1 is neither drawn nor
        // counted.
        if (a <= 0)
            return false;
        drawList->AddCircleFilled(ImVec2(origin.x + scale * q.pan, origin.y - scale * q.front), radius,
                                  ScatterPreviewWithAlpha(colour, a), 8);
        return true;
    };
    int drawn = 0;
    if (!sim.swarm) {
        for (const Scatter::Particle& pt : sim.particles) {
            const float fade = pt.dropIn > 0.0f ? std::min(1.0f, pt.age / pt.dropIn) : 1.0f;
            if (dot(pt.x, pt.depth, 1.6f, 110.0f * fade))
                drawn++;
        }
        return drawn;
    }
    ForEachLiveCreature(sim, 3000, [&](const Scatter::Creature& c, float presence, float age) {
        if (dot(ScatterCreatureX(c, age), c.depth, 1.8f, 150.0f * presence))
            drawn++;
    });
    return drawn;
}
