// Changing the output while the program runs, and the watchdog that brings
// sound back after a device is lost. UI thread only; opening and closing hold
// the output mutex, which the device thread never takes.
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"

#include "model/MainWindowHooks.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr float kHealthPeriod = 2.5f;   // seconds between health checks
constexpr double kRetryPeriod = 5.0;    // seconds between retries without a stream

// Clears the mixer's playing flag for a reopen and sets it again afterwards
// (the render ramps back in), so the render never mixes into a stream being
// replaced.
struct PauseMixer {
    std::atomic<bool>* flag;
    bool was;
    explicit PauseMixer(std::atomic<bool>* f) : flag(f), was(f && f->exchange(false)) {}
    ~PauseMixer()
    {
        if (was)
            flag->store(true);
    }
};

} // namespace

int AudioOutput::IndexOfId(unsigned id) const
{
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == id)
            return (int)i;
    return -1;
}

bool AudioOutput::ReopenPaused(unsigned id, int mix)
{
    std::lock_guard<std::mutex> lock(mutex);
    return OpenStreamLocked(id, mix);
}

std::string AudioOutput::CurrentDeviceName() const
{
    if (deviceIndex < 0 || deviceIndex >= (int)devices.size())
        return {};
    return devices[(size_t)deviceIndex].name;
}

bool DeviceBusyText(const std::string& text)
{
    // ALSA says "Device or resource busy"; other back ends "in use".
    std::string lower(text);
    for (char& c : lower)
        c = (char)std::tolower((unsigned char)c);
    return lower.find("busy") != std::string::npos || lower.find("in use") != std::string::npos;
}

std::string AudioOutput::QuotedDevice(const std::string& name)
{
    return name.empty() ? std::string("the audio device") : "\"" + name + "\"";
}

int AudioOutput::ApiFromToken(const std::string& token)
{
    if (token.empty())
        return Platform::kApiUnspecified;
    for (int a = 1; a < 64; a++) {
        const std::string name = Platform::AudioApiName(a);
        if (name.empty())
            break;
        if (name == token)
            return a;
    }
    return Platform::kApiUnspecified;
}

void AudioOutput::ChangeDevice(int index)
{
    if (index < 0 || index >= (int)devices.size())
        return;
    const AudioDevice target = devices[(size_t)index];
    // A device chosen while nothing plays is opened even when its id is the
    // one last used (that stream is gone).
    if (target.id == deviceId && running)
        return;
    PauseMixer pause(playing);
    if (ReopenPaused(target.id, mixRate)) {
        deviceIndex = index;
        return;
    }
    // The back end's reason is read before the previous device's reopen
    // replaces it.
    const bool busy = rt && DeviceBusyText(rt->errorText());
    const bool back = rt && ReopenPaused(deviceId, mixRate);
    status = "Could not open " + QuotedDevice(target.name) + (busy ? " - another application may be using it" : "") +
             (back ? " - staying on the previous device" : " - and the previous device did not reopen");
}

bool AudioOutput::SwitchApi(int newApi)
{
    if (rt && newApi == api)
        return true;
    const int prev = api;
    PauseMixer pause(playing);
    DestroyApi();
    wantedApi = api = newApi;
    CreateApi(newApi);
    RefreshDevices();
    if (!devices.empty() && OpenDefaultDevice(mixRate))
        return true;
    DestroyApi();
    const std::string newName = Platform::AudioApiDisplayName(newApi);
    if (prev != Platform::kApiUnspecified) {
        DestroyApi();
        wantedApi = prev;
        CreateApi(prev);
        RefreshDevices();
        if (OpenDefaultDevice(mixRate)) {
            status = "No usable output on " + newName + " - staying on " + Platform::AudioApiDisplayName(prev);
            return false;
        }
        DestroyApi();
    }
    status = "Could not open any output on " + newName;
    return false;
}

void AudioOutput::ApplyPreferredDevice(const std::string& apiToken, const std::string& name)
{
    if (!rt)
        return;
    const int wanted = ApiFromToken(apiToken);
    if (wanted != Platform::kApiUnspecified && wanted != api && !SwitchApi(wanted))
        return;
    if (name.empty())
        return;
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].name == name) {
            if ((int)i != deviceIndex || devices[i].id != deviceId || !running)
                ChangeDevice((int)i);
            return;
        }
}

bool AudioOutput::ChangeSampleRate(int rate, const std::function<void(int)>& whileStopped)
{
    if (rate <= 0)
        return false;
    if (!rt || rate == mixRate) {
        mixRate = rate; // without a back end the next open uses it
        if (whileStopped)
            whileStopped(rate);
        return true;
    }
    const int old = mixRate;
    PauseMixer pause(playing);
    std::lock_guard<std::mutex> lock(mutex);
    // Closed, not only stopped: a stopped stream's callback may still be
    // finishing a render that reads the mixer's rate and reverb.
    if (rt->isStreamOpen()) {
        rt->stopStream();
        rt->closeStream();
    }
    running = false;
    if (whileStopped)
        whileStopped(rate);
    if (OpenStreamLocked(deviceId, rate))
        return true;
    if (whileStopped)
        whileStopped(old);
    const bool back = OpenStreamLocked(deviceId, old);
    status = "The audio device refused this sample rate";
    if (back)
        return false;
    // No stream at either rate: nothing plays off pitch, and the next open
    // uses the new one.
    mixRate = rate;
    if (whileStopped)
        whileStopped(rate);
    return true;
}

