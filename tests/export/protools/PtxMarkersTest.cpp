// Markers copied from the markers template: the builder's session with the new
// markers, selection and flag, byte for byte; refusals leave the session.
#include "export/protools/PtxMarkers.h"
#include "tests/export/protools/PtxMediaKit.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

// The caller passes the ID. Markers already in a session get 16 equal bytes, such as 0x85, so they
// are easy to tell from the random IDs that AddMarkers draws for new ones.
MarkerSpec Mk(uint16_t number, const std::string& name, int64_t position, const Bytes& id)
{
    MarkerSpec m;
    m.number = number;
    m.name = name;
    m.position = position;
    m.id = id;
    return m;
}

} // namespace

// The expected session is never edited by hand: each case describes it as a MarkersDesc, the
// builder lays it out, and the bytes must match what AddMarkers made of the starting session.
TEST(PtxMarkers, MarkersGiveTheBuildersSession)
{
    const Built tmplBuilt = Build(MarkersTemplate());
    const Ptx::File tmpl = Loaded(tmplBuilt);
    struct Case {
        const char* what;
        std::vector<MarkerSpec> existing;
        uint32_t selection;
        uint8_t flag;
        std::vector<Ptx::Marker> add;
        // The number expected for each added marker. After 3 and 7 it is 8, so numbering goes on
        // from the existing numbers and not from the count, which would give 3. An empty list
        // starts at 1.
        std::vector<uint16_t> numbers;
    };
    // The second case has positions 100, 50 and then 1: the list keeps the order of adding and is
    // not sorted by time. 255 bytes is the longest name accepted; the refusal test tries 256.
    const Case cases[] = {
        {"A and B on an empty list", {}, 0xFFFFFFFF, 0, {{48000, "A"}, {96000, "B"}}, {1, 2}},
        {"after 3 and 7", {Mk(3, "three", 100, Bytes(16, 0x85)), Mk(7, "seven", 50, Bytes(16, 0x86))}, 1, 1,
         {{1, "eight"}}, {8}},
        {"position 0 and a negative one", {}, 0xFFFFFFFF, 0, {{0, "zero"}, {-4800, "before"}}, {1, 2}},
        {"a 255-byte name", {Mk(1, "one", 7, Bytes(16, 0x87))}, 0, 1, {{7, std::string(255, 'm')}}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MarkersDesc d;
        d.markers = c.existing;
        d.selection = c.selection;
        d.flag = c.flag;
        Ptx::File f = Loaded(Build(MarkersSession(d)));
        // Two generators with one seed. AddMarkers uses up rng while KitIds uses draws, so the IDs
        // agree only if both take the same outputs in the same order, with another draw after a
        // low byte of 0x5A.
        std::mt19937 rng(31), draws(31);
        std::string note;
        ASSERT_TRUE(Ptx::AddMarkers(f, tmpl, c.add, rng, &note)) << f.error;
        MarkersDesc want = d;
        // Must run in the order of c.add, because each pass takes the next 16 ID bytes from draws.
        for (size_t k = 0; k < c.add.size(); k++)
            want.markers.push_back(Mk(c.numbers[k], c.add[k].name, c.add[k].position, KitIds(draws)));
        // The selection is a zero-based index and moves to the last marker added: two existing and
        // one new give 2.
        want.selection = (uint32_t)(want.markers.size() - 1);
        want.flag = 1;
        const Built b = Build(MarkersSession(want));
        EXPECT_TRUE(f.bytes == b.plain);
        // Equal bytes are not enough: AddMarkers must also leave f.blocks matching them, since
        // later edits work from that tree.
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        EXPECT_EQ(note, std::to_string(c.add.size()) + " marker(s) added");
        // Each block differs from the donor by the names' difference alone.
        const Ptx::Block& donor = tmpl.blocks[1].children[0];
        const Ptx::Block& list = f.blocks[1];
        for (size_t k = 0; k < c.add.size(); k++) {
            const Ptx::Block& m = list.children[c.existing.size() + k];
            // Signed, because a name shorter than the donor's makes the block smaller: "eight"
            // gives 5 - 12 = -7, the 255-byte name 243.
            EXPECT_EQ((int64_t)m.size - (int64_t)donor.size, (int64_t)c.add[k].name.size() - 12); // "Donor marker"
        }
    }
}

// Seeds for the donor-copying fuzz harness: a session holding files, clips
// and markers at once, and the two templates.
TEST(PtxMarkers, FuzzSeedsHoldEveryDonor)
{
    const std::string seeds = SeedDir("seeds-media");
    Session both = MediaSession(PartsMedia());
    MarkersDesc d;
    d.markers = {Mk(3, "three", 100, Bytes(16, 0x85))};
    // Index of the only marker. A selection equal to the count would be refused when markers are
    // added below.
    d.selection = 0;
    const Session marks = MarkersSession(d);
    // Starts at 1 to leave out the marker session's first top block; the media session brings its
    // own.
    for (size_t i = 1; i < marks.top.size(); i++)
        both.top.push_back(marks.top[i]);
    // The parts' whole-file clip is 90 (0x5A) bytes long, so its size field
    // holds the marker byte, as a real session's may: the reader still sees
    // the builder's tree, block for block.
    const Built b = Build(both);
    // An ASSERT, so that no seed is written from a session the reader sees differently from the
    // builder.
    ASSERT_EQ(TreeDiff(Loaded(b).blocks, b.tree), "");
    WriteFileBytes(seeds + "/media-and-markers.bin", b.plain);
    WriteFileBytes(seeds + "/parts.bin", Build(PartsTemplate()).plain);
    WriteFileBytes(seeds + "/markers.bin", Build(MarkersTemplate()).plain);
    WriteFileBytes(seeds + "/two-files.bin", Build(MediaSession(TwoFiles())).plain);
    // The combined session takes markers from itself.
    Ptx::File f = Loaded(b);
    // A copy, so the donor is read from a File that the call is not changing.
    const Ptx::File tmpl = f;
    std::mt19937 rng(2);
    EXPECT_TRUE(Ptx::AddMarkers(f, tmpl, {{5, "five"}}, rng)) << f.error;
}

TEST(PtxMarkers, NoMarkersChangesNothing)
{
    const Ptx::File tmpl = Loaded(Build(MarkersTemplate()));
    const Built b = Build(MarkersSession(MarkersDesc()));
    Ptx::File f = Loaded(b);
    // The second generator shows what the first would give next if nothing had been drawn from it.
    std::mt19937 rng(1), fresh(1);
    std::string note = "kept";
    EXPECT_TRUE(Ptx::AddMarkers(f, tmpl, {}, rng, &note));
    EXPECT_EQ(KitUntouched(f, b), "");
    EXPECT_EQ(note, "kept");
    // Equal only if the empty call took no output from rng. A stray draw would shift the IDs of
    // whatever is added next.
    EXPECT_EQ(rng(), fresh());
}

TEST(PtxMarkers, RefusalsNameTheReasonAndLeaveTheSession)
{
    const Ptx::File tmpl = Loaded(Build(MarkersTemplate()));
    // Templates bent at the donor.
    auto templateWith = [](std::function<void(Session&)> bend) {
        // The bend is made on the builder's description before Build, so a test can damage one
        // detail and leave the rest to the builder.
        Session s = MarkersTemplate();
        bend(s);
        return Loaded(Build(s));
    };
    // top[1] is the marker list, the same place the first test reads as blocks[1].
    const Ptx::File noList = templateWith([](Session& s) { s.top.erase(s.top.begin() + 1); });
    const Ptx::File noChild = templateWith([](Session& s) {
        Node& m = s.top[1].body[1].child[0];
        m.body.pop_back();
    });
    const Ptx::File shortGap = templateWith([](Session& s) {
        // The child follows the first position field: no room for the second.
        Bytes& raw = s.top[1].body[1].child[0].body[0].raw;
        // Of these 30 bytes, 12 are the name "Donor marker" and the last 8 the first position
        // field.
        raw.resize(2 + 4 + 4 + 12 + 8);
    });
    const Ptx::File noTrailingFF = templateWith([](Session& s) {
        Bytes& raw = s.top[1].body[1].child[0].body[0].raw;
        // The last of the twelve 0xFF that close the donor's raw part. One wrong byte must be
        // enough to refuse the ID's place.
        raw[raw.size() - 1] = 0x10;
    });
    const Ptx::File noLeadingFF = templateWith([](Session& s) {
        Bytes& raw = s.top[1].body[1].child[0].body[0].raw;
        // Counted from the end, twelve 0xFF and a 16-byte ID take 28 bytes, so this one lies just
        // before the ID.
        raw[raw.size() - 30] = 0x10;
    });
    auto none = [](MarkersDesc&) {};
    struct Case {
        const char* what;
        // Changes a default MarkersDesc, so each case states only what is wrong with its session.
        std::function<void(MarkersDesc&)> session;
        const Ptx::File* tmpl;
        std::vector<Ptx::Marker> add;
        std::string error;
    };
    const std::vector<Ptx::Marker> one = {{10, "M"}};
    // In the first case a good marker comes before the bad name: the session must stay untouched
    // even so, and not keep the first marker.
    const Case cases[] = {
        {"256-byte name", none, &tmpl, {{1, "ok"}, {2, std::string(256, 'n')}}, "bad marker name"},
        {"empty name", none, &tmpl, {{1, ""}}, "bad marker name"},
        {"count 3 with two blocks",
         [](MarkersDesc& d) {
             d.markers = {Mk(1, "a", 1, Bytes(16, 0x88)), Mk(2, "b", 2, Bytes(16, 0x89))};
             // Added to the stored count only: two blocks are written but the count says 3.
             d.countDelta = 1;
         },
         &tmpl, one, "marker list not as expected"},
        {"selection equal to the count",
         [](MarkersDesc& d) {
             d.markers = {Mk(1, "a", 1, Bytes(16, 0x88))};
             // With one marker, 0 is the only valid index.
             d.selection = 1;
         },
         &tmpl, one, "marker selection or flag not as expected"},
        {"flag byte 2", [](MarkersDesc& d) { d.flag = 2; }, &tmpl, one, "marker selection or flag not as expected"},
        {"two marker lists", [](MarkersDesc& d) { d.lists = 2; }, &tmpl, one, "two marker lists"},
        {"no marker list", [](MarkersDesc& d) { d.lists = 0; }, &tmpl, one, "no marker list"},
        {"template without a marker", none, &noList, one, "no marker to copy"},
        {"donor without a child", none, &noChild, one, "no marker to copy"},
        {"donor ID too close to the name", none, &shortGap, one, "donor marker not as expected"},
        {"donor's twelve 0xFF", none, &noTrailingFF, one, "donor marker ID not where expected"},
        {"donor's 0xFF before the ID", none, &noLeadingFF, one, "donor marker ID not where expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MarkersDesc d;
        c.session(d);
        const Built b = Build(MarkersSession(d));
        Ptx::File f = Loaded(b);
        std::mt19937 rng(1);
        EXPECT_FALSE(Ptx::AddMarkers(f, *c.tmpl, c.add, rng));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
    }
    // A selection of none is no reason to refuse.
    MarkersDesc d;
    // This value is greater than the empty list's count of 0, so a plain check for selection below
    // count would wrongly refuse it.
    d.selection = 0xFFFFFFFF;
    Ptx::File f = Loaded(Build(MarkersSession(d)));
    std::mt19937 rng(1);
    EXPECT_TRUE(Ptx::AddMarkers(f, tmpl, one, rng)) << f.error;
}
