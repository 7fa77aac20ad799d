/*
 * Opens movies through FFmpeg over a file descriptor held in MovieFile, and converts between
 * stream timestamps and movie seconds. OpenVideo builds on OpenContainer, which sets the
 * descriptor, the I/O context, the demuxer and the video start that the time conversions subtract
 * or add. Close undoes all of it, and failed opens go through it too. Duration prefers the header
 * and otherwise scans the end of the file with a second MovieFile, leaving the caller's read
 * position alone.
 */
#include "picture/MovieFile.h"

#include "platform/Files.h"
#include "platform/NumConv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

namespace {

constexpr int kMovieIoBuffer = 1 << 16;
std::atomic<int> s_movieLastThreads{0};
// The end of a movie without a duration in its header is read from its last
// bytes: a tail this long first, growing four-fold up to the cap, and at most
// this many packets read from each.
constexpr int64_t kMovieTailScanBytes = 1 << 20;
constexpr int64_t kMovieTailScanMaxBytes = 64ll << 20;
constexpr int kMovieTailScanPackets = 100000;

int MovieReadPacket(void* opaque, uint8_t* buf, int size)
{
    const int fd = ((MovieFile*)opaque)->fd;
    ssize_t got;
    // A signal can interrupt the read before any byte arrives; that is retried rather than
    // reported as an I/O error.
    do
        got = ::read(fd, buf, (size_t)size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return AVERROR(EIO);
    // FFmpeg expects an explicit end-of-file code, so a read of 0 bytes is translated.
    return got == 0 ? AVERROR_EOF : (int)got;
}

int64_t MovieSeekIo(void* opaque, int64_t offset, int whence)
{
    const int fd = ((MovieFile*)opaque)->fd;
    // With AVSEEK_SIZE FFmpeg asks for the file's size, and the read position must not move.
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
    }
    // AVSEEK_FORCE is an FFmpeg flag that lseek does not know, so it is masked out of whence.
    const off_t at = ::lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? -1 : (int64_t)at;
}

// Nothing a movie names is opened: the bytes come only through our descriptor.
int MovieRefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

Movie::OpenError MovieFail(MovieFile& m, Movie::OpenError e, std::string* err, const char* why)
{
    m.Close();
    if (err)
        *err = why;
    return e;
}

} // namespace

