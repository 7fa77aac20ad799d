/*
 * Keeps one global print stamp that is set before a file is written, copied into its broadcast
 * header by ApplyBwfPrintStamp, and cleared afterwards. Date and time come from the clock even
 * without a stamp, while the reference and coding history need a valid stamp and the
 * g_bwfStampPrints switch. No lock guards the stamp, so set, write and clear must not overlap with
 * another export.
 */
#include "export/BwfPrintStamp.h"

#include "export/DeliverySwitches.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

BwfPrintStamp g_bwfPrintStamp;

void SetBwfPrintStamp(const PrintIdentity& identity, const char* operation, const char* version, int sampleRate,
                      int channels)
{
    g_bwfPrintStamp.printRef = identity.printRef;
    char line[256];
    // A line longer than 255 characters is cut, still terminated.
    std::snprintf(line, sizeof(line), "A=PCM,F=%d,W=24,M=%s,T=Tarnwell %s %s %s", sampleRate,
                  channels >= 2 ? "stereo" : "mono", version ? version : "", operation ? operation : "export",
                  identity.printToken.c_str());
    g_bwfPrintStamp.codingHistory = line;
    g_bwfPrintStamp.valid = identity.Valid();
}

void ClearBwfPrintStamp()
{
    g_bwfPrintStamp = BwfPrintStamp{};
}

void ApplyBwfPrintStamp(SF_BROADCAST_INFO& info)
{
    const double wall = Seams::WallSeconds();
    // A clock outside time_t's range leaves the dates as the caller set them.
    if (std::isfinite(wall) && wall >= 0.0 && wall < 253402300800.0) {
        const time_t now = (time_t)wall;
        struct tm utc;
        if (gmtime_r(&now, &utc)) {
            char text[32];
            // The fields have fixed widths of 10 and 8 characters, so the text is copied without a
            // terminator and only when its length matches exactly.
            if (std::strftime(text, sizeof(text), "%Y-%m-%d", &utc) == 10)
                std::memcpy(info.origination_date, text, 10);
            if (std::strftime(text, sizeof(text), "%H:%M:%S", &utc) == 8)
                std::memcpy(info.origination_time, text, 8);
        }
    }
    if (!g_bwfPrintStamp.valid || !g_bwfStampPrints.load(std::memory_order_relaxed))
        return;
    // A reference may fill its whole field and then has no terminator; the history keeps one byte
    // back for its own, which the stored size leaves out.
    const size_t refLen = std::min(g_bwfPrintStamp.printRef.size(), sizeof(info.originator_reference));
    std::memcpy(info.originator_reference, g_bwfPrintStamp.printRef.data(), refLen);
    const size_t histLen = std::min(g_bwfPrintStamp.codingHistory.size(), sizeof(info.coding_history) - 1);
    std::memcpy(info.coding_history, g_bwfPrintStamp.codingHistory.data(), histLen);
    info.coding_history[histLen] = '\0';
    info.coding_history_size = (uint32_t)histLen;
}
