/*
 * Checks what the print stamp puts into libsndfile's broadcast info. SetBwfPrintStamp prepares a
 * global stamp and ApplyBwfPrintStamp copies it into the struct. The dates are filled in either
 * way, while the reference and coding history need both a valid stamp and the g_bwfStampPrints
 * switch. The fixture pins the clock and time zone, and resets both globals before and after each
 * test.
 */
#include "export/BwfPrintStamp.h"

#include "export/DeliverySwitches.h"
#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

PrintIdentity ZeroIdentity()
{
    PrintIdentity id;
    id.printId = std::string(32, '0');
    // At 28 characters the reference fits the 32-byte field with room to spare.
    id.printRef = "TW" + std::string(26, '0');
    id.printToken = "~TW00000000";
    return id;
}

// 2023-11-14 22:13:20 UTC: already the 15th fourteen hours east.
struct StampFixture : ::testing::Test {
    SeamPins::Clocks clocks{1700000000.0};
    std::string oldTz;
    bool hadTz = false;
    void SetUp() override
    {
        // The value is copied because setenv may invalidate the pointer. The flag tells an unset
        // variable from an empty one.
        if (const char* tz = std::getenv("TZ")) {
            hadTz = true;
            oldTz = tz;
        }
        // POSIX zone offsets count westward, so -14 lies fourteen hours east: local time is
        // 12:13:20 on the 15th, and a date built from it would show.
        setenv("TZ", "LINT-14", 1);
        tzset();
        ClearBwfPrintStamp();
        g_bwfStampPrints.store(true);
    }
    void TearDown() override
    {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        ClearBwfPrintStamp();
        g_bwfStampPrints.store(true);
    }
    static SF_BROADCAST_INFO Applied()
    {
        SF_BROADCAST_INFO info;
        // Zeroing first makes a field that was not written read as empty.
        std::memset(&info, 0, sizeof(info));
        ApplyBwfPrintStamp(info);
        return info;
    }
};

// A full field may have no terminator, so the search stops at the field's width.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

} // namespace

TEST_F(StampFixture, DatesAreUtcWhateverTheLocalZone)
{
    const SF_BROADCAST_INFO info = Applied();
    // The date takes all 10 bytes of its field and the time all 8, so the lengths are given
    // outright.
    EXPECT_EQ(std::string(info.origination_date, 10), "2023-11-14");
    EXPECT_EQ(std::string(info.origination_time, 8), "22:13:20");
    // Cleared stamp: dates only.
    EXPECT_EQ(Field(info.originator_reference, 32), "");
    EXPECT_EQ(info.coding_history_size, 0u);
}

TEST_F(StampFixture, CodingHistoryLineAsFormatted)
{
    struct Case {
        const char* op;
        const char* version;
        int rate, channels;
        const char* line;
    };
    // One channel reads mono, while 2, 6 and 12 all read stereo. A null operation becomes
    // "export"; a null version becomes empty, which leaves two spaces in a row.
    const Case cases[] = {
        {"mixdown", "1.4.0", 48000, 1, "A=PCM,F=48000,W=24,M=mono,T=Tarnwell 1.4.0 mixdown ~TW00000000"},
        {"stem", "1.4.0", 96000, 2, "A=PCM,F=96000,W=24,M=stereo,T=Tarnwell 1.4.0 stem ~TW00000000"},
        {"track", "2", 48000, 6, "A=PCM,F=48000,W=24,M=stereo,T=Tarnwell 2 track ~TW00000000"},
        {"aaf essence", "2", 44100, 12, "A=PCM,F=44100,W=24,M=stereo,T=Tarnwell 2 aaf essence ~TW00000000"},
        {nullptr, nullptr, 48000, 2, "A=PCM,F=48000,W=24,M=stereo,T=Tarnwell  export ~TW00000000"},
    };
    for (const Case& c : cases) {
        SetBwfPrintStamp(ZeroIdentity(), c.op, c.version, c.rate, c.channels);
        EXPECT_TRUE(g_bwfPrintStamp.valid);
        const SF_BROADCAST_INFO info = Applied();
        EXPECT_EQ(Field(info.coding_history, 256), c.line);
        EXPECT_EQ(info.coding_history_size, std::strlen(c.line));
        EXPECT_EQ(Field(info.originator_reference, 32), "TW" + std::string(26, '0'));
        // Applied twice without re-arming: the same stamp again.
        const SF_BROADCAST_INFO again = Applied();
        EXPECT_EQ(std::memcmp(again.coding_history, info.coding_history, 256), 0);
    }
}

TEST_F(StampFixture, ALongVersionIsCutAt255Characters)
{
    const std::string version(300, 'v');
    SetBwfPrintStamp(ZeroIdentity(), "bounce", version.c_str(), 48000, 2);
    // The 300 characters of the version alone pass the limit, so the operation and token after it
    // are cut off. The 256th byte stays free for the terminator.
    EXPECT_EQ(g_bwfPrintStamp.codingHistory.size(), 255u);
    const SF_BROADCAST_INFO info = Applied();
    EXPECT_EQ(info.coding_history_size, 255u);
    EXPECT_EQ(info.coding_history[255], '\0');
    EXPECT_EQ(g_bwfPrintStamp.codingHistory.find("~TW"), std::string::npos);
}

TEST_F(StampFixture, InvalidIdentityOrConfidentialDeliveryGiveDatesOnly)
{
    PrintIdentity shortId = ZeroIdentity();
    // Only the id is malformed, and that alone makes the stamp invalid.
    shortId.printId = "abc";
    SetBwfPrintStamp(shortId, "bounce", "1", 48000, 2);
    EXPECT_FALSE(g_bwfPrintStamp.valid);
    EXPECT_FALSE(g_bwfPrintStamp.codingHistory.empty()); // prepared all the same
    SF_BROADCAST_INFO info = Applied();
    EXPECT_EQ(std::string(info.origination_date, 10), "2023-11-14");
    EXPECT_EQ(Field(info.originator_reference, 32), "");
    EXPECT_EQ(info.coding_history_size, 0u);

    SetBwfPrintStamp(ZeroIdentity(), "bounce", "1", 48000, 2);
    // The switch goes off after a valid stamp was set, so it must be consulted when the stamp is
    // applied.
    g_bwfStampPrints.store(false);
    info = Applied();
    EXPECT_EQ(std::string(info.origination_time, 8), "22:13:20");
    EXPECT_EQ(Field(info.originator_reference, 32), "");
    EXPECT_EQ(info.coding_history_size, 0u);
}
