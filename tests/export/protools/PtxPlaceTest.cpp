// Placements: clips and fades put on a channel, checked against the builder's
// session with the new placements and fade records laid out from the format's
// tables; the fade values' bytes spelled out; each refusal names its reason
// and leaves the session as it was.
#include "export/protools/PtxPlace.h"
#include "tests/export/protools/PtxMediaKit.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

// Describes a whole test session: a fade list and the tracks with their placements. Tests change a
// copy and let PlSession build it, both for the session to edit and for the one expected
// afterwards.
struct PlDesc {
    std::vector<FadeSpec> fades;
    bool fadeList = true;
    int32_t fadeCountDelta = 0;
    // Indexed by track, then by channel: tracks[1][1] is the second channel of "Music", which
    // PlaceOn calls channel 2. Its channel 0 means none named, which works only for a track with
    // one channel, such as "Dialog".
    std::vector<std::vector<ChannelSpec>> tracks = {{{"Dialog", {}}}, {{"Music", {}}, {"Music", {}}}};
};

// The fade list goes in ahead of the track blocks. Leaving it out, or giving it a wrong count,
// makes the sessions that PlaceOn must refuse.
Session PlSession(const PlDesc& p)
{
    MediaDesc d = TwoFiles();
    if (p.fadeList)
        d.after.push_back(FadeList(p.fades, 50, p.fadeCountDelta));
    for (const auto& t : p.tracks)
        d.after.push_back(TrackBlock(t));
    return MediaSession(d);
}

PlacementSpec PlClip(uint32_t clip, uint64_t pos, uint16_t colour)
{
    PlacementSpec s;
    s.index = clip;
    s.position = pos;
    s.colour = colour;
    return s;
}

// The index points into the fade list, not the clips. No colour is set, so a colour given with a
// fade item is expected to have no effect.
PlacementSpec PlFade(uint32_t fade, uint64_t pos)
{
    PlacementSpec s;
    s.fade = true;
    s.index = fade;
    s.position = pos;
    return s;
}

// Codes run opposite to the item kinds: fade in is kind 1 but code 3, fade out is 2 in both,
// crossfade is kind 3 but code 1. The values are 0 and the length for a fade in, the length twice
// for a fade out, the offset and the length for a crossfade.
FadeSpec PlFadeOf(uint8_t code, uint64_t first, uint64_t second, uint8_t slope)
{
    FadeSpec f;
    f.code = code;
    f.first = first;
    f.second = second;
    f.slope = slope;
    return f;
}

// The parts template's donors: a fade of each kind (the crossfade with slope
// 2, so a slope of 0 shows it kept) and a clip and a fade placement.
PlDesc PlParts()
{
    PlDesc p;
    p.fades = {PlFadeOf(3, 0, 100, 1), PlFadeOf(2, 100, 100, 2), PlFadeOf(1, 50, 100, 2)};
    // PlaceOn needs both a clip and a fade placement to copy, so the one donor channel holds one
    // of each.
    p.tracks = {{{"Donor", {PlFade(0, 0), PlClip(0, 0, 3)}}}};
    return p;
}

Ptx::PlaceItem PlItem(int kind, uint64_t pos, int64_t length = 0, int slope = 1, int16_t colour = -2,
                      uint32_t clip = 0, int64_t offset = 0)
{
    // The default colour -2 is stored as 0xFFFE in the placement's 16-bit field.
    Ptx::PlaceItem it;
    it.kind = kind;
    it.clip = clip;
    it.position = pos;
    it.length = length;
    it.slope = slope;
    it.colour = colour;
    it.offset = offset;
    return it;
}

// The fade list's last record's bytes from +14 on.
Bytes PlLastFadeTail(const Ptx::File& f, size_t n)
{
    // The session must hold a fade list with at least one record, as each case's expected result
    // does.
    const Ptx::Block* list = nullptr;
    for (const Ptx::Block& b : f.blocks)
        if (b.contentType == 0x2630)
            list = &b;
    const size_t at = list->children.back().offset + 14;
    return Bytes(f.bytes.begin() + (long)at, f.bytes.begin() + (long)(at + n));
}

} // namespace

