#include "audio/output/AudioOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

AudioOutput g_audioOutput;

namespace {

constexpr int kMaxRenderChunk = 4096; // the renders' fixed scratch size
constexpr const char* kOpenFailed = "Could not open audio device";

inline float CatmullRom(float y0, float y1, float y2, float y3, float f)
{
    return y1 + 0.5f * f * ((y2 - y0) + f * ((2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3) + f * (3.0f * (y1 - y2) + y3 - y0)));
}

} // namespace

AudioOutput::~AudioOutput()
{
    // Frees the members only: the shell closes the stream at quit.
}

void AudioOutput::CreateApi(int a)
{
    rt = Platform::CreateAudioBackend(a);
    api = rt ? rt->getCurrentApi() : Platform::kApiUnspecified;
}

void AudioOutput::Init(RenderStereoFn stereo, std::atomic<bool>* playingFlag, int mix, RenderMultiFn multi)
{
    renderStereo = std::move(stereo);
    renderMulti = std::move(multi);
    playing = playingFlag;
    mixRate = mix;
    DestroyApi();
    wantedApi = api = Platform::kApiUnspecified;
    CreateApi(wantedApi);
    RefreshDevices();
    if (!rt || devices.empty())
        DestroyApi();
    else if (OpenDefaultDevice(mix))
        return;
    status = kOpenFailed;
}

void AudioOutput::RefreshDevices()
{
    if (!rt)
        return;
    std::vector<AudioDevice> list;
    const unsigned def = rt->getDefaultOutputDevice();
    for (unsigned id : rt->getDeviceIds()) {
        const Platform::AudioDeviceInfo info = rt->getDeviceInfo(id);
        if (info.outputChannels < 2)
            continue;
        AudioDevice d;
        d.id = id;
        d.name = info.name;
        d.isDefault = id == def;
        d.outputChannels = (int32_t)info.outputChannels;
        list.push_back(std::move(d));
    }
    // Names must tell devices apart in menus and preferences.
    std::vector<std::string> original(list.size());
    for (size_t i = 0; i < list.size(); i++)
        original[i] = list[i].name;
    for (size_t i = 1; i < list.size(); i++) {
        int same = 0;
        for (size_t j = 0; j < i; j++)
            same += original[j] == original[i];
        if (same == 0)
            continue;
        for (int n = same + 1;; n++) {
            const std::string candidate = original[i] + " " + std::to_string(n);
            bool clash = false;
            for (size_t j = 0; j < list.size() && !clash; j++)
                clash = j != i && (j < i ? list[j].name : original[j]) == candidate;
            if (!clash) {
                list[i].name = candidate;
                break;
            }
        }
    }
    devices = std::move(list);
    // RtAudio 5 ids are positions in its list, which shift when a device is
    // plugged in or out: the device in use is re-found by its name and its id
    // follows. When it is gone the index is 0; before anything was opened
    // the id is all there is.
    deviceIndex = 0;
    bool found = false;
    if (!deviceName.empty())
        for (size_t i = 0; i < devices.size() && !found; i++)
            if (devices[i].name == deviceName) {
                deviceIndex = (int32_t)i;
                deviceId = devices[i].id;
                found = true;
            }
    if (!found && deviceName.empty())
        for (size_t i = 0; i < devices.size(); i++)
            if (devices[i].id == deviceId)
                deviceIndex = (int32_t)i;
}

bool AudioOutput::OpenDefaultDevice(int mix)
{
    if (!rt || devices.empty())
        return false;
    deviceId = rt->getDefaultOutputDevice();
    deviceIndex = 0;
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == deviceId)
            deviceIndex = (int32_t)i;
    std::lock_guard<std::mutex> lock(mutex);
    return OpenStreamLocked(deviceId, mix);
}

int AudioOutput::SnapBufferFrames(int frames)
{
    static const int kSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
    int best = kSizes[0];
    for (int s : kSizes)
        if (std::abs(s - frames) < std::abs(best - frames))
            best = s; // strict: on a tie the smaller size stays
    return best;
}

