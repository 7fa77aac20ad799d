/*
 * Builds a paged source whose pages are computed by calling a function for each sample, through a
 * decode callback that keeps its own copy of that function.
 */
#include "tests/support/FakePages.h"

#include "audio/stream/PagedPage.h"

#include <algorithm>

std::shared_ptr<Paged::Source> FakePages::Open(int64_t frames, int channels, int rate, Value value, LastPage last)
{
    auto src = std::make_shared<Paged::Source>();
    src->OpenFake(frames, channels, rate);
    src->fakeDecode = [frames, channels, value = std::move(value), last](int32_t page, Paged::Page& out) {
        using Paged::kPageFrames;
        out.data = (float*)Paged::PageMem::Alloc((size_t)channels * kPageFrames * sizeof(float));
        if (!out.data)
            return false;
        out.floats = (size_t)channels * kPageFrames;
        out.channels = channels;
        const int64_t first = (int64_t)page * kPageFrames;
        // A source 2.5 pages long gets half a page as its page 2 when Short.
        out.frames = last == LastPage::Short ? (int32_t)std::min<int64_t>(kPageFrames, frames - first) : kPageFrames;
        for (int c = 0; c < channels; c++)
            for (int32_t j = 0; j < out.frames; j++)
                out.data[(size_t)c * kPageFrames + (size_t)j] = value(first + j, c);
        return true;
    };
    return src;
}
