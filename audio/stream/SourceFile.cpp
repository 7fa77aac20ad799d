/*
 * Decodes sound files to interleaved float frames through one of two back ends. SourceFile::Open
 * tries libsndfile first and builds an Av, the FFmpeg decoder, when that gives no handle; Seek and
 * Read then go to whichever of sf and av is set. Inside Av, packets come through a descriptor of
 * its own and are decoded and converted one frame at a time into a pending buffer, from which Read
 * hands samples out. An Av moves forward alone, which is why its seeks decode and discard.
 */
#include "audio/stream/SourceFile.h"

#include "model/SoundFile.h"
#include "platform/Files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace SourceFiles {
void (*g_openHook)(const std::string& path) = nullptr;
} // namespace SourceFiles

namespace {

constexpr int kAvIoBuffer = 65536;
constexpr int kAvMaxChannels = 64;

} // namespace

// The FFmpeg decoder's state. Open fills the members in order and may stop part way; the
// destructor frees what it got so far, so a failed Av can just be deleted.
struct SourceFile::Av {
    int fd = -1;
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    int channels = 0;
    std::vector<float> pending; // converted frames not handed out yet, interleaved
    size_t pendingPos = 0;      // in samples
    int64_t position = 0;       // frames handed out
    bool sentFlush = false;
    // Set at the end or after an error; Next then gives false from there on.
    bool finished = false;

    // The input context goes before io, because with custom I/O avformat_close_input leaves pb to
    // its owner. The buffer is freed through io->buffer, as libavformat may have replaced the one
    // allocated in Open.
    ~Av()
    {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
        avcodec_free_context(&dec);
        if (fmt)
            avformat_close_input(&fmt);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0)
            ::close(fd);
    }

    // A read callback must not return 0 for the end of the file; libavformat expects AVERROR_EOF
    // there.
    static int ReadPacket(void* opaque, uint8_t* buf, int size)
    {
        const int fd = ((Av*)opaque)->fd;
        const ssize_t got = ::read(fd, buf, (size_t)size);
        if (got < 0)
            return AVERROR(EIO);
        return got == 0 ? AVERROR_EOF : (int)got;
    }

    // AVSEEK_SIZE asks for the file size and moves nothing. AVSEEK_FORCE is masked off, because
    // lseek knows just the plain whence values.
    static int64_t SeekIo(void* opaque, int64_t offset, int whence)
    {
        const int fd = ((Av*)opaque)->fd;
        if (whence & AVSEEK_SIZE) {
            struct stat st;
            return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
        }
        const off_t at = ::lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? -1 : (int64_t)at;
    }

    bool Open(const std::string& path, int& outChannels, int& outRate, int64_t& outFrames)
    {
        fd = Files::OpenInputFd(path);
        if (fd < 0)
            return false;
        uint8_t* buf = (uint8_t*)av_malloc(kAvIoBuffer);
        if (!buf)
            return false;
        // From here the buffer belongs to io. The opaque pointer is this Av, so it must not move
        // while open.
        io = avio_alloc_context(buf, kAvIoBuffer, 0, this, &Av::ReadPacket, nullptr, &Av::SeekIo);
        if (!io) {
            av_free(buf);
            return false;
        }
        fmt = avformat_alloc_context();
        if (!fmt)
            return false;
        fmt->pb = io;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The name only hints the probe; the bytes come through the descriptor.
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
            fmt = nullptr; // freed by the failed open
            return false;
        }
        if (avformat_find_stream_info(fmt, nullptr) < 0)
            return false;
        const AVCodec* codec = nullptr;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream < 0 || !codec)
            return false;
        AVStream* st = fmt->streams[stream];
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0)
            return false;
        channels = dec->ch_layout.nb_channels;
        if (channels < 1 || channels > kAvMaxChannels || dec->sample_rate < 1)
            return false;
        // Input and output differ in sample format alone. With no rate change, Convert needs room
        // for no more frames than it puts in.
        if (swr_alloc_set_opts2(&swr, &dec->ch_layout, AV_SAMPLE_FMT_FLT, dec->sample_rate, &dec->ch_layout,
                                dec->sample_fmt, dec->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0)
            return false;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!pkt || !frame)
            return false;
        // The stream's own duration comes first, then the container's. A duration of 900000 in a
        // 1/90000 time base is 10 s, or 480000 frames at 48000 Hz. With neither known the length
        // stays 0, which DecodeResampled and ReadNative refuse.
        int64_t frames = 0;
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            frames = av_rescale_q(st->duration, st->time_base, AVRational{1, dec->sample_rate});
        else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            frames = av_rescale_q(fmt->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, dec->sample_rate});
        outChannels = channels;
        outRate = dec->sample_rate;
        outFrames = frames;
        return true;
    }

    // Converts one decoded frame into `pending`.
    bool Convert()
    {
        const int n = frame->nb_samples;
        if (n <= 0)
            return true;
        pending.resize((size_t)n * (size_t)channels);
        uint8_t* out[1] = {(uint8_t*)pending.data()};
        const int got = swr_convert(swr, out, n, (const uint8_t**)frame->extended_data, n);
        if (got < 0)
            return false;
        // Cut to what was really converted; an empty result makes Next go on to the following
        // frame.
        pending.resize((size_t)got * (size_t)channels);
        pendingPos = 0;
        return true;
    }

    // Refills `pending` with the next decoded frame; false at the end.
    bool Next()
    {
        // The decoder is drained before it is fed: a packet is sent when receive reports EAGAIN.
        // At the end of the file a null packet flushes it, and the frames it still held come out
        // through the same loop.
        while (!finished) {
            const int r = avcodec_receive_frame(dec, frame);
            if (r == 0) {
                const bool ok = Convert();
                av_frame_unref(frame);
                if (!ok) {
                    finished = true;
                    return false;
                }
                if (!pending.empty())
                    return true;
                continue;
            }
            if (r != AVERROR(EAGAIN)) {
                finished = true; // end of stream or a decoding error
                return false;
            }
            if (sentFlush) {
                finished = true;
                return false;
            }
            // The decoder wants input: the next packet of our stream, or a flush.
            for (;;) {
                const int rr = av_read_frame(fmt, pkt);
                if (rr < 0) {
                    avcodec_send_packet(dec, nullptr);
                    sentFlush = true;
                    break;
                }
                if (pkt->stream_index != stream) {
                    av_packet_unref(pkt);
                    continue;
                }
                const int s = avcodec_send_packet(dec, pkt);
                av_packet_unref(pkt);
                if (s < 0 && s != AVERROR(EAGAIN)) {
                    finished = true;
                    return false;
                }
                break;
            }
        }
        return false;
    }

    // Counts are in frames, pendingPos in samples: with 2 channels, 2048 pending samples and
    // pendingPos 500, 774 frames are left. With discard set nothing is copied, so out may be null,
    // yet position still moves, which Seek relies on.
    int64_t Read(float* out, int64_t count, bool discard)
    {
        int64_t done = 0;
        while (done < count) {
            if (pendingPos >= pending.size()) {
                pending.clear();
                pendingPos = 0;
                if (!Next())
                    break;
            }
            const int64_t avail = (int64_t)(pending.size() - pendingPos) / channels;
            const int64_t take = std::min(avail, count - done);
            if (!discard)
                memcpy(out + (size_t)done * (size_t)channels, pending.data() + pendingPos,
                       (size_t)take * (size_t)channels * sizeof(float));
            pendingPos += (size_t)take * (size_t)channels;
            done += take;
        }
        position += done;
        return done;
    }
};

