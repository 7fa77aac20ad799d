// The output's decoder thread until the decoder ring takes it over.
#include "picture/PictureOutputEngine.h"

#include <chrono>
#include <memory>
#include <thread>

namespace pe {

// Opens the movie, publishes its description, then holds the reader until cancelled; a failed open
// sets the error and returns before decoderRunning is touched.
void DecoderMain(const std::string& path, int32_t quality)
{
    State& s = S();
    SourceFormat format;
    std::string error;
    auto reader = std::make_unique<FfDecoder>();
    // Only quality 1 asks for Draft; every other value opens as Native.
    if (!reader->Open(path, format, error, quality == 1)) {
        SetError(error.c_str());
        return;
    }
    {
        // One lock spans all these fields, so whoever holds statusLock never sees them half
        // updated.
        std::lock_guard<std::mutex> lock(s.statusLock);
        s.status.decoderRunning = true;
        snprintf(s.status.codecText, sizeof s.status.codecText, "%s", reader->codecName);
        // lowres is tested first, so it names the text even when halfRes is also set.
        snprintf(s.status.decoderText, sizeof s.status.decoderText, "%s",
                 reader->lowres ? "FFmpeg, half size" : (reader->halfRes ? "FFmpeg, halved" : "FFmpeg"));
        s.status.sourceWidth = format.cropWidth;
        s.status.sourceHeight = format.cropHeight;
        s.status.sourceBitDepth = format.bitDepth;
        s.status.sourceFps = format.frameRate.Fps();
        s.status.sourceHdr = reader->hdr;
    }
    // Cancellation is polled, so stopping can lag by about one 5 ms sleep.
    while (!s.decoderThread.Cancelled())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace pe