void AudioOutput::SetBufferFrames(int frames)
{
    const int snapped = SnapBufferFrames(frames);
    if (snapped == requestedBufferFrames && snapped == openedBufferFrames)
        return;
    const int old = requestedBufferFrames;
    requestedBufferFrames = snapped;
    if (!rt)
        return;
    PauseMixer pause(playing);
    if (ReopenPaused(deviceId, mixRate))
        return;
    requestedBufferFrames = old;
    ReopenPaused(deviceId, mixRate);
    status = "The audio device refused this buffer size";
}

int AudioOutput::SetMonitorChannels(int channels)
{
    monitorChannels = channels;
    if (!rt)
        return streamChannels;
    PauseMixer pause(playing);
    if (!ReopenPaused(deviceId, mixRate))
        status = "Could not reopen the audio device for this monitor format";
    return streamChannels;
}

void AudioOutput::RescanDevices()
{
    if (rt)
        RefreshDevices();
}

std::string AudioOutput::MonitorChannelMapKey() const
{
    const bool valid = deviceIndex >= 0 && deviceIndex < (int)devices.size();
    return (valid ? devices[(size_t)deviceIndex].name : std::string("default")) + "|" +
           std::to_string(streamChannels >= 3 ? streamChannels : 2);
}

void ApplyMonitorChannelMap()
{
    const auto it = g_audioOutput.monitorChannelMaps.find(g_audioOutput.MonitorChannelMapKey());
    for (int k = 0; k < AudioMixerState::kMeterChannels; k++) {
        int ch = k;
        if (it != g_audioOutput.monitorChannelMaps.end() && k < (int)it->second.size())
            ch = it->second[(size_t)k];
        mixer.monitorChannelMap[k].store(ch, std::memory_order_relaxed);
    }
}

void AudioOutput::CheckStreamHealth()
{
    if (!rt || !running) {
        RetryNoStream();
        return;
    }
    if (rt->isStreamRunning() && !rt->deviceDisconnected()) {
        RefreshLatency();
        return;
    }
    running = false;
    const std::string lost = CurrentDeviceName();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (rt->isStreamOpen()) {
            rt->stopStream();
            rt->closeStream();
        }
    }
    RefreshDevices();
    if (!rt)
        return;
    if (devices.empty()) {
        status = QuotedDevice(lost) + " was lost - no output device to switch to";
        return;
    }
    if (!ReopenAfterLoss(lost, true) && rt)
        status = QuotedDevice(lost) + " was lost - could not reopen any output";
}

void AudioOutput::RetryNoStream()
{
    if (shuttingDown || !renderStereo)
        return;
    const double now = Seams::MonoSeconds();
    if (now < retryAt)
        return;
    retryAt = now + kRetryPeriod;
    if (rt) {
        if (rt->isStreamOpen())
            return;
        const std::string lost = CurrentDeviceName();
        RefreshDevices();
        ReopenAfterLoss(lost, true);
        return;
    }
    // On Linux the library picks a working API when none was asked for.
    const int a = wantedApi;
    DestroyApi();
    wantedApi = api = a;
    CreateApi(a);
    RefreshDevices();
    if (devices.empty()) {
        DestroyApi();
        return;
    }
    if (OpenDefaultDevice(mixRate))
        status = "Audio output found - now playing through " + QuotedDevice(CurrentDeviceName());
}

bool AudioOutput::ReopenAfterLoss(const std::string& lostName, bool tryLost)
{
    if (!rt || devices.empty())
        return false;
    if (tryLost) {
        const int i = IndexOfId(deviceId);
        if (i >= 0 && (lostName.empty() || devices[(size_t)i].name == lostName)) {
            if (ReopenPaused(deviceId, mixRate)) {
                deviceIndex = i;
                status = "Audio output restarted on " + QuotedDevice(devices[(size_t)i].name);
                return true;
            }
            if (!rt)
                return false;
        }
    }
    if (!OpenDefaultDevice(mixRate))
        return false;
    const std::string current = CurrentDeviceName();
    if (lostName.empty() || lostName == current)
        status = "Audio output restarted on " + QuotedDevice(current);
    else
        status = QuotedDevice(lostName) + " is gone - now playing through " + QuotedDevice(current);
    return true;
}

std::string AudioOutput::PollHealth(float frameSeconds)
{
    if (std::isfinite(frameSeconds) && frameSeconds > 0.0f)
        healthClock += frameSeconds;
    if (healthClock >= kHealthPeriod) {
        healthClock = 0.0f;
        CheckStreamHealth();
    } else if ((latencyWantsLine || (latencyReadings > 0 && played.Lines() != latencyLine)) && running && rt &&
               Seams::MonoSeconds() >= latencyRetryAt && played.DeviceFramesAt(Seams::MonoSeconds(), nullptr)) {
        // The first reading after an open came before the played clock had
        // a line to read it against (or on a machine too busy to time it),
        // or the line has moved since (it settles after an open, and steps
        // when the device stalls); read again soon, though not every frame:
        // each call waits on the server.
        latencyRetryAt = Seams::MonoSeconds() + 0.25;
        std::lock_guard<std::mutex> lock(mutex);
        RefreshLatency();
    }
    std::string message;
    message.swap(status);
    return message;
}

void AudioOutputFrameUpkeep(float frameSeconds)
{
    const std::string message = g_audioOutput.PollHealth(frameSeconds);
    if (!message.empty()) {
        StatusAttention(message);
        ui.statusSeconds = 5.0f;
    }
}
