#include "casting/CharCalibration.h"

#include "library/SFXLibrary.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>

CharCalibrationStore g_charCalib;

std::shared_ptr<const CharCalibration> CharCalibrationStore::Load() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_current) {
        static const std::shared_ptr<const CharCalibration> s_empty = std::make_shared<CharCalibration>();
        return s_empty;
    }
    return m_current;
}

void CharCalibrationStore::Publish(std::shared_ptr<const CharCalibration> calib)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current = std::move(calib);
}

static void FillTable(float* table, std::vector<float>& values)
{
    std::sort(values.begin(), values.end(), Num::LessNanLast<float>);
    const size_t last = values.size() - 1;
    for (int i = 0; i < CharCalibration::kPoints; i++)
        table[i] = values[(size_t)((double)i / 128.0 * (double)last)];
}

void BuildCharCalibration(const std::vector<SFXLibrary>& libraries)
{
    uint64_t h = 0;
    size_t total = 0;
    for (const SFXLibrary& lib : libraries) {
        if (!lib.include)
            continue;
        h = h * 0x100000001b3ull + (uint64_t)lib.files.size();
        for (unsigned char c : lib.name)
            h = h * 131u + c;
        total += lib.files.size();
    }
    if (g_charCalib.Load()->signature == h)
        return;

    auto calib = std::make_shared<CharCalibration>();
    calib->signature = h;
    if (total >= kCharCalibMinFiles) {
        // Values that are not numbers say nothing about the spread; an
        // all-NaN list leaves its table empty rather than full of NaN.
        std::vector<float> crest, attack, flux;
        crest.reserve(total);
        flux.reserve(total);
        for (const SFXLibrary& lib : libraries) {
            if (!lib.include)
                continue;
            for (const AudioFileInfo& f : lib.files) {
                if (std::isfinite(f.crestDb)) crest.push_back(f.crestDb);
                if (f.attackTime > 0.0f && std::isfinite(f.attackTime)) attack.push_back(f.attackTime);
                if (std::isfinite(f.flux)) flux.push_back(f.flux);
            }
        }
        if (!crest.empty() && !flux.empty()) {
            FillTable(calib->crest, crest);
            FillTable(calib->flux, flux);
            BuildCalibrationIndex(calib->crest, calib->crestIndex);
            BuildCalibrationIndex(calib->flux, calib->fluxIndex);
            calib->valid = true;
            if (attack.size() >= kCharCalibMinFiles) {
                FillTable(calib->attack, attack);
                BuildCalibrationIndex(calib->attack, calib->attackIndex);
                calib->attackValid = true;
            }
        }
    }
    g_charCalib.Publish(std::move(calib));
}

float CalibrationRank(const float* table, float x)
{
    if (std::isnan(x) || x <= table[0])
        return 0.0f;
    if (x >= table[CharCalibration::kPoints - 1])
        return 1.0f;
    // First index with table[i] >= x, searched without branches: a pool of
    // files ranks three values each, and mispredicted jumps dominated.
    const float* base = table;
    size_t n = CharCalibration::kPoints;
    while (n > 1) {
        const size_t half = n / 2;
        base += (size_t)(base[half - 1] < x) * half;
        n -= half;
    }
    return (float)(base - table) / 128.0f;
}

// The slice of x; monotonic in x, and computed the same way when the index is
// built and when it is read.
static int SliceOf(const CharCalibration::Index& index, float x)
{
    const float v = (x - index.lo) * index.scale;
    return v <= 0.0f ? 0 : (v >= 255.0f ? 255 : (int)v);
}

void BuildCalibrationIndex(const float* table, CharCalibration::Index& index)
{
    index = CharCalibration::Index();
    const float lo = table[0], hi = table[CharCalibration::kPoints - 1];
    const float scale = 256.0f / (hi - lo);
    if (!(hi > lo) || !std::isfinite(scale))
        return;
    index.lo = lo;
    index.scale = scale;
    // start[b]: the first entry whose slice is b or later. Any x of slice b
    // ranks at or after it, and at or before start[b + 1].
    int i = 0;
    for (int b = 0; b <= 256; b++) {
        while (i < CharCalibration::kPoints - 1 && SliceOf(index, table[i]) < b)
            i++;
        index.start[b] = (uint8_t)i;
    }
}

float CalibrationRank(const float* table, const CharCalibration::Index& index, float x)
{
    if (index.scale == 0.0f)
        return CalibrationRank(table, x);
    if (std::isnan(x) || x <= table[0])
        return 0.0f;
    if (x >= table[CharCalibration::kPoints - 1])
        return 1.0f;
    const int b = SliceOf(index, x);
    const float* first = table + index.start[b];
    const float* last = table + index.start[b + 1];
    return (float)(std::lower_bound(first, last, x) - table) / 128.0f;
}
