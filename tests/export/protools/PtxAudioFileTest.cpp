// Audio files added to a session: each accepted WAV must give the builder's
// session with the new descriptor, node entry and whole-file clip, byte for
// byte; each refusal must name its reason and leave the session as it was.
#include "export/DeliveryWav.h"
#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSubClip.h"
#include "platform/FileOps.h"
#include "tests/export/delivery/DeliveryWavSupport.h"
#include "tests/export/protools/PtxMediaKit.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavChunks.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>

#include <functional>

using namespace PtxBuild;
using namespace PtxTest;

namespace {

// The tables write one file name for case after case, so they rely on this write replacing
// whatever the previous case left there.
std::string WriteWav(const std::string& dir, const std::string& name, const WavSpec& w)
{
    const std::string path = dir + "/" + name;
    const Bytes b = WavBytes(w);
    WriteFileBytes(path, b);
    return path;
}

// The session after a file joins TwoFiles(): its node entry after "b.wav",
// the entries behind it one further on, the descriptor and clip appended.
MediaDesc WithThirdFile(const std::string& fileName, const WavSpec& w, uint32_t frames, const Bytes& umid,
                        std::mt19937& draws)
{
    // The order of work matters here: the draws for the descriptor's IDs come before those for the
    // clip's ID, as in the code under test. Swapping the two would give both of them other bytes
    // than the session holds, although each would still look valid.
    MediaDesc d = TwoFiles();
    // The second argument of a folder or audio entry is the zero-based place of its parent in this
    // same list. Following it from "b.wav" gives 0 "Audio Files", 6 "ana", 5 "Users", 4 "Studio
    // HD". An entry put in at place 3 therefore also changes the parent numbers that point behind
    // it.
    d.nodes = {FolderNode("Audio Files", 6),  AudioNode("a.wav", 0),        AudioNode("b.wav", 0),
               AudioNode(fileName, 0),        VolumeNode("Studio HD", 0xC1A2B3C4), FolderNode("Users", 4),
               FolderNode("ana", 5)};
    FileSpec f;
    // The ordinal counts from one while the clip's file index below counts from zero, so the third
    // file is 3 here and 2 there.
    f.ordinal = 3;
    f.rate = w.rate;
    f.frames = frames;
    f.dataAt = WavDataAt(w);
    f.umid = umid;
    f.ids = KitIds(draws);
    d.files.push_back(f);
    ClipSpec c;
    // The clip takes the file's name up to the last dot, so "door.wav" gives "door".
    c.name = fileName.substr(0, fileName.rfind('.'));
    c.fileIndex = 2;
    c.length = frames;
    c.id = KitIds(draws);
    // The object number is separate from the clip's place in the list: this third clip has number
    // 6, while the first clip of an empty session gets 1.
    c.object = 6;
    d.clips.push_back(c);
    return d;
}

} // namespace

// Two generators with one seed run side by side, so the test fixes both the value and the number
// of draws used. An ID byte is the low byte of one 32-bit draw, and a draw ending in 0x5A is
// thrown away and replaced by the next. One draw too many or too few would put the two out of step
// for the rest of the loop. With 20000 bytes, about 78 redraws are to be expected.
TEST(PtxAudioFile, IdBytesFollowTheGeneratorAndSkipTheMarker)
{
    std::mt19937 rng(77), ref(77);
    int redraws = 0;
    for (int i = 0; i < 20000; i++) {
        uint32_t v = ref();
        while ((v & 0xFF) == 0x5A) {
            redraws++;
            v = ref();
        }
        ASSERT_EQ(Ptx::IdByte(rng), (uint8_t)v) << i;
    }
    EXPECT_GT(redraws, 0); // the draws reached the marker, so the skip was exercised
}

