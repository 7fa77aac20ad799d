#include "audio/output/AudioOutput.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

AudioOutput g_audioOutput;

namespace {

constexpr int kMaxRenderChunk = 4096; // the renders' fixed scratch size
constexpr const char* kOpenFailed = "Could not open audio device";
// Longest call to the sound server whose queue reading is used, seconds.
constexpr double kQueueReadingSpan = 0.008;
// Refreshes of a server's queue reading averaged, at most (see RefreshLatency).
constexpr int32_t kLatencyAveraged = 8;

// The mix has no end: the resampler is told of a source this long (about
// 700 years at 48 kHz, and small enough that its index arithmetic never
// overflows), so every output past the first few is an interior one.
constexpr int64_t kEndlessMix = int64_t(1) << 50;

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

    // Another device's buffer says nothing of this one's; a new stream's
    // queue is read anew.
    if (id != deviceId)
        backendLatencySeconds = 0.0;
    latencyReadings = 0;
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
    outPos = 0;
    heldBase = 0;
    heldFrames = 0;

    // A mix at another rate than the stream goes through the resampler: the
    // buffers hold a render of one conversion chunk plus the kernel's reach.
    const bool convert = streamRate >= 1 && mixRate != streamRate;
    plan = convert ? Lanczos16::PlanFor(mixRate, streamRate) : nullptr;
    const double r = streamRate < 1 ? 1.0 : (double)mixRate / (double)streamRate;
    int64_t cap = (int64_t)std::ceil((double)std::max(2 * bufferFrames, 4096) * std::max(1.0, r));
    cap = cap < 58 ? 64 : cap + 7;
    if (plan)
        cap = std::max<int64_t>(cap, (int64_t)std::ceil(kConvertChunk * r) + 2 * plan->taps + 8);
    bufL.assign((size_t)cap, 0.0f);
    bufR.assign((size_t)cap, 0.0f);
    bufMulti.assign((size_t)cap * (size_t)std::max(channels, 1), 0.0f);
    mixScratch.assign(plan ? (size_t)kMaxRenderChunk * (size_t)std::max(channels, 1) : 0, 0.0f);
    convOut.assign(plan ? (size_t)kConvertChunk : 0, 0.0f);
    mixFramesRendered = 0;
    framesOut = 0;
    handedFrames = 0;
    played.Restart((double)streamRate, (double)mixRate);

