// A session's place: described from the file system through the volume seam
// (canned mount tables and labels), and written into the session by
// relocation, checked against the builder's session for the new place.
#include "export/protools/PtxLocation.h"
#include "platform/Volumes.h"
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace PtxBuild;
using PtxTest::TreeDiff;

namespace {

// The blocks from PlaceBlocks follow one fixed block and keep their order, because the tests below
// reach them by position: top[2] owns the node list, and top.back() is the last track. A block
// added in front shifts all of those positions.
Session PlaceSession(const Place& p)
{
    Session s;
    Node first = Block(3, 0, 1);
    first.Raw({0, 0}).Raw({1, 2, 3, 4});
    s.top.push_back(first);
    for (const Node& n : PlaceBlocks(p))
        s.top.push_back(n);
    Record tracks;
    tracks.steps = {Step{0x1052, Plain(-1), 0, 0}};
    // One list per track, each holding that track's offset. New names change the length of the
    // blocks before the tracks, so the byte comparisons after relocation also fail if an offset
    // stored in the index was not moved along.
    for (int t = 0; t < p.tracks; t++)
        tracks.lists.push_back({At(110 + t)});
    s.records = {tracks};
    return s;
}

// Three folders and names unlike the old ones, so paths and node list change in length. The
// separator keeps its default here; a test that wants backslashes sets it afterwards. The four
// date bytes all differ, so a wrong byte order shows up.
Ptx::Location NewPlace()
{
    Ptx::Location l;
    l.volume = "Work";
    l.volumeName = "Work";
    l.mountPath = "/mnt/work";
    l.folders = {"X", "Y", "Z"};
    l.fileName = "New.ptx";
    l.volumeDate = 0xD0D1D2D3;
    return l;
}

// The place as the builder lays it out after relocation to l, with the
// identifier the generator will give.
Place Relocated(Place p, const Ptx::Location& l, const Bytes& id)
{
    // The Place comes in by value and only what relocation may change is overwritten. Tracks,
    // files, track names and the choice of nameInPath carry over from the old session.
    p.volume = l.volume;
    p.date = l.volumeDate;
    p.mount = l.mountPath;
    p.folders = l.folders;
    p.sessionName = l.fileName;
    // Dropping four characters takes off ".ptx", so "New.ptx" gives the bounce name "New". The
    // file name must therefore be at least four characters long.
    p.bounceName = l.fileName.substr(0, l.fileName.size() - 4);
    p.relativeBounce = l.backslash ? "Bounced Files\\" : "Bounced Files/";
    p.id = id;
    return p;
}

// States the identifier rule separately from the code under test: stamp, then draw, both low byte
// first. Setting the lowest bit of each draw byte keeps all four from being zero: a draw of 0
// gives 01 01 01 01, and the stamp 0xE1E2E3E4 gives E4 E3 E2 E1. A change to the generator has to
// be made here too.
Bytes IdFrom(uint32_t stamp, uint32_t draw)
{
    draw |= 0x01010101u;
    return {(uint8_t)stamp, (uint8_t)(stamp >> 8), (uint8_t)(stamp >> 16), (uint8_t)(stamp >> 24),
            (uint8_t)draw,  (uint8_t)(draw >> 8),  (uint8_t)(draw >> 16),  (uint8_t)(draw >> 24)};
}

// Shares no byte with 0x015A0203, the stamp that SessionIdentifierDraws expects to be refused, so
// with this one an identifier can be found.
constexpr uint32_t kStamp = 0xE1E2E3E4;

} // namespace