TEST(PtxAudioFile, WavHeadersTable)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-wav");
    struct Case {
        const char* what;
        std::function<void(WavSpec&)> change;
        // Zero stands for a file whose frames cannot be counted; there is no separate error.
        uint32_t frames;
    };
    // The count is the data size divided by the bytes of one frame, rounded down: 4000 / (2
    // channels * 2 bytes) = 1000, and 3001 / 3 = 1000 with one byte left over. Four bits make no
    // whole byte and no channels make no frame, so neither leaves anything to divide by. The two
    // junk sizes lie on either side of the reading limit: reading ends after 17 pieces of 65536
    // bytes, at 1114112, and two more bytes of junk are enough to put the data header out of
    // reach.
    const Case cases[] = {
        {"mono 24-bit", [](WavSpec&) {}, 1000},
        {"stereo 16-bit", [](WavSpec& w) { w.channels = 2; w.bits = 16; w.dataSize = 4000; }, 1000},
        {"odd bext size", [](WavSpec& w) { w.bextSize = 603; }, 1000},
        {"data past the bytes read", [](WavSpec& w) { w.junk = 1113452; }, 0},
        {"data header just inside", [](WavSpec& w) { w.junk = 1113450; }, 1000},
        {"fmt after data", [](WavSpec& w) { w.fmtAfterData = true; }, 0},
        {"bits below 8", [](WavSpec& w) { w.bits = 4; }, 0},
        {"no channels", [](WavSpec& w) { w.channels = 0; }, 0},
        {"2^24 frames", [](WavSpec& w) { w.dataSize = 3u << 24; }, 1u << 24},
        {"size not a whole frame", [](WavSpec& w) { w.dataSize = 3001; }, 1000},
    };
    const std::string seeds = SeedDir("seeds-wav");
    int n = 0;
    for (const Case& c : cases) {
        WavSpec w;
        c.change(w);
        EXPECT_EQ(Ptx::WavFrameCount(WriteWav(dir, "t.wav", w)), c.frames) << c.what;
        // Rows with junk make files of more than a megabyte and stay out of the seed folder. The
        // counter moves only for files that are kept, so the seeds are numbered without gaps.
        if (w.junk == 0)
            WriteWav(seeds, "head-" + std::to_string(n++) + ".wav", w);
    }
    // A path that cannot be read as a file gives zero as well, whether nothing is there or it is a
    // directory.
    EXPECT_EQ(Ptx::WavFrameCount(dir + "/missing.wav"), 0u);
    EXPECT_EQ(Ptx::WavFrameCount(dir), 0u);
    // The usual smallest PCM WAV header takes 44 bytes, and this file is one byte shorter.
    WriteFileBytes(dir + "/short.wav", Bytes(43, 0));
    EXPECT_EQ(Ptx::WavFrameCount(dir + "/short.wav"), 0u);
    Bytes notWave = WavBytes(WavSpec());
    // Bytes 8 to 11 hold the form type "WAVE". Changing the first of them leaves the RIFF tag and
    // the chunks as they were, so the form type alone decides the result.
    notWave[8] = 'A';
    WriteFileBytes(dir + "/avi.wav", notWave);
    EXPECT_EQ(Ptx::WavFrameCount(dir + "/avi.wav"), 0u);
}

// Every layout the delivery writers make counts its frames; the files stay as
// seeds for the header fuzz harness.
TEST(PtxAudioFile, DeliveredLayoutsCountTheirFrames)
{
    const std::string seeds = SeedDir("seeds-wav");
    for (const DeliveryTest::Layout& l : DeliveryTest::Layouts()) {
        const std::string path = seeds + "/delivered-" + l.name + ".wav";
        // A layout that cannot be written ends the test, since there would be no file to count; a
        // wrong count is reported and the remaining layouts still run.
        ASSERT_TRUE(DeliveryTest::WriteLayout(l, path, nullptr)) << l.name;
        EXPECT_EQ(Ptx::WavFrameCount(path), 48000u) << l.name;
    }
}

namespace {
// The hook receives just the operation and the path, so the count has to live outside the test. It
// must be set to zero before the hook is installed.
int g_wavReads = 0;
bool CountReads(FileOps::Op op, const std::string& path)
{
    // The session is built and loaded while the hook is in place, so reads are counted by file
    // name to keep other files out of the total.
    if (op == FileOps::Op::Read && path.find("big.wav") != std::string::npos)
        g_wavReads++;
    // False reports no fault: the read goes ahead and is merely counted.
    return false;
}
} // namespace

// The hook counts the reads of both entry points on one file whose data chunk is out of reach.
// Both must give up at the same limit instead of following the chunk sizes through the whole file.
TEST(PtxAudioFile, ReadsNoFurtherThanOneMebibyteAndOnePiece)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-wav");
    WavSpec w;
    w.junk = 4 << 20; // the data chunk lies far beyond what is read
    const std::string path = WriteWav(dir, "big.wav", w);
    g_wavReads = 0;
    FileOps::g_faultHook = CountReads;
    const uint32_t frames = Ptx::WavFrameCount(path);
    Ptx::File f = Loaded(Build(MediaSession(TwoFiles())));
    std::mt19937 rng(1);
    uint32_t clip = 0;
    // The count so far belongs to WavFrameCount alone; taking it here lets the reads of
    // AddAudioFile be told apart by subtraction.
    const int before = g_wavReads;
    const bool added = Ptx::AddAudioFile(f, path, rng, clip);
    const int inAdd = g_wavReads - before;
    // The hook is global and would stay active for later tests. No ASSERT stands between
    // installing and removing it, because one that failed would return from the test and leave it
    // in place.
    FileOps::g_faultHook = nullptr;
    EXPECT_EQ(frames, 0u);
    EXPECT_FALSE(added);
    // Reads of 64 KiB each: sixteen reach 1 MiB, the seventeenth passes it.
    EXPECT_EQ(before, 17);
    // Seventeen again, not 34: adding a file reads its head once and works from those bytes for
    // all its checks.
    EXPECT_EQ(inAdd, 17);
}

