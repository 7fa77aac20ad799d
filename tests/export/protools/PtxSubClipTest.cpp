// Sub-clips copied from a donor record: the builder's session with the new
// clip, byte for byte, and the geometry's bytes as the format spells them out;
// each refusal names its reason and leaves the session as it was.
#include "export/protools/PtxSubClip.h"
#include "tests/export/protools/PtxMediaKit.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

// Fills only the fields that every sub-clip here needs; gain, effects and the deliberate faults
// stay at ClipSpec's defaults until a caller sets them on the result. The ID and object number are
// passed in because the donor and the expected copy must differ in both.
ClipSpec SubOf(const std::string& name, uint32_t file, uint64_t start, uint64_t length, const Bytes& id,
               uint16_t object)
{
    ClipSpec c;
    c.name = name;
    c.fileIndex = file;
    c.sub = true;
    c.start = start;
    c.length = length;
    c.id = id;
    c.object = object;
    return c;
}

// The geometry right after the name in the clip list's last clip.
Bytes LastGeometry(const Ptx::File& f, size_t n)
{
    // Looks through the top-level blocks only, and the session must hold a block of this type, as
    // the pointer is used right after the loop.
    const Ptx::Block* list = nullptr;
    for (const Ptx::Block& b : f.blocks)
        if (b.contentType == 0x262A)
            list = &b;
    const Ptx::Block& nr = list->children.back().children.front();
    // A block's header takes 9 bytes, then comes the name's 32-bit length, then the name at +13.
    // For the 9-byte "Door slam" the geometry therefore starts at nr.offset + 22.
    const size_t at = nr.offset + 13 + Ptx::Get32(f.bytes, nr.offset + 9);
    return Bytes(f.bytes.begin() + (long)at, f.bytes.begin() + (long)(at + n));
}

} // namespace

