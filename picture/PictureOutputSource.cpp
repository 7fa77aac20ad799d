/*
 * Opens a movie with FFmpeg, describes it as a SourceFormat and hands out its decoded frames one
 * at a time. Open finds the video stream, starts its decoder and fills the format, taking the
 * plane layout from DescribePixels when the stream names its pixel format. Read then pulls frames
 * through the shared decode loop and turns its outcome into three results. Open may stop at any
 * step with a reason; what it had made by then stays in the object until the destructor frees it.
 */
#include "picture/PictureOutputSource.h"

#include "platform/Seams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdio>

namespace pe {

int32_t MatrixFromAv(int space, int height)
{
    switch (space) {
    case AVCOL_SPC_BT709:
        return 709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return 601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return 2020;
    default:
        return height >= 720 ? 709 : 601;
    }
}

int FfDecoderThreads()
{
    const int n = (int)Seams::HardwareThreads();
    // Four threads or fewer, or a count of 0, give 2; eight give 6.
    return n < 5 ? 2 : n - 2;
}

FfDecoder::~FfDecoder()
{
    // Open may have failed before making these, so either can still be null.
    if (frame)
        av_frame_free(&frame);
    if (packet)
        av_packet_free(&packet);
    movie.Close();
}

bool FfDecoder::Open(const std::string& path, SourceFormat& format, std::string& error, bool draft)
{
    // The one opening path of every movie reader: regular files in movie
    // containers only, nothing the file names is followed.
    const Movie::OpenError e = Movie::OpenContainer(movie, path);
    if (e != Movie::OpenError::None) {
        error = "FFmpeg cannot open it";
        return false;
    }
    if (movie.videoStream < 0) {
        error = "no video stream";
        return false;
    }
    streamIndex = movie.videoStream;
    AVStream* st = movie.fmt->streams[streamIndex];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) {
        error = "codec not supported";
        return false;
    }
    movie.codec = avcodec_alloc_context3(dec);
    if (!movie.codec || avcodec_parameters_to_context(movie.codec, st->codecpar) < 0) {
        error = "decoder failed to start";
        return false;
    }
    // Thread and lowres settings must be in place before avcodec_open2, which sets the decoder up
    // from them.
    movie.codec->thread_count = FfDecoderThreads();
    // Frame and slice threading both, as every movie decoder here: one slice
    // per frame is common and slice threading alone would use one thread.
    movie.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (draft) {
        // Draft prefers the decoder's own half-size output, which saves decoding work. A codec
        // without it decodes at full size and leaves the halving to the caller through halfRes.
        if (dec->max_lowres > 0) {
            lowres = 1;
            movie.codec->lowres = 1;
        } else {
            halfRes = true;
        }
    }
    if (avcodec_open2(movie.codec, dec, nullptr) < 0) {
        error = "decoder failed to start";
        return false;
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) {
        error = "decoder failed to start";
        return false;
    }
    timeBase = av_q2d(st->time_base);
    snprintf(codecName, sizeof codecName, "%s", dec->name ? dec->name : "?");

    const AVRational guess = av_guess_frame_rate(movie.fmt, st, nullptr);
    format.frameRate = guess.num > 0 && guess.den > 0 ? picture::FrameRate::FromFps(av_q2d(guess))
                                                       : picture::FrameRate{25, 1};
    ffFps = (float)format.frameRate.Fps(); // the step of an untimed frame
    const double duration = Movie::Duration(movie, path);
    format.duration = duration;
    const double fps = format.frameRate.Fps();
    // The small addition keeps rounding from losing a frame: a product of 249.9999999 still counts
    // as 250.
    format.frameCount = (int64_t)std::floor(duration * fps + 1e-6);

    // Lowres decodes at the reduced size: describe what arrives.
    const int w = st->codecpar->width, h = st->codecpar->height;
    // Halving rounds up: at lowres 1 a width of 1919 becomes (1919 + 1) >> 1 = 960, and at 0 it
    // stays as it is. This must come before DescribePixels, which works out the chroma size from
    // the luma size.
    format.lumaWidth = format.cropWidth = (w + (1 << lowres) - 1) >> lowres;
    format.lumaHeight = format.cropHeight = (h + (1 << lowres) - 1) >> lowres;
    format.cropX = format.cropY = 0;
    const AVRational sar = st->codecpar->sample_aspect_ratio;
    // FFmpeg gives 0 as the numerator when the aspect is unknown; such pixels are taken as square.
    format.pixelAspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    if (st->codecpar->format != AV_PIX_FMT_NONE && !DescribePixels(st->codecpar->format, format, error))
        return false;
    format.matrix = MatrixFromAv(st->codecpar->color_space, format.cropHeight);
    format.fullRange = st->codecpar->color_range == AVCOL_RANGE_JPEG;
    // MJPEG's own full-range formats say so without a range tag.
    const int pf = st->codecpar->format;
    if (pf == AV_PIX_FMT_YUVJ420P || pf == AV_PIX_FMT_YUVJ422P || pf == AV_PIX_FMT_YUVJ444P ||
        pf == AV_PIX_FMT_YUVJ440P || pf == AV_PIX_FMT_YUVJ411P)
        format.fullRange = true;
    hdr = st->codecpar->color_trc == AVCOL_TRC_SMPTE2084 || st->codecpar->color_trc == AVCOL_TRC_ARIB_STD_B67;
    return true;
}

int FfDecoder::Read(double& t)
{
    if (!movie.codec || !packet || !frame)
        return -1;
    // Movie time 0 is the video's start, the same origin as every reader's.
    if (FFDecodeFrame(this, &t))
        return 1;
    // The decode loop reports only that no frame came; drained tells the end of the stream from a
    // failure.
    return drained ? 0 : -1;
}

bool FfDecoder::DescribePixels(int pixelFormat, SourceFormat& format, std::string& error)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get((AVPixelFormat)pixelFormat);
    if (!d) {
        error = "unknown pixel format";
        return false;
    }
    const bool planar = (d->flags & AV_PIX_FMT_FLAG_PLANAR) != 0;
    const bool bigEndian = (d->flags & AV_PIX_FMT_FLAG_BE) != 0;
    const bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    // Each of the first three components needs its own plane. NV12 fails here because its Cb and
    // Cr share plane 1, and grey formats fail for having one component.
    const bool threePlanes = d->nb_components >= 3 && d->comp[0].plane == 0 && d->comp[1].plane == 1 &&
                             d->comp[2].plane == 2;
    // Bitstream and palette formats are no samples a texture can take.
    const bool samples = (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT)) == 0 &&
                         d->comp[0].depth <= 16;
    if (!planar || bigEndian || rgb || !threePlanes || !samples) {
        error = std::string("pixel format not supported by the output: ") + d->name;
        return false;
    }
    format.layout = 2;
    format.bitDepth = d->comp[0].depth;
    // Deeper samples sit in the low bits of 16-bit texels, so 10-bit white reads as 1023 / 65535;
    // the scale 65535 / 1023 brings it back to 1.0.
    format.sampleScale = format.bitDepth <= 8 ? 1.0 : 65535.0 / (double)((1 << format.bitDepth) - 1);
    // Negating around the shift rounds up, as FFmpeg sizes its chroma planes: 1919 with a shift of
    // 1 gives 960, where a plain shift would give 959 and drop the last column.
    format.chromaWidth = -((-format.lumaWidth) >> d->log2_chroma_w);
    format.chromaHeight = -((-format.lumaHeight) >> d->log2_chroma_h);
    return true;
}

} // namespace pe
