// The stereo render on its own thread: no allocation, no blocking lock and
// flush-to-zero over a long session.
#include "audio/cache/AudioMixerState.h"
#include "platform/Denormals.h"

#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TW_COUNT_LOCKS 0 // the sanitizer owns pthread_mutex_lock
#else
#define TW_COUNT_LOCKS 1
#endif

namespace {
// Both are per thread, so only locks taken by the thread that sets the flag are counted. Locks
// taken meanwhile by other threads pass through unseen.
thread_local bool t_countLocks = false;
thread_local int64_t t_lockCalls = 0;
} // namespace

#if TW_COUNT_LOCKS
// Blocking lock calls of the counting thread, passed on to the C library.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    // A constant initialiser needs no run-time guard, so entering this function takes no lock of
    // its own before the lookup.
    static int (*real)(pthread_mutex_t*) = nullptr;
    if (!real)
        real = (int (*)(pthread_mutex_t*))dlsym(RTLD_NEXT, "pthread_mutex_lock");
    // The call is counted before it is forwarded, so an uncontended lock counts the same as one
    // that has to wait.
    if (t_countLocks)
        t_lockCalls++;
    return real(m);
}
#endif

namespace {

constexpr int kRate = 48000;

// Blocks start every 0.5 s and last 2 s, so up to four overlap. The modulos spread stereo,
// equaliser, tail, intensity and live-edit blocks through the session, so one run crosses all
// these paths.
void BuildSession(AudioMixerState& m, int blocks)
{
    m.sampleRate = kRate;
    InitReverbUnit(*m.reverbUnit, kRate);
    // One-pole coefficients from time constants: 2 ms is 96 frames, giving about 0.0104 per frame,
    // and 200 ms is 9600 frames, giving about 0.0001.
    m.limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * kRate));
    m.limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * kRate));
    DeconEQ::Settings eq;
    eq.lowCut = 120.0f;
    const DeconEQ::SvfSet designed = DeconEQ::DesignSvf(eq, kRate);
    for (int i = 0; i < blocks; i++) {
        CachedAudio b;
        b.start = b.nominalStart = 0.5f * (float)i;
        b.duration = 2.0f;
        b.frames = 2 * kRate;
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.05f * (float)std::sin(0.01 * (double)(k * (i + 1)));
        if (i % 2) {
            b.stereo = true;
            b.right = b.left;
        }
        b.panX = (float)(i % 5) * 0.4f - 0.8f;
        b.bus = i % 4;
        b.eventIndex = i;
        b.reverbSend = 0.3f;
        b.hasIntensity = i % 3 == 0;
        for (float& v : b.intensityCurve)
            v = 0.7f;
        b.liveEdit = i % 50 == 7;
        b.liveRate = 1.1f;
        if (i % 4 == 0) {
            b.eqStates.resize(CachedAudio::kEQChannels);
            b.eqTarget = designed;
            b.eqTargetGen = 1;
        }
        if (i % 10 == 3) {
            b.tailLeft.assign(1440, 0.02f);
            b.tailStartFrame = (int64_t)(b.start * kRate);
        }
        m.blocks.push_back(std::move(b));
        m.blockFadeIn.push_back(0.04f);
        m.blockFadeOut.push_back(0.05f);
    }
    m.tapEvent = 12;
    m.cacheReady = true;
    m.playing = true;
}

} // namespace

// Shows that the hook really intercepts std::mutex. Without this, a count of zero in the long
// render could just mean that nothing was being counted.
TEST(RenderRealTime, LockCounterSeesBlockingLocks)
{
    if (!TW_COUNT_LOCKS)
        GTEST_SKIP() << "lock counting is off under ThreadSanitizer";
    std::mutex mu;
    t_lockCalls = 0;
    t_countLocks = true;
    mu.lock();
    mu.unlock();
    const bool tried = mu.try_lock();
    t_countLocks = false;
    if (tried)
        mu.unlock();
    EXPECT_EQ(t_lockCalls, 1);
}

TEST(RenderRealTime, TenThousandBuffersAllocateNothingAndNeverWait)
{
    // Walking every block, and through the index a built session has.
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "through the block index" : "over every block");
        auto m = std::make_unique<AudioMixerState>();
        BuildSession(*m, 200);
        if (indexed)
            m->PublishBlockIndex();
        std::vector<float> tone(kRate, 0.1f);
        m->PlayPreviewMulti(tone, kRate, 1, nullptr);
        g_videoRefAudioMix = [](float* l, float* r, int frames, int, double) {
            for (int i = 0; i < frames; i++) {
                l[i] += 0.01f;
                r[i] += 0.01f;
            }
        };

        // The counts start at -1, so a zero can only come from the audio thread having written its
        // result.
        int64_t allocations = -1, locks = -1;
        bool flushOn = false;
        float peak = 0.0f;
        bool finite = true;
        std::thread audio([&] {
            std::vector<float> l(512), r(512);
            m->Render(l.data(), r.data(), 512); // the first buffer sets the float mode
            flushOn = Platform::FlushDenormalsEnabled();
            // Counting starts after the thread's own vectors and the first buffer, so their set-up
            // cost is left out.
            AllocCounter::Begin();
            t_lockCalls = 0;
            t_countLocks = true;
            for (int i = 0; i < 10000; i++) {
                // 5001 buffers of 512 frames reach about 53 s. The seek then goes back to 10 s and
                // the rest ends near 63 s, still inside the roughly 101 s session.
                if (i == 5000)
                    m->pendingSeek = 10 * kRate;
                m->Render(l.data(), r.data(), 512);
                for (int k = 0; k < 512; k++) {
                    // Results are gathered in plain variables and asserted after the join, which
                    // keeps gtest out of the counted stretch. The separate finite flag is needed
                    // because std::max here keeps the old peak when the sample is NaN.
                    finite = finite && std::isfinite(l[(size_t)k]) && std::isfinite(r[(size_t)k]);
                    peak = std::max(peak, std::fabs(l[(size_t)k]));
                }
            }
            t_countLocks = false;
            locks = t_lockCalls;
            allocations = AllocCounter::End();
        });
        audio.join();
        // The hook is global, so it is cleared for later tests, and only after the join, when the
        // audio thread can no longer be calling it.
        g_videoRefAudioMix = nullptr;

        EXPECT_TRUE(flushOn) << "flush-to-zero and denormals-are-zero on the audio thread";
        EXPECT_EQ(allocations, 0);
        if (TW_COUNT_LOCKS) {
            EXPECT_EQ(locks, 0);
        }
        EXPECT_TRUE(finite);
        EXPECT_GT(peak, 0.01f) << "the session was heard";
        EXPECT_EQ(m->renderDropouts.load(), 0u);
    }
}