    if (rt->startStream() != Platform::AudioError::None) {
        rt->closeStream();
        return false;
    }
    RefreshLatency();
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

void AudioOutput::RefreshLatency()
{
    if (!rt || streamRate < 1) {
        latencyFrames = 0;
        return;
    }
    // The resampler renders its kernel's reach ahead of what it plays.
    const double r = (double)mixRate / (double)streamRate;
    const int32_t lookAhead = plan ? (int32_t)std::ceil((double)plan->tapsPerSide / r) : 0;
    // A sound server answers with its queue as it stands, which swings by a
    // whole burst between two requests. Read against the played clock's line
    // (the frames handed over by then, less the queue, are what is heard)
    // it says how far the line runs ahead of the sound, which does not swing.
    // The line stands at the end of each request of the usual length. False
    // when the reading cannot be taken so.
    long server = 0;
    auto readQueue = [&](double* ahead) {
        const double before = Seams::MonoSeconds();
        const int64_t handedBefore = handedFrames.load(std::memory_order_acquire);
        server = std::clamp(rt->getStreamLatency(), 0L, (long)streamRate * 10);
        const int64_t handedAfter = handedFrames.load(std::memory_order_acquire);
        const double after = Seams::MonoSeconds();
        // The server answers at some moment of the call: a call stretched by
        // a busy machine says too little of when.
        double line = 0.0;
        if (api != Platform::kApiPulse || server <= 0 || handedBefore != handedAfter ||
            after - before > kQueueReadingSpan || !played.DeviceFramesAt(0.5 * (before + after), &line))
            return false;
        *ahead = ((double)server + line - (double)handedBefore) / (double)streamRate;
        return *ahead > 0.0;
    };
    double ahead = 0.0;
    const uint64_t lineNow = played.Lines(), lineBefore = latencyLine;
    const bool queueReading = readQueue(&ahead);
    // A sound server's figure covers the stream's buffer too: RtAudio hands
    // each buffer straight to the server.
    const int32_t buffer = api == Platform::kApiPulse ? 0 : bufferFrames;
    latencyWantsLine = api == Platform::kApiPulse && server > 0 && !queueReading;
    if (!latencyWantsLine)
        latencyLine = lineNow; // read against this line, or nothing to read
    if (queueReading) {
        // Each reading measures the same distance, give or take the
        // scheduling of the moment: a refresh takes the mean of a few. They
        // come at one moment of the server's own rendering, though, which
        // takes a block at a time (some 20 ms through a null sink) and so
        // swings the queue it reports by up to a block: a refresh alone
        // is off by up to half of one, and the picture would step by that
        // every few seconds. Against one line the figure is the running
        // mean of the refreshes, the latest counting for at least an
        // eighth so that a slow change of the server still shows.
        double sum = ahead, one = 0.0;
        int n = 1;
        for (int k = 0; k < 8 && n < 5; k++)
            if (readQueue(&one)) {
                sum += one;
                n++;
            }
        const double refresh = sum / n;
        if (latencyReadings > 0 && lineNow == lineBefore) {
            latencyAveraged = std::min(latencyAveraged + 1, kLatencyAveraged);
            backendLatencySeconds += (refresh - backendLatencySeconds) / latencyAveraged;
        } else {
            latencyAveraged = 1;
            backendLatencySeconds = refresh;
        }
        latencyReadings++;
    } else if (server > 0 && (latencyReadings == 0 || lineNow != lineBefore)) {
        // The queue as it stands, for want of better. A reading that failed
        // (a call stretched, a request arriving meanwhile) leaves the figure
        // read against this line as it was: the queue alone swings by a
        // whole request.
        backendLatencySeconds = (double)server / (double)streamRate;
    }
    latencyFrames = buffer + lookAhead + (int32_t)std::lround(backendLatencySeconds * (double)streamRate);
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
    backendLatencySeconds = 0.0;
    latencyReadings = 0;
    api = Platform::kApiUnspecified;
    devices.clear();
    deviceIndex = 0;
}

int AudioOutput::AudioCallback(void* output, void*, unsigned frames, double, unsigned, void* user)
{
    AudioOutput& o = *static_cast<AudioOutput*>(user);
    // Taken first: the render's own length is no part of the device's timing.
    const double now = Seams::MonoSeconds();
    float* out = static_cast<float*>(output);
    const int n = (int)frames;
    const int c = o.streamChannels;
    if (c == 2 && o.renderStereo)
        o.FillStereo(out, n);
    else if (c > 0 && o.renderMulti)
        o.FillMulti(out, c, n);
    else
        std::memset(out, 0, sizeof(float) * (size_t)n * (size_t)std::max(c, 1));
    const int64_t handed = o.handedFrames.load(std::memory_order_relaxed) + (int64_t)frames;
    o.handedFrames.store(handed, std::memory_order_release);
    const int64_t after = o.counter ? o.counter->load(std::memory_order_acquire) : handed;
    o.played.Callback(now, frames, after);
    return 0;
}

// The mix-to-device rate conversion both paths share, over planar held
// buffers of `cap` frames per channel: render(at, k) renders k mix frames
// into held frame `at` on, drop(d) discards the first d held frames, and
// emit(done, m) writes device frames done..done+m-1 from the held frames
// (whose first is mix frame heldBase). False when the buffers cannot hold
// what one device frame needs.
template <class RenderFn, class EmitFn, class DropFn>
static bool ConvertRate(AudioOutput& o, int n, int cap, RenderFn&& render, EmitFn&& emit, DropFn&& drop)
{
    const Lanczos16::Plan* plan = o.plan;
    if (!plan)
        return false;
    for (int done = 0; done < n;) {
        const int m = std::min(n - done, AudioOutput::kConvertChunk);
        int64_t first = 0, end = 0;
        plan->SourceSpan(o.outPos, o.outPos + m, kEndlessMix, first, end);
        if (first > o.heldBase) {
            const int d = (int)std::min<int64_t>(first - o.heldBase, o.heldFrames);
            if (d > 0)
                drop(d);
            o.heldFrames -= d;
            o.heldBase = first;
        }
        if (end - o.heldBase > cap)
            return false;
        while (o.heldBase + o.heldFrames < end) {
            const int k = (int)std::min<int64_t>(end - (o.heldBase + o.heldFrames), kMaxRenderChunk);
            render(o.heldFrames, k);
            o.heldFrames += k;
            o.mixFramesRendered.fetch_add((uint64_t)k, std::memory_order_relaxed);
        }
        emit(done, m);
        o.outPos += m;
        o.framesOut.fetch_add((uint64_t)m, std::memory_order_relaxed);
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
    float* tmp = convOut.data();
    const bool ok = ConvertRate(
        *this, n, cap, [&](int at, int k) { renderStereo(L + at, R + at, k); },
        [&](int done, int m) {
            plan->Run(L, heldBase, kEndlessMix, outPos, outPos + m, tmp);
            for (int j = 0; j < m; j++)
                out[2 * (done + j)] = tmp[j];
            plan->Run(R, heldBase, kEndlessMix, outPos, outPos + m, tmp);
            for (int j = 0; j < m; j++)
                out[2 * (done + j) + 1] = tmp[j];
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
    // Rendered interleaved, held planar (one buffer per channel) for the resampler.
    float* mixed = mixScratch.data();
    float* tmp = convOut.data();
    const bool ok = mixScratch.size() >= (size_t)kMaxRenderChunk * (size_t)c && ConvertRate(
        *this, n, cap,
        [&](int at, int k) {
            renderMulti(mixed, c, k);
            for (int ch = 0; ch < c; ch++) {
                float* held = B + (size_t)ch * cap + at;
                for (int i = 0; i < k; i++)
                    held[i] = mixed[(size_t)i * c + ch];
            }
        },
        [&](int done, int m) {
            for (int ch = 0; ch < c; ch++) {
                plan->Run(B + (size_t)ch * cap, heldBase, kEndlessMix, outPos, outPos + m, tmp);
                for (int j = 0; j < m; j++)
                    out[(size_t)(done + j) * c + ch] = tmp[j];
            }
        },
        [&](int d) {
            for (int ch = 0; ch < c; ch++) {
                float* held = B + (size_t)ch * cap;
                std::memmove(held, held + d, sizeof(float) * (size_t)(heldFrames - d));
            }
        });
    if (!ok)
        std::memset(out, 0, sizeof(float) * (size_t)n * (size_t)c);
}
