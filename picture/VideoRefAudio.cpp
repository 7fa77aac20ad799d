#include "picture/VideoRefAudio.h"

#include "audio/stream/PagedCounters.h"
#include "picture/MovieFile.h"
#include "picture/RefAudioCache.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/NumConv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

std::atomic<std::shared_ptr<const VideoRefAudio>> g_videoRefAudio;
std::atomic<float> g_videoRefVolume{0.0f};
std::atomic<float> g_videoRefOffset{0.0f};
int64_t g_refAudioCapFrames = 172800000; // 3,600 s at 48 kHz
void (*g_refAudioGrowSeam)(size_t values) = nullptr;

namespace {

constexpr int32_t kRefAudioRate = 48000;
constexpr int64_t kRefAudioProgressEvery = 256;

// Records the UI thread has let go of, each with the render count at that
// moment: a render that began before may still be reading it.
struct RefAudioRetired {
    std::shared_ptr<const VideoRefAudio> audio;
    uint64_t epoch = 0;
};
std::mutex s_refAudioRetiredMutex;
std::vector<RefAudioRetired> s_refAudioRetired;

// What the audio thread reads: the published record without its ownership,
// so a render neither counts references (nor takes the atomic shared
// pointer's internal lock) nor can it drop the last one.
std::atomic<const VideoRefAudio*> s_refAudioLive{nullptr};

void RefAudioRetire(std::shared_ptr<const VideoRefAudio> a)
{
    if (!a)
        return;
    const uint64_t epoch = Paged::AudioEpoch.load(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(s_refAudioRetiredMutex);
    s_refAudioRetired.push_back({std::move(a), epoch});
}

} // namespace

void VideoSetActiveRefAudio(std::shared_ptr<const VideoRefAudio> a)
{
    const VideoRefAudio* raw = a.get();
    std::shared_ptr<const VideoRefAudio> old = g_videoRefAudio.exchange(std::move(a), std::memory_order_acq_rel);
    // Retired after the audio thread can no longer find it: the epoch it
    // records must be read once the pointer is gone.
    s_refAudioLive.store(raw, std::memory_order_seq_cst);
    RefAudioRetire(std::move(old));
}

namespace {

// The decoder side of one load; frees in the order frame, packet, resampler,
// decoder, container.
struct RefAudioDecoder {
    MovieFile movie;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    // What the resampler was made for.
    int inRate = 0;
    int inFormat = -1;
    int inChannels = 0;

    RefAudioDecoder() = default;
    RefAudioDecoder(const RefAudioDecoder&) = delete;
    RefAudioDecoder& operator=(const RefAudioDecoder&) = delete;
    ~RefAudioDecoder()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&dec);
        movie.Close();
    }
};

// A resampler from the given input to native-order stereo s16 at 48 kHz.
bool RefAudioMakeResampler(RefAudioDecoder& d, const AVChannelLayout& layout, int format, int rate)
{
    swr_free(&d.swr);
    if (rate < 1 || format < 0 || layout.nb_channels < 1)
        return false;
    AVChannelLayout in = {};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || !av_channel_layout_check(&layout))
        av_channel_layout_default(&in, layout.nb_channels);
    else if (av_channel_layout_copy(&in, &layout) < 0)
        return false;
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    const int r = swr_alloc_set_opts2(&d.swr, &out, AV_SAMPLE_FMT_S16, kRefAudioRate, &in, (AVSampleFormat)format,
                                      rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (r < 0 || !d.swr || swr_init(d.swr) < 0) {
        swr_free(&d.swr);
        return false;
    }
    d.inRate = rate;
    d.inFormat = format;
    d.inChannels = layout.nb_channels;
    return true;
}