// The same session is made in two ways and compared. AddAudioFile changes a loaded session, while
// the builder makes the wanted one from a description. Both draw their random IDs from generators
// with the same seed, so even those bytes must agree, provided that the draws happen in the same
// order: UMID material if one is made, then the descriptor's IDs, then the clip's ID.
TEST(PtxAudioFile, AcceptedFilesGiveTheBuildersSession)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-add");
    struct Case {
        const char* what;
        std::function<void(WavSpec&)> change;
        bool makeUmid;
        uint32_t frames;
        // "door.wav" would make the four-byte length's clip 90 = 0x5A bytes
        // long, a marker byte in its size that the fixture's check refuses.
        std::string file = "door.wav";
    };
    // The frame counts sit on both sides of a change in the clip's form. 2^24 - 1 is 0xFFFFFF and
    // fits in three bytes, while 2^24 needs a fourth, which makes the clip longer and moves what
    // follows it.
    const Case cases[] = {
        {"UMID in bext", [](WavSpec&) {}, false, 1000},
        {"no bext, UMID made", [](WavSpec& w) { w.bext = false; }, true, 1000},
        {"bext of 379 bytes, UMID made", [](WavSpec& w) { w.bextSize = 379; }, true, 1000},
        {"bext without the UMID's label, UMID made", [](WavSpec& w) { w.umid = Bytes(32, 0x21); }, true, 1000},
        {"2^24 frames: four-byte length", [](WavSpec& w) { w.dataSize = 3u << 24; }, false, 1u << 24, "doors.wav"},
        {"one frame fewer: three-byte length", [](WavSpec& w) { w.dataSize = 3u * ((1u << 24) - 1); }, false,
         (1u << 24) - 1},
        {"data header at the last bytes read", [](WavSpec& w) { w.junk = 1113450; }, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WavSpec w;
        c.change(w);
        const std::string path = WriteWav(dir, c.file, w);
        Ptx::File f = Loaded(Build(MediaSession(TwoFiles())));
        const size_t before = f.bytes.size();
        std::mt19937 rng(5), draws(5);
        // True where the file's own UMID is to be used. The fixed fields before it in a bext chunk
        // take 348 bytes and the basic UMID takes 32, so the chunk needs 380, and one of 379 cuts
        // off the last byte. A SMPTE label begins with 0x06, which the row filled with 0x21 lacks.
        const bool own = w.bext && w.bextSize >= 380 && w.umid[0] == 0x06;
        Bytes umid = w.umid;
        if (!own) {
            umid = UmidLabel();
            // A made UMID is the label followed by drawn bytes. This draw must stay ahead of
            // WithThirdFile, which goes on with the same generator; a file with its own UMID uses
            // no draw here.
            const Bytes material = KitIds(draws);
            umid.insert(umid.end(), material.begin(), material.end());
        }
        const MediaDesc want = WithThirdFile(c.file, w, c.frames, umid, draws);
        // The value differs from the expected 2, so a call that forgot to set it would be noticed.
        uint32_t clip = 99;
        std::string note;
        ASSERT_TRUE(Ptx::AddAudioFile(f, path, rng, clip, &note, nullptr, nullptr, c.makeUmid)) << f.error;
        const Built b = Build(MediaSession(want));
        // This checks the expected session itself: if the fixture were faulty, a match with it
        // would prove nothing.
        ASSERT_TRUE(IsClean(MediaSession(want)));
        EXPECT_TRUE(f.bytes == b.plain);
        // Equal bytes are not enough, because the block tree held in memory must also have been
        // brought up to date for later edits.
        EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
        EXPECT_EQ(clip, 2u);
        char text[300];
        std::snprintf(text, sizeof text,
                      "added file '%s' (%u frames, audio at byte %u), clip #2; %zu -> %zu bytes", c.file.c_str(),
                      c.frames, WavDataAt(w), before, b.plain.size());
        EXPECT_EQ(note, text);
        // The second half of the UMID must be free of the marker byte, whether it came from the
        // file or was drawn.
        for (size_t i = 16; i < 32; i++)
            EXPECT_NE(umid[i], 0x5A);
        // The index counts audio entries, not places in the node list: the new file is node 3 but
        // file 2, because the folder ahead of it is not counted. Folder names and names without
        // their extension do not match.
        EXPECT_EQ(Ptx::FileIndexOf(f, c.file), 2);
        EXPECT_EQ(Ptx::FileIndexOf(f, "b.wav"), 1);
        EXPECT_EQ(Ptx::FileIndexOf(f, "Audio Files"), -1);
        EXPECT_EQ(Ptx::FileIndexOf(f, c.file.substr(0, c.file.rfind('.'))), -1);
    }
}