TEST(PtxUtf8Cut, CutsWithoutSplittingACharacter)
{
    // Three bytes, the last two forming one character. A limit of 2 would end between them, so the
    // cut falls back to 1 byte; a limit of 3 keeps everything. In the last case two characters of
    // three bytes each are cut at 5, which leaves only the first, 3 bytes long.
    const std::string ae = "a\xC3\xA9";
    const struct {
        std::string text;
        size_t limit;
        std::string want;
    } cases[] = {
        {ae, 2, "a"}, {ae, 3, ae}, {ae, 0, ""}, {ae, 1, "a"}, {ae, 9, ae}, {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ptx::Utf8Cut(c.text, c.limit), c.want) << c.limit;
}

// Relocation of builder sessions gives the builder's session for the new
// place byte for byte: node list, volume entry, every path, the session name
// (as a name after the path or as its last component), the bounce paths and
// a new identifier.
TEST(PtxRelocate, SessionsForTheNewPlace)
{
    const struct {
        const char* name;
        Place before;
        bool backslash;
    } cases[] = {
        {"name after the path", Place{}, false},
        {"name in the path", [] { Place p; p.nameInPath = true; return p; }(), false},
        {"backslash", Place{}, true},
        {"one track, one file", [] { Place p; p.tracks = 1; p.files = {"x.wav"}; return p; }(), false},
    };
    const std::string seeds = PtxTest::SeedDir("seeds-records");
    int seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(PlaceSession(c.before));
        // The session is saved as it was before relocation, named place0.bin to place3.bin by its
        // position in the table. Inserting a case in the middle renumbers the files after it.
        PtxTest::WriteFileBytes(seeds + "/place" + std::to_string(seed++) + ".bin", b.plain);
        Ptx::File f = PtxTest::Loaded(b);
        Ptx::Location l = NewPlace();
        l.backslash = c.backslash;
        // Two generators with the same seed: Relocate uses up one, and the other tells the test
        // which draw it got. This works only while the identifier comes from the first number
        // Relocate takes from the generator.
        std::mt19937 rng(3), copy(3);
        std::string note;
        ASSERT_TRUE(Ptx::Relocate(f, l, rng, kStamp, &note)) << f.error;
        // The expected session is built from the old Place and the new location, never from the
        // relocated file, so an error in relocation cannot slip into both sides.
        const Built want = Build(PlaceSession(Relocated(c.before, l, IdFrom(kStamp, copy()))));
        EXPECT_EQ(f.bytes, want.plain);
        EXPECT_EQ(TreeDiff(f.blocks, want.tree), "");
        // The note joins the folders with the session's own separator, while the mount path keeps
        // its slashes in the backslash case as well.
        const char sep = c.backslash ? '\\' : '/';
        char tail[200];
        std::snprintf(tail, sizeof tail, " (volume \"Work\" at /mnt/work, tag d0d1d2d3); 1 session, %d track, 2 other paths; %zu -> %zu bytes",
                      c.before.tracks, b.plain.size(), want.plain.size());
        EXPECT_EQ(note, std::string("relocated to Work") + sep + "X" + sep + "Y" + sep + "Z" + sep + "New.ptx" + tail);
    }
}

// The Part's example: "Audio Files" (parent 5), two files (parent 0), the
// volume at 3 and the folders A, B become, for X, Y, Z, seven entries.
TEST(PtxRelocate, TheNodeListExample)
{
    Place p;
    p.folders = {"A", "B"};
    const Built b = Build(PlaceSession(p));
    Ptx::File f = PtxTest::Loaded(b);
    std::mt19937 rng(1);
    ASSERT_TRUE(Ptx::Relocate(f, NewPlace(), rng, kStamp)) << f.error;
    // The content type is asserted before the bytes are walked, so a change in block order stops
    // the test here instead of giving confusing mismatches below. The entry count starts 9 bytes
    // after the block's offset.
    const Ptx::Block& list = f.blocks[2].children[0];
    ASSERT_EQ(list.contentType, 0x103A);
    size_t at = list.offset + 9;
    EXPECT_EQ(Ptx::Get32(f.bytes, at), 7u);
    at += 4;
    struct E {
        uint8_t kind;
        uint32_t parent;
        std::string name;
        uint32_t trailer;
    };
    // Parents are positions in this list. Z is entry 6, so "Audio Files" moves from parent 5 to 6
    // because there is one folder more than before. Each folder points to the entry before it, X
    // to the volume at 3, and the volume has no parent, which is written as 0xFFFFFFFF. Only the
    // volume's trailer is not zero: it holds the date.
    const E want[] = {{1, 6, "Audio Files", 0}, {2, 0, "a.wav", 0}, {2, 0, "b.wav", 0}, {0, 0xFFFFFFFFu, "Work", 0xD0D1D2D3},
                      {1, 3, "X", 0},           {1, 4, "Y", 0},     {1, 5, "Z", 0}};
    for (const E& e : want) {
        EXPECT_EQ(f.bytes[at], e.kind);
        EXPECT_EQ(Ptx::Get32(f.bytes, at + 1), e.parent);
        const uint32_t len = Ptx::Get32(f.bytes, at + 5);
        EXPECT_EQ(std::string((const char*)f.bytes.data() + at + 9, len), e.name);
        EXPECT_EQ(Ptx::Get32(f.bytes, at + 9 + len), e.trailer);
        // An entry is 1 byte of kind, 4 of parent, 4 of name length, the name and 4 of trailer, so
        // 13 plus the name: "Audio Files" takes 24 bytes.
        at += 13 + len;
    }
    // Ending exactly at the block's end shows that nothing follows the seventh entry and that the
    // block's size was updated with the list.
    EXPECT_EQ(at, list.End());
}

