/*
 * Checks how channel roles are mapped between speaker layouts. GetTarget and TargetRef pick a
 * target layout by index, RouteRole turns one source role into a gain for each channel of that
 * target, and FileChannelOrder gives the order in which the target's channels are written.
 * FoldToStereo applies fixed gains per role to interleaved frames and adds them into separate left
 * and right buffers. The remaining tests cover reading roles from names, the role tables and the
 * classing of layouts.
 */
#include "dsp/Downmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Downmix;

namespace {
// 1 / sqrt(2), about -3 dB. The routing tests compare with it exactly, so it must be the same
// float that RouteRole writes.
constexpr float kG = 0.70710677f;

// RouteRole sizes the vector itself, one gain per target channel, so an empty one can be passed
// in.
std::vector<float> Route(Role r, int targetIndex)
{
    std::vector<float> g;
    RouteRole(r, GetTarget(targetIndex), g);
    return g;
}
} // namespace

TEST(Downmix, TargetIndexMapsToTableEntries)
{
    // Indices outside 0 to 4 fall back to Stereo. The stamp flag is separate from the mask: 7.1.4
    // and AmbiX both have mask 0, but only AmbiX has the flag set. 1599 is 0x63F, the front four
    // bits plus the back and side pairs.
    struct Case { int index; const char* name; uint32_t mask; size_t channels; bool ambi; bool stamp; } cases[] = {
        {0, "Stereo", 3, 2, false, true},
        {1, "5.1", 0x3F, 6, false, true},
        {2, "7.1.4", 0, 12, false, false},
        {3, "AmbiX", 0, 4, true, true},
        {4, "7.1", 1599, 8, false, true},
        {-1, "Stereo", 3, 2, false, true},
        {5, "Stereo", 3, 2, false, true},
        {1000, "Stereo", 3, 2, false, true},
    };
    for (const Case& c : cases) {
        TargetLayout t = GetTarget(c.index);
        EXPECT_STREQ(t.name, c.name) << c.index;
        EXPECT_EQ(t.channelMask, c.mask) << c.index;
        EXPECT_EQ(t.roles.size(), c.channels) << c.index;
        EXPECT_EQ(t.ambisonic, c.ambi) << c.index;
        EXPECT_EQ(t.stampChannelMask, c.stamp) << c.index;
        // Two calls must give the same address, so TargetRef returns a lasting entry and not a
        // copy.
        EXPECT_EQ(&TargetRef(c.index), &TargetRef(c.index));
        EXPECT_STREQ(TargetRef(c.index).name, c.name);
    }
    EXPECT_EQ(GetTarget(4).roles, (std::vector<Role>{L, R, C, LFE, Ls, Rs, Lrs, Rrs}));
    EXPECT_EQ(GetTarget(1).roles, (std::vector<Role>{L, R, C, LFE, Ls, Rs}));
    EXPECT_EQ(GetTarget(3).roles, (std::vector<Role>(4, Other)));
    // The table's own order differs from the index order: 7.1 is entry 2 here but index 4 for
    // GetTarget, where index 2 is 7.1.4. Do not index the table with a target index.
    EXPECT_STREQ(g_targetTable[2].name, "7.1");
}

TEST(Downmix, StampedMasksHoldExactlyTheRoleBitsWhereTheyAgree)
{
    // Stereo and 7.1 masks are the OR of their roles' WAVE bits; 5.1 uses the
    // back pair (0x10/0x20) for Ls/Rs, the common 5.1 mask.
    auto maskOf = [](const TargetLayout& t) {
        uint32_t m = 0;
        for (Role r : t.roles) m |= kRoleWaveBit[r];
        return m;
    };
    EXPECT_EQ(maskOf(GetTarget(0)), GetTarget(0).channelMask);
    EXPECT_EQ(maskOf(GetTarget(4)), GetTarget(4).channelMask);
    // For 5.1 the OR of the role bits would be 0x60F, with the side pair, not 0x3F, so only the
    // number of bits is compared.
    EXPECT_EQ(__builtin_popcount(GetTarget(1).channelMask), 6);
}

TEST(Downmix, FileChannelOrderFollowsMaskBits)
{
    std::vector<int> order;
    // Entry i of the result is the index in the target's role list of the channel that goes i-th
    // into the file.
    FileChannelOrder(GetTarget(4), order); // 7.1: back pair before side pair in the file
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 6, 7, 4, 5}));
    std::vector<Role> fileRoles;
    for (int i : order) fileRoles.push_back(GetTarget(4).roles[(size_t)i]);
    EXPECT_EQ(fileRoles, (std::vector<Role>{L, R, C, LFE, Lrs, Rrs, Ls, Rs}));
    // Ascending bits, so a reader that maps bits in order puts each role in place.
    for (size_t i = 1; i < fileRoles.size(); ++i)
        EXPECT_LT(kRoleWaveBit[fileRoles[i - 1]], kRoleWaveBit[fileRoles[i]]);

    // These targets keep their order. AmbiX in particular has four equal roles, which must not be
    // shuffled.
    for (int idx : {0, 1, 2, 3}) {
        FileChannelOrder(GetTarget(idx), order);
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(order[i], (int)i) << "target " << idx;
    }
}

