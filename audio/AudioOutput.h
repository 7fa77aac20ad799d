#pragma once
// The audio device: one back end, the usable output devices, one float32
// output stream, and the device callback that pulls the mixer's renders and
// converts the mix rate to the device's rate when they differ.
#include "platform/AudioBackend.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AudioDevice {
    uint32_t id = 0;        // back-end device id
    std::string name;       // unique within the list
    bool isDefault = false; // the system's default output
    int32_t outputChannels = 0;
};

struct AudioOutput {
    using RenderStereoFn = std::function<void(float* left, float* right, int frames)>;
    using RenderMultiFn = std::function<void(float* interleaved, int channels, int frames)>;

    std::unique_ptr<Platform::AudioBackend> rt;
    int api = Platform::kApiUnspecified;
    int wantedApi = Platform::kApiUnspecified;
    RenderStereoFn renderStereo;
    RenderMultiFn renderMulti;
    std::atomic<bool>* playing = nullptr;
    uint32_t deviceId = 0;
    int32_t mixRate = 48000;
    int32_t streamRate = 48000;
    int32_t deviceRate = 0;
    int32_t monitorChannels = 2;
    int32_t streamChannels = 2;
    int32_t requestedBufferFrames = 512;
    int32_t openedBufferFrames = 0;
    int32_t bufferFrames = 0;
    int32_t latencyFrames = 0;
    std::vector<AudioDevice> devices;
    int32_t deviceIndex = 0;
    std::mutex mutex; // the output mutex: opening, closing and the stream fields
    bool running = false;
    std::string status;
    bool shuttingDown = false;
    std::chrono::steady_clock::time_point retryAt{};
    // Rate converter state and buffers: sized at open, used only by the callback.
    double phase = 0.0;
    int32_t heldFrames = 0;
    std::vector<float> bufL, bufR, bufMulti;
    std::atomic<uint64_t> mixFramesRendered{0};
    std::atomic<uint64_t> framesOut{0};

    // UI thread at start-up: installs the renders and opens the default device.
    void Init(RenderStereoFn stereo, std::atomic<bool>* playingFlag, int mix, RenderMultiFn multi);
    bool OpenDefaultDevice(int mix);
    // The caller holds `mutex`.
    bool OpenStreamLocked(unsigned id, int mix);
    static int SnapBufferFrames(int frames);
    static int AudioCallback(void* output, void* input, unsigned frames, double streamTime, unsigned status,
                             void* user);
    void RefreshDevices();
    void DestroyApi();
    // Creates the back end for a (0: the library's choice); sets api.
    void CreateApi(int a);

    ~AudioOutput();

private:
    void FillStereo(float* out, int n);
    void FillMulti(float* out, int c, int n);
};

extern AudioOutput g_audioOutput;