// With no files in the session there is no folder to add to, so the path down to "Audio Files" is
// built from the given location, and the descriptor and clip are copied from the parts session.
// The result is again compared with a session made by the builder from the same random draws.
TEST(PtxAudioFile, FirstFileBuildsTheFolderChainAndVolume)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-first");
    WavSpec w;
    const std::string path = WriteWav(dir, "door.wav", w);
    MediaDesc empty;
    empty.volumes = {};
    const Built parts = Build(PartsTemplate());
    Ptx::File partsFile = Loaded(parts);
    Ptx::Location l;
    l.volume = l.volumeName = "Work";
    l.mountPath = "/mnt/work";
    l.folders = {"A", "B"};
    l.fileName = "New.ptx";
    // The date must turn up twice in the result, in the volume's node and in its entry in the
    // volume table.
    l.volumeDate = 0xD0D1D2D3;

    Ptx::File f = Loaded(Build(MediaSession(empty)));
    std::mt19937 rng(9), draws(9);
    uint32_t clip = 99;
    ASSERT_TRUE(Ptx::AddAudioFile(f, path, rng, clip, nullptr, &partsFile, &l)) << f.error;

    MediaDesc want;
    // The parents lead upwards from "door.wav": 0 "Audio Files", 4 "B", 3 "A", 2 "Work". The
    // folders of the location are listed from the volume down, after the audio entry.
    want.nodes = {FolderNode("Audio Files", 4), AudioNode("door.wav", 0), VolumeNode("Work", 0xD0D1D2D3),
                  FolderNode("A", 2), FolderNode("B", 3)};
    FileSpec fs;
    fs.ordinal = 1;
    fs.frames = 1000;
    fs.dataAt = WavDataAt(w);
    fs.umid = w.umid;
    // The UMID comes from the file's bext chunk, so the first draws go to the descriptor.
    fs.ids = KitIds(draws);
    want.files = {fs};
    ClipSpec c;
    c.name = "door";
    c.length = 1000;
    c.id = KitIds(draws);
    c.object = 1;
    want.clips = {c};
    Node entry = VolumeEntry("Work", 0xD0D1D2D3, "/mnt/work");
    // The label ties the entry to At(23) below, where the index's last record gains a list that
    // points at it. A new volume entry without that list would not match the expected session.
    entry.label = 23;
    want.volumes = {entry};
    Session s = MediaSession(want);
    s.records.back().lists.push_back({At(23)});
    const Built b = Build(s);
    EXPECT_TRUE(f.bytes == b.plain);
    EXPECT_EQ(TreeDiff(f.blocks, b.tree), "");
    EXPECT_EQ(clip, 0u);
    EXPECT_EQ(Ptx::FileIndexOf(f, "door.wav"), 0);
    EXPECT_EQ(Ptx::FileIndexOf(f, "A"), -1);
    EXPECT_EQ(Ptx::FileIndexOf(f, "Work"), -1);

    // The second file goes beside the first without another volume entry.
    const std::string second = WriteWav(dir, "bell.wav", w);
    ASSERT_TRUE(Ptx::AddAudioFile(f, second, rng, clip, nullptr, &partsFile, &l)) << f.error;
    EXPECT_EQ(Ptx::FileIndexOf(f, "bell.wav"), 1);
    EXPECT_EQ(clip, 1u);
    std::string why;
    // The tree is checked against the whole byte range, because this second addition worked on the
    // tree left by the first one and not on a freshly loaded session.
    EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
    int entries = 0;
    // Blocks of type 0x0F3C are the volume entries; the walk adds one for each it meets, at
    // whatever depth.
    Ptx::Walk(f.blocks, [&](const Ptx::Block& blk, int) { entries += blk.contentType == 0x0F3C; });
    EXPECT_EQ(entries, 1);
}

