/*
 * Runs RtAudio 5 behind the AudioBackend interface, turning its exceptions into AudioError codes
 * and its device count into a list of ids. Library calls that may throw go through Guard, which
 * keeps the message for errorText and notes a driver error of an open stream for
 * deviceDisconnected. openStream has to come before startStream: it stores the callback and user
 * pointer to which Trampoline passes each buffer on the device thread. CreateAudioBackend is the
 * way in, through the installed factory or else CreateRtAudioBackend.
 */
#include "platform/AudioBackend.h"
#include "platform/PulseLatency.h"
#include "platform/ThreadPriority.h"

#include <RtAudio.h>

#include <cstdio>

std::atomic<uint64_t> twOutputUnderruns{0};

namespace Platform {

std::unique_ptr<AudioBackend> (*g_audioBackendFactory)(int api) = nullptr;

namespace {

// How long the UI thread waits for the sound server's answer.
constexpr int kPulseAskMs = 100;

// Types without a case of their own end as SystemError. DeviceDisconnect is not produced here; a
// lost device shows through deviceDisconnected instead.
AudioError ErrorOf(const RtAudioError& e)
{
    switch (e.getType()) {
    case RtAudioError::WARNING: case RtAudioError::DEBUG_WARNING: return AudioError::Warning;
    case RtAudioError::NO_DEVICES_FOUND: return AudioError::NoDevicesFound;
    case RtAudioError::INVALID_DEVICE: return AudioError::InvalidDevice;
    case RtAudioError::MEMORY_ERROR: return AudioError::MemoryError;
    case RtAudioError::INVALID_PARAMETER: return AudioError::InvalidParameter;
    case RtAudioError::INVALID_USE: return AudioError::InvalidUse;
    case RtAudioError::DRIVER_ERROR: return AudioError::DriverError;
    case RtAudioError::SYSTEM_ERROR: return AudioError::SystemError;
    case RtAudioError::THREAD_ERROR: return AudioError::ThreadError;
    default: return AudioError::SystemError;
    }
}

struct RtBackend final : AudioBackend {
    // Filled by CreateRtAudioBackend before the object is handed out, so most methods use it
    // without a null check.
    std::unique_ptr<RtAudio> rt;
    AudioCallbackFn userCallback = nullptr;
    void* userData = nullptr;
    std::string lastError;
    // Set in Guard and cleared only by openStream, so it still answers true after the broken
    // stream has been closed.
    std::atomic<bool> disconnected{false};
    // Atomic because openStream clears it on the caller's thread while the device thread reads and
    // sets it.
    std::atomic<bool> placed{false}; // the callback thread's priority is set

    // RtAudio 5 reports underflow in the status argument; count it the way
    // RtAudio 6's overload listener would, then hand over.
    static int Trampoline(void* out, void* in, unsigned frames, double time, RtAudioStreamStatus status, void* user)
    {
        // The user pointer is the `this` given to RtAudio in openStream, so the object must
        // outlive the open stream.
        RtBackend* self = static_cast<RtBackend*>(user);
        // RtAudio starts its device thread at normal priority; a machine busy
        // on every core would take turns with it and the buffer would come
        // late. Once per stream, as the first buffer is asked for: the
        // real-time priority a sound server grants, else the interactive nice.
        if (!self->placed.load(std::memory_order_relaxed)) {
            // Set before the attempt, so a refused priority is not asked for again at every
            // buffer.
            self->placed.store(true, std::memory_order_relaxed);
            if (!ThreadPriority::RaiseToAudioRealtime())
                ThreadPriority::RaiseToInteractive();
        }
        // The status is a set of bits, hence the mask. The counter spans the whole process and
        // does not restart with a new stream.
        if (status & RTAUDIO_OUTPUT_UNDERFLOW)
            twOutputUnderruns.fetch_add(1, std::memory_order_relaxed);
        return self->userCallback(out, in, frames, time, (unsigned)status, self->userData);
    }

    // Errors of a running stream arrive here on the device thread.
    static void ErrorCallback(RtAudioError::Type type, const std::string&)
    {
        (void)type;
    }

    // Runs f on the calling thread and turns what it throws into a code. RtAudioError derives from
    // std::exception, so it must be caught first or its type would be lost. Success leaves
    // lastError alone, and locals that f fills by reference keep their starting values when it
    // throws early.
    template <class F>
    AudioError Guard(F&& f)
    {
        try {
            f();
            return AudioError::None;
        } catch (const RtAudioError& e) {
            lastError = e.getMessage();
            // RtAudio 5 has no disconnect flag: a driver failure of an open
            // stream stands in for it.
            if (e.getType() == RtAudioError::DRIVER_ERROR && rt && rt->isStreamOpen())
                disconnected = true;
            return ErrorOf(e);
        } catch (const std::exception& e) {
            lastError = e.what();
            return AudioError::SystemError;
        }
    }

