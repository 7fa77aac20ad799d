/*
 * Two threads that act on the global mixer as an audio callback would, while a test edits `eng`.
 * One only checks and reads the curves of cached blocks under the cache mutex, the other runs the
 * full render; both count passes, which the wait calls watch. CacheBlocksFollowingCurves supplies
 * the blocks.
 */
#include "tests/support/StandInAudio.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"

#include <mutex>
#include <vector>

StandInAudioThread::StandInAudioThread()
{
    thread = std::thread([this]() {
        float sink = 0.0f;
        while (!stop.load()) {
            // A failed try goes round again without counting a pass.
            if (!mixer.cacheMutex.try_lock())
                continue;
            for (const CachedAudio& b : mixer.blocks) {
                if (!b.automation)
                    continue;
                // Compares the pointer with the event's current curve before any read, so a stale
                // one is counted in `bad` and never followed.
                if (b.eventIndex < 0 || b.eventIndex >= (int)eng.events.size() ||
                    b.automation != eng.events.View()[(size_t)b.eventIndex].intensity.data()) {
                    bad++;
                    continue;
                }
                for (int k = 0; k < kCurvePoints; k++)
                    sink += b.automation[k];
                curveReads++;
            }
            mixer.cacheMutex.unlock();
            passes++;
        }
        // The volatile copy keeps the compiler from dropping the curve reads as unused.
        volatile float keep = sink;
        (void)keep;
    });
}

StandInAudioThread::~StandInAudioThread() { Stop(); }

// Do not call this holding the cache mutex or after Stop: no pass could complete and it would spin
// forever.
void StandInAudioThread::WaitForPass()
{
    const int p = passes.load();
    while (passes.load() == p)
        std::this_thread::yield();
}

void StandInAudioThread::Stop()
{
    stop = true;
    if (thread.joinable())
        thread.join();
}

RenderingAudioThread::RenderingAudioThread()
{
    mixer.sampleRate = 48000;
    mixer.cacheReady = true;
    mixer.playing.store(true);
    thread = std::thread([this]() {
        std::vector<float> l(256), r(256);
        while (!stop.load()) {
            // Seeks to 0 before passes 63, 127 and so on, about every 0.34 s of sound.
            if (passes.load() % 64 == 63)
                mixer.pendingSeek.store(0);
            mixer.Render(l.data(), r.data(), 256);
            passes++;
        }
    });
}

RenderingAudioThread::~RenderingAudioThread() { Stop(); }

void RenderingAudioThread::WaitPasses(int n)
{
    const int p = passes.load();
    while (passes.load() < p + n)
        std::this_thread::yield();
}

void RenderingAudioThread::Stop()
{
    stop = true;
    if (thread.joinable())
        thread.join();
    // Only after the join, so playback stays on through the last pass.
    mixer.playing.store(false);
}

void CacheBlocksFollowingCurves()
{
    // Keeps the reader out while the block and fade vectors grow together.
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (int i = 0; i < (int)eng.events.size(); i++) {
        CachedAudio b;
        b.eventIndex = i;
        b.automation = eng.events[(size_t)i].intensity.data();
        b.automationCount = kCurvePoints;
        // Stops at the first matching result; an event without one keeps the block's default uid
        // and index.
        for (int r = 0; r < (int)eng.results.size(); r++)
            if (eng.results[(size_t)r].eventIdx == i) {
                b.uid = eng.results[(size_t)r].uid;
                b.resultIndex = r;
                break;
            }
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.01f);
        mixer.blockFadeOut.push_back(0.05f);
    }
    mixer.blockCount = (int32_t)mixer.blocks.size();
}
