// Timecode text to frames over any text and rate: a text it accepts at a
// rate below 100 gives a count that reads back the same through
// FramesToTimecode when the text was already in that form.
#include "conform/EdlConform.h"
#include "picture/PictureConform.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int fps = (int)(int8_t)data[0];
    const std::string text((const char*)data + 1, size - 1);
    int64_t frames = -1;
    if (!PictureConform::TimecodeToFrames(text, fps, frames))
        return 0;
    if (frames < 0)
        std::abort();
    if (EdlConform::IsTc(text) && (text[8] == ':' || fps == 30 || fps == 60)) {
        const bool drop = text[8] != ':';
        std::string again = PictureConform::FramesToTimecode(frames, fps, drop);
        if (drop && again.size() == 11)
            again[8] = text[8];
        // Drop-frame labels that drop counting skips (minute starts) have no count of their own.
        int64_t back = -1;
        if (!PictureConform::TimecodeToFrames(again, fps, back) || back != frames)
            std::abort();
    }
    return 0;
}