// A name of the old place left anywhere fails the whole relocation with the
// counts and where it stands, unless the caller lists it as kept.
TEST(PtxRelocate, SurvivorsOfTheOldPlace)
{
    Place p;
    // Track names are not part of the place, so relocation leaves them alone. One that equals an
    // old name is then still there when the search for survivors runs.
    p.trackNames = {"Templates", "Music"};
    const Built b = Build(PlaceSession(p));
    Ptx::File f = PtxTest::Loaded(b);
    std::mt19937 rng(1);
    EXPECT_FALSE(Ptx::Relocate(f, NewPlace(), rng, kStamp));
    EXPECT_EQ(f.error, "the old location survives (1 session, 2 track, 2 other paths rewritten): \"Templates\" in 1052");
    // The error counts paths already rewritten, so the refusal comes late. Bytes and tree must be
    // the old ones all the same, and the second attempt below starts from this very file.
    EXPECT_EQ(f.bytes, b.plain);
    EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
    const std::set<std::string> keep = {"Templates"};
    EXPECT_TRUE(Ptx::Relocate(f, NewPlace(), rng, kStamp, nullptr, &keep)) << f.error;

    // An old name in plain data of the file is found there too ("0000" outside
    // every block is not possible here: the whole body is blocks).
    Session s = PlaceSession(Place{});
    // Both texts go into the last track, outside any path, so no rewriting reaches them. The error
    // has to list the two together, not stop at the first.
    s.top.back().Raw(Text("Old Session")).Raw(Text("Users"));
    Ptx::File g = PtxTest::Loaded(Build(s));
    EXPECT_FALSE(Ptx::Relocate(g, NewPlace(), rng, kStamp));
    EXPECT_EQ(g.error, "the old location survives (1 session, 2 track, 2 other paths rewritten): \"Old Session\" in "
                       "1052 \"Users\" in 1052");
}

TEST(PtxRelocate, SessionIdentifierDraws)
{
    // The first draw stands in the session already: the second is taken.
    std::mt19937 probe(9);
    // The two draws are taken in the order Relocate will take them: the first is planted in the
    // session as already used, the second is the one expected.
    const Bytes taken = IdFrom(kStamp, probe());
    const uint32_t second = probe();
    Session s = PlaceSession(Place{});
    s.top.back().Raw(taken);
    const Built b = Build(s);
    Ptx::File f = PtxTest::Loaded(b);
    std::mt19937 rng(9);
    ASSERT_TRUE(Ptx::Relocate(f, NewPlace(), rng, kStamp)) << f.error;
    Session want = PlaceSession(Relocated(Place{}, NewPlace(), IdFrom(kStamp, second)));
    // The planted bytes are ordinary data that relocation does not touch, so the expected session
    // needs them in the same spot.
    want.top.back().Raw(taken);
    EXPECT_EQ(f.bytes, Build(want).plain);

    // A stamp holding the marker byte never gives an identifier: 102 draws.
    Ptx::File g = PtxTest::Loaded(Build(PlaceSession(Place{})));
    std::mt19937 r2(4), r2copy(4);
    EXPECT_FALSE(Ptx::Relocate(g, NewPlace(), r2, 0x015A0203));
    EXPECT_EQ(g.error, "no free session ID");
    // Draws are counted by comparing what comes next: after skipping 102 numbers the copy must
    // give the same value as the generator Relocate used. One draw more or less would put the two
    // out of step.
    r2copy.discard(102);
    EXPECT_EQ(r2(), r2copy());
}

