#pragma once
// The audio device layer: the shapes of RtAudio 6 that the output uses, over
// the RtAudio 5.2 that Debian ships (which throws where 6 returns error codes
// and counts devices where 6 lists ids). The output talks only to this
// interface, so tests drive it with FakeAudioBackend.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Output underruns reported by the device layer since the process started.
extern std::atomic<uint64_t> twOutputUnderruns;

namespace Platform {

// RtAudio 6's error codes.
enum class AudioError {
    None,
    Warning,
    NoDevicesFound,
    InvalidDevice,
    DeviceDisconnect,
    MemoryError,
    InvalidParameter,
    InvalidUse,
    DriverError,
    SystemError,
    ThreadError,
};

// RtAudio's API values (0 asks the library to pick one that works).
enum AudioApi : int { kApiUnspecified = 0, kApiAlsa = 1, kApiPulse = 2, kApiOss = 3, kApiJack = 4, kApiDummy = 9 };

// RtAudio's short name of an API ("alsa", "pulse"); empty for a value it does
// not know.
std::string AudioApiName(int api);
// RtAudio's display name of an API ("ALSA"); "Unknown" for a value it does
// not know.
std::string AudioApiDisplayName(int api);

struct AudioDeviceInfo {
    std::string name;
    unsigned outputChannels = 0;
    std::vector<unsigned> sampleRates;
    unsigned preferredSampleRate = 0;
};

// RtAudio's callback: interleaved float frames on the device thread; 0 keeps
// the stream running.
using AudioCallbackFn = int (*)(void* output, void* input, unsigned frames, double streamTime, unsigned status,
                                void* user);

struct AudioBackend {
    virtual ~AudioBackend() = default;
    virtual int getCurrentApi() = 0;
    virtual std::vector<unsigned> getDeviceIds() = 0;
    virtual AudioDeviceInfo getDeviceInfo(unsigned id) = 0;
    virtual unsigned getDefaultOutputDevice() = 0;
    // A float32 output stream of `channels` channels from channel 0, no input;
    // bufferFrames is in-out.
    virtual AudioError openStream(unsigned deviceId, unsigned channels, unsigned sampleRate, unsigned* bufferFrames,
                                  AudioCallbackFn callback, void* user, const std::string& streamName) = 0;
    virtual AudioError startStream() = 0;
    // RtAudio runs the callback outside its stream lock: a callback already
    // under way may still be running when stopStream returns. closeStream
    // joins the callback thread, so after it no callback runs.
    virtual AudioError stopStream() = 0;
    virtual void closeStream() = 0;
    virtual bool isStreamOpen() = 0;
    virtual bool isStreamRunning() = 0;
    virtual unsigned getStreamSampleRate() = 0;
    virtual long getStreamLatency() = 0;
    // The running stream's device went away.
    virtual bool deviceDisconnected() = 0;
    // The last error as a sentence, empty when none.
    virtual std::string errorText() = 0;
};

// RtAudio on the given API (kApiUnspecified: the first that works); null when
// the library cannot be set up at all.
std::unique_ptr<AudioBackend> CreateRtAudioBackend(int api);

// How the output creates its back end; tests point it at a fake and put it
// back to null (null means CreateRtAudioBackend).
extern std::unique_ptr<AudioBackend> (*g_audioBackendFactory)(int api);

// The back end for api through the factory in force.
std::unique_ptr<AudioBackend> CreateAudioBackend(int api);

} // namespace Platform
