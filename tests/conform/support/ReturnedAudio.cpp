/*
 * Makes repeatable test signals and carries them through a WAV file and back. Bursts shapes the
 * output of Noise, and Quantised chains Write and Read so that its samples have been through the
 * file's own rounding. No state is kept between calls: the same arguments give the same samples.
 */
#include "tests/conform/support/ReturnedAudio.h"

#include "export/DeliveryWav.h"

#include <sndfile.h>

#include <cmath>

namespace ReturnedAudio {

std::vector<float> Noise(int64_t count, uint64_t seed)
{
    std::vector<float> out((size_t)count);
    // Adding 1 keeps seed 0 from giving xorshift the state zero, which it could not leave.
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& v : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits give n from 0 to 2^24 - 1, so v runs from -1 to just under 1; n = 2^23
        // gives 0.
        v = (float)((double)(s >> 40) / (double)(1ull << 23) - 1.0);
    }
    return out;
}

std::vector<float> Bursts(int64_t count, uint64_t seed, int64_t burst, int64_t gap)
{
    std::vector<float> out = Noise(count, seed);
    const int64_t period = burst + gap;
    for (int64_t i = 0; i < count; ++i) {
        // With seed 1, burst 0 gets 1 % 5 = 1 and so level 0.35; burst 1 gets 8 % 5 = 3 and so
        // 0.45.
        const int64_t at = i % period;
        // Every burst a little louder or softer than the last.
        const double level = 0.3 + 0.2 * (double)((i / period * 7 + (int64_t)seed) % 5) / 4.0;
        const double env = at < burst ? level * 0.5 * (1.0 - std::cos(2.0 * M_PI * (double)at / (double)burst))
                                      : 0.01;
        out[(size_t)i] = (float)(out[(size_t)i] * env);
    }
    return out;
}

std::vector<float> LowPass(const std::vector<float>& in, float gain)
{
    static const float k[3] = {1.f / 8, 6.f / 8, 1.f / 8};
    const int64_t n = (int64_t)in.size();
    std::vector<float> out(in.size());
    for (int64_t i = 0; i < n; ++i) {
        float acc = 0.f;
        for (int t = -1; t <= 1; ++t) {
            const int64_t j = i + t;
            // Neighbours past either end count as zero, so a constant input comes out an eighth
            // lower at its first and last sample.
            if (j >= 0 && j < n)
                acc += k[t + 1] * in[(size_t)j];
        }
        out[(size_t)i] = acc * gain;
    }
    return out;
}

bool Write(const std::string& path, const std::vector<float>& samples, int rate)
{
    return WriteBWFClipMono(path, samples.data(), (int)samples.size(), rate, 0.0, "reconform test");
}

std::vector<int32_t> Read(const std::string& path, int* rate)
{
    std::vector<int32_t> out;
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf)
        return out;
    std::vector<int32_t> frames((size_t)info.frames * (size_t)info.channels);
    const sf_count_t got = sf_readf_int(sf, frames.data(), info.frames);
    sf_close(sf);
    for (sf_count_t i = 0; i < got; ++i)
        out.push_back(frames[(size_t)(i * info.channels)]);
    if (rate)
        *rate = info.samplerate;
    return out;
}

std::vector<int32_t> Quantised(const std::string& dir, const std::string& name, const std::vector<float>& samples,
                               int rate)
{
    const std::string path = dir + "/" + name + ".wav";
    if (!Write(path, samples, rate))
        return {};
    return Read(path);
}

} // namespace ReturnedAudio
