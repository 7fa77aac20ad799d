// libFuzzer harness for the start timecode read from a movie's metadata and
// for the thumbnail filter: any text reads without crashing, a text that
// reads gives a frame count that the timecode writer puts back into a text
// of the same count, and any picture size makes a thumbnail.
#include "picture/PictureConform.h"
#include "picture/VideoFrameReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int fps = (int)data[0] % 130 - 4; // a few invalid rates too
    const std::string text((const char*)data + 1, size - 1);
    bool drop = false;
    const int64_t frames = VideoTimecodeFrames(text.c_str(), fps, &drop);
    if (frames >= 0) {
        const std::string again = PictureConform::FramesToTimecode(frames, fps, drop);
        bool drop2 = false;
        if (again.empty() || VideoTimecodeFrames(again.c_str(), fps, &drop2) != frames || drop2 != drop)
            std::abort();
    }
    // The bytes as a picture of a size they choose, rows as long or longer.
    const int width = 1 + data[1] % 97, height = 1 + data[2] % 61;
    const int stride = width + (int)(data[0] % 5);
    std::vector<uint8_t> px((size_t)stride * height);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = data[i % size];
    uint8_t thumb[PictureConform::kThumbBytes];
    PictureConform::ThumbFromPixels(px.data(), width, height, stride, thumb);
    return 0;
}
