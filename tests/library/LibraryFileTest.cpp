/*
 * Pins down the library text format from both sides: the exact bytes that LibraryFileText and
 * SaveLibrary produce, and what LoadLibrary makes of current, older and damaged text. Cols and
 * Base29 build the 29 leading columns of a file line, Load writes such text to a scratch folder
 * and reads it back, and Sample supplies a record with values that are awkward to format. Loading
 * also has effects outside the SFXLibrary it fills, on the file resolver and the multi-mono sets,
 * and two tests query those by id or path.
 */
#include "library/LibraryFile.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "library/SFXLibrary.h"
#include "model/FileResolver.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// n tab-separated copies of value, with a leading tab.
std::string Cols(int n, const std::string& value)
{
    // An empty value gives n bare tabs, that is n empty columns, which the malformed-line test
    // uses.
    std::string s;
    for (int i = 0; i < n; i++)
        s += "\t" + value;
    return s;
}

// Columns 1 to 29 of a file line: path, name, then 27 numbers.
std::string Base29(const std::string& path, const std::string& value = "1")
{
    return path + "\tname" + Cols(27, value);
}

// The file name matters because the library takes its name from it, without the extension. The
// write is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
// On a failed load the library is still returned, so callers that care must pass ok.
SFXLibrary Load(const std::string& text, bool* ok = nullptr, const std::string& fileName = "Lib.twlib")
{
    const std::string path = TestEnv::MakeScratchDir("libfile") + "/" + fileName;
    EXPECT_TRUE(TestEnv::WriteBytes(path, text));
    SFXLibrary lib;
    const bool loaded = LoadLibrary(path, lib);
    if (ok)
        *ok = loaded;
    return lib;
}

// The floats force each way of writing numbers: 12.345678 is rounded to 12.3457, 0.0000001 becomes
// 1e-07 and 1234567 becomes 1.23457e+06, all at six significant digits. The tab in the description
// and the backslash in the keywords have to be escaped in the file.
AudioFileInfo Sample()
{
    AudioFileInfo f;
    f.path = "/sfx/Doors/Door Slam.wav";
    f.name = "Door Slam";
    f.duration = 1.5f;
    f.sampleRate = 48000.0f;
    f.channels = 2;
    f.bitDepth = 24;
    const float bands[5] = {0.5f, 1.0f, 0.25f, 0.125f, 0.0f};
    for (int k = 0; k < 5; k++)
        f.bandEnergy[k] = bands[k];
    f.highRatio = 0.1f;
    f.dynamicsDb = 12.345678f;
    f.peakPos = 0.0000001f;
    f.crestDb = 12.345678f;
    f.pitchHz = 1234567.0f;
    f.midiNote = 60;
    f.pitchCents = -3.5f;
    f.pitchConfidence = 0.75f;
    f.attackTime = 0.01f;
    f.fileId = "0123456789abcdef";
    f.contentHash = 0xabc;
    f.fileSize = 1234;
    f.mtime = 1699999999;
    f.layoutClass = 2;
    f.interpret = 2;
    f.inharmonicity = 0.0625f;
    f.description = "Slam\twith tab";
    f.keywords = "door\\metal";
    return f;
}

} // namespace

