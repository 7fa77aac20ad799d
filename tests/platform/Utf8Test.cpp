#include "platform/Utf8.h"

#include <gtest/gtest.h>

TEST(Utf8Text, ValidAndInvalidSequences)
{
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"Reel 4", true},
        {"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", true},
        {"\xC3", false},             // cut short
        {"\xC0\xAF", false},         // overlong '/'
        {"\xE0\x80\xAF", false},     // overlong in three bytes
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\x80", false},             // a lone continuation byte
        {"\xFF\xFE", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8Text::IsValid(c.bytes), c.valid) << c.bytes;
}