// Order matters: the demuxer goes before the I/O context it reads through, and the descriptor last
// because the I/O callbacks use it. Every field returns to its empty state, so a second call finds
// nothing to release.
void MovieFile::Close()
{
    avcodec_free_context(&codec);
    if (fmt)
        avformat_close_input(&fmt);
    if (io) {
        // The buffer is freed through the context, since FFmpeg may have replaced the one
        // originally allocated.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    videoStream = -1;
    videoStart = 0.0;
}

namespace Movie {

OpenError OpenContainer(MovieFile& m, const std::string& path, std::string* err, int (*interrupt)(void*))
{
    m.Close();
    std::string why;
    m.fd = Files::OpenInputFd(path, &why);
    if (m.fd < 0) {
        if (err)
            *err = why;
        return OpenError::NotAFile;
    }
    uint8_t* buf = (uint8_t*)av_malloc(kMovieIoBuffer);
    if (!buf)
        return MovieFail(m, OpenError::NoContainer, err, "Out of memory.");
    // The callbacks keep the address of m, so the MovieFile must stay in place while it is open.
    m.io = avio_alloc_context(buf, kMovieIoBuffer, 0, &m, &MovieReadPacket, nullptr, &MovieSeekIo);
    if (!m.io) {
        // No context owns the buffer yet, so Close could not free it.
        av_free(buf);
        return MovieFail(m, OpenError::NoContainer, err, "Out of memory.");
    }
    m.fmt = avformat_alloc_context();
    if (!m.fmt)
        return MovieFail(m, OpenError::NoContainer, err, "Out of memory.");
    m.fmt->pb = m.io;
    // Marks pb as the caller's, so avformat_close_input leaves it for Close to free.
    m.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    m.fmt->io_open = &MovieRefuseNestedOpen;
    if (interrupt)
        m.fmt->interrupt_callback = AVIOInterruptCB{interrupt, nullptr};
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kContainers, 0);
    // The name only hints the probe; the bytes come through the descriptor.
    const int r = avformat_open_input(&m.fmt, path.c_str(), nullptr, &opts);
    // The open leaves the options it did not use in opts, which has to be freed on success and
    // failure alike.
    av_dict_free(&opts);
    if (r < 0) {
        m.fmt = nullptr; // freed by the failed open
        return MovieFail(m, OpenError::NoContainer, err, "The file is not a movie FFmpeg can open.");
    }
    if (avformat_find_stream_info(m.fmt, nullptr) < 0)
        return MovieFail(m, OpenError::NoContainer, err, "The movie's streams cannot be read.");
    m.videoStream = av_find_best_stream(m.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // A file without video still opens successfully here, with videoStart at 0; OpenVideo is what
    // rejects it.
    if (m.videoStream < 0) {
        m.videoStream = -1;
        return OpenError::None;
    }
    const AVStream* st = m.fmt->streams[m.videoStream];
    // A start_time of 126000 in a 1/90000 time base gives a videoStart of 1.4 s. An unset start
    // leaves it at 0.
    if (st->start_time != AV_NOPTS_VALUE)
        m.videoStart = Num::Finite((double)st->start_time * av_q2d(st->time_base));
    return OpenError::None;
}

OpenError OpenVideo(MovieFile& m, const std::string& path, int threads, std::string* err, int (*interrupt)(void*))
{
    const OpenError e = OpenContainer(m, path, err, interrupt);
    if (e != OpenError::None)
        return e;
    if (m.videoStream < 0)
        return MovieFail(m, OpenError::NoVideo, err, "The file has no video track.");
    const AVStream* st = m.fmt->streams[m.videoStream];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec)
        return MovieFail(m, OpenError::NoDecoder, err, "No decoder for the movie's codec.");
    m.codec = avcodec_alloc_context3(dec);
    if (!m.codec || avcodec_parameters_to_context(m.codec, st->codecpar) < 0)
        return MovieFail(m, OpenError::NoDecoder, err, "Out of memory.");
    // Frame and slice threading both: common H.264 has one slice per frame,
    // which slice threading alone would leave on one thread.
    m.codec->thread_count = threads;
    m.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    m.codec->pkt_timebase = st->time_base;
    if (avcodec_open2(m.codec, dec, nullptr) < 0)
        return MovieFail(m, OpenError::NoDecoder, err, "The movie's codec cannot be decoded.");
    // Read after the open, because FFmpeg replaces a requested 0 with the count it chose.
    s_movieLastThreads.store(m.codec->thread_count, std::memory_order_relaxed);
    return OpenError::None;
}

double StreamSeconds(const MovieFile& m, int stream, int64_t pts)
{
    if (!m.fmt || stream < 0 || stream >= (int)m.fmt->nb_streams || pts == AV_NOPTS_VALUE)
        return 0.0;
    const AVStream* st = m.fmt->streams[stream];
    // With videoStart 1.4, pts 216000 at 1/90000 is 2.4 s on the container's clock and 1.0 s of
    // movie time.
    return Num::Finite((double)pts * av_q2d(st->time_base) - m.videoStart);
}

double VideoSeconds(const MovieFile& m, int64_t pts) { return StreamSeconds(m, m.videoStream, pts); }

int64_t StreamTimestamp(const MovieFile& m, int stream, double movieSeconds)
{
    if (!m.fmt || stream < 0 || stream >= (int)m.fmt->nb_streams)
        return 0;
    const AVRational tb = m.fmt->streams[stream]->time_base;
    // A time base that is not positive would make the division below meaningless.
    if (tb.num <= 0 || tb.den <= 0)
        return 0;
    // The inverse of StreamSeconds: 1.0 s plus a start of 1.4 s, at 1/90000, gives 216000.
    return Num::RoundToInt<int64_t>((movieSeconds + m.videoStart) / av_q2d(tb));
}

double HeaderDuration(const MovieFile& m)
{
    if (!m.fmt || m.videoStream < 0)
        return 0.0;
    const AVStream* st = m.fmt->streams[m.videoStream];
    double d = 0.0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        d = (double)st->duration * av_q2d(st->time_base);
    else if (m.fmt->duration != AV_NOPTS_VALUE && m.fmt->duration > 0)
        d = (double)m.fmt->duration / 1e6;
    return std::isfinite(d) && d > 0.0 ? d : 0.0;
}

double LastPacketEnd(const std::string& path, int stream)
{
    // A second open of the file, so the caller's reader keeps its position
    // and the packets its stream probe buffered.
    MovieFile scan;
    if (OpenContainer(scan, path) != OpenError::None || stream < 0 || stream >= (int)scan.fmt->nb_streams)
        return 0.0;
    const AVStream* st = scan.fmt->streams[stream];
    const AVRational rate = av_guess_frame_rate(scan.fmt, const_cast<AVStream*>(st), nullptr);
    // One frame's length, standing in for packets that carry no duration: 0.04 s at 25 fps.
    const double step = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
    const int64_t size = avio_size(scan.fmt->pb);
    if (size <= 0)
        return 0.0;
    AVPacket* p = av_packet_alloc();
    if (!p)
        return 0.0;
    double end = 0.0;
    bool found = false;
    // The tail first; a larger one only when it held no frame of the stream
    // (a huge last frame, or a cluster starting further back).
    for (int64_t window = kMovieTailScanBytes;; window *= 4) {
        // For a 3 MiB file the first pass starts at 2 MiB and the second at 0, which is the last
        // one possible.
        const int64_t from = std::max<int64_t>(0, size - window);
        if (av_seek_frame(scan.fmt, -1, from, AVSEEK_FLAG_BYTE) >= 0) {
            for (int n = 0; n < kMovieTailScanPackets && av_read_frame(scan.fmt, p) >= 0; n++) {
                if (p->stream_index == stream && (p->pts != AV_NOPTS_VALUE || p->dts != AV_NOPTS_VALUE)) {
                    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
                    const double length = p->duration > 0 ? (double)p->duration * av_q2d(st->time_base) : step;
                    const double t = StreamSeconds(scan, stream, ts) + length;
                    // The latest end is kept, not the last one read, because packets come in
                    // decoding order and reordered frames can put an earlier time last.
                    if (std::isfinite(t) && (!found || t > end)) {
                        end = t;
                        found = true;
                    }
                }
                // Each packet's data is released before the next read reuses p, including packets
                // of other streams.
                av_packet_unref(p);
            }
        }
        // Windows run 1, 4, 16 and 64 MiB; a failed seek counts as nothing found and moves on to
        // the next.
        if (found || from == 0 || window >= kMovieTailScanMaxBytes)
            break;
    }
    av_packet_free(&p);
    return found && end > 0.0 ? end : 0.0;
}

double Duration(const MovieFile& m, const std::string& path)
{
    const double header = HeaderDuration(m);
    // The second open and tail scan are paid for only when the header gives no usable duration.
    return header > 0.0 ? header : LastPacketEnd(path, m.videoStream);
}

int LastDecoderThreads() { return s_movieLastThreads.load(std::memory_order_relaxed); }

} // namespace Movie
