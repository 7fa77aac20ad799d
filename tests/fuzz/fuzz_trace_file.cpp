// libFuzzer harness for the .twtrace import: any bytes convert without
// crashing, a conversion that succeeds gives a trace whose slice heights lie
// in 0..1, and the worker's writer takes what was read without a fault.
#include "picture/PictureTraceWorker.h"
#include "ui/picture/TraceFileImport.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text((const char*)data, size);
    PictureTrace trace;
    if (!TraceFileImport::ParseTraceText(text, trace)) {
        if (!trace.frames.empty() || !trace.events.empty())
            std::abort();
        return 0;
    }
    for (const VideoDetectedEvent& e : trace.events)
        if (!(e.sliceHeight >= 0.0f && e.sliceHeight <= 1.0f))
            std::abort();
    if (trace.numFrames == 0 && !trace.frames.empty())
        std::abort();
    TWTraceMeta meta;
    meta.path = text.substr(0, 64);
    (void)PictureTraceFileText(meta, trace, trace.params);
    return 0;
}
