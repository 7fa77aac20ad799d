#pragma once
// A scriptable audio back end for tests: a device list, what openStream
// grants or refuses, and Pull, which plays the device thread by calling the
// stream's callback.
#include "platform/AudioBackend.h"

#include <cstddef>
#include <functional>

namespace Platform {

struct FakeAudioBackend final : AudioBackend {
    struct Device {
        unsigned id = 0;
        AudioDeviceInfo info;
    };
    std::vector<Device> devices;
    unsigned defaultDevice = 0;
    int api = kApiDummy;
    // openStream refuses channel counts above this (0: no limit) and grants
    // grantFrames frames when set (else what was asked).
    unsigned maxChannels = 0;
    unsigned grantFrames = 0;
    bool failStart = false;
    unsigned reportedRate = 0; // rate the "hardware" runs at; 0: the opened rate
    long latency = 0;
    // Called as getStreamLatency answers (a test's clock moving meanwhile: a
    // server slow to answer).
    std::function<void()> onLatencyQuery;
    bool disconnected = false;
    // openStream refuses these rates, and refuses every open while set.
    std::vector<unsigned> refusedRates;
    bool refuseAll = false;
    std::string errorMessage; // what errorText reports

    // What the last successful open asked for.
    bool open = false, running = false;
    unsigned openDevice = 0, openChannels = 0, openRate = 0, openFrames = 0;
    std::string openName;
    int opens = 0; // openStream calls, refused ones included
    AudioCallbackFn callback = nullptr;
    void* user = nullptr;

    // The device with this id goes away; a stream on it stops as a real one
    // does when its device disconnects.
    void Unplug(unsigned id)
    {
        for (size_t i = 0; i < devices.size(); i++)
            if (devices[i].id == id)
                devices.erase(devices.begin() + (ptrdiff_t)i--);
        if (open && openDevice == id)
            disconnected = true;
    }

    // Calls the callback for `frames` frames; returns the interleaved output.
    std::vector<float> Pull(unsigned frames)
    {
        std::vector<float> out((size_t)frames * (openChannels ? openChannels : 1), -9.0f);
        if (callback)
            callback(out.data(), nullptr, frames, 0.0, 0, user);
        return out;
    }

    int getCurrentApi() override { return api; }
    std::vector<unsigned> getDeviceIds() override
    {
        std::vector<unsigned> ids;
        for (const Device& d : devices)
            ids.push_back(d.id);
        return ids;
    }
    AudioDeviceInfo getDeviceInfo(unsigned id) override
    {
        for (const Device& d : devices)
            if (d.id == id)
                return d.info;
        return {};
    }
    unsigned getDefaultOutputDevice() override { return defaultDevice; }
    AudioError openStream(unsigned deviceId, unsigned channels, unsigned sampleRate, unsigned* bufferFrames,
                          AudioCallbackFn cb, void* u, const std::string& name) override
    {
        opens++;
        if (maxChannels && channels > maxChannels)
            return AudioError::InvalidParameter;
        bool listed = false;
        for (const Device& d : devices)
            listed = listed || d.id == deviceId;
        if (!listed || refuseAll)
            return AudioError::InvalidDevice;
        for (unsigned r : refusedRates)
            if (r == sampleRate)
                return AudioError::InvalidParameter;
        if (grantFrames)
            *bufferFrames = grantFrames == ~0u ? 0 : grantFrames;
        open = true;
        disconnected = false;
        openDevice = deviceId;
        openChannels = channels;
        openRate = sampleRate;
        openFrames = *bufferFrames;
        openName = name;
        callback = cb;
        user = u;
        return AudioError::None;
    }
    AudioError startStream() override
    {
        if (failStart)
            return AudioError::SystemError;
        running = true;
        return AudioError::None;
    }
    AudioError stopStream() override
    {
        running = false;
        return AudioError::None;
    }
    void closeStream() override
    {
        open = running = false;
        callback = nullptr;
    }
    bool isStreamOpen() override { return open; }
    bool isStreamRunning() override { return running; }
    unsigned getStreamSampleRate() override { return open ? (reportedRate ? reportedRate : openRate) : 0; }
    long getStreamLatency() override
    {
        if (onLatencyQuery)
            onLatencyQuery();
        return latency;
    }
    bool deviceDisconnected() override { return disconnected; }
    std::string errorText() override { return errorMessage; }
};

} // namespace Platform
