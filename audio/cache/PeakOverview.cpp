/*
 * Reduces an audio file to a fixed number of slices, each with a peak and an RMS over all
 * channels. It reads in blocks, gathers peaks, squares and sample counts per slice, then takes the
 * roots and can scale the result by the highest peak.
 */
#include "audio/cache/PeakOverview.h"

#include "audio/stream/SourceFile.h"

#include <algorithm>
#include <cmath>

namespace PeakOverview {

bool Read(SourceFile& file, const Options& options, Result& out)
{
    out.peak.clear();
    out.rms.clear();
    const int ch = file.channels;
    const int64_t frames = file.frames;
    const int slices = options.slices;
    if (ch < 1 || frames < 1 || slices < 1)
        return false;
    const int64_t perSlice = std::max<int64_t>(1, frames / slices);
    // With wholeSlices, 1,000 frames in 64 slices give 15 frames each, so 960 are read and the
    // last 40 left out. With fewer frames than slices, each frame fills one slice and the rest
    // stay 0.
    const int64_t readEnd = options.wholeSlices ? std::min(frames, perSlice * slices) : frames;
    std::vector<double> sum((size_t)slices, 0.0);
    std::vector<int64_t> count((size_t)slices, 0);
    out.peak.assign((size_t)slices, 0.0f);

    constexpr int64_t kBlock = 32768;
    std::vector<float> buf((size_t)(std::min(kBlock, readEnd) * ch));
    int64_t frame = 0;
    while (frame < readEnd) {
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            return false;
        const int64_t want = std::min(kBlock, readEnd - frame);
        const int64_t got = file.Read(buf.data(), want);
        for (int64_t i = 0; i < got; i++, frame++) {
            const int64_t s = options.wholeSlices ? frame / perSlice
                                                  : (int64_t)((double)frame / (double)frames * (double)slices);
            // Keeps the index in range should the proportional division round up to slices.
            const size_t k = (size_t)std::min<int64_t>(s, slices - 1);
            float& peak = out.peak[k];
            double& sq = sum[k];
            const float* in = buf.data() + (size_t)(i * ch);
            for (int c = 0; c < ch; c++) {
                const float v = std::fabs(in[c]);
                if (!(v <= 3.0e38f)) // NaN or infinity: silence
                    continue;
                peak = std::max(peak, v);
                // Squares are summed in double, as a large float squared would overflow a float.
                sq += (double)v * (double)v;
            }
            // Skipped samples count too, so they lower the RMS as zeros would.
            count[k] += ch;
        }
        // A short read ends the loop but still returns true, with the unread slices at 0.
        if (got < want)
            break;
    }

    out.rms.assign((size_t)slices, 0.0f);
    for (int k = 0; k < slices; k++)
        if (count[(size_t)k] > 0)
            out.rms[(size_t)k] = (float)std::sqrt(sum[(size_t)k] / (double)count[(size_t)k]);
    if (options.normalise) {
        float top = 0.0f;
        for (float v : out.peak)
            top = std::max(top, v);
        // Near silence is left unscaled, which also avoids dividing by 0. One divisor for both
        // keeps their ratio: a top of 0.5 turns peak 0.25 and RMS 0.1 into 0.5 and 0.2.
        if (top > 0.00001f) {
            for (float& v : out.peak)
                v /= top;
            for (float& v : out.rms)
                v /= top;
        }
    }
    return true;
}

} // namespace PeakOverview
