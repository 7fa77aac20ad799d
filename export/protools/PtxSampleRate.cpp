/*
 * Changes a session's sample rate together with the values tied to it. SetSampleRate runs
 * SetSampleRateImpl under Atomically; that reads the old rate through SessionSampleRate, collects
 * a splice for the rate record, for the sample counts in the view records and for the rates stored
 * as doubles, then checks how many of each it met. Only if these numbers fit does ApplySplices
 * change the bytes.
 */
#include "export/protools/PtxSampleRate.h"

#include "export/protools/PtxSplices.h"

#include <cstring>
#include <vector>

namespace Ptx {

constexpr uint16_t kRateRecord = 0x1028;
constexpr uint16_t kViewRecordA = 0x2025;
constexpr uint16_t kViewRecordB = 0x206E;
constexpr uint16_t kRateDouble = 0x2028;
// Counts stay below 2^40 and rates below 2^18, so the product in Rescale stays under 2^58 and
// cannot overflow 64 bits.
constexpr uint64_t kCountLimit = 1ull << 40;

static bool IsWrittenRate(uint32_t rate)
{
    return rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

static bool IsRateRecord(const File& f, const Block& b)
{
    return b.contentType == kRateRecord && (uint64_t)b.offset + 10 <= f.bytes.size() && f.bytes[b.offset + 9] == 3;
}

uint32_t SessionSampleRate(const File& session)
{
    // Sizes leave out a block's first 7 bytes, so a size of 8 reaches byte 15, just past the
    // 4-byte rate at 11.
    for (const Block& b : session.blocks)
        if (b.contentType == kRateRecord && b.size >= 8 && IsRateRecord(session, b))
            return Get32(session.bytes, b.offset + 11);
    return 0;
}

static std::vector<uint8_t> RateLe(uint64_t v, int bytes)
{
    std::vector<uint8_t> out((size_t)bytes);
    for (int i = 0; i < bytes; i++)
        out[(size_t)i] = (uint8_t)(v >> (8 * i));
    return out;
}

static uint64_t RateGet64(const std::vector<uint8_t>& b, size_t at)
{
    return (uint64_t)Get32(b, at) | (uint64_t)Get32(b, at + 4) << 32;
}

// A count at the old rate becomes the count at the new one, halves rounded up.
static bool Rescale(const File& f, uint32_t at, uint32_t from, uint32_t to, std::vector<Splice>& splices)
{
    const uint64_t c = RateGet64(f.bytes, at);
    if (c >= kCountLimit)
        return false;
    // Adding half the divisor rounds to the nearest count: from 96000 to 48000, a count of 1 gives
    // (48000 + 48000) / 96000 = 1.
    const uint64_t n = (c * to + from / 2) / from;
    splices.push_back(Splice{at, 8, RateLe(n, 8), 0});
    return true;
}

bool SetSampleRateImpl(File& session, uint32_t rate, std::string* note)
{
    if (!IsWrittenRate(rate)) {
        session.error = "sample rate not supported";
        return false;
    }
    const uint32_t old = SessionSampleRate(session);
    if (!IsWrittenRate(old)) {
        session.error = "the session's sample rate is not as expected";
        return false;
    }
    std::vector<Splice> splices;
    int records = 0, views = 0, doubles = 0;
    for (const Block& b : session.blocks) {
        if (IsRateRecord(session, b)) {
            splices.push_back(Splice{b.offset + 11, 4, RateLe(rate, 4), 0});
            records++;
        } else if (b.contentType == kViewRecordA) {
            // The size must cover the second count: 7 + 20 = 27, the end of 8 bytes at 19. For the
            // other view record it is 7 + 22 = 29, the end of 8 bytes at 21.
            if (b.size < 20 || !Rescale(session, b.offset + 10, old, rate, splices) ||
                !Rescale(session, b.offset + 19, old, rate, splices)) {
                session.error = "view record not as expected";
                return false;
            }
            views++;
        } else if (b.contentType == kViewRecordB) {
            if (b.size < 22 || !Rescale(session, b.offset + 21, old, rate, splices)) {
                session.error = "view record not as expected";
                return false;
            }
            views++;
        }
    }
    const double oldRate = (double)old, newRate = (double)rate;
    Walk(session.blocks, [&](const Block& b, int) {
        if (b.contentType != kRateDouble || b.size < 95)
            return;
        double v;
        std::memcpy(&v, session.bytes.data() + b.offset + 94, 8);
        // Whole rates are exact in a double, so plain comparison works. A record holding another
        // value is left alone and not counted.
        if (v != oldRate)
            return;
        uint8_t raw[8];
        std::memcpy(raw, &newRate, 8);
        splices.push_back(Splice{b.offset + 94, 8, std::vector<uint8_t>(raw, raw + 8), 0});
        doubles++;
    });
    // With exactly one rate record, the one rewritten is also the one old was read from.
    if (records != 1 || doubles < 1 || views != 2) {
        session.error = "the session's rate records are not as expected";
        return false;
    }
    if (rate == old)
        return true;
    if (!ApplySplices(session, std::move(splices), 0))
        return false;
    if (note)
        *note = "sample rate " + std::to_string(old) + " -> " + std::to_string(rate);
    return true;
}

bool SetSampleRate(File& session, uint32_t rate, std::string* note)
{
    return Atomically(session, [&] { return SetSampleRateImpl(session, rate, note); });
}

} // namespace Ptx
