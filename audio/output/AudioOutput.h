#pragma once
// The audio device: one back end, the usable output devices, one float32
// output stream, and the device callback that pulls the mixer's renders and
// converts the mix rate to the device's rate when they differ.
#include "dsp/Lanczos16.h"
#include "platform/AudioBackend.h"
#include "platform/PlayedClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    // The mix's sample counter (the mixer's playhead) the played clock
    // follows; null: the device frames handed over (handedFrames).
    const std::atomic<int64_t>* counter = nullptr;
    // Which counter value reaches the device when: fed by every callback,
    // restarted by every open.
    Platform::PlayedClock played;
    // Device frames the callbacks handed over since the open (the callback
    // writes, the latency reading compares).
    std::atomic<int64_t> handedFrames{0};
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
    // The back end's last positive share of the latency, in seconds: a
    // server that answers nothing for a while (busy, restarting) has not
    // lost its buffer. Forgotten with the back end.
    double backendLatencySeconds = 0.0;
    // The last reading was a server's queue taken without the played
    // clock's line (too early after an open): PollHealth reads again.
    bool latencyWantsLine = false;
    // The played clock's line the last queue reading was taken against
    // (PlayedClock::Lines): once the line moves on, PollHealth reads again.
    uint64_t latencyLine = 0;
    double latencyRetryAt = 0.0; // Seams::MonoSeconds of the next such reading
    int32_t latencyReadings = 0; // queue readings against the line since the open
    int32_t latencyAveraged = 0; // refreshes in backendLatencySeconds's running mean
    std::vector<AudioDevice> devices;
    int32_t deviceIndex = 0;
    std::mutex mutex; // the output mutex: opening, closing and the stream fields
    bool running = false;
    std::string status;
    bool shuttingDown = false;
    double retryAt = 0.0; // Seams::MonoSeconds of the earliest next retry without a stream
    // Name of the device the stream was last opened on: RtAudio 5 ids are list
    // positions that shift when a device comes or goes, so the list is
    // re-found by name.
    std::string deviceName;
    // Seconds of UI frames since the last health check.
    float healthClock = 0.0f;
    // Monitor channel maps from the preferences: key (device name or
    // "default", "|", channel count) to the device channel of each monitor
    // channel. The preferences loader fills it; ApplyMonitorChannelMap reads it.
    std::map<std::string, std::vector<int>> monitorChannelMaps;
    // Rate converter state and buffers: sized at open, used only by the
    // callback. The conversion is the program's fixed-ratio resampler run
    // over the endless mix: outPos counts device frames made, heldBase is
    // the mix frame held at the start of the buffers (one planar buffer per
    // channel; bufMulti holds streamChannels of them, cap floats apart).
    const Lanczos16::Plan* plan = nullptr;
    int64_t outPos = 0;
    int64_t heldBase = 0;
    int32_t heldFrames = 0;
    std::vector<float> bufL, bufR, bufMulti;
    std::vector<float> mixScratch; // one interleaved render of up to kRenderChunk frames
    std::vector<float> convOut;    // one channel of kConvertChunk device frames
    static constexpr int kConvertChunk = 1024;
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
    // UI thread, with a stream running: latencyFrames anew from the buffer,
    // the resampler's look-ahead and what the back end (or the sound server
    // behind it) adds. Called at open and by every health check, as the
    // server's share settles once its buffer has filled.
    void RefreshLatency();
    void DestroyApi();
    // Creates the back end for a (0: the library's choice); sets api.
    void CreateApi(int a);

    // Changes while the program runs (UI thread). Each reopens the stream
    // with the mixer paused and, when the new setting is refused, goes back
    // to the old one and leaves a message in `status`.
    void ChangeDevice(int index);
    bool SwitchApi(int newApi);
    // An RtAudio API name ("alsa", "pulse", "jack", "oss"); anything else,
    // or a different case, is unspecified.
    static int ApiFromToken(const std::string& token);
    // The preferences loader's API token and device name.
    void ApplyPreferredDevice(const std::string& apiToken, const std::string& deviceName);
    std::string CurrentDeviceName() const;
    // A new mix rate. whileStopped(rate) runs while no callback can run (the
    // open stream stopped, or none open), so the mixer's rate and reverb
    // change with the stream. False when an open stream refused the rate: the
    // stream is back on the old rate, whileStopped(old) has run, and `status`
    // says so. Without a stream (no back end, or neither rate opens) the rate
    // is simply taken (true).
    bool ChangeSampleRate(int rate, const std::function<void(int)>& whileStopped = {});
    void SetBufferFrames(int frames);
    // Returns the stream's channel count after reopening.
    int SetMonitorChannels(int channels);
    // Renews the device list; the stream keeps running.
    void RescanDevices();
    // The key of the monitor channel map that fits the open stream.
    std::string MonitorChannelMapKey() const;

    // Recovery (UI thread): the watchdog notices a lost device and brings
    // sound back on it, on the default device or on a back end made anew.
    void CheckStreamHealth();
    void RetryNoStream();
    bool ReopenAfterLoss(const std::string& lostName, bool tryLost);
    static std::string QuotedDevice(const std::string& name);
    // The main window's per-frame poll: adds frameSeconds to healthClock,
    // checks the stream every 2.5 s, and returns the pending `status`
    // (clearing it) for the status line; empty when there is none.
    std::string PollHealth(float frameSeconds);

    ~AudioOutput();

private:
    // Opens `id` with the mixer paused; false when the back end refused.
    bool ReopenPaused(unsigned id, int mix);
    int IndexOfId(unsigned id) const;
    void FillStereo(float* out, int n);
    void FillMulti(float* out, int c, int n);
};

extern AudioOutput g_audioOutput;

// A back end's open error that says another program holds the device.
bool DeviceBusyText(const std::string& text);

// The main window calls this once per UI frame: the device watchdog of
// g_audioOutput, whose messages go to the attention status line.
void AudioOutputFrameUpkeep(float frameSeconds);

// Installs the stored channel map for g_audioOutput's stream into the
// mixer's monitorChannelMap (identity where none is stored).
void ApplyMonitorChannelMap();
