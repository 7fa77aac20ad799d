#pragma once
// A machine as busy as a sound designer's during a long build, for as long as
// the object lives: a process spinning on every core this process may use,
// and the program's own cache build rendering over and over beside them.
// Header-only: the build runs the program's audio code, which the support
// library does not link. The spinners die with the process that made them,
// even when it is killed, and after ten minutes in any case.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "model/ResultBlock.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct BusyMachine {
    std::vector<pid_t> spinners;
    std::thread build;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> builds{0}; // cache builds finished
    std::string source;             // the build's sound file

    // `spinnersWanted` < 0: one per core this process may use.
    explicit BusyMachine(bool cacheBuild = true, int spinnersWanted = -1)
    {
        int n = spinnersWanted;
        if (n < 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        }
        const pid_t parent = ::getpid();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only calls that are safe after a fork of a threaded process.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                ::alarm(600);
                volatile uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                spinners.push_back(pid);
        }
        if (cacheBuild)
            StartBuild();
    }
    ~BusyMachine()
    {
        stop.store(true);
        if (build.joinable())
            build.join();
        for (pid_t pid : spinners) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (!source.empty())
            std::remove(source.c_str());
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    // Two hundred five-second stereo blocks, each from its own region of a
    // 44.1 kHz file, so every block is decoded and resampled; the decoded
    // audio is forgotten before each build.
    void StartBuild()
    {
        source = TestEnv::MakeScratchDir("busy") + "/source.wav";
        WavFixture::Spec s;
        s.channels = 2;
        s.rate = 44100;
        s.bits = 24;
        s.frames = 60 * 44100;
        s.gen = WavFixture::Sine(330.0, 44100, 0.4);
        if (!WavFixture::Write(source, s))
            return;
        build = std::thread([this] {
            LayerList results(200);
            for (int i = 0; i < 200; i++) {
                ResultBlock& r = results[(size_t)i];
                r.filepath = source;
                r.sourceOffset = 0.25f * (float)i;
                r.sourceDuration = 5.0f;
                r.duration = 5.0f;
                r.startTime = 2.0f * (float)i;
                r.fmt = 1;
                r.eventIdx = -1;
            }
            auto mix = std::make_unique<AudioMixerState>();
            while (!stop.load()) {
                g_audioCache.Clear();
                mix->BeginBuildCache(48000, 200);
                mix->CacheBlocks(results, 48000, nullptr, 0, nullptr, ScaleType::Off, 0, &stop, nullptr);
                mix->FinalizeBuildCache(true);
                if (!stop.load())
                    builds.fetch_add(1);
            }
        });
    }
};
