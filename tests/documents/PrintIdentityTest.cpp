/*
 * Checks that minting turns 16 random bytes into three matching texts, and that it retries and
 * then gives up when the random source falls short. RandomPin loads fixed bytes and points
 * Seams::g_randomBytes at PinnedRandom; its destructor clears the hook again. The call counter and
 * the number of initial failures are plain globals outside RandomPin's care, so a test that uses
 * them sets them itself.
 */
#include "documents/PrintIdentity.h"

#include "platform/Seams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint8_t g_pinnedBytes[16];
size_t g_pinnedFill = 16;
int g_pinnedCalls = 0;
int g_pinnedFailsFirst = 0; // calls that give nothing before the source works

size_t PinnedRandom(void* buf, size_t n)
{
    // A source that fails part-way still leaves whatever it had in the buffer.
    std::memset(buf, 0xAB, n);
    if (g_pinnedCalls++ < g_pinnedFailsFirst)
        return 0;
    // The return value is what tells the caller of a short read: with a fill of 5, five pinned
    // bytes are followed by 0xAB filler and 5 is returned.
    const size_t fill = std::min(n, g_pinnedFill);
    std::memcpy(buf, g_pinnedBytes, std::min(fill, sizeof(g_pinnedBytes)));
    return fill;
}

// Bytes not listed are zero, and the list may hold at most 16. Pins must not be nested, because
// the destructor sets the hook to null and does not restore an earlier one.
struct RandomPin {
    RandomPin(std::initializer_list<uint8_t> bytes, size_t fill = 16)
    {
        std::memset(g_pinnedBytes, 0, sizeof(g_pinnedBytes));
        size_t i = 0;
        for (uint8_t b : bytes) g_pinnedBytes[i++] = b;
        g_pinnedFill = fill;
        Seams::g_randomBytes = PinnedRandom;
    }
    ~RandomPin() { Seams::g_randomBytes = nullptr; }
};

} // namespace

TEST(PrintIdentity, MintsTheThreeFormsOfOneRandomValue)
{
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> bytes;
        const char* printId;
        const char* printRef;
        const char* token;
    };
    // The reference packs 128 bits into 26 characters of 5 bits, 130 in all, so two zero bits pad
    // the end. With 16 x FF the last character holds 111 and the padding, 11100 or 28, which is W
    // and not Z. A leading 0x80 gives 10000, or 16, which is G.
    const Case cases[] = {
        {"16 zero bytes", {}, "00000000000000000000000000000000", "TW00000000000000000000000000", "~TW00000000"},
        {"16 x FF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "ffffffffffffffffffffffffffffffff", "TWZZZZZZZZZZZZZZZZZZZZZZZZZW", "~TWZZZZZZZZ"},
        {"80 then zeros", {0x80}, "80000000000000000000000000000000", "TWG0000000000000000000000000", "~TWG0000000"},
        {"01 23 45 67 89", {0x01, 0x23, 0x45, 0x67, 0x89}, "01234567890000000000000000000000", nullptr, "~TW04HMASW9"},
    };
    for (const Case& c : cases) {
        RandomPin pin(c.bytes);
        const PrintIdentity id = MintPrintIdentity();
        EXPECT_TRUE(id.Valid()) << c.what;
        EXPECT_EQ(id.printId.size(), 32u) << c.what;
        EXPECT_EQ(id.printId.substr(0, std::strlen(c.printId)), c.printId) << c.what;
        if (c.printRef) EXPECT_EQ(id.printRef, c.printRef) << c.what;
        EXPECT_EQ(id.printRef.size(), 28u) << c.what;
        EXPECT_EQ(id.printToken, c.token) << c.what;
        // The first 40 bits are encoded alike in both forms.
        EXPECT_EQ(id.printToken.substr(3), id.printRef.substr(2, 8)) << c.what;
    }
    // 40 bits split evenly into eight groups of five: 0, 4, 17, 20, 10, 25, 28, 9, which read
    // 04HMASW9. The alphabet leaves out I, L, O and U, so 20 is M.
    const uint8_t five[] = {0x01, 0x23, 0x45, 0x67, 0x89};
    EXPECT_EQ(Crockford32(five, 5, 8), "04HMASW9");
}

TEST(PrintIdentity, UnpinnedMintsDiffer)
{
    const PrintIdentity a = MintPrintIdentity(), b = MintPrintIdentity();
    EXPECT_TRUE(a.Valid());
    EXPECT_TRUE(b.Valid());
    EXPECT_NE(a.printId, b.printId);
    EXPECT_NE(a.printRef, b.printRef);
}

TEST(PrintIdentity, ARandomSourceThatFailsPartWayGivesAnInvalidIdentity)
{
    // Nothing, a part, and one byte short of the 16 needed: a partial read must count as a
    // failure, or the filler would end up in an identity.
    for (size_t fill : {size_t(0), size_t(5), size_t(15)}) {
        RandomPin pin({0x11, 0x22}, fill);
        g_pinnedCalls = 0;
        const PrintIdentity id = MintPrintIdentity();
        EXPECT_FALSE(id.Valid()) << fill;
        EXPECT_TRUE(id.printRef.empty()) << fill;
        EXPECT_TRUE(id.printToken.empty()) << fill;
        EXPECT_EQ(g_pinnedCalls, kPrintIdentityTries) << "asked again before giving up";
    }
}

TEST(PrintIdentity, ASourceThatFailsOnceIsAskedAgain)
{
    RandomPin pin({0x11, 0x22}, 16);
    // RandomPin does not reset the count, and a leftover one would use up the failures before
    // minting starts.
    g_pinnedCalls = 0;
    // Fails every try but the last one allowed, the latest point at which minting can still
    // succeed.
    g_pinnedFailsFirst = kPrintIdentityTries - 1;
    const PrintIdentity id = MintPrintIdentity();
    // Reset by hand, since the failure count would otherwise carry over into later tests.
    g_pinnedFailsFirst = 0;
    EXPECT_TRUE(id.Valid());
    EXPECT_EQ(id.printId.substr(0, 4), "1122");
    EXPECT_EQ(g_pinnedCalls, kPrintIdentityTries);
}