bool RefAudioOpen(RefAudioDecoder& d, const char* path)
{
    if (Movie::OpenContainer(d.movie, path) != Movie::OpenError::None)
        return false;
    const AVCodec* codec = nullptr;
    d.stream = av_find_best_stream(d.movie.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d.stream < 0 || !codec)
        return false;
    const AVStream* st = d.movie.fmt->streams[d.stream];
    d.dec = avcodec_alloc_context3(codec);
    if (!d.dec || avcodec_parameters_to_context(d.dec, st->codecpar) < 0)
        return false;
    d.dec->pkt_timebase = st->time_base;
    if (avcodec_open2(d.dec, codec, nullptr) < 0)
        return false;
    if (!RefAudioMakeResampler(d, d.dec->ch_layout, d.dec->sample_fmt, d.dec->sample_rate))
        return false;
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    return d.packet && d.frame;
}

// Grows s by what the resampler may give for `count` input samples (in null:
// the flush) and converts into it. The frames added; 0 when none.
int64_t RefAudioConvert(SwrContext* swr, std::vector<int16_t>& s, const uint8_t** in, int count)
{
    const int room = swr_get_out_samples(swr, count);
    if (room < 1)
        return 0;
    const size_t old = s.size();
    const size_t want = old + (size_t)room * 2;
    if (g_refAudioGrowSeam)
        g_refAudioGrowSeam(want);
    s.resize(want);
    uint8_t* out = (uint8_t*)(s.data() + old);
    const int got = std::max(0, swr_convert(swr, &out, room, in, count));
    s.resize(old + (size_t)got * 2);
    return got;
}

// Where the decoded sound starts against the picture: sound that begins
// after movie time 0 is preceded by silence, sound that begins before it
// loses its head, so sample 0 always sits at movie time 0.
struct RefAudioPlacement {
    bool placed = false;
    int64_t dropFrames = 0;

    void Place(std::vector<int16_t>& s, double startSeconds, int64_t capFrames)
    {
        placed = true;
        const int64_t lead = Num::RoundToInt<int64_t>(startSeconds * (double)kRefAudioRate);
        if (lead > 0) {
            const size_t values = (size_t)std::min(lead, std::max<int64_t>(capFrames, 0)) * 2;
            if (g_refAudioGrowSeam)
                g_refAudioGrowSeam(s.size() + values);
            s.insert(s.end(), values, 0);
        } else {
            dropFrames = -lead;
        }
    }
    // Drops the head of the frames just converted (the last `got` of s).
    void Trim(std::vector<int16_t>& s, int64_t got)
    {
        if (dropFrames <= 0 || got <= 0)
            return;
        const int64_t k = std::min(dropFrames, got);
        const size_t first = s.size() - (size_t)got * 2;
        s.erase(s.begin() + (ptrdiff_t)first, s.begin() + (ptrdiff_t)(first + (size_t)k * 2));
        dropFrames -= k;
    }
};

enum class RefAudioStop : int32_t { None = 0, Capped, Failed };

// Converts every frame the decoder has ready. Capped once the record holds
// the cap; Failed when no resampler fits a frame.
RefAudioStop RefAudioTakeFrames(RefAudioDecoder& d, std::vector<int16_t>& s, RefAudioPlacement& place,
                                const char* path, bool& capped)
{
    while (avcodec_receive_frame(d.dec, d.frame) == 0) {
        AVFrame* f = d.frame;
        if (!place.placed) {
            const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            place.Place(s, Movie::StreamSeconds(d.movie, d.stream, ts), g_refAudioCapFrames);
        }
        // A stream that changes its format midway gets a new resampler.
        if (f->sample_rate != d.inRate || f->format != d.inFormat || f->ch_layout.nb_channels != d.inChannels) {
            if (!RefAudioMakeResampler(d, f->ch_layout, f->format, f->sample_rate)) {
                av_frame_unref(f);
                return RefAudioStop::Failed;
            }
        }
        const int64_t got = RefAudioConvert(d.swr, s, (const uint8_t**)f->extended_data, f->nb_samples);
        av_frame_unref(f);
        place.Trim(s, got);
        if ((int64_t)(s.size() / 2) >= g_refAudioCapFrames) {
            std::printf("[Video] reference audio capped at 60 min (%s)\n", path);
            capped = true;
            return RefAudioStop::Capped;
        }
    }
    return RefAudioStop::None;
}