TEST(PtxAudioFile, FolderListedAfterItsFilesKeepsItsParentRight)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-order");
    WavSpec w;
    const std::string path = WriteWav(dir, "door.wav", w);
    MediaDesc d = TwoFiles();
    // The folder stands behind its files here. The new entry goes in at place 2, right after
    // "b.wav", which moves the folder from 2 to 3 and the volume from 3 to 4. The parent numbers
    // of the existing files must follow, and the new file must get the folder's new place, not the
    // old one.
    d.nodes = {AudioNode("a.wav", 2), AudioNode("b.wav", 2), FolderNode("Audio Files", 3),
               VolumeNode("Studio HD", 0xC1A2B3C4)};
    Ptx::File f = Loaded(Build(MediaSession(d)));
    std::mt19937 rng(3);
    uint32_t clip = 0;
    ASSERT_TRUE(Ptx::AddAudioFile(f, path, rng, clip)) << f.error;
    Ptx::Files files;
    std::string why;
    ASSERT_TRUE(Ptx::ReadFiles(f, files, why)) << why;
    ASSERT_EQ(files.nodes.size(), 5u);
    EXPECT_EQ(files.nodes[2].name, "door.wav");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(files.nodes[(size_t)i].parent, 3u) << i; // "Audio Files", now fourth
    EXPECT_EQ(files.nodes[3].name, "Audio Files");
    // The folder's own parent moves too: "Studio HD" was at 3 and is now at 4.
    EXPECT_EQ(files.nodes[3].parent, 4u);
}