TEST(PtxSubClip, ClipsGiveTheBuildersSession)
{
    // Passed in every case, so a session without a sub-clip of its own still has a donor to copy.
    const Ptx::File parts = Loaded(Build(PartsTemplate()));
    struct Case {
        const char* what;
        uint32_t file;
        uint64_t start, length;
        Bytes geometry; // spelled out, not built
        bool donorInSession; // a sub-clip with a gain line in the session
    };
    // The values vary in width: a start of 0, three bytes each for 0x12345 and 0x10000, one byte
    // for 0x10 against two for 0x2000, and a start that fills all eight. No two bytes of that last
    // start are equal, so a wrong byte order shows.
    const Case cases[] = {
        {"start 0, length 100", 0, 0, 100, {0x01, 0x00, 0x10, 0x00, 0x08, 0x64}, false},
        {"wide values", 1, 0x12345, 0x10000,
         {0x01, 0x30, 0x30, 0x33, 0x08, 0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0x45, 0x23, 0x01, 0x45, 0x23, 0x01},
         false},
        {"donor with a gain line", 1, 0x10, 0x2000, {0x01, 0x10, 0x20, 0x11, 0x08, 0x10, 0x00, 0x20, 0x10, 0x10},
         true},
        {"eight-byte start", 0, 0x0102030405060708ull, 1,
         {0x01, 0x80, 0x10, 0x88, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x08, 0x07, 0x06, 0x05,
          0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaDesc d = TwoFiles();
        if (c.donorInSession) {
            ClipSpec g = SubOf("with gain", 0, 5, 6, Bytes(16, 0x76), 2);
            g.gain = 3;
            d.clips.push_back(g);
        }
        Ptx::File f = Loaded(Build(MediaSession(d)));
        // Two generators with one seed: AddSubClip draws the new clip's ID from rng, and KitIds
        // repeats the same draw from draws for the expected session. An extra or missing draw
        // before the ID would make the two differ.
        std::mt19937 rng(21), draws(21);
        uint32_t clip = 99;
        std::string note;
        ASSERT_TRUE(Ptx::AddSubClip(f, c.file, c.start, c.length, "Door slam", rng, clip, &note, &parts)) << f.error;
        MediaDesc want = d;
        // Object number 6 is expected with or without the donor, whose own number is 2. The donor
        // stays in the expected list unchanged, and the new clip comes last without its gain.
        want.clips.push_back(SubOf("Door slam", c.file, c.start, c.length, KitIds(draws), 6));
        const Built b = Build(MediaSession(want));
        EXPECT_TRUE(f.bytes == b.plain);
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        // The builder could share a geometry mistake with the code under test, so these bytes are
        // also compared with the hand-written ones. Including the eight 0xFF that follow catches a
        // geometry that is too long or too short.
        EXPECT_EQ(LastGeometry(f, c.geometry.size() + 8), KitJoin(c.geometry, Bytes(8, 0xFF)));
        // The new clip is appended, so its zero-based index equals the old clip count; the initial
        // 99 shows that the result was really written.
        EXPECT_EQ(clip, d.clips.size());
        char text[200];
        std::snprintf(text, sizeof text, "sub-clip 'Door slam' #%zu of file %u: %llu samples from %llu", d.clips.size(),
                      c.file, (unsigned long long)c.length, (unsigned long long)c.start);
        EXPECT_EQ(note, text);
    }
}

// A donor from the session may be a clip with EQ of its own: the copy links
// the default clip effects, as it drops the donor's gain line.
TEST(PtxSubClip, ACopyLinksTheDefaultClipEffects)
{
    MediaDesc d = TwoFiles();
    ClipSpec withEQ = SubOf("with eq", 0, 5, 6, Bytes(16, 0x76), 2);
    withEQ.effects = true;
    withEQ.effectsId = 0x1122334455667788ull;
    withEQ.gain = 0;
    d.clips.push_back(withEQ);
    Ptx::File f = Loaded(Build(MediaSession(d)));
    std::mt19937 rng(33), draws(33);
    uint32_t clip = 0;
    // No parts are passed and TwoFiles has no sub-clip of its own, so the clip with EQ is the
    // donor.
    ASSERT_TRUE(Ptx::AddSubClip(f, 1, 40, 400, "Door", rng, clip)) << f.error;
    MediaDesc want = d;
    ClipSpec copy = SubOf("Door", 1, 40, 400, KitIds(draws), 6);
    // The copy still has an effects link, but to the default ID instead of the donor's
    // 0x1122334455667788.
    copy.effects = true;
    copy.effectsId = kDefaultEffectsId;
    want.clips.push_back(copy);
    const Built b = Build(MediaSession(want));
    EXPECT_TRUE(f.bytes == b.plain);
    EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
}

TEST(PtxSubClip, RefusalsNameTheReasonAndLeaveTheSession)
{
    const Ptx::File parts = Loaded(Build(PartsTemplate()));
    MediaDesc wholeOnly = PartsMedia();
    // Relies on the sub-clip being the last entry of PartsMedia; without it only whole-file clips
    // remain.
    wholeOnly.clips.pop_back();
    const Ptx::File partsWholeOnly = Loaded(Build(MediaSession(wholeOnly)));
    auto none = [](MediaDesc&) {};
    // Builds a session edit that appends a sub-clip with one detail bent. These cases also pass
    // good parts, so their errors show that a donor in the session is used first and that a bad
    // one is not replaced by one from the parts. The inner lambda holds bend by value because it
    // runs after bentDonor has returned.
    auto bentDonor = [](std::function<void(ClipSpec&)> bend) {
        return [bend](MediaDesc& d) {
            ClipSpec s = SubOf("donor here", 0, 1, 2, Bytes(16, 0x77), 2);
            bend(s);
            d.clips.push_back(s);
        };
    };
    struct Case {
        const char* what;
        uint32_t file;
        uint64_t length;
        std::string name;
        std::function<void(MediaDesc&)> session;
        const Ptx::File* parts;
        std::string error;
    };
    // TwoFiles has file indexes 0 and 1, so 2 is the first one out of range. Object number 0xFFFF
    // is the largest that 16 bits hold, which leaves none above it for a new clip.
    const Case cases[] = {
        {"256-byte name", 0, 10, std::string(256, 'n'), none, &parts, "bad sub-clip"},
        {"empty name", 0, 10, "", none, &parts, "bad sub-clip"},
        {"length 0", 0, 0, "x", none, &parts, "bad sub-clip"},
        {"file index equal to the count", 2, 10, "x", none, &parts, "no such file"},
        {"only whole-file clips", 0, 10, "x", none, &partsWholeOnly,
         "no sub-clip to copy (in the session or its parts)"},
        {"no parts", 0, 10, "x", none, nullptr, "no sub-clip to copy (in the session or its parts)"},
        {"clip count off", 0, 10, "x", [](MediaDesc& d) { d.clipCountDelta = 1; }, &parts,
         "clip list count disagrees"},
        {"file index apart", 0, 10, "x", bentDonor([](ClipSpec& c) { c.tailIndexDelta = 1; }), &parts,
         "sub-clip file index not where expected"},
        {"u16 before the ID", 0, 10, "x", bentDonor([](ClipSpec& c) { c.beforeId = 1; }), &parts,
         "sub-clip gain field not where expected"},
        {"ID once", 0, 10, "x", bentDonor([](ClipSpec& c) { c.secondId = false; }), &parts,
         "sub-clip ID not found twice"},
        {"object marker", 0, 10, "x", bentDonor([](ClipSpec& c) { c.marker = 43; }), &parts,
         "sub-clip object number not where expected"},
        {"object numbers used up", 0, 10, "x", [](MediaDesc& d) { d.clips[0].object = 0xFFFF; }, &parts,
         "more clips than a Pro Tools session holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaDesc d = TwoFiles();
        c.session(d);
        const Built b = Build(MediaSession(d));
        Ptx::File f = Loaded(b);
        std::mt19937 rng(1);
        // A refusal must not write the output index either, so 77 has to survive the call.
        uint32_t clip = 77;
        EXPECT_FALSE(Ptx::AddSubClip(f, c.file, 0, c.length, c.name, rng, clip, nullptr, c.parts));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
        EXPECT_EQ(clip, 77u);
    }
    // Without a file list no file index exists.
    Session s = MediaSession(TwoFiles());
    // Both positions depend on the order in which MediaSession lays out its blocks and records; a
    // change there must be followed here.
    s.top.erase(s.top.begin() + 3);
    s.records.erase(s.records.begin());
    const Built b = Build(s);
    Ptx::File f = Loaded(b);
    std::mt19937 rng(1);
    uint32_t clip = 0;
    // Index 0 is valid in the sessions above, and parts are supplied, so the absent file list is
    // what causes this refusal.
    EXPECT_FALSE(Ptx::AddSubClip(f, 0, 0, 5, "x", rng, clip, nullptr, &parts));
    EXPECT_EQ(f.error, "no such file");
    EXPECT_EQ(KitUntouched(f, b), "");
}