TEST(LibraryFile, SavesGoldenText)
{
    SFXLibrary lib;
    lib.folder = "/sfx/Doors";
    lib.scanned = 1700000000;
    lib.paletteInterpret = 3;
    lib.previousNames = {"Old Doors", "Older"};
    lib.files.push_back(Sample());
    // A record with only path and name set shows the defaults as they are written, such as -1 for
    // midiNote and layoutClass and -100 for rmsDb.
    AudioFileInfo plain;
    plain.path = "/sfx/Doors/b.wav";
    plain.name = "b";
    lib.files.push_back(plain);

    // A file line has 39 tab-separated columns: the 29 that Base29 describes, then id, hash, size,
    // mtime and the later additions, with description and keywords last. The hash is padded to 16
    // hex digits, so 0xabc becomes 0000000000000abc, while size and mtime are decimal. Any change
    // to this text changes the format that existing libraries are read with.
    const std::string want =
        "# Tarnwell SFX Library v11\n"
        "# folder: /sfx/Doors\n"
        "# files: 2\n"
        "# scanned: 1700000000\n"
        "# paletteInterpret: 3\n"
        "# previousName: Old Doors\n"
        "# previousName: Older\n"
        "/sfx/Doors/Door Slam.wav\tDoor Slam\t1.5\t48000\t2\t24\t0.5\t1\t0.25\t0.125\t0\t0.5\t0.1\t0.5\t12.3457"
        "\t1e-07\t0\t12.3457\t-100\t0.5\t0\t1.23457e+06\t60\t-3.5\t0.75\t0\t0\t0\t0.01\t0123456789abcdef"
        "\t0000000000000abc\t1234\t1699999999\t0\t2\t2\t0.0625\tSlam\\twith tab\tdoor\\\\metal\n"
        "/sfx/Doors/b.wav\tb\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0.5\t0\t0.5\t0\t0\t0\t0\t-100\t0.5\t0\t0\t-1\t0\t0\t0\t0"
        "\t0\t0\t\t0000000000000000\t0\t0\t0\t-1\t0\t0\t\t\n";
    EXPECT_EQ(LibraryFileText(lib), want);

    const std::string path = TestEnv::MakeScratchDir("golden") + "/Doors.twlib";
    ASSERT_TRUE(SaveLibrary(lib, path));
    EXPECT_EQ(TestEnv::ReadBytes(path), want);

    // The folder and files lines are written even for a library without content, whereas scanned,
    // paletteInterpret and previousName appear only when set. The two flags are written as 1.
    SFXLibrary flags;
    flags.savedPalette = true;
    flags.mmDisableGrouping = true;
    EXPECT_EQ(LibraryFileText(flags),
              "# Tarnwell SFX Library v11\n# folder: \n# files: 0\n# savedPalette: 1\n# mmDisableGrouping: 1\n");
}

TEST(LibraryFile, SaveLoadSaveIsByteIdentical)
{
    SFXLibrary lib;
    lib.folder = "/sfx/Doors";
    lib.scanned = 42;
    lib.savedPalette = true;
    lib.paletteInterpret = 1;
    lib.previousNames = {"Earlier"};
    AudioFileInfo f = Sample();
    // Real line breaks, tabs and backslashes sit beside a literal backslash-n in the description.
    // Reading must keep the two apart, which works only if the backslash itself is escaped too.
    f.path = "/sfx/Doors/line\nbreak\r\\tab\t.wav";
    f.name = "tab\tname";
    f.description = "multi\nline\r\ndescription \\n";
    f.keywords = "a\tb\\";
    lib.files.push_back(f);
    // A multichannel set: the group key is rebuilt from the names on reading.
    for (const char* role : {"L", "R"}) {
        AudioFileInfo m;
        m.path = std::string("/sfx/Doors/Set.") + role + ".wav";
        m.name = std::string("Set.") + role;
        m.channels = 1;
        m.sampleRate = 48000.0f;
        m.duration = 2.0f;
        lib.files.push_back(m);
    }
    // Loading rebuilds the grouping, so the records need it before the first save as well; the
    // comparison of First and Second below expects both to be saved from the same state.
    MultiMono::DetectGroups(lib.files); // as a scan leaves them
    const std::string dir = TestEnv::MakeScratchDir("roundtrip");
    ASSERT_TRUE(SaveLibrary(lib, dir + "/First.twlib"));
    SFXLibrary back;
    ASSERT_TRUE(LoadLibrary(dir + "/First.twlib", back));
    EXPECT_EQ(back.name, "First");
    EXPECT_EQ(back.fileVersion, 11);
    EXPECT_EQ(back.folder, lib.folder);
    EXPECT_EQ(back.scanned, 42);
    EXPECT_TRUE(back.savedPalette);
    EXPECT_EQ(back.paletteInterpret, 1);
    EXPECT_EQ(back.previousNames, lib.previousNames);
    ASSERT_EQ(back.files.size(), 3u);
    EXPECT_EQ(back.files[0].path, f.path);
    EXPECT_EQ(back.files[0].name, f.name);
    EXPECT_EQ(back.files[0].description, f.description);
    EXPECT_EQ(back.files[0].keywords, f.keywords);
    EXPECT_EQ(back.files[0].contentHash, 0xabcu);
    EXPECT_NE(back.files[1].mmGroup, 0u);
    // Roles follow the channel order of the set: L is 0 and R is 1.
    EXPECT_EQ(back.files[1].mmRole, 0);
    EXPECT_EQ(back.files[2].mmRole, 1);
    // SetOf receives only a path, so the set has to be known outside this library object. Asking
    // for the R file gives both members.
    EXPECT_EQ(MultiMonoAssembly::SetOf("/sfx/Doors/Set.R.wav").size(), 2u);

    ASSERT_TRUE(SaveLibrary(back, dir + "/Second.twlib"));
    SFXLibrary again;
    ASSERT_TRUE(LoadLibrary(dir + "/Second.twlib", again));
    ASSERT_TRUE(SaveLibrary(again, dir + "/Third.twlib"));
    // Second against Third shows that saving is stable after a load; First against Second shows
    // that the first load lost nothing that gets written.
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/Second.twlib"), TestEnv::ReadBytes(dir + "/Third.twlib"));
    EXPECT_EQ(TestEnv::ReadBytes(dir + "/First.twlib"), TestEnv::ReadBytes(dir + "/Second.twlib"));
}