TEST(PtxPlace, PlacementsGiveTheBuildersSession)
{
    const Ptx::File parts = Loaded(Build(PlSession(PlParts())));
    struct Case {
        const char* what;
        PlDesc before;
        std::string track;
        uint32_t channel;
        std::vector<Ptx::PlaceItem> items;
        PlDesc after;
        // Checked apart from the builder's session, so a mistake shared by the builder and PlaceOn
        // would still show. The high nibble of the first byte is the width of the second value,
        // the low nibble that of the first.
        Bytes lastFade; // from the nibble byte on, spelled out
    };
    std::vector<Case> cases;
    {
        Case c{"fade in, clip and fade out on an empty channel", PlDesc{}, "Dialog", 0, {}, PlDesc{}, {}};
        c.items = {PlItem(1, 1000, 480), PlItem(0, 1000, 0, 0, 5, 2), PlItem(2, 1500, 240, 2, 9)};
        c.after.fades = {PlFadeOf(3, 0, 480, 1), PlFadeOf(2, 240, 240, 2)};
        // New fades take the next free indices in the fade list, here 0 and 1, and the placements
        // refer to them by these.
        c.after.tracks[0][0].placements = {PlFade(0, 1000), PlClip(2, 1000, 5), PlFade(1, 1500)};
        // 240 is 0xF0 and fits one byte, so both widths are 1, giving 0x11. After the values come
        // code 2 and slope 2.
        c.lastFade = {0x11, 0x16, 0x17, 0xF0, 0xF0, 2, 2};
        cases.push_back(c);
    }
    {
        Case c{"crossfade keeps the donor's slope", PlDesc{}, "Music", 2, {}, PlDesc{}, {}};
        c.before.fades = {PlFadeOf(3, 0, 7, 1)};
        // The last placement sits at 2000 and the first new item does too: equal times are
        // allowed, only earlier ones are refused.
        c.before.tracks[1][1].placements = {PlClip(1, 2000, 4)};
        c.items = {PlItem(0, 2000, 0, 0, -2, 3), PlItem(3, 2500, 1000, 0, 7, 0, 500)};
        c.after = c.before;
        // The item asks for slope 0, but 2 is expected, from the parts' crossfade. The existing
        // fade is record 0, so this one is record 1.
        c.after.fades.push_back(PlFadeOf(1, 500, 1000, 2));
        c.after.tracks[1][1].placements = {PlClip(1, 2000, 4), PlClip(3, 2000, 0xFFFE), PlFade(1, 2500)};
        // 500 is 0x01F4 and 1000 is 0x03E8, each two bytes with the low byte first, hence 0x22.
        c.lastFade = {0x22, 0x16, 0x17, 0xF4, 0x01, 0xE8, 0x03, 1, 2};
        cases.push_back(c);
    }
    {
        Case c{"fade in of 480", PlDesc{}, "Music", 1, {}, PlDesc{}, {}};
        c.items = {PlItem(1, 0, 480)};
        c.after.fades = {PlFadeOf(3, 0, 480, 1)};
        c.after.tracks[1][0].placements = {PlFade(0, 0)};
        // A value of 0 takes no bytes at all: width 0 for the first value and 2 for 480, which is
        // 0x01E0, give 0x20.
        c.lastFade = {0x20, 0x16, 0x17, 0xE0, 0x01, 3, 1};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built was = Build(PlSession(c.before));
        // Saves the session as it was before placing, numbered by the case's index. This needs c
        // to be a reference into the vector.
        WriteFileBytes(SeedDir("seeds-clip") + "/place-" + std::to_string(&c - cases.data()), was.plain);
        Ptx::File f = Loaded(was);
        std::string note;
        ASSERT_TRUE(Ptx::PlaceOn(f, c.track, c.channel, c.items, &note, &parts)) << f.error;
        const Built b = Build(PlSession(c.after));
        EXPECT_TRUE(f.bytes == b.plain);
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        EXPECT_EQ(PlLastFadeTail(f, c.lastFade.size()), c.lastFade);
        // Only the fades this call added count in the note: in the first case 2 of the 3 items.
        const size_t fades = c.after.fades.size() - c.before.fades.size();
        EXPECT_EQ(note, "placed " + std::to_string(c.items.size()) + " (of them " + std::to_string(fades) +
                            " fades) on " + c.track + "; " + std::to_string(was.plain.size()) + " -> " +
                            std::to_string(b.plain.size()) + " bytes");
    }
    // Donors in the session itself: no parts needed.
    PlDesc own = PlParts();
    Ptx::File f = Loaded(Build(PlSession(own)));
    ASSERT_TRUE(Ptx::PlaceOn(f, "Donor", 0, {PlItem(0, 0, 0, 0, 1, 1), PlItem(2, 10, 5, 1)})) << f.error;
    // The donor fade out has slope 2 and values of 100; the copy must show the item's slope 1 and
    // length 5. Three fades exist already, so the new one is record 3.
    own.fades.push_back(PlFadeOf(2, 5, 5, 1));
    own.tracks[0][0].placements.push_back(PlClip(1, 0, 1));
    own.tracks[0][0].placements.push_back(PlFade(3, 10));
    EXPECT_TRUE(f.bytes == Build(PlSession(own)).plain);
}

