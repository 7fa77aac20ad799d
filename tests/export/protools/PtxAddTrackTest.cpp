// Adding a track from a donor. The builder lays sessions out from the format's
// tables; a track added with the donor's own IDs must give exactly the file the
// builder writes for a session that had the track all along, and every
// refusal must leave bytes and tree as they were.
#include "export/protools/PtxAddTrack.h"
#include "export/protools/PtxIndex.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

using namespace PtxBuild;
using PtxTest::Loaded;
using PtxTest::SameTree;
using PtxTest::TreeDiff;

namespace {

// Searches the top level alone and gives nullptr when the type is absent. The pointer leads into
// f.blocks, so it must be fetched again after an edit of the tree, as the tests here do after
// AddTrack.
const Ptx::Block* FirstTop(const Ptx::File& f, uint16_t ct)
{
    for (const Ptx::Block& b : f.blocks)
        if (b.contentType == ct)
            return &b;
    return nullptr;
}

// Counts direct children, not deeper descendants; each comparison adds 0 or 1 to the sum.
size_t KidsOfType(const Ptx::Block& b, uint16_t ct)
{
    size_t n = 0;
    for (const Ptx::Block& c : b.children)
        n += c.contentType == ct;
    return n;
}

// The iterator moves one byte past the start of a match, not past its end, so overlapping matches
// count: "aa" is found twice in "aaa".
size_t Occurrences(const Bytes& hay, const Bytes& needle)
{
    size_t n = 0;
    for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it)
        n++;
    return n;
}

// Walks depth first with a parent before its children, so out ends up in tree order, and
// RowsInsideTheEditWindowWin relies on that order. Results are appended to whatever out already
// holds, and they point into blocks, so they last no longer than that tree.
void AllOfType(const std::vector<Ptx::Block>& blocks, uint16_t ct, std::vector<const Ptx::Block*>& out)
{
    for (const Ptx::Block& b : blocks) {
        if (b.contentType == ct)
            out.push_back(&b);
        AllOfType(b.children, ct, out);
    }
}

// The file read again from its scrambled bytes must give the same tree, and
// every block must hold.
void ExpectSound(const Ptx::File& f)
{
    std::string why;
    EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
    Ptx::File again;
    // Bytes 18 and 19 of the file itself are handed to Scramble, so the reload goes through the
    // same reading path as a file from disk. A failed ASSERT here leaves this helper but not the
    // calling test, which carries on with its own checks.
    ASSERT_TRUE(again.LoadBytes(Scramble(f.bytes, f.bytes[18], f.bytes[19]))) << again.error;
    EXPECT_TRUE(SameTree(again.blocks, f.blocks));
}

// The two vectors gather values from all matching groups and row blocks, so a second <ALL> group
// or rows block would lengthen them and break a comparison with Upto. markerEntries stays 0 when
// the session has no marker record, and NewIdsEndToEnd uses that to skip its check.
struct Counts {
    uint32_t tracks = 0, lanes = 0, records = 0, playlists = 0, subtrees = 0, markerEntries = 0;
    std::vector<uint16_t> allMembers, rowKeys;
};

// Every per-track count, each read from its own count field and checked
// against the blocks it counts.
Counts CountsOf(const Ptx::File& f)
{
    Counts c;
    Ptx::TrackList list;
    EXPECT_TRUE(Ptx::ReadTrackList(f, list));
    c.tracks = (uint32_t)list.entries.size();
    const Ptx::Block* lanes = FirstTop(f, 0x1054);
    const Ptx::Block* records = FirstTop(f, 0x1015);
    const Ptx::Block* playlists = FirstTop(f, 0x2107);
    const Ptx::Block* subtrees = FirstTop(f, 0x2624);
    // A block's content starts nine bytes after its offset, and here the 32-bit count is the first
    // thing in it. The playlist block has nine more bytes in front of its count, hence +18 there.
    // The four blocks are used without a null check, so the session passed in must have them all.
    c.lanes = Ptx::Get32(f.bytes, lanes->offset + 9);
    EXPECT_EQ(KidsOfType(*lanes, 0x1052), c.lanes);
    c.records = Ptx::Get32(f.bytes, records->offset + 9);
    EXPECT_EQ(KidsOfType(*records, 0x1014), c.records);
    c.playlists = Ptx::Get32(f.bytes, playlists->offset + 18);
    EXPECT_EQ(KidsOfType(*playlists, 0x210B), c.playlists);
    c.subtrees = Ptx::Get32(f.bytes, subtrees->offset + 9);
    EXPECT_EQ(subtrees->children.size(), c.subtrees);
    std::vector<const Ptx::Block*> groups, markers, rows;
    AllOfType(f.blocks, 0x202A, groups);
    for (const Ptx::Block* g : groups)
        if (Ptx::Get32(f.bytes, g->offset + 9) == 5 &&
            std::string((const char*)f.bytes.data() + g->offset + 13, 5) == "<ALL>") {
            // The group's name length is at +9 and its five characters at +13; the member count
            // follows at +25 and the members are two bytes each from +29, so the third one is read
            // at +33.
            const uint32_t n = Ptx::Get32(f.bytes, g->offset + 25);
            for (uint32_t i = 0; i < n; i++)
                c.allMembers.push_back(Ptx::Get16(f.bytes, g->offset + 29 + 2 * i));
        }
    AllOfType(f.blocks, 0x2077, markers);
    for (const Ptx::Block* m : markers) {
        // The value at +15 shifts what comes behind it: with 10 there, the first copy of the track
        // count is read at +95 instead of +85.
        const uint32_t s = Ptx::Get32(f.bytes, m->offset + 15);
        EXPECT_EQ(Ptx::Get32(f.bytes, m->offset + 85 + s), c.tracks);
        // The track count stands a second time in the four bytes just before the first child, so
        // both copies must grow together when a track is added.
        EXPECT_EQ(Ptx::Get32(f.bytes, m->children[0].offset - 4), c.tracks);
        c.markerEntries = (uint32_t)KidsOfType(*m, 0x2506);
    }
    AllOfType(f.blocks, 0x258A, rows);
    for (const Ptx::Block* r : rows) {
        // The first child is not a row: the row count follows it directly, and the rows are
        // children 1 to the track count. That is why the loop below starts at 1.
        EXPECT_EQ(Ptx::Get32(f.bytes, r->children[0].End()), c.tracks);
        for (uint32_t i = 1; i <= c.tracks; i++)
            c.rowKeys.push_back(Ptx::Get16(f.bytes, r->children[i].offset + 9));
    }
    return c;
}

// Gives 0 to n - 1, the form that group members and row keys must have: numbered in track order
// with no gap. Upto(4) is 0, 1, 2, 3.
std::vector<uint16_t> Upto(uint32_t n)
{
    std::vector<uint16_t> v;
    for (uint32_t i = 0; i < n; i++)
        v.push_back((uint16_t)i);
    return v;
}

// Each pool holds ten consecutive 32-bit numbers from +52 to +88. The result is 0 when the tree
// has no pool, so the first track of an empty session is expected to be numbered from 1.
uint32_t PoolMax(const Ptx::File& f, const std::vector<Ptx::Block>& blocks)
{
    std::vector<const Ptx::Block*> pools;
    AllOfType(blocks, 0x261B, pools);
    uint32_t top = 0;
    for (const Ptx::Block* p : pools)
        for (int i = 0; i < 10; i++)
            top = std::max(top, Ptx::Get32(f.bytes, p->offset + 52 + 4 * i));
    return top;
}