TEST(LibraryFile, LineBreaksInKeyLinesCannotInjectRecords)
{
    SFXLibrary lib;
    // Written raw, the text after the line break would read as a file line of its own, and the one
    // in previousNames as a second folder line. Escaped, each value stays on its key line and
    // comes back whole.
    lib.folder = "/sfx/evil\n/etc/passwd\tname\t1\t48000";
    lib.previousNames = {"old\n# folder: /elsewhere", "back\\slash"};
    const std::string path = TestEnv::MakeScratchDir("inject") + "/Evil.twlib";
    ASSERT_TRUE(SaveLibrary(lib, path));
    SFXLibrary back;
    ASSERT_TRUE(LoadLibrary(path, back));
    EXPECT_TRUE(back.files.empty());
    EXPECT_EQ(back.folder, lib.folder);
    EXPECT_EQ(back.previousNames, lib.previousNames);
}

TEST(LibraryFile, OlderVersionsReadTheirColumns)
{
    // Columns 30 to 32 as they stand from version 4 on: id, hash in hex, size in decimal.
    const std::string tail4 = "\tfedcba9876543210\t00000000000000ff\t777";
    {   // No header: version 3, the description is the rest of the line, tabs included.
        SFXLibrary lib = Load(Base29("/v3.wav") + "\tdesc\twith tab\n");
        ASSERT_EQ(lib.files.size(), 1u);
        // fileVersion stays 0 when no header was seen, although the columns are read by the
        // version 3 rules.
        EXPECT_EQ(lib.fileVersion, 0);
        EXPECT_EQ(lib.files[0].description, "desc\twith tab");
        EXPECT_EQ(lib.files[0].fileId, "");
        EXPECT_EQ(lib.files[0].layoutClass, -1);
        EXPECT_EQ(lib.files[0].channels, 1);
        EXPECT_FLOAT_EQ(lib.files[0].attackTime, 1.0f);
    }
    {
        // Version 4 puts the description straight after the size and escapes it, so backslash-t
        // turns into a tab. There is no mtime column, hence 0.
        SFXLibrary lib = Load("# Tarnwell SFX Library v4\n" + Base29("/v4.wav") + tail4 + "\tthe\\tdesc\n");
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.fileVersion, 4);
        EXPECT_EQ(lib.files[0].fileId, "fedcba9876543210");
        EXPECT_EQ(lib.files[0].contentHash, 0xffu);
        EXPECT_EQ(lib.files[0].fileSize, 777u);
        EXPECT_EQ(lib.files[0].mtime, 0);
        EXPECT_EQ(lib.files[0].description, "the\tdesc");
    }
    {
        // By version 7, mtime, a group column and layoutClass stand before the description. The 5
        // is the group column and the 6 is layoutClass.
        SFXLibrary lib = Load("# Tarnwell SFX Library v7\n" + Base29("/v7.wav") + tail4 + "\t99\t5\t6\tdesc\n");
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.files[0].mtime, 99);
        EXPECT_EQ(lib.files[0].layoutClass, 6);
        EXPECT_EQ(lib.files[0].interpret, 0);
        EXPECT_EQ(lib.files[0].description, "desc");
    }
    {
        // Version 8 adds interpret. The description is still the last column, so it takes the rest
        // of the line, tabs included.
        SFXLibrary lib = Load("# Tarnwell SFX Library v8\n" + Base29("/v8.wav") + tail4 + "\t99\t5\t6\t3\tdesc\tmore\n");
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.files[0].interpret, 3);
        EXPECT_EQ(lib.files[0].description, "desc\tmore");
        EXPECT_EQ(lib.files[0].keywords, "");
    }
    {
        // Version 9 adds keywords. Now the description ends at its tab and the keywords take the
        // rest of the line.
        SFXLibrary lib = Load("# Tarnwell SFX Library v9\n" + Base29("/v9.wav") + tail4 + "\t99\t5\t6\t3\tdesc\tkw\tmore\n");
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.files[0].inharmonicity, 0.0f);
        EXPECT_EQ(lib.files[0].description, "desc");
        EXPECT_EQ(lib.files[0].keywords, "kw\tmore");
    }
    // Version 10 puts inharmonicity before the description. A version 12 header, higher than the
    // 11 that is written, is read with the same columns and not refused.
    for (const char* header : {"# Tarnwell SFX Library v10\n", "# Tarnwell SFX Library v12\n"}) {
        SFXLibrary lib = Load(header + Base29("/v10.wav") + tail4 + "\t99\t5\t6\t3\t0.25\tdesc\tkw\n");
        ASSERT_EQ(lib.files.size(), 1u) << header;
        EXPECT_EQ(lib.files[0].inharmonicity, 0.25f) << header;
        EXPECT_EQ(lib.files[0].description, "desc") << header;
        EXPECT_EQ(lib.files[0].keywords, "kw") << header;
    }
    {   // A header without a number keeps the version read so far.
        SFXLibrary lib = Load("# Tarnwell SFX Library vX\n" + Base29("/vx.wav") + "\tdesc\tmore\n");
        EXPECT_EQ(lib.fileVersion, 3);
        ASSERT_EQ(lib.files.size(), 1u);
        EXPECT_EQ(lib.files[0].description, "desc\tmore");
    }
}