TEST(PtxPlace, RefusalsNameTheReasonAndLeaveTheSession)
{
    const Ptx::File parts = Loaded(Build(PlSession(PlParts())));
    PlDesc noFadeOut = PlParts();
    // Takes out the record with code 2, the fade out, and keeps the other two kinds.
    noFadeOut.fades.erase(noFadeOut.fades.begin() + 1);
    const Ptx::File partsNoFadeOut = Loaded(Build(PlSession(noFadeOut)));
    PlDesc flatCross = PlParts();
    // A crossfade takes its slope from the donor, so a donor with slope 0 has none to give and
    // does not count.
    flatCross.fades[2].slope = 0;
    const Ptx::File partsFlatCross = Loaded(Build(PlSession(flatCross)));
    PlDesc shortDonor = PlParts();
    // placements[1] is the clip placement; the fade placement before it stays whole.
    shortDonor.tracks[0][0].placements[1].leafBytes = 26;
    const Ptx::File partsShort = Loaded(Build(PlSession(shortDonor)));

    auto none = [](PlDesc&) {};
    const std::vector<Ptx::PlaceItem> clipOnly = {PlItem(0, 100)};
    struct Case {
        const char* what;
        std::string track;
        uint32_t channel;
        std::vector<Ptx::PlaceItem> items;
        std::function<void(PlDesc&)> session;
        const Ptx::File* parts;
        std::string error;
    };
    // The missing fade list and the wrong fade count are tried with a clip alone: the list is
    // checked even when no fade is to be added.
    const Case cases[] = {
        {"slope 3", "Dialog", 0, {PlItem(1, 0, 10, 3)}, none, &parts, "bad slope"},
        {"second item earlier", "Dialog", 0, {PlItem(0, 100), PlItem(0, 99)}, none, &parts,
         "items must come in time order, after the track's last placement"},
        {"before the channel's last placement", "Dialog", 0, clipOnly,
         [](PlDesc& p) { p.tracks[0][0].placements = {PlClip(0, 101, 1)}; }, &parts,
         "items must come in time order, after the track's last placement"},
        {"two channels, none named", "Music", 0, clipOnly, none, &parts,
         "the track has 2 channels: say which, as Name#1"},
        {"no such track", "Foley", 0, clipOnly, none, &parts, "no such track or channel"},
        {"no third channel", "Music", 3, clipOnly, none, &parts, "no such track or channel"},
        {"no fade list", "Dialog", 0, clipOnly, [](PlDesc& p) { p.fadeList = false; }, &parts, "no fade list"},
        {"fade count off", "Dialog", 0, clipOnly, [](PlDesc& p) { p.fadeCountDelta = 1; }, &parts,
         "fade list count disagrees"},
        {"no placements anywhere", "Dialog", 0, clipOnly, none, nullptr,
         "no clip and fade placement to copy (in the session or its parts)"},
        {"no fade out", "Dialog", 0, {PlItem(2, 0, 10, 2)}, none, &partsNoFadeOut, "no fade of that kind to copy"},
        {"crossfade donor without a slope", "Dialog", 0, {PlItem(3, 0, 10, 1, -2, 0, 5)}, none, &partsFlatCross,
         "no crossfade to copy"},
        {"fade donor cut after its values", "Donor", 0, {PlItem(1, 0, 10, 1)},
         [](PlDesc& p) {
             // Replaces the whole default session, because this case passes no parts and the
             // donors must come from the session itself.
             p = PlParts();
             p.fades = {PlFadeOf(3, 0, 7, 1)};
             // The code and slope follow the values in a fade record, so a record that ends there
             // cannot serve as a donor.
             p.fades[0].cutAfterValues = true;
         },
         nullptr, "no fade of that kind to copy"},
        {"empty channel closing value", "Dialog", 0, clipOnly, [](PlDesc& p) { p.tracks[0][0].closing = 2; },
         &parts, "the empty channel list is not as expected"},
        {"empty channel count", "Dialog", 0, clipOnly, [](PlDesc& p) { p.tracks[0][0].countDelta = 1; }, &parts,
         "the empty channel list is not as expected"},
        {"stranger in the channel", "Dialog", 0, clipOnly,
         [](PlDesc& p) {
             p.tracks[0][0].placements = {PlClip(0, 5, 1)};
             // Put beside a valid placement, so the channel is not empty and the refusal is about
             // what the list holds.
             p.tracks[0][0].stranger = true;
         },
         &parts, "the channel list holds something other than placements"},
        {"short leaf on the channel", "Dialog", 0, clipOnly,
         [](PlDesc& p) {
             p.tracks[0][0].placements = {PlClip(0, 5, 1)};
             // The same 26-byte leaf as in the parts, but on the channel being edited, where it
             // has an error of its own.
             p.tracks[0][0].placements[0].leafBytes = 26;
         },
         &parts, "a placement on the track is too short to read"},
        {"short leaf in the donors", "Dialog", 0, clipOnly, none, &partsShort,
         "a placement to copy is too short to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlDesc p;
        c.session(p);
        const Built b = Build(PlSession(p));
        Ptx::File f = Loaded(b);
        EXPECT_FALSE(Ptx::PlaceOn(f, c.track, c.channel, c.items, nullptr, c.parts));
        EXPECT_EQ(f.error, c.error);
        // Compares the bytes and the block tree, so a refusal halfway through the work must not
        // leave either one changed.
        EXPECT_EQ(KitUntouched(f, b), "");
    }
}