bool AudioOutput::OpenStreamLocked(unsigned id, int mix)
{
    if (!rt)
        return false;
    if (rt->isStreamOpen()) {
        rt->stopStream();
        rt->closeStream();
    }
    running = false;

    const Platform::AudioDeviceInfo info = rt->getDeviceInfo(id);
    int rate = mix;
    if (!info.sampleRates.empty()) {
        if (std::find(info.sampleRates.begin(), info.sampleRates.end(), (unsigned)mix) == info.sampleRates.end())
            rate = info.preferredSampleRate ? (int)info.preferredSampleRate : (int)info.sampleRates.back();
    } else if (info.preferredSampleRate) {
        rate = (int)info.preferredSampleRate;
    }
    const int wanted = monitorChannels < 3 ? 2 : monitorChannels;
    const int deviceChannels = info.outputChannels ? (int)info.outputChannels : 2;
    int channels = deviceChannels >= wanted ? wanted : std::min(deviceChannels, 2);
    const unsigned asked = (unsigned)SnapBufferFrames(requestedBufferFrames);
    unsigned frames = asked;

    Platform::AudioError err =
        rt->openStream(id, (unsigned)channels, (unsigned)rate, &frames, &AudioOutput::AudioCallback, this, "Tarnwell");
    if (err != Platform::AudioError::None && channels != 2) {
        channels = 2;
        frames = asked;
        err = rt->openStream(id, 2u, (unsigned)rate, &frames, &AudioOutput::AudioCallback, this, "Tarnwell");
    }
    if (err != Platform::AudioError::None)
        return false;
    if (frames == 0) {
        rt->closeStream();
        return false;
    }

    deviceId = id;
    deviceName.clear();
    for (const AudioDevice& d : devices)
        if (d.id == id)
            deviceName = d.name;
    mixRate = mix;
    streamRate = rate;
    streamChannels = channels;
    bufferFrames = (int32_t)frames;
    openedBufferFrames = (int32_t)asked;
    phase = 0.0;
    heldFrames = 1; // one frame of history before the read position

    const double r = streamRate < 1 ? 1.0 : (double)mixRate / (double)streamRate;
    int64_t cap = (int64_t)std::ceil((double)std::max(2 * bufferFrames, 4096) * std::max(1.0, r));
    cap = cap < 58 ? 64 : cap + 7;
    bufL.assign((size_t)cap, 0.0f);
    bufR.assign((size_t)cap, 0.0f);
    bufMulti.assign((size_t)cap * (size_t)std::max(channels, 1), 0.0f);
    mixFramesRendered = 0;
    framesOut = 0;

    if (rt->startStream() != Platform::AudioError::None) {
        rt->closeStream();
        return false;
    }
    latencyFrames = streamRate < 1 ? 0 : bufferFrames + (int32_t)std::max(rt->getStreamLatency(), 0L);
    running = true;
    status.clear();

    deviceRate = rt->isStreamOpen() ? (int32_t)rt->getStreamSampleRate() : 0;
    if (deviceRate > 0 && deviceRate != streamRate) {
        char msg[224];
        snprintf(msg, sizeof msg,
                 "Device is running at %d Hz, not %d Hz - the system is resampling. Set the device to %d Hz for a "
                 "clean path.",
                 deviceRate, streamRate, streamRate);
        status = msg;
        printf("[Audio] Rate mismatch: stream opened at %d Hz, hardware mix format is %d Hz (OS-side sample-rate "
               "conversion is active).\n",
               streamRate, deviceRate);
    }
    return true;
}

void AudioOutput::DestroyApi()
{
    running = false;
    if (rt) {
        if (rt->isStreamOpen()) {
            rt->stopStream();
            rt->closeStream();
        }
        rt.reset();
    }
    api = Platform::kApiUnspecified;
    devices.clear();
    deviceIndex = 0;
}

int AudioOutput::AudioCallback(void* output, void*, unsigned frames, double, unsigned, void* user)
{
    AudioOutput& o = *static_cast<AudioOutput*>(user);
    float* out = static_cast<float*>(output);
    const int n = (int)frames;
    const int c = o.streamChannels;
    if (c == 2 && o.renderStereo)
        o.FillStereo(out, n);
    else if (c > 0 && o.renderMulti)
        o.FillMulti(out, c, n);
    else
        std::memset(out, 0, sizeof(float) * (size_t)n * (size_t)std::max(c, 1));
    return 0;
}

