/*
 * Turns a movie's decoded thumbnails into a fingerprint with one thumbnail per slot of a constant
 * frame rate. The builder converts each time to a slot number, drops thumbnails for slots already
 * taken and fills skipped slots with copies. FingerprintVideo tries the cache first, otherwise
 * feeds the builder from the reader's callback, then adds the file's details and stores the
 * result.
 */
#include "conform/PictureFingerprint.h"

#include "conform/FingerprintCache.h"
#include "picture/VideoFrameReader.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace PictureConform {

void FingerprintBuilder::Begin(Rational fps)
{
    fp = Fingerprint();
    fp.fps = fps;
    started = false;
    startTime = 0.0;
    // With -1 the first thumbnail lands in slot 0 and leaves no gap before it.
    lastFrame = -1;
    duplicates = 0;
    filledCount = 0;
}

bool FingerprintBuilder::Add(double time, const uint8_t* thumb)
{
    if (!std::isfinite(time))
        return false;
    if (!started) {
        started = true;
        startTime = time;
    }
    int64_t index = 0;
    if (fp.fps.den != 0) {
        // Times count from the first thumbnail: at 25 fps, 0.12 s after it gives slot 3.
        const double at = (time - startTime) * (double)fp.fps.num / (double)fp.fps.den;
        // Checked before converting: a corrupt time must not reach llround.
        if (!std::isfinite(at) || std::fabs(at) > (double)kMaxFingerprintFrames * 4.0)
            return false;
        index = Num::RoundToInt<int64_t>(at);
    }
    // The first thumbnail to reach a slot wins. Late or repeated ones are only counted, and
    // reading goes on.
    if (index <= lastFrame) {
        ++duplicates;
        return true;
    }
    // The slots skipped: from 4 to 7 the gap is 2. More than 600 seconds' worth, 15000 at 25 fps,
    // is refused before anything is filled in.
    const int64_t gap = index - lastFrame - 1;
    if (fp.fps.den == 0) {
        if (gap > 0)
            return false;
    } else if (gap > Num::ToI64((double)fp.fps.num / (double)fp.fps.den * 600.0)) {
        return false;
    }
    if (index >= kMaxFingerprintFrames)
        return false;
    while (lastFrame >= 0 && lastFrame + 1 < index) {
        const size_t at = fp.thumbs.size();
        fp.thumbs.resize(at + kThumbBytes);
        // Both pointers are taken after the resize, which may move the buffer.
        std::memcpy(fp.thumbs.data() + at, fp.thumbs.data() + at - kThumbBytes, kThumbBytes);
        fp.filled.push_back(1);
        ++lastFrame;
        ++filledCount;
    }
    fp.thumbs.insert(fp.thumbs.end(), thumb, thumb + kThumbBytes);
    fp.filled.push_back(0);
    lastFrame = index;
    return true;
}

uint64_t ContentId(const Fingerprint& fp)
{
    // Only the leading thumbnails are hashed, so movies with the same opening share an id.
    const size_t n = (size_t)std::min<int64_t>(fp.Frames(), kContentIdThumbs);
    return Fnv1a(fp.thumbs.data(), std::min(fp.thumbs.size(), n * kThumbBytes));
}

} // namespace PictureConform

namespace PictureFingerprint {

std::atomic<FingerprintReaderFn> g_fingerprintReaderSeam{nullptr};

std::string U8(const std::filesystem::path& path)
{
    const std::u8string s = path.u8string();
    return std::string((const char*)s.data(), s.size());
}

std::string FileName(const std::string& path) { return U8(std::filesystem::path(path).filename()); }

bool FingerprintVideo(const std::string& path, PictureConform::Fingerprint& out, const std::atomic<bool>* cancel,
                      const std::function<void(float)>& progress, std::string& error)
{
    error.clear();
    if (Cached(path, out)) {
        if (progress)
            progress(1.0f);
        return true;
    }
    FileKey key;
    // Taken before decoding, so a missing file fails early and the stored size and time are those
    // from before the read.
    if (!KeyOf(path, key)) {
        error = "The file can't be found";
        return false;
    }

    PictureConform::FingerprintBuilder b;
    bool timingFailed = false;
    VideoFrameStreamInfo info;
    const auto onFrame = [&](double seconds, const uint8_t* thumb) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        // Begin waits for the first frame because the reader fills in the frame rate in info.
        if (!b.started)
            b.Begin(PictureConform::Rational{info.fpsNum, info.fpsDen});
        if (!b.Add(seconds, thumb)) {
            timingFailed = true;
            return false;
        }
        return true;
    };
    const FingerprintReaderFn seam = g_fingerprintReaderSeam.load();
    const bool read = seam ? seam(path.c_str(), onFrame, progress, info)
                           : VideoReadEveryFrame(path.c_str(), onFrame, progress, info);

    // Checked ahead of the failures, since a cancelled callback also stops the reader. The error
    // stays empty, which tells a cancel from a failure.
    if (cancel && cancel->load(std::memory_order_relaxed))
        return false;
    if (timingFailed) {
        error = "The frame timing of this file can't be followed";
        return false;
    }
    if (!read || b.fp.Frames() == 0) {
        error = !info.error.empty() ? info.error : std::string("The picture can't be read");
        return false;
    }

    out = std::move(b.fp);
    // The counters live in the builder beside fp, so they are still valid after the move.
    out.irregularFrames = b.duplicates + b.filledCount;
    out.contentId = PictureConform::ContentId(out);
    out.fps = PictureConform::Rational{info.fpsNum, info.fpsDen};
    out.file = FileName(path);
    out.fileSize = key.size;
    out.fileTime = key.mtime;
    out.stream = info.decoder + " " + info.codec + " " + std::to_string(info.width) + "x" + std::to_string(info.height);
    out.startTimecode = info.startTimecode;
    Store(path, out);
    return true;
}

} // namespace PictureFingerprint