// The first position where a copy differs from the donor's block outside the
// bytes a track copy may change, or -1.
long DiffOutside(const Bytes& donor, const Bytes& copy, const std::vector<std::pair<size_t, size_t>>& allowed)
{
    // A difference in length is reported as position 0, never as -1, so callers comparing with -1
    // fail on it too. The copies compared in this way keep the donor's name, since a new name of
    // another length would move everything behind it.
    if (donor.size() != copy.size())
        return 0;
    for (size_t i = 0; i < donor.size(); i++) {
        if (donor[i] == copy[i])
            continue;
        bool ok = false;
        // Windows are half open, from up to but not including from + len, and may overlap or come
        // in any order, since one match is enough.
        for (const auto& [from, len] : allowed)
            ok = ok || (i >= from && i < from + len);
        if (!ok)
            return (long)i;
    }
    return -1;
}

// Positions are relative to the start of the block, as DiffOutside expects, and each window is as
// long as an ID, eight bytes. An ID the block does not hold gives no window, so a change there
// would show up as a difference.
std::vector<std::pair<size_t, size_t>> IdWindows(const Bytes& donorBlock, const Bytes& id)
{
    std::vector<std::pair<size_t, size_t>> out;
    for (auto it = donorBlock.begin();
         (it = std::search(it, donorBlock.end(), id.begin(), id.end())) != donorBlock.end(); ++it)
        out.push_back({(size_t)(it - donorBlock.begin()), 8});
    return out;
}

// The copy includes the block's own header. Block offsets count from the start of the file, so a
// position inside the result is the file offset less b.offset.
Bytes BlockBytes(const Ptx::File& f, const Ptx::Block& b)
{
    return Bytes(f.bytes.begin() + b.offset, f.bytes.begin() + (long)b.End());
}

// An empty folder puts the track in no folder, and an unset colour leaves the copy with the
// donor's colour. The constructors let the tables below give just the leading values; the default
// one serves those that fill in fields by name.
struct AddArgs {
    std::string donorName = "Audio 1";
    std::string name = "New";
    std::string folder;
    std::optional<int16_t> colour;
    AddArgs() = default;
    AddArgs(std::string d, std::string n, std::string f = "", std::optional<int16_t> c = {})
        : donorName(std::move(d)), name(std::move(n)), folder(std::move(f)), colour(c)
    {
    }
};

} // namespace

// Added with the donor's own IDs, the session must be byte for byte the
// builder's session that held the track from the start: every count, copy,
// renumbered lane, pool, ownership, view record, folder record, group, row key
// and index offset lands where the layout puts it.
TEST(PtxAddTrack, KeptIdsGiveTheBuildersSessionByteForByte)
{
    struct Case {
        const char* what;
        TracksDesc start;
        std::vector<AddArgs> adds;
        std::function<void(TracksDesc&)> expect; // applied to the start's description
    };
    TracksDesc three = ThreeTracks();
    three.markerRecord = false; // the marker record's growth is checked by counts below
    const TracksDesc tmpl = TracksTemplate();
    // Describes template track k as it should look after being copied: it keeps the ID TrackId(100
    // + k) that the template gives it, but its view flags are cleared, because AddTrack does not
    // carry those over.
    auto donorTrack = [&](int k) {
        TrackSpec t = tmpl.tracks[(size_t)k];
        t.id = TrackId(100 + k);
        t.viewFlags = 0;
        return t;
    };
    const Case cases[] = {
        {"first track into an empty session", NoTracks(), {AddArgs{"Audio 1", "Audio 1"}},
         [&](TracksDesc& d) { d.tracks.push_back(donorTrack(0)); }},
        {"stereo track with a colour after three", three, {AddArgs{"Audio 2", "Audio 2", "", int16_t(12)}},
         [&](TracksDesc& d) {
             // The three tracks use pool numbers up to 130, so the ten numbers of the new track's
             // pool must begin at 131 whatever the donor's were.
             TrackSpec t = donorTrack(1);
             t.colour = 12;
             t.poolFirst = 131;
             d.tracks.push_back(t);
         }},
        {"a folder, then two members", three,
         {AddArgs{"Folder 1", "Folder 1"}, AddArgs{"Audio 6", "Audio 6", "Folder 1"},
          AddArgs{"Audio 1", "Audio 1", "Folder 1"}},
         [&](TracksDesc& d) {
             // A folder takes no pool numbers, so the first member gets 131 to 140 and the second
             // starts at 141. Tracks count from 0 and three exist already, which makes the folder
             // number 3 and its members 4 and 5.
             d.tracks.push_back(donorTrack(4));
             TrackSpec a6 = donorTrack(2);
             a6.poolFirst = 131;
             TrackSpec a1 = donorTrack(0);
             a1.poolFirst = 141;
             d.tracks.push_back(a6);
             d.tracks.push_back(a1);
             d.folders = {FolderRecordSpec{3, {4, 5}}};
         }},
        {"a member into the last folder of the session", three, {AddArgs{"Audio 12", "Audio 12", "Folder"}},
         [&](TracksDesc& d) {
             // The session's own folder is track 2 and the new track becomes number 3. The
             // assignment below replaces the folder list instead of adding to it, because the
             // existing folder's record is the one that gains the member.
             TrackSpec t = donorTrack(3);
             t.poolFirst = 131;
             d.tracks.push_back(t);
             d.folders = {FolderRecordSpec{2, {3}}};
         }},
    };
    // One donor serves all the cases: it is const, and AddTrack only reads from it.
    const Built donorBuilt = Build(TracksSession(tmpl));
    const Ptx::File donor = Loaded(donorBuilt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built startBuilt = Build(TracksSession(c.start));
        Ptx::File s = Loaded(startBuilt);
        // Seeds for the add-track fuzz harness: a flag byte, then the bytes in memory.
        Bytes seed{0x01};
        seed.insert(seed.end(), startBuilt.plain.begin(), startBuilt.plain.end());
        // The seed is named after the position of the case in the table, so a case inserted in the
        // middle renumbers the seeds behind it.
        PtxTest::WriteFileBytes(PtxTest::SeedDir("seeds-tracks") + "/" + std::to_string(&c - cases), seed);
        std::mt19937 rng(1);
        // The last argument keeps the donor's IDs. Without it the IDs would come from rng and the
        // stamp, and no builder description could match the bytes. The adds run in order on the
        // same session, so a member finds the folder added before it.
        for (const AddArgs& a : c.adds)
            ASSERT_TRUE(Ptx::AddTrack(s, donor, a.donorName, a.name, a.folder, a.colour, rng, 0, nullptr, true))
                << s.error;
        // A first track does not bring a marker record into a session that had none, so the
        // expected session is described without one for the empty start as well.
        TracksDesc want = c.start;
        want.markerRecord = false;
        c.expect(want);
        const Built expected = Build(TracksSession(want));
        EXPECT_EQ(s.bytes, expected.plain);
        // The tree is compared on its own because the bytes can be right while the offsets kept in
        // memory are stale, and the next edit would work from those offsets.
        EXPECT_EQ(TreeDiff(s.blocks, expected.tree), "");
    }
}