// The mix-to-device rate conversion both paths share: render(at, k) renders
// k mix frames after `at` held frames, emit(j, i0, i1, i2, i3, f) writes
// device frame j from four held frames, drop(d) discards the first d held
// frames. False when the buffers cannot hold one device frame.
template <class RenderFn, class EmitFn, class DropFn>
static bool ConvertRate(AudioOutput& o, int n, int cap, RenderFn&& render, EmitFn&& emit, DropFn&& drop)
{
    const double r = o.streamRate > 0 ? (double)o.mixRate / (double)o.streamRate : 0.0;
    const int K = r > 0.0 && cap > 6 ? (int)std::floor((double)(cap - 6) / r) : 0;
    if (K < 1)
        return false;
    for (int done = 0; done < n;) {
        const int m = std::min(n - done, K);
        double p = o.phase + 1.0;
        const int need = std::max((int)std::floor(m * r + p), (int)std::floor((m - 1) * r + p) + 3);
        while (o.heldFrames < need) {
            const int k = std::min(need - o.heldFrames, kMaxRenderChunk);
            render(o.heldFrames, k);
            o.heldFrames += k;
            o.mixFramesRendered.fetch_add((uint64_t)k, std::memory_order_relaxed);
        }
        const int last = o.heldFrames - 1;
        for (int j = 0; j < m; j++, p += r) {
            const int i = (int)p;
            emit(done + j, std::max(i - 1, 0), i, std::min(i + 1, last), std::min(i + 2, last),
                 (float)(p - (double)i));
        }
        o.framesOut.fetch_add((uint64_t)m, std::memory_order_relaxed);
        const int b = (int)p;
        if (b >= 2) {
            const int d = std::min(b - 1, o.heldFrames);
            drop(d);
            o.heldFrames -= d;
        }
        o.phase = p - (double)b;
        done += m;
    }
    return true;
}

void AudioOutput::FillStereo(float* out, int n)
{
    const int cap = (int)bufL.size();
    float* L = bufL.data();
    float* R = bufR.data();
    if (mixRate == streamRate) {
        for (int done = 0; done < n;) {
            const int k = std::min({cap, n - done, kMaxRenderChunk});
            if (k <= 0)
                break;
            renderStereo(L, R, k);
            for (int i = 0; i < k; i++) {
                out[2 * (done + i)] = L[i];
                out[2 * (done + i) + 1] = R[i];
            }
            done += k;
        }
        return;
    }
    const bool ok = ConvertRate(
        *this, n, cap, [&](int at, int k) { renderStereo(L + at, R + at, k); },
        [&](int j, int i0, int i1, int i2, int i3, float f) {
            out[2 * j] = CatmullRom(L[i0], L[i1], L[i2], L[i3], f);
            out[2 * j + 1] = CatmullRom(R[i0], R[i1], R[i2], R[i3], f);
        },
        [&](int d) {
            std::memmove(L, L + d, sizeof(float) * (size_t)(heldFrames - d));
            std::memmove(R, R + d, sizeof(float) * (size_t)(heldFrames - d));
        });
    if (!ok)
        std::memset(out, 0, sizeof(float) * (size_t)n * 2);
}

void AudioOutput::FillMulti(float* out, int c, int n)
{
    const int cap = (int)(bufMulti.size() / (size_t)c);
    float* B = bufMulti.data();
    if (mixRate == streamRate) {
        for (int done = 0; done < n;) {
            const int k = std::min({cap, n - done, kMaxRenderChunk});
            if (k <= 0)
                break;
            renderMulti(B, c, k);
            std::memcpy(out + (size_t)done * c, B, sizeof(float) * (size_t)k * (size_t)c);
            done += k;
        }
        return;
    }
    const bool ok = ConvertRate(
        *this, n, cap, [&](int at, int k) { renderMulti(B + (size_t)at * c, c, k); },
        [&](int j, int i0, int i1, int i2, int i3, float f) {
            float* o = out + (size_t)j * c;
            for (int ch = 0; ch < c; ch++)
                o[ch] = CatmullRom(B[(size_t)i0 * c + ch], B[(size_t)i1 * c + ch], B[(size_t)i2 * c + ch],
                                   B[(size_t)i3 * c + ch], f);
        },
        [&](int d) { std::memmove(B, B + (size_t)d * c, sizeof(float) * (size_t)(heldFrames - d) * (size_t)c); });
    if (!ok)
        std::memset(out, 0, sizeof(float) * (size_t)n * (size_t)c);
}
