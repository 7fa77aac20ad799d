#include "platform/CityHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// CityHash 1.0.3's own test input: 1 MiB from two mixed 64-bit states.
std::vector<char> ReferenceData()
{
    const uint64_t k0 = 0xc3a5c85c97cb3127ull;
    std::vector<char> data((size_t)1 << 20);
    uint64_t a = 9, b = 777;
    for (size_t i = 0; i < data.size(); i++) {
        a = (a ^ (a >> 41)) * k0 + b;
        b = (b ^ (b >> 41)) * k0 + i;
        const uint8_t u = (uint8_t)(b >> 37);
        std::memcpy(&data[i], &u, 1);
    }
    return data;
}

// Rows of the 1.0.3 reference table: the hash of i bytes from offset i * i.
// Every length branch is here (0, 1-3, 4-8, 9-16, 17-32, 33-64, one 64-byte
// round, several rounds); 1.0.2 and 1.1 differ on the long rows.
TEST(CityHash, MatchesTheVersion103ReferenceTable)
{
    const std::vector<char> data = ReferenceData();
    const struct {
        int i;
        uint64_t want;
    } rows[] = {
        {0, 0x9ae16a3b2f90404full},   {1, 0x75e9dee28ded761dull},   {4, 0x675b04c582a34966ull},
        {9, 0xeba670441d1a4f7dull},   {12, 0x8f42b1fbb2fc0302ull},  {16, 0x2994f9245194a7e2ull},
        {17, 0x32e2ed6fa03e5b22ull},  {24, 0xc0a86ed83908560bull},  {32, 0x81247c01ab6a9cc1ull},
        {33, 0xc17f3ebd3257cb8bull},  {48, 0x33c0128e62122440ull},  {64, 0x16468c55a1b3f2b4ull},
        {65, 0x1a2bd6641870b0e4ull},  {100, 0xb38c3a83042eb802ull}, {128, 0xf4b56421eae4c4e7ull},
        {129, 0xc07fcb8ae7b4e480ull}, {200, 0x6f11f9c1131f1182ull}, {298, 0x91288884ebfcf145ull},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CityHash::Hash64(data.data() + r.i * r.i, (size_t)r.i), r.want) << "row " << r.i;
    EXPECT_EQ(CityHash::Hash64(data.data(), data.size()), 0x754c7e98ae3495eaull);
}

TEST(CityHash, PublishedTextValues)
{
    EXPECT_EQ(CityHash::Hash64(""), 11160318154034397263ull);
    EXPECT_EQ(CityHash::Hash64("0123456789"), 12631666426400459317ull);
    EXPECT_EQ(CityHash::Hash64("hello world"), 12386028635079221413ull);
}

} // namespace