bool SourceFile::Open(const std::string& path)
{
    Close();
    if (SourceFiles::g_openHook)
        SourceFiles::g_openHook(path);
    SF_INFO info;
    sf = OpenSoundFile(path, info);
    if (sf) {
        channels = info.channels;
        rate = info.samplerate;
        frames = (int64_t)info.frames;
        return true;
    }
    if (!Files::IsRegularFile(path))
        return false;
    av = new Av;
    if (!av->Open(path, channels, rate, frames)) {
        Close();
        return false;
    }
    return true;
}

// Also resets the header fields, so a caller that needs rate or channels after closing must copy
// them first. A second call finds both pointers null and does nothing more.
void SourceFile::Close()
{
    if (sf)
        sf_close(sf);
    sf = nullptr;
    delete av;
    av = nullptr;
    channels = 0;
    rate = 0;
    frames = 0;
}

bool SourceFile::Seek(int64_t frame)
{
    if (frame < 0)
        return false;
    if (sf)
        return sf_seek(sf, (sf_count_t)frame, SEEK_SET) >= 0;
    if (!av || frame < av->position)
        return false;
    // A skip of 0 succeeds without decoding. When the stream ends short of the target the call
    // fails, and position stays at the end reached.
    const int64_t skip = frame - av->position;
    return av->Read(nullptr, skip, true) == skip;
}

int64_t SourceFile::Read(float* out, int64_t count)
{
    if (count <= 0)
        return 0;
    if (sf) {
        const sf_count_t got = sf_readf_float(sf, out, (sf_count_t)count);
        return got > 0 ? (int64_t)got : 0;
    }
    return av ? av->Read(out, count, false) : 0;
}
