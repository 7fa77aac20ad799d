// Stored spectrum records: any bytes must give either null or a spectrum that
// writes back to the same record.
#include "dsp/DeconEQSpectrum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Cuts the input into a hop, a tonality count and 16-bit values, builds a spectrum from them and
// compares what it writes back. Input below 5 bytes, or a refused record, ends the run unchecked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    float hop;
    std::memcpy(&hop, data, 4);
    const size_t tonalityCount = data[4] % 40;
    data += 5;
    size -= 5;
    std::vector<int16_t> values(size / 2);
    if (!values.empty())
        std::memcpy(values.data(), data, values.size() * 2);
    // The count is capped by the values at hand, so both spans stay inside the array: 12 bytes
    // make 6 values, and a count byte of 44 gives 4 tonality values and 2 levels.
    const size_t nt = tonalityCount < values.size() ? tonalityCount : values.size();
    const int16_t* tonality = values.data();
    const int16_t* levels = values.data() + nt;
    const size_t levelCount = values.size() - nt;

    auto s = DeconEQ::SpectrumFromCompact(hop, levels, levelCount, tonality, nt);
    if (!s)
        return 0;
    DeconEQ::SpectrumCompact back;
    DeconEQ::SpectrumToCompact(s.get(), back);
    // NaN differs from itself, so accepting a NaN hop would abort here.
    if (back.levels.size() != levelCount || back.tonality.size() != nt || back.hop != hop)
        std::abort();
    // Values beyond +-320.00 are clamped on the way back.
    auto same = [](const int16_t* a, const int16_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const int16_t want = a[i] < -32000 ? -32000 : (a[i] > 32000 ? 32000 : a[i]);
            if (b[i] != want)
                return false;
        }
        return true;
    };
    if (!same(levels, back.levels.data(), levelCount) || !same(tonality, back.tonality.data(), nt))
        std::abort();
    return 0;
}