// New IDs end to end: a folder, a member into it, then a coloured stereo track,
// into an empty session and into one with three tracks and a marker record.
TEST(PtxAddTrack, NewIdsEndToEnd)
{
    const Built donorBuilt = Build(TracksSession(TracksTemplate()));
    const Ptx::File donor = Loaded(donorBuilt);
    const AddArgs adds[] = {{"Folder 1", "Folder 1"}, {"Audio 1", "Audio 1", "Folder 1"},
                            {"Audio 2", "Audio 2", "", int16_t(-3)}};
    // Positions of the three donors in the template: the folder is its fifth track, Audio 1 its
    // first and Audio 2 its second. The three arrays run in parallel, so a new add needs an entry
    // in each, and the loop bound below must follow.
    const int donorRow[] = {4, 0, 1};
    const uint32_t donorLanes[] = {0, 1, 2};
    for (const TracksDesc& start : {NoTracks(), ThreeTracks()}) {
        Ptx::File s = Loaded(Build(TracksSession(start)));
        // A fixed seed makes the new IDs the same on every run, so a failure can be repeated.
        std::mt19937 rng(2024);
        std::set<Bytes> ids;
        // Filled with the IDs the session starts with, so that inserting a new ID fails if it
        // repeats one of those or one from an earlier add.
        for (size_t t = 0; t < start.tracks.size(); t++)
            ids.insert(TrackId((int)t));
        for (size_t i = 0; i < 3; i++) {
            SCOPED_TRACE(adds[i].name);
            const AddArgs& a = adds[i];
            const bool folder = donorRow[i] == 4;
            // Taken afresh for each add, since the three adds pile up in one session and each
            // expectation is a step from the state just before it.
            const Counts before = CountsOf(s);
            std::vector<Ptx::IxRecord> recordsBefore;
            ASSERT_TRUE(Ptx::ParseIndex(s, recordsBefore));
            const uint32_t poolMax = PoolMax(s, s.blocks);
            ASSERT_TRUE(Ptx::AddTrack(s, donor, a.donorName, a.name, a.folder, a.colour, rng, 0xC1D2E3F4u)) << s.error;
            ExpectSound(s);
            // The index holds and names the new subtree, first row and pool.
            std::vector<Ptx::IxRecord> records;
            ASSERT_TRUE(Ptx::ParseIndex(s, records));
            std::string why;
            EXPECT_TRUE(Ptx::IndexRecordsHold(s, records, why)) << why;
            const uint32_t n = before.tracks;
            // An audio track brings two index records and a folder one. The first track of an
            // empty session needs one more, the array of the track list, which later tracks
            // extend. A folder into an empty session therefore adds 2, and Audio 1 after it adds 2
            // as well.
            EXPECT_EQ(records.size(), recordsBefore.size() + (n == 0 ? 1 : 0) + (folder ? 1 : 2));
            std::set<uint32_t> named;
            for (const Ptx::IxRecord& r : records)
                for (const std::vector<uint32_t>& l : r.lists)
                    named.insert(l.begin(), l.end());
            // The new subtree goes to the end of the list, so it is the last child. The check is
            // by offset: an index that still held positions from before the insertion would not
            // name it.
            const Ptx::Block& newSub = FirstTop(s, 0x2624)->children.back();
            EXPECT_TRUE(named.count(newSub.offset));
            // The track list holds one row per track and then a second row per track. With n
            // tracks before the add, the new rows are children n and 2n + 1: for n = 3, children 3
            // and 7 of eight.
            EXPECT_TRUE(named.count(FirstTop(s, 0x2519)->children[n].offset));
            EXPECT_TRUE(named.count(newSub.children[folder ? 0 : 1].offset));

            const Counts after = CountsOf(s);
            EXPECT_EQ(after.tracks, n + 1);
            EXPECT_EQ(after.lanes, before.lanes + donorLanes[i]);
            // A folder has no lanes and no track record, but it does get a playlist, a subtree, a
            // group member and a row key like an audio track.
            EXPECT_EQ(after.records, before.records + (folder ? 0 : 1));
            EXPECT_EQ(after.playlists, before.playlists + 1);
            EXPECT_EQ(after.subtrees, before.subtrees + 1);
            EXPECT_EQ(after.allMembers, Upto(n + 1));
            EXPECT_EQ(after.rowKeys, Upto(n + 1));
            if (before.markerEntries > 0)
                EXPECT_EQ(after.markerEntries, n + 1);

            // The new IDs: free of the marker byte, unique, where the copies put them.
            Ptx::TrackList list;
            ASSERT_TRUE(Ptx::ReadTrackList(s, list));
            const Ptx::Entry& e = list.entries.back();
            // The eight bytes of the ID start four bytes after idPos.
            const Bytes id(s.bytes.begin() + e.idPos + 4, s.bytes.begin() + e.idPos + 12);
            const Bytes id2 = SecondIdOf(id);
            // The stamp passed to AddTrack opens the ID with its lowest byte first, so 0xC1D2E3F4
            // reads F4 E3 D2 C1.
            EXPECT_EQ(Bytes(id.begin(), id.begin() + 4), (Bytes{0xF4, 0xE3, 0xD2, 0xC1}));
            EXPECT_EQ(std::count(id.begin(), id.end(), 0x5A) + std::count(id2.begin(), id2.end(), 0x5A), 0);
            EXPECT_TRUE(ids.insert(id).second);
            EXPECT_EQ(Occurrences(donor.bytes, id) + Occurrences(donor.bytes, id2), 0u);
            // A track outside a folder holds its ID in nine places; a member has a tenth. A lower
            // count means that a copy kept the donor's ID somewhere.
            EXPECT_EQ(Occurrences(s.bytes, id), a.folder.empty() ? 9u : 10u);
            EXPECT_EQ(Occurrences(s.bytes, id2), folder ? 0u : 1u); // the track record

            // Each copy differs from the donor only where the layout says.
            const Ptx::Block& dList = *FirstTop(donor, 0x2519);
            const Ptx::Block& sList = *FirstTop(s, 0x2519);
            const Bytes donorId = TrackId(100 + donorRow[i]);
            const Bytes dRow = BlockBytes(donor, dList.children[(size_t)donorRow[i]]);
            auto rowAllowed = IdWindows(dRow, donorId);
            // Besides the ID, the last two bytes of a row may differ, because they hold the
            // colour.
            rowAllowed.push_back({dRow.size() - 2, 2});
            EXPECT_EQ(DiffOutside(dRow, BlockBytes(s, sList.children[n]), rowAllowed), -1);
            // The second rows start after the template's five first ones, hence 5 + donorRow, and
            // have their ID and colour at the same positions, so the same windows serve.
            EXPECT_EQ(DiffOutside(BlockBytes(donor, dList.children[5 + (size_t)donorRow[i]]),
                                  BlockBytes(s, sList.children[2 * n + 1]), rowAllowed),
                      -1);

            const Ptx::Block& dSub = FirstTop(donor, 0x2624)->children[(size_t)donorRow[i]];
            const Ptx::Block& sSub = FirstTop(s, 0x2624)->children.back();
            const Bytes dBytes = BlockBytes(donor, dSub);
            const Bytes sBytes = BlockBytes(s, sSub);
            // The windows are worked out on the donor's subtree and made relative to its start.
            // They fit the copy as well, because name and length are unchanged and nothing inside
            // has shifted.
            auto subAllowed = IdWindows(dBytes, donorId);
            if (!folder) {
                const Ptx::Block& pool = dSub.children[1];
                subAllowed.push_back({pool.offset + 52 - dSub.offset, 40});
                // These four bytes, right behind the first child, hold the number of the track
                // record; its new value is checked further down.
                subAllowed.push_back({dSub.children[0].End() - dSub.offset, 4});
                subAllowed.push_back({dSub.children[0].End() + 6 - dSub.offset, 4});
                const Ptx::Block& view = dSub.children[2];
                subAllowed.push_back({view.children[0].End() - dSub.offset, 1});
                subAllowed.push_back({view.children[2].End() - dSub.offset, 4});
                subAllowed.push_back({view.children[4].End() + 4 - dSub.offset, 4});
                subAllowed.push_back({view.End() - dSub.offset + 4, 2}); // the colour window's two bytes
                // New pool numbers follow the session's largest.
                for (uint32_t k = 0; k < 10; k++)
                    EXPECT_EQ(Ptx::Get32(s.bytes, sSub.children[1].offset + 52 + 4 * k), poolMax + 1 + k);
                // The view record now names the new playlist, flags cleared.
                const Ptx::Block& sView = sSub.children[2];
                // Playlists are numbered from 1 and track records from 0. The new playlist's
                // number is therefore the count after the add, while the new record's number,
                // checked below, is the count before it.
                EXPECT_EQ(Ptx::Get32(s.bytes, sView.children[2].End()), after.playlists);
                EXPECT_EQ(s.bytes[sView.children[0].End()], 0);
                EXPECT_EQ(Ptx::Get32(s.bytes, sView.children[4].End() + 4), 0u);
                EXPECT_EQ(Ptx::Get32(s.bytes, sSub.children[0].End()), before.records);
            } else {
                const Ptx::Block& view = dSub.children[1];
                // A folder's subtree has no pool and no record number, so apart from the ID only
                // the playlist number in its view record may change.
                subAllowed.push_back({view.children[1].End() - dSub.offset, 4});
            }
            EXPECT_EQ(DiffOutside(dBytes, sBytes, subAllowed), -1);
            if (a.colour) {
                // The colour is a signed 16-bit number stored low byte first: -3 is 0xFFFD and
                // becomes FD FF. It is checked in the row and in the subtree, since the track
                // carries it in both.
                const Bytes colour{(uint8_t)*a.colour, (uint8_t)((uint16_t)*a.colour >> 8)};
                const Bytes row = BlockBytes(s, sList.children[n]);
                EXPECT_EQ(Bytes(row.end() - 2, row.end()), colour);
                // The colour's surroundings are part of the pattern, because two bytes alone could
                // match by chance. Exactly one match shows that the old colour was overwritten in
                // place and not added beside it.
                const Bytes window{0, 0, 0, 1, colour[0], colour[1], 1, 0x80, 0, 0, 0, 0};
                EXPECT_EQ(Occurrences(sBytes, window), 1u);
            }
        }
    }
}