    int getCurrentApi() override { return rt ? (int)rt->getCurrentApi() : 0; }
    std::vector<unsigned> getDeviceIds() override
    {
        std::vector<unsigned> ids;
        unsigned count = 0;
        // RtAudio 5 numbers devices from 0, so a count of 3 gives ids 0, 1 and 2. If counting
        // throws, count stays 0 and the list is empty.
        Guard([&] { count = rt->getDeviceCount(); });
        for (unsigned i = 0; i < count; i++)
            ids.push_back(i);
        return ids;
    }
    AudioDeviceInfo getDeviceInfo(unsigned id) override
    {
        AudioDeviceInfo out;
        Guard([&] {
            RtAudio::DeviceInfo info = rt->getDeviceInfo(id);
            // Leaves only the lambda: a device that could not be probed comes back with an empty
            // name, 0 channels and no sample rates.
            if (!info.probed)
                return;
            out.name = info.name;
            out.outputChannels = info.outputChannels;
            out.sampleRates = info.sampleRates;
            out.preferredSampleRate = info.preferredSampleRate;
        });
        return out;
    }
    unsigned getDefaultOutputDevice() override
    {
        unsigned id = 0;
        Guard([&] { id = rt->getDefaultOutputDevice(); });
        return id;
    }
    AudioError openStream(unsigned deviceId, unsigned channels, unsigned sampleRate, unsigned* bufferFrames,
                          AudioCallbackFn callback, void* user, const std::string& streamName) override
    {
        // Stored before the stream exists, since the device thread reads them from its first
        // buffer on. Clearing the two flags lets the new stream start without the last one's
        // disconnect and raise its own thread's priority.
        userCallback = callback;
        userData = user;
        disconnected = false;
        placed = false;
        return Guard([&] {
            RtAudio::StreamParameters params;
            params.deviceId = deviceId;
            params.nChannels = channels;
            params.firstChannel = 0;
            RtAudio::StreamOptions options;
            // With no flags the buffers stay interleaved and RtAudio does not schedule its thread
            // as real-time, so options.priority has no effect; Trampoline raises the thread
            // itself.
            options.flags = 0;
            options.numberOfBuffers = 0;
            options.streamName = streamName;
            options.priority = 0;
            rt->openStream(&params, nullptr, RTAUDIO_FLOAT32, sampleRate, bufferFrames, &RtBackend::Trampoline, this,
                           &options, &RtBackend::ErrorCallback);
        });
    }
    AudioError startStream() override { return Guard([&] { rt->startStream(); }); }
    AudioError stopStream() override
    {
        // Stopping a stream that is not running does nothing and answers None.
        return Guard([&] {
            if (rt->isStreamRunning())
                rt->stopStream();
        });
    }
    void closeStream() override
    {
        Guard([&] {
            if (rt->isStreamOpen())
                rt->closeStream();
        });
    }
    bool isStreamOpen() override { return rt->isStreamOpen(); }
    bool isStreamRunning() override { return rt->isStreamRunning(); }
    unsigned getStreamSampleRate() override
    {
        unsigned r = 0;
        Guard([&] {
            if (rt->isStreamOpen())
                r = rt->getStreamSampleRate();
        });
        return r;
    }
    // The answer is in frames. RtAudio's own figure wins when it is positive; without an open
    // stream rate stays 0, so the server is not asked.
    long getStreamLatency() override
    {
        long l = 0;
        unsigned rate = 0;
        Guard([&] {
            if (rt->isStreamOpen()) {
                l = rt->getStreamLatency();
                rate = rt->getStreamSampleRate();
            }
        });
        // RtAudio's PulseAudio API knows nothing of the server's side: ask
        // the server what this process's stream waits there, and the sink.
        if (l <= 0 && rate > 0 && rt->getCurrentApi() == RtAudio::LINUX_PULSE) {
            // This can hold the caller up for the waiting time. An answer of 20000 microseconds at
            // 48000 Hz becomes 960 frames; multiplying in 64 bits before dividing keeps the part
            // below a second.
            const int64_t usec = PulsePlaybackLatencyUsec(kPulseAskMs);
            if (usec > 0)
                l = (long)(usec * (int64_t)rate / 1000000);
        }
        return l;
    }
    bool deviceDisconnected() override { return disconnected.load(); }
    std::string errorText() override { return lastError; }
};

} // namespace

std::string AudioApiName(int api)
{
    if (api < 0 || api >= RtAudio::NUM_APIS)
        return {};
    return RtAudio::getApiName((RtAudio::Api)api);
}

std::string AudioApiDisplayName(int api)
{
    if (api < 0 || api >= RtAudio::NUM_APIS)
        return "Unknown";
    return RtAudio::getApiDisplayName((RtAudio::Api)api);
}

std::unique_ptr<AudioBackend> CreateRtAudioBackend(int api)
{
    auto b = std::make_unique<RtBackend>();
    try {
        // A value outside RtAudio's range becomes 0, which lets the library choose; getCurrentApi
        // then tells which one it took.
        b->rt = std::make_unique<RtAudio>((RtAudio::Api)(api >= 0 && api < RtAudio::NUM_APIS ? api : 0));
        b->rt->showWarnings(false);
    } catch (const RtAudioError& e) {
        fprintf(stderr, "[Audio] %s\n", e.getMessage().c_str());
        return nullptr;
    }
    return b;
}

std::unique_ptr<AudioBackend> CreateAudioBackend(int api)
{
    // A null from an installed factory is passed on; there is no second try with RtAudio.
    return g_audioBackendFactory ? g_audioBackendFactory(api) : CreateRtAudioBackend(api);
}

} // namespace Platform