// Each row spoils one thing, in the WAV or in the session, and expects one exact message. The
// session is then compared with the build it came from, so a refusal found late must not leave
// half an edit behind.
TEST(PtxAudioFile, RefusalsNameTheReasonAndLeaveTheSession)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-refuse");
    // Opening a FIFO for reading normally waits until someone writes to it. Nobody does here, so
    // code that simply opened the path would hang the test instead of failing it.
    const std::string fifo = dir + "/pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFileBytes(dir + "/text.wav", Bytes(100, 'x'));
    const Ptx::File parts = Loaded(Build(PartsTemplate()));
    struct Case {
        const char* what;
        std::string name;                        // the WAV written, or a path to use as it is
        std::function<void(WavSpec&)> wav;       // nullptr: the path is used without writing
        std::function<void(MediaDesc&)> session; // bends the session
        bool makeUmid;
        std::string error;
        bool withParts = false;
    };
    auto none = [](MediaDesc&) {};
    auto plain = [](WavSpec&) {};
    // Some values sit just past a limit. Two data bytes are less than one 3-byte frame, so the
    // file has no audio. An object number of 0xFFFF leaves no higher one in 16 bits. For "no
    // donor" both files must be spoiled, one by its bits and the other by its rate, since either
    // could serve as the model. Renaming the clips has the same effect, because a donor's clip
    // must carry its file's name. Rows whose data chunk is not found get the format message, even
    // with makeUmid set.
    const Case cases[] = {
        {"stereo", "x.wav", [](WavSpec& w) { w.channels = 2; }, none, false, "x.wav must be mono 24-bit"},
        {"16 bits", "x.wav", [](WavSpec& w) { w.bits = 16; }, none, false, "x.wav must be mono 24-bit"},
        {"44.1 kHz", "x.wav", [](WavSpec& w) { w.rate = 44100; }, none, false,
         "x.wav is not at the session's sample rate"},
        {"data past the bytes read", "x.wav", [](WavSpec& w) { w.junk = 1113452; }, none, true,
         "x.wav must be mono 24-bit"},
        {"data after 1 MiB and more", "x.wav", [](WavSpec& w) { w.junk = 1300000; }, none, true,
         "x.wav must be mono 24-bit"},
        {"fmt after data", "x.wav", [](WavSpec& w) { w.fmtAfterData = true; }, none, true,
         "x.wav must be mono 24-bit"},
        {"no bext", "x.wav", [](WavSpec& w) { w.bext = false; }, none, false, "x.wav has no UMID in bext"},
        {"bext of 379 bytes", "x.wav", [](WavSpec& w) { w.bextSize = 379; }, none, false,
         "x.wav has no UMID in bext"},
        {"0 frames", "x.wav", [](WavSpec& w) { w.dataSize = 2; }, none, false, "x.wav has no audio"},
        {"not a WAV", "text.wav", nullptr, none, false, "text.wav is not a WAV"},
        {"missing", "gone.wav", nullptr, none, false, "cannot read gone.wav"},
        {"a FIFO", "pipe.wav", nullptr, none, false, "cannot read pipe.wav"},
        {"no file name", "sub/", nullptr, none, false, "bad file name"},
        {"no clip name", ".wav", plain, none, false, "bad file name"},
        {"the same name twice", "a.wav", plain, none, false, "the session already has a.wav"},
        {"files outside Audio Files", "x.wav", plain,
         [](MediaDesc& d) { d.nodes[0].name = "Sound"; }, false,
         "the session's files are not in its Audio Files folder"},
        {"a folder only", "x.wav", plain,
         [](MediaDesc& d) {
             // The folder is there but holds no audio entry, so this is neither a session with
             // files nor an empty one. The row that clears the node list as well is taken as a
             // first file and fails on the missing location instead.
             d.nodes = {FolderNode("Audio Files", 1), VolumeNode("HD", 1)};
             d.files.clear();
             d.clips.clear();
         },
         false, "the session's files are not in its Audio Files folder", true},
        {"no donor", "x.wav", plain, [](MediaDesc& d) { d.files[0].bits = 16, d.files[1].rate = 22050; }, false,
         "no mono 24-bit file with a whole-file clip to copy (in the session or its parts)"},
        {"donor clip named otherwise", "x.wav", plain,
         [](MediaDesc& d) { d.clips[0].name = "A", d.clips[1].name = "B"; }, false,
         "no mono 24-bit file with a whole-file clip to copy (in the session or its parts)"},
        {"first file without a place", "x.wav", plain,
         [](MediaDesc& d) {
             d.nodes.clear();
             d.files.clear();
             d.clips.clear();
         },
         false, "the session has no files yet: the first needs the session's location", true},
        {"file count off", "x.wav", plain, [](MediaDesc& d) { d.fileCountDelta = 1; }, false,
         "file list counts disagree"},
        {"clip count off", "x.wav", plain, [](MediaDesc& d) { d.clipCountDelta = -1; }, false,
         "clip list count disagrees"},
        {"ordinal", "x.wav", plain, [](MediaDesc& d) { d.files[0].ordinal = 4; }, false,
         "descriptor ordinal not where expected"},
        {"file ID", "x.wav", plain, [](MediaDesc& d) { d.files[0].fileIdMatches = false; }, false,
         "descriptor file ID / UMID not where expected"},
        {"UMID", "x.wav", plain, [](MediaDesc& d) { d.files[0].umid = Bytes(32, 0x33); }, false,
         "descriptor file ID / UMID not where expected"},
        {"64-bit length", "x.wav", plain, [](MediaDesc& d) { d.files[0].framesHigh = 1; }, false,
         "descriptor length not where expected"},
        {"clip length", "x.wav", plain, [](MediaDesc& d) { d.clips[0].length = 999; }, false,
         "clip length not where expected"},
        {"clip file index", "x.wav", plain, [](MediaDesc& d) { d.clips[0].tailIndexDelta = 1; }, false,
         "clip file index not where expected"},
        {"four-byte donor geometry", "x.wav", plain,
         [](MediaDesc& d) { d.files[0].frames = 1u << 24, d.clips[0].length = 1u << 24; }, false,
         "clip geometry not the whole-file form"},
        {"clip ID once", "x.wav", plain, [](MediaDesc& d) { d.clips[0].secondId = false; }, false,
         "clip ID not found twice"},
        {"clip object marker", "x.wav", plain, [](MediaDesc& d) { d.clips[0].marker = 41; }, false,
         "clip object number not where expected"},
        {"object numbers used up", "x.wav", plain, [](MediaDesc& d) { d.clips[1].object = 0xFFFF; }, false,
         "more clips than a Pro Tools session holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/" + c.name;
        // An empty function means that the path is used as it stands: a file made above, a missing
        // one, or "sub/", which has no name after its slash.
        if (c.wav) {
            WavSpec w;
            c.wav(w);
            path = WriteWav(dir, c.name, w);
        }
        MediaDesc d = TwoFiles();
        c.session(d);
        // The build is kept beside the loaded session as the reference for the comparison after
        // the refusal.
        const Built b = Build(MediaSession(d));
        Ptx::File f = Loaded(b);
        std::mt19937 rng(1);
        uint32_t clip = 77;
        EXPECT_FALSE(
            Ptx::AddAudioFile(f, path, rng, clip, nullptr, c.withParts ? &parts : nullptr, nullptr, c.makeUmid));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
        // The caller's clip number must also survive a refusal.
        EXPECT_EQ(clip, 77u);
    }
}

