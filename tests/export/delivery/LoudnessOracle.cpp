/*
 * Takes loudness and true-peak readings by two routes that share no state. One runs ffmpeg through
 * a shell and parses the metadata lines it prints; the list form starts one such run per path in
 * parallel. The other interleaves planar float channels and feeds them to a libebur128 state that
 * lives for one call. For loudness the channel labels are set before any frame is added, because
 * they decide the weights.
 */
#include "tests/export/delivery/LoudnessOracle.h"

#include "tests/support/TestShell.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <sstream>

namespace LoudnessOracle {

FfmpegReading Ffmpeg(const std::string& path)
{
    FfmpegReading r;
    // Frame metadata carries the running integrated loudness to three
    // decimals and each 100 ms frame's true peak as a linear value; the
    // summary on stderr rounds both to one decimal.
    int status = -1;
    r.output = TestShell::Run("ffmpeg -hide_banner -nostats -i '" + path +
                                  "' -af ebur128=peak=true:metadata=1,ametadata=mode=print:file=- -f null - "
                                  "2>/dev/null",
                              &status);
    // On a failed run ok stays false, and the captured output is still returned for the message.
    if (status != 0)
        return r;
    bool haveI = false, havePeak = false;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const std::string kI = "lavfi.r128.I=", kPeak = "lavfi.r128.true_peak=";
        if (line.compare(0, kI.size(), kI) == 0) {
            // The value is a running one, so each frame overwrites the last and the final line is
            // the reading for the whole file.
            r.integrated = std::strtod(line.c_str() + kI.size(), nullptr);
            haveI = true;
        } else if (line.compare(0, kPeak.size(), kPeak) == 0) {
            // Peaks are per frame, so the file's peak is the largest of them.
            r.truePeak = std::max(r.truePeak, std::strtod(line.c_str() + kPeak.size(), nullptr));
            havePeak = true;
        }
    }
    r.ok = haveI && havePeak;
    return r;
}

std::vector<FfmpegReading> Ffmpeg(const std::vector<std::string>& paths)
{
    std::vector<std::future<FfmpegReading>> runs;
    // Futures are collected in the order of paths, so out[i] belongs to paths[i] whichever run
    // ends first.
    for (const std::string& p : paths)
        runs.push_back(std::async(std::launch::async, [p] { return Ffmpeg(p); }));
    std::vector<FfmpegReading> out;
    for (auto& r : runs)
        out.push_back(r.get());
    return out;
}

namespace {

int EburLabel(Downmix::Role role)
{
    // libebur128 weighs only its M+-060..110 family 1.41, so every seat our
    // meter weighs 1.41 is labelled M+-110 here.
    switch (role) {
    case Downmix::L: return EBUR128_LEFT;
    case Downmix::R: return EBUR128_RIGHT;
    case Downmix::C: return EBUR128_CENTER;
    // An unused channel is left out of the loudness sum.
    case Downmix::LFE: return EBUR128_UNUSED;
    case Downmix::Ls: case Downmix::Lrs: case Downmix::Ltr: return EBUR128_Mp110;
    case Downmix::Rs: case Downmix::Rrs: case Downmix::Rtr: return EBUR128_Mm110;
    case Downmix::Ltf: return EBUR128_Up030;
    case Downmix::Rtf: return EBUR128_Um030;
    default: return EBUR128_LEFT;
    }
}

// Needs at least one channel, and each as long as the first. With two channels, frame 3 of channel
// 1 lands at index 3 * 2 + 1 = 7.
void Add(ebur128_state* st, const std::vector<std::vector<float>>& ch)
{
    const unsigned n = (unsigned)ch.size();
    const size_t frames = ch[0].size();
    std::vector<float> inter(frames * n);
    for (size_t i = 0; i < frames; i++)
        for (unsigned c = 0; c < n; c++)
            inter[i * n + c] = ch[c][i];
    ebur128_add_frames_float(st, inter.data(), frames);
}

} // namespace

double EburIntegrated(const std::vector<std::vector<float>>& channels, const std::vector<Downmix::Role>& roles,
                      int rate)
{
    ebur128_state* st = ebur128_init((unsigned)channels.size(), (unsigned long)rate, EBUR128_MODE_I);
    if (!st)
        return std::nan("");
    for (size_t c = 0; c < channels.size() && c < roles.size(); c++)
        ebur128_set_channel(st, (unsigned)c, EburLabel(roles[c]));
    Add(st, channels);
    double out = -100.0;
    // With nothing above the gate libebur128 reports minus infinity, which becomes -100 so that
    // callers can compare numbers.
    if (ebur128_loudness_global(st, &out) != EBUR128_SUCCESS || !std::isfinite(out))
        out = -100.0;
    ebur128_destroy(&st);
    return out;
}

double EburTruePeak(const std::vector<std::vector<float>>& channels, int rate)
{
    // True peak takes no channel weights, so no roles are set here.
    ebur128_state* st = ebur128_init((unsigned)channels.size(), (unsigned long)rate, EBUR128_MODE_TRUE_PEAK);
    if (!st)
        return std::nan("");
    Add(st, channels);
    double peak = 0.0;
    for (unsigned c = 0; c < channels.size(); c++) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    return peak;
}

} // namespace LoudnessOracle