void RefAudioProgressAt(RefAudioDecoder& d, int64_t fileSize, double duration, std::atomic<float>& progress)
{
    double p = -1.0;
    AVIOContext* pb = d.movie.fmt->pb;
    const int64_t at = pb ? avio_seek(pb, 0, SEEK_CUR) : -1;
    if (fileSize > 0 && at > 0) {
        p = (double)at / (double)fileSize;
    } else if (duration > 0.0 && d.packet->pts != AV_NOPTS_VALUE) {
        const AVStream* st = d.movie.fmt->streams[d.packet->stream_index];
        const double t = (double)d.packet->pts * av_q2d(st->time_base);
        if (t > 0.0)
            p = t / duration;
    }
    if (p >= 0.0 && std::isfinite(p))
        progress.store((float)std::min(p, 0.99), std::memory_order_relaxed);
}

std::shared_ptr<VideoRefAudio> RefAudioDecodeMovie(const char* path, const RefAudioCache::Key* key, bool& capped,
                                                   const std::atomic<bool>& cancel, std::atomic<float>& progress)
{
    RefAudioDecoder d;
    if (!RefAudioOpen(d, path))
        return nullptr;
    const int64_t fileSize = d.movie.fmt->pb ? avio_size(d.movie.fmt->pb) : -1;
    const double duration = d.movie.fmt->duration > 0 ? (double)d.movie.fmt->duration / 1e6 : 0.0;

    std::shared_ptr<VideoRefAudio> rec;
    bool cancelled = false;
    try {
        rec = std::make_shared<VideoRefAudio>();
        std::vector<int16_t>& s = rec->samples;
        if (duration > 0.0) {
            const size_t want = (size_t)((std::min(duration, 3600.0) + 1.0) * kRefAudioRate) * 2;
            if (g_refAudioGrowSeam)
                g_refAudioGrowSeam(want);
            s.reserve(want);
        }
        RefAudioPlacement place;
        RefAudioStop stop = RefAudioStop::None;
        int64_t packets = 0;
        while (stop == RefAudioStop::None && av_read_frame(d.movie.fmt, d.packet) >= 0) {
            if (cancel.load(std::memory_order_relaxed)) {
                av_packet_unref(d.packet);
                cancelled = true;
                break;
            }
            if (++packets % kRefAudioProgressEvery == 0)
                RefAudioProgressAt(d, fileSize, duration, progress);
            if (d.packet->stream_index == d.stream && avcodec_send_packet(d.dec, d.packet) >= 0)
                stop = RefAudioTakeFrames(d, s, place, path, capped);
            av_packet_unref(d.packet);
        }
        // The decoder and the resampler both hold the last few milliseconds
        // back until told the input has ended.
        if (!cancelled && stop == RefAudioStop::None) {
            if (avcodec_send_packet(d.dec, nullptr) >= 0)
                stop = RefAudioTakeFrames(d, s, place, path, capped);
            while (stop == RefAudioStop::None && d.swr) {
                const int64_t got = RefAudioConvert(d.swr, s, nullptr, 0);
                place.Trim(s, got);
                if (got <= 0)
                    break;
            }
        }
        // Spare room beyond the reserve's one second (a container that
        // overstated its duration) is given back; a copy for less would
        // only double the peak for a moment.
        if (s.capacity() - s.size() > s.size() / 8 + (size_t)kRefAudioRate * 2)
            s.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        std::printf("[Video] reference audio: out of memory - loading without it (%s)\n", path);
        std::fflush(stdout);
        capped = false;
        return nullptr;
    }
    if (cancelled) {
        std::printf("[Video] reference audio: load cancelled (%s)\n", path);
        std::fflush(stdout);
        capped = false;
        return nullptr;
    }
    rec->frames = (int64_t)(rec->samples.size() / 2);
    rec->rate = kRefAudioRate;
    if (rec->frames < 1) {
        capped = false;
        return nullptr;
    }
    std::printf("[Video] reference audio: %.1fs stereo 48kHz (%s)\n", (double)rec->frames / kRefAudioRate, path);
    std::fflush(stdout);
    if (key)
        RefAudioCache::Write(*key, rec->samples.data(), rec->frames, kRefAudioRate, capped);
    return rec;
}

} // namespace