// Every refusal of the operation reached by one bent field of the builder's
// session or template; each leaves the session's bytes and tree as they were.
TEST(PtxAddTrack, RefusalsLeaveTheSessionAsItWas)
{
    using Desc = std::function<void(TracksDesc&)>;
    using Sess = std::function<void(Session&)>;
    // session and donor bend the description before it is laid out; sessionBytes and donorBytes
    // bend the laid-out blocks and index records just before they are built. A null function
    // leaves that side as it is. The table fills the fields by position, so a case with donorBytes
    // must also spell out args and fromEmpty.
    struct Case {
        const char* message;
        Desc session = nullptr, donor = nullptr;
        Sess sessionBytes = nullptr;
        AddArgs args = AddArgs{};
        bool fromEmpty = false;
        Sess donorBytes = nullptr;
    };
    // Index records of the builder's sessions, found by their first steps.
    auto isList = [](const Record& r, uint16_t ct) { return r.steps.size() == 1 && r.steps[0].contentType == ct; };
    auto isArray = [](const Record& r) { return r.steps.size() == 2 && r.steps[0].contentType == 0x2519; };
    // Matches an element record by the list its first step names. List 0 belongs to the subtree
    // list itself and the tracks follow from 1, so value 1 picks the template's first track, Audio
    // 1, which is the default donor.
    auto isTrackElement = [](const Record& r, int32_t value) {
        return r.steps.size() == 2 && r.steps[0].kind == 1 && r.steps[0].value == value;
    };
    // The records that stay keep their order, so the case changes nothing but the missing ones.
    auto dropRecords = [](Session& s, const std::function<bool(const Record&)>& which) {
        s.records.erase(std::remove_if(s.records.begin(), s.records.end(), which), s.records.end());
    };
    // Leaves a session whose track list cannot be read. A case that still gets "bad name" from it
    // shows that the name is checked before the list.
    auto dropTrackList = [](Session& s) {
        s.top.erase(std::remove_if(s.top.begin(), s.top.end(), [](const Node& n) { return n.contentType == 0x2519; }),
                    s.top.end());
    };
    auto named = [](const char* donorName, const char* folder = "", std::optional<int16_t> colour = {}) {
        AddArgs a;
        a.donorName = donorName;
        a.folder = folder;
        a.colour = colour;
        return a;
    };
    // Both ends of the name length are covered: 256 characters and none at all must be refused
    // with the same message.
    AddArgs longName;
    longName.name = std::string(256, 'x');
    AddArgs emptyName;
    emptyName.name = "";
    AddArgs existing;
    existing.name = "Music";
    // The template has Audio 1, 2, 6 and 12 and one folder, so this name matches none of its
    // tracks.
    AddArgs noDonor = named("Audio 3");
    // A check that runs early would hide a later one, so each case spoils one thing and leaves the
    // rest fit to pass up to the check it aims at. Where the message concerns a folder, a colour
    // or a stereo donor, the arguments ask for one.
    const std::vector<Case> cases = {
        // Checked before either file is read.
        {"bad name", nullptr, nullptr, dropTrackList, longName},
        {"bad name", nullptr, nullptr, dropTrackList, emptyName},
        {"the session's track list is not as expected", nullptr, nullptr, dropTrackList},
        {"the session's track list is not as expected", [](TracksDesc& d) { d.tracks[1].rowNumber = 3; }},
        {"the donor's track list is not as expected", nullptr, [](TracksDesc& d) { d.countBetweenHalves = false; }},
        {"the session already has a track called Music", nullptr, nullptr, nullptr, existing},
        {"two donor tracks of that name", nullptr, [](TracksDesc& d) { d.tracks[2].name = "Audio 1"; }},
        {"no such donor track", nullptr, nullptr, nullptr, noDonor},
        {"no such donor track", nullptr, nullptr, nullptr, AddArgs{}, true},
        {"the donor track is neither an audio track nor a basic folder", nullptr,
         [](TracksDesc& d) { d.tracks[4].kind = 2; }, nullptr, named("Folder 1")},
        {"the donor's track list entries are not in row order", nullptr,
         [](TracksDesc& d) { d.tracks[0].rowName = "Audio 2"; }},
        {"donor 0x251A IDs not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].extraRowIds = 1; }},
        {"no channel or track record list", [](TracksDesc& d) { d.laneList = false; }},
        {"no channel or track record list", nullptr, [](TracksDesc& d) { d.recordList = false; }},
        {"the session's lane count disagrees", [](TracksDesc& d) { d.laneCountDelta = 1; }},
        {"no donor track record", nullptr, [](TracksDesc& d) { d.tracks[0].record = false; }},
        {"donor track record not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].recordLast = 1; }},
        {"the donor track is not empty", nullptr, [](TracksDesc& d) { d.tracks[0].laneWithChild = true; }},
        {"donor lanes disagree with its record", nullptr, [](TracksDesc& d) { d.laneBetween = "Stranger"; }, nullptr,
         named("Audio 2")},
        // 3 lanes of its tracks and 65,527 spare: the donor's last u16 lane field lands on 65,541.
        {"too many lanes", [](TracksDesc& d) { d.spareLanes = 65527; }, nullptr, nullptr, named("Audio 12")},
        {"the session's track record count disagrees", [](TracksDesc& d) { d.recordCountDelta = -1; }},
        {"no playlist list", [](TracksDesc& d) { d.playlistList = false; }},
        {"playlist list not as expected", [](TracksDesc& d) { d.playlistCountDelta = 1; }},
        {"playlist list not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].playlist = false; }},
        {"donor playlist ID not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].playlistIds = 2; }},
        {"track subtree list not as expected", [](TracksDesc& d) { d.subtreeCountDelta = 1; }},
        {"two donor subtrees", nullptr, [](TracksDesc& d) { d.tracks[0].subtrees = 2; }},
        {"no donor track subtree", nullptr, [](TracksDesc& d) { d.tracks[0].subtrees = 0; }},
        {"donor subtree IDs not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].extraSubtreeIds = 1; }},
        {"donor track colour not found", nullptr, [](TracksDesc& d) { d.tracks[0].colourWindows = 2; }, nullptr,
         named("Audio 1", "", int16_t(4))},
        {"donor folder colour not found", nullptr, [](TracksDesc& d) { d.tracks[4].colourWindows = 0; }, nullptr,
         named("Folder 1", "", int16_t(4))},
        {"the donor track uses an object this session lacks (its output?)", nullptr,
         [](TracksDesc& d) { d.tracks[0].output = {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98}; }},
        {"an element pool is not where expected", [](TracksDesc& d) { d.tracks[1].poolInLayout = false; }},
        {"donor element pool not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].poolCounts = false; }},
        {"donor element pool not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].poolInLayout = false; }},
        {"donor playlist not as expected", nullptr, [](TracksDesc& d) { d.tracks[4].subtreeChildren = false; },
         nullptr, named("Folder 1")},
        {"donor playlist ownership not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].ownership = 3; }},
        {"donor track view record not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].trailingView = false; }},
        {"donor track view record not as expected", nullptr, [](TracksDesc& d) { d.tracks[0].viewFlags = 2; }},
        {"folder table not as expected", [](TracksDesc& d) { d.folderTable = false; }, nullptr, nullptr,
         named("Audio 1", "Folder")},
        {"no such folder", nullptr, nullptr, nullptr, named("Audio 1", "Music")},
        {"no such folder", nullptr, nullptr, nullptr, named("Audio 1", "Nowhere")},
        {"no such folder", nullptr, nullptr, nullptr, named("Audio 1", "Folder"), true},
        {"the folder is not the last thing in the session",
         [](TracksDesc& d) {
             // A track after the folder makes the folder no longer the last thing in the session.
             // Its pool starts at 141, clear of the numbers up to 130 that the other tracks use,
             // so the pools give no other ground for refusal.
             TrackSpec late;
             late.name = "Late";
             late.poolFirst = 141;
             d.tracks.push_back(late);
         },
         nullptr, nullptr, named("Audio 1", "Folder")},
        {"<ALL> group not as expected", [](TracksDesc& d) { d.allCountDelta = 1; }},
        {"<ALL> group not as expected", [](TracksDesc& d) { d.allGroups = 0; }},
        {"a marker record is not as expected", [](TracksDesc& d) { d.markerWithoutTracks = true; }, nullptr, nullptr,
         AddArgs{}, true},
        {"edit window rows not as expected", [](TracksDesc& d) { d.windowRows = 2; }},
        {"edit window rows not as expected", [](TracksDesc& d) { d.windowRows = 0; }},
        {"edit window row keys not as expected", [](TracksDesc& d) { d.rowKeys = {0, 2, 2}; }},
        // After the copies went in: the session must come back as it was.
        {"the new track's name was found 6 times, not 7", nullptr,
         [](TracksDesc& d) { d.tracks[0].nameInSubtree = false; }},
        {"an index does not parse", nullptr, nullptr,
         [](Session& s) {
             s.rawIndex = true;
             s.indexBody = {0x09, 0, 0, 0, 1};
         }},
        {"index: two lists of one type", nullptr, nullptr,
         [&](Session& s) {
             for (const Record& r : s.records)
                 if (isList(r, 0x2624)) {
                     // The loop must end right after this: push_back may move the vector's
                     // storage, and going on with the old iterators would be undefined behaviour.
                     s.records.push_back(r);
                     break;
                 }
         }},
        {"index: the session lacks a list the track needs", nullptr, nullptr,
         [&](Session& s) { dropRecords(s, [&](const Record& r) { return isList(r, 0x2624); }); }},
        {"index: two matching arrays", nullptr, nullptr,
         [&](Session& s) {
             for (const Record& r : s.records)
                 if (isArray(r)) {
                     s.records.push_back(r);
                     break;
                 }
         }},
        {"index: the session lacks an array the track needs", nullptr, nullptr,
         [&](Session& s) { dropRecords(s, isArray); }},
        {"index: nowhere to put the track's records", nullptr, nullptr,
         [&](Session& s) {
             // Takes out the element records of all tracks, which leaves no neighbour beside which
             // the new track's records could be inserted.
             dropRecords(s, [](const Record& r) { return r.steps.size() >= 2 && r.steps[0].kind == 1; });
         }},
        {"index: nowhere to put the track list's array", nullptr, nullptr,
         [&](Session& s) { dropRecords(s, [&](const Record& r) { return isList(r, 0x2519); }); }, AddArgs{}, true},
        {"index: a donor list element mixes tracks", nullptr, nullptr, nullptr, AddArgs{}, false,
         [&](Session& s) {
             // List 1 is the first track's, and the added block belongs to another track, so the
             // list can no longer be copied as belonging to one track.
             for (Record& r : s.records)
                 if (isList(r, 0x2624))
                     r.lists[1].push_back(At(701));
         }},
        {"index: a donor array names an unknown block", nullptr, nullptr, nullptr, AddArgs{}, false,
         [&](Session& s) {
             for (Record& r : s.records)
                 if (isArray(r))
                     r.steps[1].parent = At(1);
         }},
        {"index: a donor array element has no entry of the track", nullptr, nullptr, nullptr, AddArgs{}, true,
         [&](Session& s) {
             // Needs an empty session, because only there is the whole array new; a session with
             // tracks already has one to extend.
             for (Record& r : s.records)
                 if (isArray(r))
                     r.lists.push_back({At(301)});
         }},
        {"index: a donor record names another track", nullptr, nullptr, nullptr, AddArgs{}, false,
         [&](Session& s) {
             // The template has five tracks, so its lists run to 5 and a value of 9 names none of
             // them.
             for (Record& r : s.records)
                 if (isTrackElement(r, 1))
                     r.steps[0].value = 9;
         }},
        {"index: a donor record names an unknown block", nullptr, nullptr, nullptr, AddArgs{}, false,
         [&](Session& s) {
             for (Record& r : s.records)
                 if (isTrackElement(r, 1))
                     r.steps[1].parent = At(210);
         }},
        {"index: a donor record names another block", nullptr, nullptr, nullptr, AddArgs{}, false,
         [&](Session& s) {
             for (Record& r : s.records)
                 if (isTrackElement(r, 1))
                     r.lists[0].push_back(At(801));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TracksDesc sd = c.fromEmpty ? NoTracks() : ThreeTracks();
        // The empty start meets the message "no such donor track" in one case, and that case also
        // takes a donor without tracks: a donor with nothing in it must give the same answer as
        // one that lacks the name.
        TracksDesc dd = TracksTemplate();
        if (c.fromEmpty && std::string(c.message) == "no such donor track")
            dd = NoTracks();
        if (c.session)
            c.session(sd);
        if (c.donor)
            c.donor(dd);
        // The order is fixed: the description is bent first, then laid out, then the laid-out
        // session is bent, and only then built into bytes. A bend made after its stage would have
        // no effect.
        Session ss = TracksSession(sd);
        if (c.sessionBytes)
            c.sessionBytes(ss);
        Session ds = TracksSession(dd);
        if (c.donorBytes)
            c.donorBytes(ds);
        // The name cases spoil the donor as well, so that neither file can be read when the name
        // is refused.
        if (std::string(c.message) == "bad name")
            dropTrackList(ds);
        const Built sb = Build(ss);
        Ptx::File s = Loaded(sb);
        const Ptx::File donor = Loaded(Build(ds));
        std::mt19937 rng(5);
        EXPECT_FALSE(Ptx::AddTrack(s, donor, c.args.donorName, c.args.name, c.args.folder, c.args.colour, rng, 7));
        // The exact message matters: another refusal would also leave the session untouched, and
        // the check this case aims at would then go untested.
        EXPECT_EQ(s.error, c.message);
        EXPECT_EQ(s.bytes, sb.plain);
        // The index cases fail when the copies are already in, so for them equal bytes and an
        // equal tree mean the session was put back, not just left alone.
        EXPECT_EQ(TreeDiff(s.blocks, sb.tree), "");
    }
}

// Checks how an ID is made, how often AddTrack tries, and when a kept ID is refused. The
// generator's state is part of the contract: a twin with the same seed shows how many numbers were
// drawn.
TEST(PtxAddTrack, ObjectIds)
{
    // The bytes of an ID from two draws.
    const Ptx::ObjectId id = Ptx::MakeObjectId(0x44332211u, 0x0000A1B2u, 0x0000C3D5u);
    EXPECT_EQ(Bytes(id.begin(), id.end()), (Bytes{0x11, 0x22, 0x33, 0x44, 0xD4, 0x44, 0xB3, 0xA1}));
    const Ptx::ObjectId wrap = Ptx::SecondId({1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF});
    // The second ID is the first with one added to its last four bytes, read low byte first. From
    // FF FF FF FF that wraps to zero, and the carry is dropped, so the first four bytes stay 1, 2,
    // 3, 4. In the ordinary case below D4 becomes D5.
    EXPECT_EQ(Bytes(wrap.begin(), wrap.end()), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
    const Ptx::ObjectId second = Ptx::SecondId(id);
    EXPECT_EQ(Bytes(second.begin(), second.end()), (Bytes{0x11, 0x22, 0x33, 0x44, 0xD5, 0x44, 0xB3, 0xA1}));

    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    {
        // A stamp holding the marker byte: no attempt can pass, 2,002 draws.
        const Built sb = Build(TracksSession(ThreeTracks()));
        // The stamp is copied into the ID unchanged, so new draws cannot remove the 5A in it. The
        // search must end in a refusal instead of running on.
        Ptx::File s = Loaded(sb);
        std::mt19937 rng(9), twin(9);
        EXPECT_FALSE(Ptx::AddTrack(s, donor, "Audio 1", "New", "", {}, rng, 0x11225A33u));
        EXPECT_EQ(s.error, "no free object ID");
        // An attempt takes two draws, so 2,002 draws are 1,001 attempts. If the next number from
        // both generators agrees, exactly that many were used.
        twin.discard(2002);
        EXPECT_EQ(rng(), twin());
        EXPECT_EQ(s.bytes, sb.plain);
    }
    {
        // The first attempt's ID is the one used, from the first two draws.
        Ptx::File s = Loaded(Build(TracksSession(ThreeTracks())));
        std::mt19937 rng(11), twin(11);
        // The two draws are separate declarators and so happen in this order. Written as two
        // arguments of one call, their order would be unspecified and the halves could be swapped.
        const uint32_t t1 = twin(), t2 = twin();
        ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "New", "", {}, rng, 0x01020304u)) << s.error;
        Ptx::TrackList list;
        ASSERT_TRUE(Ptx::ReadTrackList(s, list));
        const Ptx::ObjectId want = Ptx::MakeObjectId(0x01020304u, t1, t2);
        const uint32_t at = list.entries.back().idPos + 4;
        EXPECT_EQ(Bytes(s.bytes.begin() + at, s.bytes.begin() + at + 8), Bytes(want.begin(), want.end()));
        // Equal next numbers show that nothing was drawn beyond the first two.
        EXPECT_EQ(rng(), twin());
    }
    {
        // Keeping the donor's IDs works once per session.
        Ptx::File s = Loaded(Build(TracksSession(ThreeTracks())));
        std::mt19937 rng(3);
        ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "Copy", "", {}, rng, 0, nullptr, true)) << s.error;
        const Bytes before = s.bytes;
        // The name is new, so the refusal comes from the ID alone: the first copy already holds
        // the donor's. The bytes must stay as they were after the first add, not as at the start.
        EXPECT_FALSE(Ptx::AddTrack(s, donor, "Audio 1", "Copy 2", "", {}, rng, 0, nullptr, true));
        EXPECT_EQ(s.error, "the session already has the donor's ID");
        EXPECT_EQ(s.bytes, before);
    }
}

// Of two rows blocks with the session's track count, the one inside an edit
// window is the one that grows.
TEST(PtxAddTrack, RowsInsideTheEditWindowWin)
{
    // Adds a rows block outside the edit window with the same count of three, so the count alone
    // cannot tell the two apart.
    TracksDesc d = ThreeTracks();
    d.strayRows = 1;
    const Built sb = Build(TracksSession(d));
    Ptx::File s = Loaded(sb);
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    std::mt19937 rng(4);
    ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "New", "", {}, rng, 0)) << s.error;
    std::vector<const Ptx::Block*> rows;
    AllOfType(s.blocks, 0x258A, rows);
    // Both blocks must still be there. The order in which AllOfType finds them puts the one inside
    // the window first.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Ptx::Get32(s.bytes, rows[0]->children[0].End()), 4u); // inside the window
    EXPECT_EQ(Ptx::Get32(s.bytes, rows[1]->children[0].End()), 3u); // stray, untouched
}

// Random runs of tracks and folders added to empty and three-track sessions:
// the tree holds, every count follows, every track ID stays unique.
TEST(PtxAddTrack, RandomAddsKeepTheSessionSound)
{
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    // The two arrays run in parallel. Entry 4 is the folder, with no lanes, and the tests on k
    // below depend on that position.
    const char* donors[] = {"Audio 1", "Audio 2", "Audio 6", "Audio 12", "Folder 1"};
    const uint32_t lanes[] = {1, 2, 6, 12, 0};
    for (uint32_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        // One generator chooses what to add and the other feeds the IDs, so the number of draws an
        // ID takes cannot change which tracks a seed adds.
        std::mt19937 pick(seed), rng(seed * 77);
        // Odd seeds start from the empty session and even ones from the three tracks, so six seeds
        // give three runs of each.
        Ptx::File s = Loaded(Build(TracksSession(seed % 2 ? NoTracks() : ThreeTracks())));
        bool lastIsFolder = false;
        std::string lastFolder;
        // Gives 4 to 9 adds.
        const int adds = 4 + (int)(pick() % 6);
        for (int i = 0; i < adds; i++) {
            const int k = (int)(pick() % 5);
            // A member can join only while the folder is the last thing in the session, and this
            // test puts no folder inside another. The last pick is drawn only if the first two
            // conditions hold, so reordering them would change the run of each seed.
            const bool join = lastIsFolder && k != 4 && pick() % 2;
            // Left unset about half the time. When set, the values run from -10 to 49, so negative
            // colours are covered too.
            std::optional<int16_t> colour;
            if (pick() % 2)
                colour = (int16_t)(pick() % 60 - 10);
            const Counts before = CountsOf(s);
            const std::string name = "T" + std::to_string(i);
            // The stamp is the same for all adds, so the IDs of added tracks can differ only
            // through the numbers drawn from rng.
            ASSERT_TRUE(Ptx::AddTrack(s, donor, donors[k], name, join ? lastFolder : "", colour, rng, 0xB0B0B0B0u))
                << s.error;
            ExpectSound(s);
            const Counts after = CountsOf(s);
            EXPECT_EQ(after.tracks, before.tracks + 1);
            EXPECT_EQ(after.lanes, before.lanes + lanes[k]);
            EXPECT_EQ(after.subtrees, before.subtrees + 1);
            EXPECT_EQ(after.allMembers, Upto(after.tracks));
            EXPECT_EQ(after.rowKeys, Upto(after.tracks));
            Ptx::TrackList list;
            ASSERT_TRUE(Ptx::ReadTrackList(s, list));
            std::set<Bytes> ids;
            for (const Ptx::Entry& e : list.entries) {
                const Bytes id(s.bytes.begin() + e.idPos + 4, s.bytes.begin() + e.idPos + 12);
                EXPECT_TRUE(ids.insert(id).second);
            }
            // A member that joined keeps its folder at the end of the session, so the next track
            // may join too. A track outside the folder closes it for the rest of the run or until
            // a new folder is added.
            lastIsFolder = k == 4 || join;
            if (k == 4)
                lastFolder = name;
            EXPECT_EQ(list.entries.back().name, name);
        }
    }
}

// Renamed copies: the new name in every block of the new track that carried
// the donor's (entry, both rows, record, each lane, playlist, subtree), none
// left behind, and the note says what was added.
TEST(PtxAddTrack, CopiesTakeTheNewName)
{
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    for (const TracksDesc& start : {NoTracks(), ThreeTracks()}) {
        Ptx::File s = Loaded(Build(TracksSession(start)));
        std::mt19937 rng(31);
        const AddArgs adds[] = {{"Folder 1", "FX"}, {"Audio 1", "FX 01", "FX"}, {"Audio 2", "FX 02", "", int16_t(2)}};
        // An audio track with one lane has its name in the entry, two rows, the record, one lane,
        // the playlist and the subtree, which makes 7. A second lane makes 8; a folder has neither
        // record nor lanes, which leaves 5.
        const size_t carriers[] = {5, 7, 8};
        const uint32_t lanes[] = {0, 1, 2};
        for (size_t i = 0; i < 3; i++) {
            const AddArgs& a = adds[i];
            SCOPED_TRACE(a.name);
            // Read before the add, since a new audio track raises the largest number. The note
            // gives this number for a folder as well, though a folder uses no pool.
            const uint32_t poolNext = PoolMax(s, s.blocks) + 1;
            const size_t sizeBefore = s.bytes.size();
            std::string note;
            ASSERT_TRUE(Ptx::AddTrack(s, donor, a.donorName, a.name, a.folder, a.colour, rng, 0x0A0B0C0Du, &note))
                << s.error;
            ExpectSound(s);
            // Text puts the length in front of the characters, so the folder name FX is not found
            // inside FX 01, nor Audio 1 inside Audio 12.
            EXPECT_EQ(Occurrences(s.bytes, Text(a.name)), carriers[i]);
            EXPECT_EQ(Occurrences(s.bytes, Text(a.donorName)), 0u);
            Ptx::TrackList list;
            ASSERT_TRUE(Ptx::ReadTrackList(s, list));
            EXPECT_EQ(list.entries.back().name, a.name);
            const Ptx::Entry& e = list.entries.back();
            // Sixteen hex digits and a terminator. Each snprintf writes two digits and a zero
            // byte, and the next call overwrites that zero byte.
            char id[17];
            for (int k = 0; k < 8; k++)
                std::snprintf(id + 2 * k, 3, "%02x", s.bytes[e.idPos + 4 + (uint32_t)k]);
            // Two rows; for an audio track its record and lanes; the playlist and the subtree; a
            // marker entry if the session started with tracks; and the edit window's row. Audio 2
            // after three tracks gives 2 + 3 + 2 + 1 + 1 = 9, the folder in an empty session 2 + 0
            // + 2 + 0 + 1 = 5.
            const int blocks = 2 + (lanes[i] ? 1 + (int)lanes[i] : 0) + 2 + (start.tracks.empty() ? 0 : 1) + 1;
            const std::string want = "added " + a.name + " (" + std::to_string(lanes[i]) + " ch, from " + a.donorName +
                                     "), " + std::to_string(blocks) + " blocks, ID " + id + " pool " +
                                     std::to_string(poolNext) + "; " + std::to_string(sizeBefore) + " -> " +
                                     std::to_string(s.bytes.size()) + " bytes";
            EXPECT_EQ(note, want);
            // The first eight digits are the stamp 0x0A0B0C0D with its lowest byte first.
            EXPECT_EQ(std::string(id, 8), "0d0c0b0a");
        }
    }
}

// A track that already carries the donor's name keeps it: only blocks of the
// new track are renamed.
TEST(PtxAddTrack, OtherTracksOfTheDonorsNameKeepIt)
{
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    Ptx::File s = Loaded(Build(TracksSession(ThreeTracks())));
    std::mt19937 rng(8);
    ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "Audio 1", "", {}, rng, 1)) << s.error;
    // All seven places belong to the first copy, whose new name is the donor's own.
    EXPECT_EQ(Occurrences(s.bytes, Text("Audio 1")), 7u);
    ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "Second", "", {}, rng, 1)) << s.error;
    // The second copy also arrives with the donor's name and is then renamed. Still 7 here means
    // that the renaming stayed within the new blocks; a replacement across the whole session would
    // give 0.
    EXPECT_EQ(Occurrences(s.bytes, Text("Audio 1")), 7u);
    EXPECT_EQ(Occurrences(s.bytes, Text("Second")), 7u);
}

// A match has to lie in the block itself, outside its children, and must agree in length as well
// as in characters.
TEST(PtxAddTrack, NamesAreFoundOnlyInABlocksOwnBytes)
{
    Session sess;
    sess.top.push_back(Block(3, 0, 1).Raw({0, 0}).Raw({1, 2}));
    Node b = Block(0x60, 0x210B, 2);
    // The child in the middle holds the same name. Its text would match at +25, and leaving it out
    // is what this test is about.
    b.Raw({0x01}).Raw(Text("ab")).Add(Leaf(0x61, 0x1001, Text("ab"))).Raw(Text("ab")).Raw(Text("abc"));
    sess.top.push_back(b);
    sess.withIndex = false;
    const Built built = Build(sess);
    const Ptx::File f = Loaded(built);
    const uint32_t at = built.labels.at(2);
    const Ptx::Block* blk = FirstTop(f, 0x210B);
    ASSERT_NE(blk, nullptr);
    // Own bytes: 0x01, "ab" at +10, the child (9 + 6 bytes), "ab" at +31, "abc" at +37.
    EXPECT_EQ(Ptx::FindNameInOwnBytes(f, *blk, "ab"), (std::vector<uint32_t>{at + 10, at + 31}));
    // The longer name is found at its own position and is not reported for "ab", because its
    // length field says 3 and not 2.
    EXPECT_EQ(Ptx::FindNameInOwnBytes(f, *blk, "abc"), (std::vector<uint32_t>{at + 37}));
}

// With the atomic flag clear, a failure after the copies went in leaves them:
// the caller asked for no copy of the session and gets the half-made edit.
TEST(PtxAddTrack, AtomicFlagClearKeepsTheHalfEdit)
{
    Session ss = TracksSession(ThreeTracks());
    auto isArray = [](const Record& r) { return r.steps.size() == 2 && r.steps[0].contentType == 0x2519; };
    ss.records.erase(std::remove_if(ss.records.begin(), ss.records.end(), isArray), ss.records.end());
    const Built sb = Build(ss);
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    std::mt19937 rng(6);
    Ptx::File s = Loaded(sb);
    // Must be set before the call. The flag belongs to the session being edited, not to the donor.
    s.atomic = false;
    EXPECT_FALSE(Ptx::AddTrack(s, donor, "Audio 1", "Half", "", {}, rng, 1));
    EXPECT_EQ(s.error, "index: the session lacks an array the track needs");
    Ptx::TrackList list;
    ASSERT_TRUE(Ptx::ReadTrackList(s, list));
    // The fourth entry proves that the failure came after the track list had grown, so this is a
    // real half edit and not an early refusal.
    ASSERT_EQ(list.entries.size(), 4u);
    EXPECT_EQ(list.entries.back().name, "Half");
    // The blocks still form a sound tree and can be read again. Only the index lags behind, and
    // ExpectSound does not look at it.
    ExpectSound(s);
}

// Sessions written by the receiving editor (any depth below the folder named
// by TW_PTX_SESSIONS): each track of a session is added again from the
// session itself with a new ID. A track that is not empty is refused with a
// reason; one that is added must leave a tree and index that hold, so the
// folder needs a session with an empty track (the test says so and skips
// when none has one). The results stay in the test output for the
// maintainers' outside reader.
TEST(PtxAddTrack, RealSessionsTakeACopyOfTheirOwnEmptyTracks)
{
    // An empty value counts as unset, so that the test skips instead of searching a folder with no
    // name.
    const char* dir = std::getenv("TW_PTX_SESSIONS");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_PTX_SESSIONS is not set: no folder of real Pro Tools sessions to read";
    const std::string out = PtxTest::SeedDir("real-added");
    int added = 0, sessions = 0;
    for (const std::string& found : TestEnv::FilesBelow(dir, {".ptx"})) {
        const std::filesystem::path e(found);
        SCOPED_TRACE(found);
        sessions++;
        Ptx::File f;
        ASSERT_TRUE(f.Load(found)) << f.error;
        Ptx::TrackList list;
        // A session whose track list is not as expected is passed over without failing, but it
        // still counts as found.
        if (!Ptx::ReadTrackList(f, list))
            continue;
        std::mt19937 rng(17);
        for (const Ptx::Entry& t : list.entries) {
            // A fresh copy for each track, because f is both the donor and the state to compare
            // with after a refusal. Each saved result thus holds one added track.
            Ptx::File s = f;
            std::string note;
            // The number in the name rises only when a track was added, so it matches the number
            // in front of the saved file's name.
            if (!Ptx::AddTrack(s, f, t.name, "Tarnwell " + std::to_string(added), "", {}, rng, 0xE0000000u, &note)) {
                EXPECT_EQ(s.bytes, f.bytes);
                continue;
            }
            std::string why;
            EXPECT_TRUE(Ptx::TreeHolds(s.bytes, s.blocks, 0, s.bytes.size(), why)) << why;
            std::vector<Ptx::IxRecord> records;
            ASSERT_TRUE(Ptx::ParseIndex(s, records));
            EXPECT_TRUE(Ptx::IndexRecordsHold(s, records, why)) << why;
            const std::string saved = out + "/" + std::to_string(added) + " " + e.filename().string();
            // The output folder may still hold a result of the same name from an earlier run, so
            // that is cleared first.
            std::filesystem::remove(saved);
            EXPECT_TRUE(s.Save(saved)) << s.error;
            added++;
        }
    }
    // A folder without any session fails the test, since the variable then points to the wrong
    // place; a folder whose sessions have no empty track is only skipped.
    ASSERT_GT(sessions, 0) << "no .ptx file below " << dir;
    // Only an empty track is copied: a folder of sessions whose tracks all
    // hold clips has nothing for this test.
    if (added == 0)
        GTEST_SKIP() << "none of the " << sessions << " sessions below " << dir
                     << " has an empty track to copy; TW_PTX_SESSIONS needs one that does";
}

// An element record on the last list of a type that names a block after the
// new track's moves past the new lists; one whose second step is 0x4828 keeps
// its value, and a moved record is no place to insert the track's records.
TEST(PtxAddTrack, ElementRecordsPastTheNewTrackMove)
{
    Session ss = TracksSession(ThreeTracks()); // the subtree list holds 4 lists: its own and 3 tracks
    Record later;
    // The lists count from 0, so value 3 names the last of the four. The second step names a block
    // that lies after the place where the new track goes, and that is what makes this record move.
    later.steps = {Step{0x2624, Plain(-1), 1, 3}, Step{0x2625, At(210), 1, 0}};
    later.lists = {{At(211)}};
    // A copy that differs only in its second step and its list, so a different outcome for the two
    // records can come only from those.
    Record kept = later;
    kept.steps[1] = Step{0x4828, At(210), 1, 0};
    kept.lists = {{At(212)}};
    ss.records.push_back(later);
    ss.records.push_back(kept);
    Ptx::File s = Loaded(Build(ss));
    const Ptx::File donor = Loaded(Build(TracksSession(TracksTemplate())));
    std::mt19937 rng(12);
    ASSERT_TRUE(Ptx::AddTrack(s, donor, "Audio 1", "Moved", "", {}, rng, 1)) << s.error;
    std::vector<Ptx::IxRecord> records;
    ASSERT_TRUE(Ptx::ParseIndex(s, records));
    const size_t before = ss.records.size();
    // The count before already includes the two records pushed above. They were the last ones, so
    // they are now found at before - 2 and before - 1, with the new track's records behind them.
    ASSERT_EQ(records.size(), before + 2); // the new track's two element records
    // The moved record is passed over as a place; the copies go after the kept one.
    const Ptx::IxRecord& movedOne = records[before - 2];
    const Ptx::IxRecord& keptOne = records[before - 1];
    EXPECT_EQ(movedOne.steps[1].contentType, 0x2625);
    // The subtree list has grown from four lists to five, so the record that named the last one,
    // 3, must now name 4.
    EXPECT_EQ(movedOne.steps[0].value, 4);
    EXPECT_EQ(keptOne.steps[1].contentType, 0x4828);
    EXPECT_EQ(keptOne.steps[0].value, 3);
    EXPECT_EQ(records[before].steps[0].value, 4); // the new track's list
    EXPECT_EQ(records[before + 1].steps[0].value, 4);
}