// These sessions have no files, so adding one has to fill the volume table. That takes a table in
// the session, an entry to copy in the parts, and an index record for the table; each row takes
// away one of the three.
TEST(PtxAudioFile, FirstFileRefusalsAboutTheVolume)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-volume");
    const std::string path = WriteWav(dir, "x.wav", WavSpec());
    Ptx::Location l;
    l.volumeName = "Work";
    l.mountPath = "/w";
    l.folders = {"A"};
    l.volumeDate = 7;
    MediaDesc parts = PartsMedia();
    MediaDesc partsNoVolume = parts;
    partsNoVolume.volumes.clear();
    struct Case {
        const char* what;
        std::function<void(MediaDesc&)> session;
        // This points at one of the two descriptions above, which must outlive the table.
        const MediaDesc* parts;
        std::string error;
    };
    const Case cases[] = {
        {"no volume table", [](MediaDesc& d) { d.volumeTable = false; }, &parts, "no volume table, or none to copy"},
        {"no entry to copy", [](MediaDesc&) {}, &partsNoVolume, "no volume table, or none to copy"},
        {"no index record for the table", [](MediaDesc& d) { d.volumeRecord = false; }, &parts,
         "the index has no single volume table list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaDesc d;
        c.session(d);
        const Built b = Build(MediaSession(d));
        Ptx::File f = Loaded(b);
        Ptx::File p = Loaded(Build(MediaSession(*c.parts)));
        std::mt19937 rng(1);
        uint32_t clip = 0;
        EXPECT_FALSE(Ptx::AddAudioFile(f, path, rng, clip, nullptr, &p, &l));
        EXPECT_EQ(f.error, c.error);
        EXPECT_EQ(KitUntouched(f, b), "");
    }
    // An empty table with a stray byte after its count is not one to fill.
    Session odd = MediaSession(MediaDesc());
    // The volume table is addressed by its place among the top-level blocks, so a change in the
    // builder's block order would put the stray byte into another block.
    odd.top[2].Raw({0x01});
    const Built b = Build(odd);
    Ptx::File f = Loaded(b);
    Ptx::File p = Loaded(Build(PartsTemplate()));
    std::mt19937 rng(1);
    uint32_t clip = 0;
    EXPECT_FALSE(Ptx::AddAudioFile(f, path, rng, clip, nullptr, &p, &l));
    EXPECT_EQ(f.error, "volume table not as expected");
    EXPECT_EQ(KitUntouched(f, b), "");
}

// A first file in a session whose volume table already has its entry leaves
// the table and the index's lists alone.
TEST(PtxAudioFile, FirstFileKeepsAVolumeTableThatHasEntries)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-kept-volume");
    const std::string path = WriteWav(dir, "x.wav", WavSpec());
    MediaDesc d;
    // The entry has the same name, date and mount path as the location given below.
    d.volumes = {VolumeEntry("Work", 7, "/w")};
    Ptx::File f = Loaded(Build(MediaSession(d)));
    Ptx::File p = Loaded(Build(PartsTemplate()));
    std::vector<Ptx::IxRecord> before, after;
    ASSERT_TRUE(Ptx::ParseIndex(f, before));
    Ptx::Location l;
    l.volumeName = "Work";
    l.mountPath = "/w";
    l.volumeDate = 7;
    std::mt19937 rng(1);
    uint32_t clip = 0;
    ASSERT_TRUE(Ptx::AddAudioFile(f, path, rng, clip, nullptr, &p, &l)) << f.error;
    ASSERT_TRUE(Ptx::ParseIndex(f, after));
    ASSERT_EQ(after.size(), before.size());
    // The number of lists is compared record by record, so a list added to one record cannot be
    // hidden by one lost from another.
    for (size_t i = 0; i < after.size(); i++)
        EXPECT_EQ(after[i].lists.size(), before[i].lists.size()) << i;
    int entries = 0;
    Ptx::Walk(f.blocks, [&](const Ptx::Block& blk, int) { entries += blk.contentType == 0x0F3C; });
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(Ptx::FileIndexOf(f, "x.wav"), 0);
}

