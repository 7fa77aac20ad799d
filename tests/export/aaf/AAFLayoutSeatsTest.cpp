// The seat arithmetic of the multichannel roads: seat positions on combined
// and separate tracks, the roles native channels take on a layout, their
// routing onto 5.1 and 7.1 seats, and the check that accepts or refuses a
// re-render with handles.
#include "export/aaf/AAFLayoutSeats.h"

#include "audio/cache/CachedAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using Downmix::Role;

TEST(AAFLayoutSeats, SeatPositionFollowsTheCombinedTrackOrder)
{
    struct Case {
        bool combined;
        int32_t width, role, fallback, want;
    };
    const Case cases[] = {
        // Combined 5.1: L C R Ls Rs LFE.
        {true, 6, Downmix::L, 9, 0}, {true, 6, Downmix::C, 9, 1}, {true, 6, Downmix::R, 9, 2},
        {true, 6, Downmix::Ls, 9, 3}, {true, 6, Downmix::Rs, 9, 4}, {true, 6, Downmix::LFE, 9, 5},
        // Combined 7.1: L C R Ls Rs Lrs Rrs LFE.
        {true, 8, Downmix::L, 9, 0}, {true, 8, Downmix::C, 9, 1}, {true, 8, Downmix::R, 9, 2},
        {true, 8, Downmix::Ls, 9, 3}, {true, 8, Downmix::Rs, 9, 4}, {true, 8, Downmix::Lrs, 9, 5},
        {true, 8, Downmix::Rrs, 9, 6}, {true, 8, Downmix::LFE, 9, 7},
        // A role the width has no seat for, another width, or separate tracks: the default.
        {true, 6, Downmix::Lrs, 4, 4}, {true, 6, Downmix::Ltf, 7, 7}, {true, 2, Downmix::R, 5, 1},
        {true, 2, Downmix::C, 5, 5}, {true, 4, Downmix::L, 3, 3}, {false, 6, Downmix::LFE, 3, 3},
        {false, 8, Downmix::C, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AAFLayoutSeatPosition(c.combined, c.width, c.role, c.fallback), c.want)
            << "combined " << c.combined << " width " << c.width << " role " << c.role;
}

TEST(AAFLayoutSeats, LayoutFormatsAreFiveOneAndSevenOneOnly)
{
    Downmix::TargetLayout layout;
    int32_t seats = 0;
    ASSERT_TRUE(AAFLayoutOfFormat(2, layout, seats));
    EXPECT_EQ(seats, 6);
    EXPECT_STREQ(layout.name, "5.1");
    ASSERT_TRUE(AAFLayoutOfFormat(3, layout, seats));
    EXPECT_EQ(seats, 8);
    EXPECT_STREQ(layout.name, "7.1");
    for (int32_t f : {-1, 0, 1, 4})
        EXPECT_FALSE(AAFLayoutOfFormat(f, layout, seats)) << f;
}

TEST(AAFLayoutSeats, NativeChannelsNeedOneRoleEachAndNeitherBFormatNorStems)
{
    CachedAudio a;
    a.nativeLoaded = true;
    a.nativeChannels.assign(4, std::vector<float>(8, 0.0f));
    a.nativeRoles = {Downmix::L, Downmix::R, Downmix::Ls, Downmix::Rs};
    EXPECT_TRUE(AAFHasNativeChannels(a));
    CachedAudio b = a;
    b.nativeLoaded = false;
    EXPECT_FALSE(AAFHasNativeChannels(b));
    b = a;
    b.nativeAmbiX = true;
    EXPECT_FALSE(AAFHasNativeChannels(b));
    b = a;
    b.scatterStems = true;
    EXPECT_FALSE(AAFHasNativeChannels(b));
    // Channels the file itself labelled are the plainest kind.
    b = a;
    b.nativeLabelled = true;
    EXPECT_TRUE(AAFHasNativeChannels(b));
    b = a;
    b.nativeRoles.pop_back();
    EXPECT_FALSE(AAFHasNativeChannels(b));
    b = a;
    b.nativeChannels.clear();
    b.nativeRoles.clear();
    EXPECT_FALSE(AAFHasNativeChannels(b));
}

TEST(AAFLayoutSeats, NativeRolesTakeTheSourceSeatsAndMoveLoneRearsToTheSides)
{
    const std::vector<Role> quadRear = {Downmix::L, Downmix::R, Downmix::Lrs, Downmix::Rrs};
    AAFSourceSeats none;
    bool own = false;
    EXPECT_EQ(AAFLayoutNativeRoles(quadRear, none, own),
              (std::vector<Role>{Downmix::L, Downmix::R, Downmix::Ls, Downmix::Rs}));
    EXPECT_TRUE(own);

    // Rears beside side surrounds stay where they are.
    const std::vector<Role> seven = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE,
                                     Downmix::Ls, Downmix::Rs, Downmix::Lrs, Downmix::Rrs};
    EXPECT_EQ(AAFLayoutNativeRoles(seven, none, own), seven);

    // The source's seats win when they are as many; ambisonic or discrete
    // sources and a different count leave the render's roles.
    AAFSourceSeats src;
    src.count = 4;
    src.roles = {Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    EXPECT_EQ(AAFLayoutNativeRoles(quadRear, src, own), src.roles);
    EXPECT_FALSE(own);
    src.discrete = true;
    EXPECT_EQ(AAFLayoutNativeRoles(quadRear, src, own)[2], Downmix::Ls);
    EXPECT_TRUE(own);
    src.discrete = false;
    src.ambisonic = true;
    AAFLayoutNativeRoles(quadRear, src, own);
    EXPECT_TRUE(own);
    src.ambisonic = false;
    src.count = 3;
    src.roles.pop_back();
    AAFLayoutNativeRoles(quadRear, src, own);
    EXPECT_TRUE(own);
}

TEST(AAFLayoutSeats, OnlyAPermutationOfTheLayoutSkipsRouting)
{
    Downmix::TargetLayout five;
    int32_t seats = 0;
    ASSERT_TRUE(AAFLayoutOfFormat(2, five, seats));
    const std::vector<Role> film = {Downmix::L, Downmix::C, Downmix::R, Downmix::Ls, Downmix::Rs, Downmix::LFE};
    EXPECT_TRUE(AAFNativeFitsLayout(film, true, five, seats));
    EXPECT_FALSE(AAFNativeFitsLayout(film, false, five, seats)); // roles from the source seats
    std::vector<Role> twice = film;
    twice[5] = Downmix::C;
    EXPECT_FALSE(AAFNativeFitsLayout(twice, true, five, seats));
    EXPECT_FALSE(AAFNativeFitsLayout({Downmix::L, Downmix::R, Downmix::C, Downmix::Ls, Downmix::Rs}, true, five,
                                     seats));
}

TEST(AAFLayoutSeats, RoutingPlacesEachChannelByItsRole)
{
    Downmix::TargetLayout five, seven;
    int32_t seats5 = 0, seats7 = 0;
    ASSERT_TRUE(AAFLayoutOfFormat(2, five, seats5));
    ASSERT_TRUE(AAFLayoutOfFormat(3, seven, seats7));

    // A distinct constant per source channel shows where each one lands.
    const std::vector<std::vector<float>> quad = {{1, 1, 1}, {2, 2, 2}, {4, 4, 4}, {8, 8, 8}};
    std::vector<std::vector<float>> out;
    AAFRouteNativeChannels(quad, {Downmix::L, Downmix::R, Downmix::Ls, Downmix::Rs}, five, seats5, out);
    ASSERT_EQ(out.size(), 6u);
    const float want5[6] = {1, 2, 0, 0, 4, 8}; // L R C LFE Ls Rs
    for (int s = 0; s < 6; s++) {
        ASSERT_EQ(out[(size_t)s].size(), 3u);
        EXPECT_FLOAT_EQ(out[(size_t)s][2], want5[s]) << "seat " << s;
    }

    // On 7.1 the rears keep their seats; a lone Other goes to L and R at -3 dB.
    AAFRouteNativeChannels({{1, 1}, {2, 2}, {4}}, {Downmix::Lrs, Downmix::Rrs, Downmix::Other}, seven, seats7,
                           out);
    ASSERT_EQ(out.size(), 8u);
    const float g = 0.70710677f;
    const float want7[8] = {4 * g, 4 * g, 0, 0, 0, 0, 1, 2};
    for (int s = 0; s < 8; s++)
        EXPECT_NEAR(out[(size_t)s][0], want7[s], 1e-6) << "seat " << s;
    EXPECT_NEAR(out[0][1], 0.0f, 1e-6); // the short channel ends; the longest sets the length
    EXPECT_FLOAT_EQ(out[6][1], 1.0f);
}

TEST(AAFLayoutSeats, HandleRenderIsAcceptedOnlyWhenItsBodyMatches)
{
    const int64_t head = 5, frames = 300, tail = 7;
    std::vector<std::vector<float>> body(2, std::vector<float>((size_t)frames));
    for (int c = 0; c < 2; c++)
        for (int64_t f = 0; f < frames; f++)
            body[(size_t)c][(size_t)f] = std::sin(0.05f * (float)f + (float)c);
    std::vector<std::vector<float>> handled(2, std::vector<float>((size_t)(head + frames + tail), 0.25f));
    for (int c = 0; c < 2; c++)
        for (int64_t f = 0; f < frames; f++)
            handled[(size_t)c][(size_t)(head + f)] = body[(size_t)c][(size_t)f] + 0.0009f;
    EXPECT_TRUE(AAFHandleBodyMatches(body, handled, head, frames, tail));

    auto refused = [&](auto change) {
        std::vector<std::vector<float>> h = handled;
        change(h);
        return !AAFHandleBodyMatches(body, h, head, frames, tail);
    };
    EXPECT_TRUE(refused([&](auto& h) { h[1][(size_t)(head + 194)] += 0.002f; }));
    EXPECT_TRUE(refused([&](auto& h) { h[0][(size_t)(head + 291)] = NAN; }));
    EXPECT_TRUE(refused([&](auto& h) { h[1].pop_back(); }));
    EXPECT_TRUE(refused([&](auto& h) { h.pop_back(); }));
    // A body shifted by one frame is a different body.
    EXPECT_TRUE(refused([&](auto& h) {
        for (auto& ch : h)
            ch.insert(ch.begin(), 0.0f), ch.pop_back();
    }));
    // Frames between the probes are not compared.
    EXPECT_FALSE(refused([&](auto& h) { h[0][(size_t)(head + 50)] += 1.0f; }));
}