TEST(LibraryFile, MalformedAndMissingColumnsReadAsSpecified)
{
    // Column by column: duration is no number, sampleRate is empty, channels is 100 and columns 6
    // to 29 are empty. After the id come an empty hash, a bad size, mtime -5, three bad numbers,
    // an empty inharmonicity and the description; the keywords are missing.
    std::string line = "/bad.wav\tname\tabc\t\t100" + Cols(24, "") + "\tid\t\tx\t-5\ty\tz\tw\t\tdesc";
    // Ends after the hash and, in the text below, with CR LF; the hash must still read as a full
    // 64-bit value.
    std::string shortLine = Base29("/short.wav", "2") + "\tid2\tffffffffffffffff";
    std::string negative = "/neg.wav\tn\t1\t1\t-3\n";
    std::string text = "# Tarnwell SFX Library v11\n# scanned: soon\n# paletteInterpret: x\n# savedPalette: 0\n"
                       "# unknown: 5\n\n" + line + "\n" + shortLine + "\r\n\tno path\n" + negative;
    bool ok = false;
    SFXLibrary lib;
    // Preset so that the test can tell a kept value from one reset to 0: "soon" and "x" do not
    // parse and must leave 5 and 2 alone. This is also why the Load helper, which starts from a
    // fresh library, is not used.
    lib.scanned = 5;
    lib.paletteInterpret = 2;
    {
        const std::string path = TestEnv::MakeScratchDir("malformed") + "/M.twlib";
        ASSERT_TRUE(TestEnv::WriteBytes(path, text));
        ok = LoadLibrary(path, lib);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(lib.scanned, 5);
    EXPECT_EQ(lib.paletteInterpret, 2);
    // The presence of the key line sets the flag, even with the value 0.
    EXPECT_TRUE(lib.savedPalette);
    // Three records from four tabbed lines: the one with an empty path is skipped, as are the
    // blank line and the unknown key.
    ASSERT_EQ(lib.files.size(), 3u);

    const AudioFileInfo& bad = lib.files[0];
    EXPECT_EQ(bad.duration, 0.0f);
    EXPECT_EQ(bad.sampleRate, 0.0f);
    // channels is limited to 0 to 64: 100 reads as 64 here, and -3 reads as 0 in the last record.
    EXPECT_EQ(bad.channels, 64);
    EXPECT_EQ(bad.centroid, 0.0f); // empty reads 0, not the record's default
    EXPECT_EQ(bad.rmsDb, 0.0f);
    EXPECT_EQ(bad.midiNote, 0);
    EXPECT_EQ(bad.fileId, "id");
    EXPECT_EQ(bad.contentHash, 0u);
    EXPECT_EQ(bad.fileSize, 0u);
    EXPECT_EQ(bad.mtime, -5);
    EXPECT_EQ(bad.mmGroup, 0u);
    // Unreadable text falls back to -1 for layoutClass but to 0 for interpret.
    EXPECT_EQ(bad.layoutClass, -1);
    EXPECT_EQ(bad.interpret, 0);
    EXPECT_EQ(bad.description, "desc");

    const AudioFileInfo& s = lib.files[1];
    EXPECT_EQ(s.fileId, "id2");
    EXPECT_EQ(s.contentHash, UINT64_MAX);
    EXPECT_EQ(s.fileSize, 0u);
    EXPECT_EQ(s.layoutClass, -1);
    EXPECT_EQ(s.description, "");
    EXPECT_EQ(s.attackTime, 2.0f);

    const AudioFileInfo& neg = lib.files[2];
    EXPECT_EQ(neg.channels, 0);
    EXPECT_EQ(neg.bitDepth, 0);
    EXPECT_EQ(neg.centroid, 0.0f);
    EXPECT_EQ(neg.rmsDb, 0.0f);      // missing numbers up to column 29 read 0
    EXPECT_EQ(neg.layoutClass, -1);  // from column 30 on they keep the defaults
}

TEST(LibraryFile, EmptyLibrariesAndUnreadableFiles)
{
    SFXLibrary empty;
    empty.folder = "/sfx/Empty";
    EXPECT_EQ(LibraryFileText(empty), "# Tarnwell SFX Library v11\n# folder: /sfx/Empty\n# files: 0\n");
    bool ok = false;
    // A folder line alone is enough for a load to succeed, even with no files.
    SFXLibrary back = Load(LibraryFileText(empty), &ok, "Whatever Name.twlib");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(back.files.empty());
    EXPECT_EQ(back.name, "Whatever Name");

    // With neither a folder nor a file record the load reports failure, although the header is
    // valid.
    Load("# Tarnwell SFX Library v11\n# folder: \n# files: 0\n", &ok);
    EXPECT_FALSE(ok);

    // A path that cannot be read must leave the caller's library as it was, so a failed reload
    // does not lose the files already in memory.
    SFXLibrary untouched;
    untouched.name = "Keep";
    untouched.files.resize(2);
    EXPECT_FALSE(LoadLibrary(TestEnv::MakeScratchDir("none") + "/missing.twlib", untouched));
    EXPECT_EQ(untouched.name, "Keep");
    EXPECT_EQ(untouched.files.size(), 2u);
    // A folder given in place of a file is refused as well.
    EXPECT_FALSE(LoadLibrary(TestEnv::MakeScratchDir("dir"), untouched));

    // A write into a folder that does not exist fails and creates nothing.
    EXPECT_FALSE(SaveLibrary(empty, TestEnv::MakeScratchDir("nofolder") + "/sub/X.twlib"));
}

TEST(LibraryFile, LoadingMakesStoredIdentitiesKnown)
{
    // The first record carries an id, the second has that column empty. The hash column is hex, so
    // 0000000000001234 means 0x1234, while the size 4096 is decimal.
    const std::string text = "# Tarnwell SFX Library v11\n# folder: /lib\n" + Base29("/lib/known.wav") +
                             "\t00000000000000aa\t0000000000001234\t4096\t1\t0\t-1\t0\t0\t\t\n" +
                             Base29("/lib/anonymous.wav") + "\t\t\t0\t0\t0\t-1\t0\t0\t\t\n";
    SFXLibrary lib = Load(text);
    ASSERT_EQ(lib.files.size(), 2u);
    FileRef ref;
    // The resolver is reached through a global accessor and not through lib, so the id becomes
    // known as a side effect of loading, along with path, hash and size.
    ASSERT_TRUE(GetFileResolver().Lookup("00000000000000aa", ref));
    EXPECT_EQ(ref.path, "/lib/known.wav");
    EXPECT_EQ(ref.hash, 0x1234u);
    EXPECT_EQ(ref.size, 4096u);
    EXPECT_EQ(GetFileResolver().Resolve(""), "");
}