TEST(Downmix, RouteRoleCases)
{
    // A role with its own channel gets gain 1. Otherwise it falls back to a near one at kG,
    // applied once however far it falls: Ltr goes to itself in 7.1.4, to Lrs in 7.1, to Ls in 5.1
    // and to L in stereo. LFE is dropped when the target has none, and the ambisonic target gets
    // zeros. Other goes to both L and R, while an out-of-range role reaches only the first
    // channel.
    struct Case { Role role; int target; std::vector<float> want; } cases[] = {
        {LFE, 0, {0, 0}},
        {LFE, 1, {0, 0, 0, 1, 0, 0}},
        {Ltr, 1, {0, 0, 0, 0, kG, 0}},
        {Ltr, 0, {kG, 0}},
        {Rtr, 1, {0, 0, 0, 0, 0, kG}},
        {Ltr, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {Ltr, 4, {0, 0, 0, 0, 0, 0, kG, 0}},
        {C, 0, {kG, kG}},
        {C, 1, {0, 0, 1, 0, 0, 0}},
        {C, 3, {0, 0, 0, 0}},
        {Other, 0, {kG, kG}},
        {Other, 1, {kG, kG, 0, 0, 0, 0}},
        {L, 3, {0, 0, 0, 0}},
        {Ls, 0, {kG, 0}},
        {Rs, 0, {0, kG}},
        {Lrs, 1, {0, 0, 0, 0, kG, 0}},
        {Rrs, 0, {0, kG}},
        {Rrs, 4, {0, 0, 0, 0, 0, 0, 0, 1}},
        {Ltf, 1, {kG, 0, 0, 0, 0, 0}},
        {Rtf, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {Ltf, 3, {0, 0, 0, 0}},
        {(Role)40, 0, {kG, 0}},
        {(Role)40, 3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Route(c.role, c.target), c.want) << "role " << (int)c.role << " target " << c.target;

    // A layout without L: R falls back to R only, L finds R.
    TargetLayout onlyR;
    // R is the first channel here, so the fallback gain for L lands at index 0.
    onlyR.roles = {R, C};
    std::vector<float> g;
    RouteRole(L, onlyR, g);
    EXPECT_EQ(g, (std::vector<float>{kG, 0}));
}

TEST(Downmix, RouteRoleReusesCapacity)
{
    std::vector<float> g;
    // Twelve is the size of the largest target. The second call shrinks the result to two gains,
    // and the unchanged pointer shows that neither call replaced the storage.
    g.reserve(12);
    const float* before = g.data();
    RouteRole(Ltr, TargetRef(2), g);
    RouteRole(C, TargetRef(0), g);
    EXPECT_EQ(g.data(), before);
    EXPECT_EQ(g.size(), 2u);
}

TEST(Downmix, FoldToStereo)
{
    std::vector<float> l, r;
    Layout none;
    // With no input and no channels the outputs are still sized to the frame count and filled with
    // silence.
    FoldToStereo(nullptr, 5, 0, none, l, r);
    EXPECT_EQ(l, std::vector<float>(5, 0.0f));
    EXPECT_EQ(r, std::vector<float>(5, 0.0f));

    float one[6] = {1, 1, 1, 1, 1, 1};
    Layout l51;
    l51.roles = {L, R, C, LFE, Ls, Rs};
    // The vectors still hold five frames from the call before, so zero frames must empty them.
    FoldToStereo(one, 0, 6, l51, l, r);
    EXPECT_TRUE(l.empty());
    EXPECT_TRUE(r.empty());

    FoldToStereo(one, 1, 6, l51, l, r);
    ASSERT_EQ(l.size(), 1u);
    // L, C and Ls add up to 1 + 0.7071 + 0.7071 = 2.414 and LFE adds nothing, so the result can
    // pass full scale.
    EXPECT_FLOAT_EQ(l[0], 1 + kG + kG);
    EXPECT_FLOAT_EQ(r[0], 1 + kG + kG);
    EXPECT_GT(l[0], 2.4f); // no normalisation

    // Per-role gains, one channel at a time.
    struct Case { Role role; float left, right; } cases[] = {
        {L, 1, 0}, {R, 0, 1}, {C, kG, kG}, {LFE, 0, 0}, {Ls, kG, 0}, {Lrs, kG, 0}, {Ltf, kG, 0},
        {Ltr, kG, 0}, {Rs, 0, kG}, {Rrs, 0, kG}, {Rtf, 0, kG}, {Rtr, 0, kG}, {Other, 1, 1},
        {(Role)33, 1, 1},
    };
    for (const Case& c : cases) {
        Layout lay;
        lay.roles = {c.role};
        float v[2] = {0.5f, -1.0f};
        FoldToStereo(v, 2, 1, lay, l, r);
        ASSERT_EQ(l.size(), 2u);
        // Left is checked on frame 0 and right on frame 1, so the values also show that both
        // frames are read.
        EXPECT_FLOAT_EQ(l[0], 0.5f * c.left) << (int)c.role;
        EXPECT_FLOAT_EQ(r[1], -1.0f * c.right) << (int)c.role;
    }

    // Many channels, interleaving kept.
    const int ch = 70;
    std::vector<float> frames(ch * 3, 0.0f);
    // Sample 1 * 70 + 69 is the last channel of the middle frame, so a wrong stride would put the
    // value in another frame or lose it.
    frames[1 * ch + 69] = 2.0f; // Other on frame 1
    Layout wide;
    wide.roles.assign(ch, Other);
    FoldToStereo(frames.data(), 3, ch, wide, l, r);
    EXPECT_EQ(l, (std::vector<float>{0, 2, 0}));
    EXPECT_EQ(r, (std::vector<float>{0, 2, 0}));
}

TEST(Downmix, RoleFromName)
{
    // Case, spaces and punctuation do not matter, but the whole name must match: "LFE 1" is known
    // and "lfe2" is not. The literal with the accented letter is split because the f after \xA9
    // would be read as another hex digit.
    struct Case { const char* name; Role want; } cases[] = {
        {"Front Left", L}, {"LFE 1", LFE}, {"Top Rear Left", Other}, {"", Other}, {"Left Surround", Ls},
        {"L.S.", Ls}, {"ls", Ls}, {"Lt", Other}, {"CENTRE", C}, {"Sub", LFE}, {"Back-Right", Rrs},
        {"TFL", Ltf}, {"Rtr", Rtr}, {"trr", Rtr}, {"Lsr", Lrs}, {"rss", Rs}, {"  r  ", R},
        {"L\xC3\xA9" "ft", Other}, {"...", Other}, {"lfe2", Other}, {"Side Left", Ls}, {"front center", C},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoleFromName(c.name), c.want) << c.name;
}

TEST(Downmix, RoleNamesAndAngles)
{
    EXPECT_STREQ(RoleName(L), "L");
    EXPECT_STREQ(RoleName(Rrs), "Rrs");
    EXPECT_STREQ(RoleName(Rtr), "Rtr");
    EXPECT_STREQ(RoleName(Other), "?");
    EXPECT_STREQ(RoleName(-1), "?");
    // Angles are in radians, with positive azimuth to the left: L is at +30 degrees and Rrs at
    // -150.
    EXPECT_FLOAT_EQ(kRoleAzimuth[L], 30.0f * (float)M_PI / 180.0f);
    EXPECT_FLOAT_EQ(kRoleAzimuth[Rrs], -150.0f * (float)M_PI / 180.0f);
    EXPECT_FLOAT_EQ(kRoleElevation[Rtr], 36.0f * (float)M_PI / 180.0f);
    EXPECT_TRUE(kRoleIsHeight[Ltf]);
    EXPECT_FALSE(kRoleIsHeight[LFE]);
    EXPECT_EQ(kRoleWaveBit[Ls], 0x200u);
    EXPECT_EQ(kRoleWaveBit[Rtr], 0x20000u);
}

TEST(Downmix, LayoutClasses)
{
    // Class 0 and values outside the list get a name made from the channel count, with a negative
    // count shown as 0.
    struct Name { int cls; int channels; const char* want; } names[] = {
        {1, 1, "mono"}, {2, 2, "stereo"}, {3, 3, "LCR"}, {4, 4, "quad"}, {5, 5, "5.0"}, {6, 6, "5.1"},
        {7, 8, "7.1"}, {8, 10, "7.1.2"}, {9, 12, "7.1.4"}, {10, 4, "ambisonic"},
        {0, 7, "7ch"}, {0, -3, "0ch"}, {0, 0, "0ch"}, {11, 5, "5ch"}, {-2, 9, "9ch"},
    };
    for (const Name& n : names)
        EXPECT_EQ(LayoutClassName((LayoutClass)n.cls, n.channels), n.want) << n.cls;

    // One and two channels are classed even when the layout is not known; six are not. The
    // ambisonic flag decides for 4 and 9 channels without a known layout. Known counts without a
    // class, such as 7 and 16, give 0.
    struct Cls { int channels; bool known, ambi; int want; } classes[] = {
        {0, true, false, 0}, {1, false, false, 1}, {2, false, false, 2}, {3, true, false, 3},
        {4, true, false, 4}, {5, true, false, 5}, {6, true, false, 6}, {8, true, false, 7},
        {10, true, false, 8}, {12, true, false, 9}, {7, true, false, 0}, {6, false, false, 0},
        {9, false, true, 10}, {4, false, true, 10}, {16, true, false, 0},
    };
    for (const Cls& c : classes) {
        Layout lay;
        // The roles are filled with Other throughout, so the class can come only from the count
        // and the two flags.
        lay.roles.assign((size_t)std::max(c.channels, 0), Other);
        lay.known = c.known;
        lay.ambisonic = c.ambi;
        EXPECT_EQ((int)ClassOfLayout(lay, c.channels), c.want) << c.channels;
    }
}