// The essence the export writes (mono 24-bit BWF through the delivery writer)
// is added as it lies: frames, rate and audio position are the file's own, as
// libsndfile and a chunk walk of the file read them.
TEST(PtxAudioFile, DeliveredEssenceIsAddedAsItLies)
{
    const std::string dir = TestEnv::MakeScratchDir("ptx-essence");
    const std::string path = dir + "/Door_01.wav";
    // 4801 frames of 3 bytes make 14403, an odd size, so RIFF puts a padding byte after the data
    // that must not count as audio.
    std::vector<float> samples(4801);
    // The samples run from -0.25 to 0.2475 in steps of 0.0025 and then start again, well inside
    // full scale.
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (float)((int)(i % 200) - 100) / 400.0f;
    ASSERT_TRUE(WriteBWFClipMono(path, samples.data(), (int)samples.size(), 48000, 3.5, "Door"));

    // libsndfile wants the format field to be zero when a file is opened for reading, hence the
    // cleared structure.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    sf_close(sf);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    const WavChunks::Walk walk = WavChunks::Read(TestEnv::ReadBytes(path));
    ASSERT_TRUE(walk.ok) << walk.error;
    uint64_t dataAt = 0;
    for (const WavChunks::Chunk& c : walk.chunks)
        if (c.id == "data")
            dataAt = c.offset + 8;

    EXPECT_EQ(Ptx::WavFrameCount(path), (uint32_t)info.frames);
    Ptx::File f = Loaded(Build(MediaSession(TwoFiles())));
    std::mt19937 rng(4);
    uint32_t clip = 0;
    std::string note;
    // With makeUmid set, the test does not depend on the writer having put a UMID into the bext
    // chunk.
    ASSERT_TRUE(Ptx::AddAudioFile(f, path, rng, clip, &note, nullptr, nullptr, true)) << f.error;
    Ptx::Files files;
    std::string why;
    ASSERT_TRUE(Ptx::ReadFiles(f, files, why)) << why;
    // The new descriptor is the last one, and the fields are read at fixed distances from its
    // start: rate at 22, channels at 26, bits at 27, frames at 28 and the position of the audio at
    // 110.
    const uint32_t d = files.descriptors.back()->offset;
    EXPECT_EQ(Ptx::Get32(f.bytes, d + 22), (uint32_t)info.samplerate);
    EXPECT_EQ(f.bytes[d + 26], 1);
    EXPECT_EQ(f.bytes[d + 27], 24);
    EXPECT_EQ(Ptx::Get32(f.bytes, d + 28), (uint32_t)info.frames);
    EXPECT_EQ(Ptx::Get32(f.bytes, d + 110), (uint32_t)dataAt);
    EXPECT_EQ(Ptx::FileIndexOf(f, "Door_01.wav"), 2);
    EXPECT_NE(note.find("(4801 frames"), std::string::npos) << note;
}

namespace {

// Clips of every clip list whose name record does not follow the clip's
// content type at once (clip offset + 9), by their place in the list.
std::string AfClipsWithBytesBeforeTheirName(const Ptx::File& f)
{
    // The result is empty when all is well; otherwise it lists the places that failed, such as "0
    // 2 ". A place counts all children of the list, including those that are not clips.
    std::string out;
    for (const Ptx::Block& list : f.blocks) {
        if (list.contentType != 0x262A)
            continue;
        for (size_t i = 0; i < list.children.size(); i++) {
            const Ptx::Block& clip = list.children[i];
            if (clip.contentType != 0x2629)
                continue;
            // The test for no children must come first, since front() on an empty vector is
            // undefined. A clip without a name record as its first child is reported as well as
            // one whose record starts too late.
            if (clip.children.empty() || clip.children.front().contentType != 0x2628 ||
                clip.children.front().offset != clip.offset + 9)
                out += std::to_string(i) + " ";
        }
    }
    return out;
}

} // namespace

// As in real sessions, a clip's name record follows its content type with no
// byte between: the builder's donors, and the whole-file and sub-clips the
// writer copies from them.
TEST(PtxAudioFile, EveryClipsNameRecordFollowsItsContentType)
{
    const Ptx::File parts = Loaded(Build(PartsTemplate()));
    // An empty tree would also give an empty result below, so the parts must be known to have
    // blocks.
    ASSERT_FALSE(parts.blocks.empty());
    EXPECT_EQ(AfClipsWithBytesBeforeTheirName(parts), "");
    Ptx::File session = Loaded(Build(MediaSession(TwoFiles())));
    EXPECT_EQ(AfClipsWithBytesBeforeTheirName(session), "");

    const std::string dir = TestEnv::MakeScratchDir("ptx-clip-layout");
    const std::string path = WriteWav(dir, "door.wav", WavSpec{});
    std::mt19937 rng(5);
    uint32_t whole = 0, sub = 0;
    // The session already has files, so parts are enough and no location is needed.
    ASSERT_TRUE(Ptx::AddAudioFile(session, path, rng, whole, nullptr, &parts)) << session.error;
    // The 2 is the file index of "door.wav", which comes after the two files the session began
    // with.
    ASSERT_TRUE(Ptx::AddSubClip(session, 2, 10, 100, "door piece", rng, sub, nullptr, &parts)) << session.error;
    // The sub-clip is appended directly behind the whole-file clip.
    EXPECT_EQ(sub, whole + 1);
    EXPECT_EQ(AfClipsWithBytesBeforeTheirName(session), "");
}