std::shared_ptr<VideoRefAudio> LoadRefAudio(const char* path, bool& capped, const std::atomic<bool>& cancel,
                                            std::atomic<float>& progress)
{
    capped = false;
    if (!path || !*path || cancel.load())
        return nullptr;
    RefAudioCache::Key key;
    const bool keyed = RefAudioCache::MakeKey(path, key);
    if (keyed) {
        std::shared_ptr<VideoRefAudio> rec;
        try {
            rec = std::make_shared<VideoRefAudio>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        int32_t rate = 0;
        bool storedCap = false;
        if (RefAudioCache::Read(key, rec->samples, rate, storedCap, &cancel, &progress) && rate == kRefAudioRate) {
            rec->frames = (int64_t)(rec->samples.size() / 2);
            rec->rate = kRefAudioRate;
            capped = storedCap;
            std::printf("[Video] reference audio: %.1fs from cache (%s)\n", (double)rec->frames / kRefAudioRate, path);
            std::fflush(stdout);
            return rec;
        }
        if (cancel.load())
            return nullptr;
    }
    return RefAudioDecodeMovie(path, keyed ? &key : nullptr, capped, cancel, progress);
}

void VideoBeginRefAudio(VideoPlayer& v)
{
    VideoImplLinux* impl = v.impl;
    if (!v.loaded || !impl || !impl->ffMode || impl->refAudioPath.empty() || impl->refAudio ||
        impl->refAudioState.load() != 0)
        return;
    impl->refAudioCancel.store(false);
    impl->refAudioProgress.store(0.0f);
    impl->refAudioState.store(1);
    const bool started = impl->refAudioWorker.Start(
        [impl] {
            bool capped = false;
            std::shared_ptr<VideoRefAudio> r;
            try {
                r = LoadRefAudio(impl->refAudioPath.c_str(), capped, impl->refAudioCancel, impl->refAudioProgress);
            } catch (...) {
                r = nullptr;
                capped = false;
            }
            impl->refAudioResult = std::move(r);
            impl->refAudioCappedResult = capped;
            impl->refAudioState.store(2);
        },
        [impl] { impl->refAudioCancel.store(true); });
    if (!started)
        impl->refAudioState.store(0);
}

bool VideoPollRefAudio(VideoPlayer& v)
{
    VideoReleaseRetiredRefAudio();
    VideoImplLinux* impl = v.impl;
    if (!impl)
        return false;
    if (&v == &video)
        g_videoRefOffset.store(v.offset, std::memory_order_relaxed);
    if (impl->refAudioState.load() != 2)
        return false;
    impl->refAudioWorker.Join();
    impl->refAudioState.store(0);
    if (impl->refAudioCancel.load()) {
        impl->refAudioResult.reset(); // never published
        return false;
    }
    RefAudioRetire(std::move(impl->refAudio));
    impl->refAudio = std::move(impl->refAudioResult);
    impl->refAudioResult.reset();
    v.refAudioCapped = impl->refAudioCappedResult;
    VideoSetActiveRefAudio(impl->refAudio);
    return impl->refAudio != nullptr;
}

float VideoRefAudioProgress(const VideoPlayer& v)
{
    const VideoImplLinux* impl = v.impl;
    if (!impl || impl->refAudioState.load() != 1)
        return -1.0f;
    return impl->refAudioProgress.load();
}

bool VideoActivate(VideoPlayer& v)
{
    if (!v.loaded || !v.impl)
        return false;
    if (&v == &video)
        g_videoRefOffset.store(v.offset, std::memory_order_relaxed);
    VideoSetActiveRefAudio(v.impl->refAudio);
    return true;
}

bool VideoDrivesReferenceAudio(const VideoPlayer& v)
{
    // Only the AVFoundation player plays a movie's sound itself; every movie
    // here goes through FFmpeg, so its sound is always mixed by VideoMixRefAudio.
    (void)v;
    return false;
}

void VideoCloseRefAudio(VideoPlayer& v)
{
    VideoImplLinux* impl = v.impl;
    if (!impl)
        return;
    impl->refAudioCancel.store(true);
    impl->refAudioWorker.Stop();
    impl->refAudioState.store(0);
    impl->refAudioResult.reset(); // never published
    if (impl->refAudio) {
        // Only this movie's audio is silenced; another movie's stays active.
        if (g_videoRefAudio.load() == impl->refAudio)
            VideoSetActiveRefAudio(nullptr);
        RefAudioRetire(std::move(impl->refAudio));
        impl->refAudio.reset();
        VideoReleaseRetiredRefAudio();
    }
}

void VideoReleaseRetiredRefAudio()
{
    std::vector<std::shared_ptr<const VideoRefAudio>> freeing;
    {
        std::lock_guard<std::mutex> lock(s_refAudioRetiredMutex);
        if (s_refAudioRetired.empty())
            return;
        // Epoch first, then the inside count (as the page cache does): a
        // render that could still read the record began before it was
        // retired and bumps the epoch when it ends.
        const uint64_t epoch = Paged::AudioEpoch.load(std::memory_order_seq_cst);
        const int32_t inside = Paged::AudioInside.load(std::memory_order_seq_cst);
        for (size_t i = 0; i < s_refAudioRetired.size();) {
            if (inside > 0 && s_refAudioRetired[i].epoch == epoch) {
                i++;
                continue;
            }
            freeing.push_back(std::move(s_refAudioRetired[i].audio));
            s_refAudioRetired[i] = std::move(s_refAudioRetired.back());
            s_refAudioRetired.pop_back();
        }
    }
    // Dropped here, outside the lock.
}

size_t VideoRetiredRefAudioCount()
{
    std::lock_guard<std::mutex> lock(s_refAudioRetiredMutex);
    return s_refAudioRetired.size();
}

void VideoMixRefAudio(float* left, float* right, int n, double seconds, int outputRate)
{
    // The record stays alive for this block: the UI thread frees a record
    // it has unpublished only once the renders have moved past it.
    const VideoRefAudio* a = s_refAudioLive.load(std::memory_order_seq_cst);
    const float volume = g_videoRefVolume.load(std::memory_order_relaxed);
    if (!a || a->frames < 2 || outputRate <= 0 || !(volume > 0.0001f) || n <= 0 || !left || !right ||
        !std::isfinite(seconds))
        return;
    const float gain = volume / 32768.0f;
    const double step = (double)a->rate / (double)outputRate;
    const double start = seconds * (double)a->rate;
    const int64_t last = a->frames - 1; // index + 1 must stay inside
    // Nothing to add when the whole block lies before or after the sound.
    if (start >= (double)last || start + step * (double)n < 0.0)
        return;
    const int16_t* s = a->samples.data();
    double pos = start;
    for (int i = 0; i < n; i++, pos += step) {
        if (pos < 0.0)
            continue;
        const int64_t index = (int64_t)pos;
        if (index >= last)
            break;
        const float f = (float)(pos - (double)index);
        const int16_t* p = s + index * 2;
        left[i] += ((float)p[0] * (1.0f - f) + (float)p[2] * f) * gain;
        right[i] += ((float)p[1] * (1.0f - f) + (float)p[3] * f) * gain;
    }
}

void VideoRefAudioMixHook(float* left, float* right, int frames, int rate, double startSeconds)
{
    VideoMixRefAudio(left, right, frames, startSeconds - (double)g_videoRefOffset.load(std::memory_order_relaxed),
                     rate);
}