TEST(PtxRelocate, RefusalsLeaveTheSessionAsItWas)
{
    // The first function changes the Place before the blocks are laid out; the second damages the
    // finished tree, for faults that no Place can describe. Either may be left empty.
    auto session = [](std::function<void(Place&)> place, std::function<void(Session&)> shape = {}) {
        Place p;
        if (place)
            place(p);
        Session s = PlaceSession(p);
        if (shape)
            shape(s);
        return s;
    };
    // Top blocks: 0 first, 1 volume owner, 2 file node owner, 3 session path,
    // 4 bounce, 5 other path, 6 and 7 tracks.
    const struct {
        const char* name;
        Session s;
        std::function<void(Ptx::Location&)> where;
        std::string error;
    } cases[] = {
        {"no folders", session({}), [](Ptx::Location& l) { l.folders.clear(); }, "the session needs a folder and a .ptx name"},
        {"not .ptx", session({}), [](Ptx::Location& l) { l.fileName = "New.ptf"; }, "the session needs a folder and a .ptx name"},
        {"bad folder name", session({}), [](Ptx::Location& l) { l.folders.push_back(""); }, "bad folder name"},
        {"two volumes", session({}, [](Session& s) { s.top.push_back(s.top[1]); }), {},
         "the session lists more than one volume"},
        {"volume table", session({}, [](Session& s) { s.top[1].body[1].child[0].body[0].raw.push_back(0); }), {},
         "volume table not as expected"},
        {"two file trees", session({}, [](Session& s) { s.top.push_back(s.top[2]); }), {}, "two file trees"},
        {"a volume but no files", session({}, [](Session& s) { s.top.erase(s.top.begin() + 2); }), {},
         "a volume but no files"},
        {"file tree", session({}, [](Session& s) { s.top[2].body[1].child[0].body[0].raw.push_back(0); }), {},
         "file tree not as expected"},
        {"a file outside Audio Files", session([](Place& p) { p.files = {"a.wav"}; }, [](Session& s) {
             // The index skips the 4-byte count, the "Audio Files" entry of 13 + 11 bytes and the
             // file's kind byte, which lands on the low byte of its parent. With a single file the
             // volume is entry 2, hence the list is cut to one file above.
             s.top[2].body[1].child[0].body[0].raw[4 + 13 + 11 + 1] = 2; // the file's parent: the volume
         }), {}, "file tree not as expected"},
        {"no track tag", session({}, [](Session& s) {
             Bytes& raw = s.top[6].body[1].child[0].body[0].raw;
             // The volume tag is the last 4 bytes after the track's path, so cutting them leaves
             // the path itself whole and only the tag missing.
             raw.resize(raw.size() - 4);
         }), {}, "a session or track path is not as expected: a track path has no volume tag after it"},
        {"no bounce name", session({}, [](Session& s) {
             // A default Place, like the one this session was built from, so the path still
             // matches the old folder and only the name after it is gone.
             Place p;
             std::vector<std::string> path = {p.volume};
             path.insert(path.end(), p.folders.begin(), p.folders.end());
             s.top[4].body[0].raw = PathBytes(path);
         }), {}, "a session or track path is not as expected: the bounce folder has no bounce name after it"},
        {"no session name", session({}, [](Session& s) {
             Bytes& raw = s.top[3].body[0].raw;
             // 14 bytes follow the name in this block. Counting back from the name's end, 1 is the
             // "x" and 2 the "t", so the length stays right and only the ending is wrong.
             raw[raw.size() - 14 - 2] = 'q'; // "Old Session.ptx" becomes "Old Session.pqx"
         }), {}, "a session or track path is not as expected: the session path is not followed by its .ptx name"},
        {"no session path", session({}, [](Session& s) { s.top.erase(s.top.begin() + 3); }), {}, "no session path found"},
        {"a track path not found", session({}, [](Session& s) { s.top[7].body[1].child[0].body[0].raw[1] = 9; }), {},
         "a track's folder path was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(c.s);
        Ptx::File f = PtxTest::Loaded(b);
        Ptx::Location l = NewPlace();
        if (c.where)
            c.where(l);
        std::mt19937 rng(1);
        EXPECT_FALSE(Ptx::Relocate(f, l, rng, kStamp));
        EXPECT_EQ(f.error, c.error);
        // Holds for each case, whether the refusal comes from the new location, the volume table,
        // the file tree or the paths, so no stage may leave half of its work behind.
        EXPECT_EQ(f.bytes, b.plain);
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
    }
}

namespace {

// The volume seam with canned answers for one test.
struct CannedVolumes {
    // Copied before the constructor's body replaces the functions, and put back by the destructor,
    // which also runs when a failed ASSERT leaves the test early.
    Volumes::Seam saved = Volumes::g_seam;
    // Static because the functions below capture nothing and read their answers from here. The
    // destructor does not reset these values, so after a nested object is gone the outer one's
    // answers are not back.
    static inline std::string s_info, s_label, s_host = "studio-box";
    static inline bool s_birth = true;
    CannedVolumes(const std::string& info, const std::string& label, bool birth)
    {
        s_info = info;
        s_label = label;
        s_birth = birth;
        Volumes::g_seam.mountInfo = [] { return s_info; };
        // Only device 8:17 has a label. The root device, 8:1, gets an empty one, which is how the
        // case on "/" comes to be named after the host.
        Volumes::g_seam.labelOf = [](const std::string& dev) { return dev == "8:17" ? s_label : std::string(); };
        // A time is written even when the answer is false, so a caller that ignores the result
        // would end up with 1700000000 instead of the change time, 1600000000.
        Volumes::g_seam.birthTime = [](const std::string&, int64_t* s) {
            *s = 1700000000;
            return s_birth;
        };
        Volumes::g_seam.changeTime = [](const std::string&, int64_t* s) {
            *s = 1600000000;
            return true;
        };
        Volumes::g_seam.hostName = [] { return s_host; };
    }
    ~CannedVolumes() { Volumes::g_seam = saved; }
};

// One line in the layout of Linux's mountinfo. Only the device and the mount point vary; the other
// fields are the same for each mount.
std::string MountLine(const std::string& point, const std::string& dev)
{
    return "30 1 " + dev + " / " + point + " rw,relatime shared:1 - ext4 /dev/sdb1 rw\n";
}

// Fields in the mount table are separated by spaces, so a space inside a path is written as the
// octal code \040. Without this "ext drive" would read as two fields. Other special characters are
// not handled.
std::string Escaped(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
}

} // namespace

TEST(PtxMacLocation, FromCannedMountTables)
{
    const std::string scratch = fs::canonical(TestEnv::MakeScratchDir("ptx loc")).string();
    // Only the folder is created, never New.ptx: the location of a session that is still to be
    // written must be found from its folder alone.
    fs::create_directories(scratch + "/ext drive/Proj");
    const std::string ext = scratch + "/ext drive";
    const std::string rootOnly = MountLine("/", "8:1") + MountLine("/proc", "0:5");
    // The drive's folder lies below "/" as well, so two mounts in this table contain it, and the
    // more specific one has to win.
    const std::string withExt = rootOnly + MountLine(Escaped(ext), "8:17");
    std::vector<std::string> rootFolders;
    // Iterating an absolute path gives "/" as its first part, which is no folder name and is left
    // out.
    for (const auto& part : fs::path(scratch + "/ext drive/Proj"))
        if (part != "/")
            rootFolders.push_back(part.string());
    const struct {
        const char* name;
        std::string info, label;
        bool birth;
        std::string path;
        std::string mount, volume;
        std::vector<std::string> folders;
        uint32_t date;
    } cases[] = {
        {"on /", rootOnly, "", true, scratch + "/ext drive/Proj/New.ptx", "/", "studio-box", rootFolders,
         1700000000u + 2082844800u},
        {"on a labelled mount", withExt, "Field Recorder", true, ext + "/Proj/New.ptx", ext, "Field Recorder", {"Proj"},
         1700000000u + 2082844800u},
        {"no label, no birth time", withExt, "", false, ext + "/Proj/New.ptx", ext, "ext drive", {"Proj"},
         1600000000u + 2082844800u},
        {"directly on the mount", withExt, "L", true, ext + "/New.ptx", ext, "L", {}, 1700000000u + 2082844800u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedVolumes canned(c.info, c.label, c.birth);
        Ptx::Location l;
        // Left over on purpose: MacLocation has to replace the list, not add to it. The case
        // directly on the mount, which expects no folders, would show this entry.
        l.folders = {"stale"};
        std::string error;
        ASSERT_TRUE(Ptx::MacLocation(c.path, l, error)) << error;
        EXPECT_EQ(l.mountPath, c.mount);
        EXPECT_EQ(l.volume, c.volume);
        EXPECT_EQ(l.volumeName, c.volume);
        EXPECT_EQ(l.folders, c.folders);
        EXPECT_EQ(l.fileName, "New.ptx");
        // Seconds counted from 1904, not 1970: 1700000000 + 2082844800 = 3782844800, which still
        // fits in 32 unsigned bits.
        EXPECT_EQ(l.volumeDate, c.date);
        EXPECT_FALSE(l.backslash);
    }
    // A session file directly on a mount point has no folder to relocate to.
    CannedVolumes canned(withExt, "L", true);
    Ptx::Location l;
    std::string error;
    ASSERT_TRUE(Ptx::MacLocation(ext + "/New.ptx", l, error));
    Ptx::File f = PtxTest::Loaded(Build(PlaceSession(Place{})));
    std::mt19937 rng(1);
    // Describing such a place succeeds with an empty folder list; it is Relocate that turns it
    // down.
    EXPECT_FALSE(Ptx::Relocate(f, l, rng, kStamp));
    EXPECT_EQ(f.error, "the session needs a folder and a .ptx name");

    EXPECT_FALSE(Ptx::MacLocation("New.ptx", l, error));
    EXPECT_EQ(error, "give the full path of the new session");
    EXPECT_FALSE(Ptx::MacLocation(scratch + "/missing/New.ptx", l, error));
    EXPECT_EQ(error, "the session folder must exist");
    // A session directly in "/" gets the same answer as one in a missing folder.
    EXPECT_FALSE(Ptx::MacLocation("/New.ptx", l, error));
    EXPECT_EQ(error, "the session folder must exist");
    {
        // The folder exists, so the check for it passes, and the empty mount table is what makes
        // the call fail.
        CannedVolumes none("", "", true);
        EXPECT_FALSE(Ptx::MacLocation(ext + "/New.ptx", l, error));
        EXPECT_EQ(error, "cannot read the volume");
    }
}

// On this machine, with its own mount table: prints what it found.
TEST(PtxMacLocation, ThisMachine)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx here");
    Ptx::Location l;
    std::string error;
    ASSERT_TRUE(Ptx::MacLocation(dir + "/Session.ptx", l, error)) << error;
    std::string folders;
    for (const std::string& f : l.folders)
        folders += "/" + f;
    std::printf("volume \"%s\" mounted at %s, date %u (1904), folders %s\n", l.volume.c_str(), l.mountPath.c_str(),
                l.volumeDate, folders.c_str());
    // The values depend on the machine, so only what must hold anywhere is checked. The folder
    // list is not empty because the scratch folder lies below a mount point and is not one itself.
    EXPECT_FALSE(l.volume.empty());
    EXPECT_FALSE(l.folders.empty());
    EXPECT_EQ(l.fileName, "Session.ptx");
}
