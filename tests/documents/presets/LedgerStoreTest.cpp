// The prints ledger's files: record paths, the index text and its reader, the
// rebuild from records, the lock folder between processes, and what a writer
// killed at any point leaves behind.
#include "documents/PrintLedger.h"
#include "documents/presets/LedgerStore.h"

#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/UserDirs.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace {

// Identities are a pure function of n, so a test can record with one call and look the print up
// with another. For n = 2 the id is 31 zeros and a 2, always 32 characters long, and the token is
// ~TW00000002. The printRef is the same for every n, so only id and token tell two prints apart.
PrintIdentity LedgerTestIdentity(unsigned n)
{
    PrintIdentity id;
    id.printId = Num::CFormat("%032x", n);
    id.printToken = Num::CFormat("~TW%08X", n);
    for (char& c : id.printToken) // keep to the Crockford alphabet
        if (c == 'I' || c == 'L' || c == 'O' || c == 'U')
            c = '0';
    id.printRef = "TW" + std::string(26, '0');
    return id;
}

// Hands back what LedgerRecordPrint returns; the tests take an empty string as failure. No audio
// is written to the output path first, so recording has to work from the given text alone.
std::string RecordOne(unsigned n, const std::string& operation = "bounce")
{
    PrintRecordInput in;
    in.operation = operation;
    in.outputName = Num::CFormat("take %u", n);
    in.outputPath = "/nowhere/" + in.outputName + ".wav";
    return LedgerRecordPrint(LedgerTestIdentity(n), in);
}

// Counts what is on disk without asking the index, which makes it the measure the index is
// compared with. Records lie in year and month folders, hence the recursive walk. Only regular
// files ending in .json count, so leftovers under another extension do not. A missing folder gives
// 0, and an error while walking ends the count early instead of throwing.
int CountRecordFiles()
{
    int n = 0;
    std::error_code ec;
    const std::string dir = LedgerDir() + "/records";
    if (!Files::IsDirectory(dir))
        return 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".json")
            n++;
    return n;
}

// Shared by the hook below and NoSleep, which sets it back to 0 each time one is constructed.
int s_sleepCalls = 0;
void LedgerTestSleep(int) { s_sleepCalls++; }

// For its scope, each sleep of the ledger becomes a counted call that returns at once. The
// destructor installs a real sleep (ms * 1000 microseconds) rather than the hook that was there
// before, so these guards are not meant to be nested.
struct NoSleep {
    NoSleep() { s_sleepCalls = 0; g_ledgerSleepMs = LedgerTestSleep; }
    ~NoSleep() { g_ledgerSleepMs = [](int ms) { usleep((useconds_t)ms * 1000); }; }
};

// A writer that finds the lock busy waits until its holder lets it go, not
// for a time: on a busy machine a holder preempted inside the lock outlasts
// every try of a waiter that does not wait, and both then append unlocked.
// The bound is only against a hang.
void LedgerTestWaitForTheLock(int)
{
    const std::string lock = LedgerDir() + "/index.lock";
    // A steady clock keeps the 120 seconds right even when the wall clock is set during the wait.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Seeing the folder gone does not give this process the lock, as another one may create it
    // again first; the caller still has to try for it. Yielding lets a holder on the same
    // processor run on and release.
    while (Files::Exists(lock) && std::chrono::steady_clock::now() < giveUp)
        sched_yield();
}

// Construct this before fork: each child then starts with the hook already in its copy of the
// memory.
struct WaitForTheLock {
    WaitForTheLock() { g_ledgerSleepMs = LedgerTestWaitForTheLock; }
    ~WaitForTheLock() { g_ledgerSleepMs = [](int ms) { usleep((useconds_t)ms * 1000); }; }
};

// Moves access and modification time back from now, by the wall clock since that is what file
// times use. The cast drops fractions, so 31.0 means 31 whole seconds. A failed assertion leaves
// this helper only; the calling test goes on and is reported as failed.
void SetAge(const std::string& path, double seconds)
{
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= (time_t)seconds;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Every case starts from no ledger, also when the binary runs them in one process.
class LedgerStore : public testing::Test {
protected:
    void SetUp() override
    {
        // With an error code, remove_all does not throw on a file system error, and a ledger
        // folder that is not there is no error at all.
        std::error_code ec;
        std::filesystem::remove_all(LedgerDir(), ec);
    }
};

} // namespace

// The shape test needs a dash at index 4 and at least seven characters, but not digits. "abcd-xy"
// therefore gives abcd/xy, while "abcd-x" is one character short of a month and "20240517T08" has
// a 0 where the dash belongs. Both fall back to unknown/00, so every record gets a path.
TEST_F(LedgerStore, RecordPathsTakeYearAndMonthOnlyFromATimeShapedText)
{
    const struct {
        const char* created;
        const char* expected;
    } cases[] = {
        {"2024-05-17T08:00:00Z", "records/2024/05/ID.json"},
        {"", "records/unknown/00/ID.json"},
        {"abcd-x", "records/unknown/00/ID.json"},
        {"abcd-xy", "records/abcd/xy/ID.json"},
        {"20240517T08", "records/unknown/00/ID.json"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LedgerRecordRelPath("ID", c.created), c.expected) << c.created;
    EXPECT_EQ(LedgerDir(), GetAppDataDir() + "/Prints");
}

// The record path is the 17th field, so a row of 16 is dropped, while further fields after it are
// ignored. Blank lines, lines starting with # and rows with an empty id are dropped as well, which
// leaves two rows of the text built here.
TEST_F(LedgerStore, IndexReaderSkipsShortRowsAndReadsLongOnes)
{
    PrintIndexRow r;
    r.printId = "a\tb\nc\rd\\e";
    r.printToken = "~TW12345678";
    r.outputPath = "/x/tab\there.wav";
    r.durationSec = 12.5f;
    r.startTC = 1234567.0f;
    r.sampleRate = 48000;
    r.channels = 2;
    r.outputHash = "00000000000000ff";
    r.recordPath = "records/2024/05/a.json";
    const std::string line = LedgerIndexLine(r);
    // The id and 15 further fields make 16, one too few to reach the record path.
    std::string sixteen = "id16";
    for (int i = 1; i < 16; i++)
        sixteen += "\tc";
    // Again 16 fields, then the record path as the 17th and one more that the reader has to
    // ignore.
    std::string eighteen = "id18";
    for (int i = 1; i < 16; i++)
        eighteen += "\tc";
    eighteen += "\trecords/r.json\textra";
    // The last row begins with a tab, so its id is empty although it has enough fields.
    const std::string text = std::string(kLedgerIndexHeader) + "\n" + line + "\n" + sixteen + "\n\n# note\n" +
                             eighteen + "\n" + "\tno\tid\tc\tc\tc\tc\tc\tc\tc\tc\tc\tc\tc\tc\tc\tc\n";
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerParseIndex(text, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].printId, r.printId); // tab, line feed, carriage return and backslash survive
    EXPECT_EQ(rows[0].outputPath, r.outputPath);
    EXPECT_EQ(rows[0].durationSec, 12.5f);
    EXPECT_NEAR(rows[0].startTC, 1234570.0f, 1.0f); // "%g" keeps six digits
    EXPECT_EQ(rows[0].sampleRate, 48000);
    EXPECT_EQ(rows[0].outputHash, r.outputHash);
    EXPECT_EQ(rows[0].recordPath, r.recordPath);
    EXPECT_EQ(rows[1].printId, "id18");
    EXPECT_EQ(rows[1].recordPath, "records/r.json");
    EXPECT_EQ(rows[1].sampleRate, 0); // not a number
}

// Only a header of the index's own kind with another version is reported; foreign text is refused
// without a word. The lookup then shows the recovery: the record files are intact, so
// LedgerFindByToken rebuilds the index from them and answers as if nothing had happened.
TEST_F(LedgerStore, ForeignOrOtherVersionHeadersFailAndTheLookupRebuilds)
{
    testing::internal::CaptureStdout();
    std::vector<PrintIndexRow> rows;
    EXPECT_FALSE(LedgerParseIndex("#tw_print_index\tv2\n", rows));
    EXPECT_FALSE(LedgerParseIndex("something else\n", rows));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Ledger] index header mismatch (#tw_print_index\tv2) - rebuild required"), std::string::npos);
    EXPECT_EQ(out.find("something else"), std::string::npos); // silent

    ASSERT_FALSE(RecordOne(1).empty());
    ASSERT_FALSE(RecordOne(2).empty());
    ASSERT_TRUE(TestEnv::WriteBytes(LedgerDir() + "/index.tsv", "#tw_print_index\tv2\nold\n"));
    const std::vector<PrintIndexRow> found = LedgerFindByToken(LedgerTestIdentity(2).printToken);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].printId, LedgerTestIdentity(2).printId);
    // Searching backwards from position 0 can match at the very start only, so 0 means the file
    // now begins with the current header.
    EXPECT_EQ(TestEnv::ReadBytes(LedgerDir() + "/index.tsv").rfind(kLedgerIndexHeader, 0), 0u);
}

TEST_F(LedgerStore, ADeletedIndexIsRebuiltWithTheSameRows)
{
    // The pinned clock decides the folder, so the record path checked below can be written out as
    // 2024/05.
    SeamPins::Clocks clocks(1715932800.0); // 2024-05-17T08:00:00Z
    for (unsigned n = 1; n <= 3; n++)
        ASSERT_FALSE(RecordOne(n, n == 2 ? "export_wav" : "bounce").empty());
    EXPECT_TRUE(Files::IsRegularFile(LedgerDir() + "/records/2024/05/" + LedgerTestIdentity(1).printId + ".json"));
    std::vector<PrintIndexRow> before, after;
    ASSERT_TRUE(LedgerLoadIndex(before));
    ASSERT_EQ(before.size(), 3u);
    const std::string sourcesBefore = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    ASSERT_EQ(unlink((LedgerDir() + "/index.tsv").c_str()), 0);
    // Loading reports a missing index and leaves it missing; the explicit rebuild brings it back.
    EXPECT_FALSE(LedgerLoadIndex(after));
    EXPECT_EQ(LedgerRebuildIndex(), 3);
    ASSERT_TRUE(LedgerLoadIndex(after));
    ASSERT_EQ(after.size(), 3u);
    // Rows are compared by position and as written text, so the rebuild has to keep their order as
    // well as each field.
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(LedgerIndexLine(after[i]), LedgerIndexLine(before[i])) << i;
    EXPECT_EQ(TestEnv::ReadBytes(LedgerDir() + "/sources.tsv"), sourcesBefore);
}

// The result -1 says there was nothing to rebuild from, which a caller can tell from a count of
// rows. A lookup in this state gives an empty list.
TEST_F(LedgerStore, RebuildWithoutLedgerOrRecordsIsMinusOne)
{
    EXPECT_EQ(LedgerRebuildIndex(), -1); // no records folder yet
    EXPECT_TRUE(LedgerFindByToken("~TW12345678").empty());
    EXPECT_FALSE(Files::Exists(LedgerDir())); // reading creates nothing
}

// The lock is a folder, and its age decides. At 31 seconds it counts as left behind and is taken
// without a single sleep; at 5 seconds it counts as in use. Because NoSleep lets no real time
// pass, the second lock cannot grow stale while the attempts run out.
TEST_F(LedgerStore, AStaleLockIsTakenAtOnceAFreshOneIsWaitedOutThenIgnored)
{
    NoSleep noSleep;
    const std::string dir = LedgerDir();
    ASSERT_TRUE(Files::MakeDirs(dir + "/index.lock"));
    SetAge(dir + "/index.lock", 31.0);
    {
        // The inner block matters: the lock is released by its destructor, and the check after the
        // block looks for the folder being gone.
        LedgerLock lock(dir);
        EXPECT_TRUE(lock.held);
        EXPECT_EQ(s_sleepCalls, 0);
    }
    EXPECT_FALSE(Files::Exists(dir + "/index.lock")); // released

    ASSERT_TRUE(Files::MakeDirs(dir + "/index.lock"));
    SetAge(dir + "/index.lock", 5.0);
    testing::internal::CaptureStdout();
    {
        LedgerLock lock(dir);
        EXPECT_FALSE(lock.held);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The first lock slept 0 times, so the counter holds the second one's sleeps alone: one for
    // each attempt, the last included.
    EXPECT_EQ(s_sleepCalls, kLedgerLockAttempts);
    EXPECT_NE(out.find("[Ledger] index lock busy - appending unlocked (rebuild will heal)"), std::string::npos);
    EXPECT_TRUE(Files::IsDirectory(dir + "/index.lock")); // someone else's: left alone

    // The record goes in all the same, and its row is appended unlocked.
    ASSERT_FALSE(RecordOne(7).empty());
    EXPECT_EQ(LedgerFindByToken(LedgerTestIdentity(7).printToken).size(), 1u);
}

// A file belongs to the deepest root that contains it, and the library is named by that root's
// last component. /Sounds/Foley/door.wav lies under both /Sounds and /Sounds/Foley and gives
// Foley; /Sounds/FoleyExtra/a.wav lies under /Sounds only. An empty root matches nothing.
TEST_F(LedgerStore, LibraryNamesAndTokens)
{
    const std::vector<std::string> roots = {"/Sounds", "/Sounds/Foley", "", "/Other/"};
    const struct {
        const char* path;
        const char* library;
    } libs[] = {
        {"/Sounds/Foley/door.wav", "Foley"},
        {"/Sounds/rain.wav", "Sounds"},
        {"/SoundsExtra/a.wav", ""}, // a root holds whole components only
        {"/Sounds/FoleyExtra/a.wav", "Sounds"},
        {"/Other/x.wav", ""},       // a root ending in a separator names nothing
        {"/Elsewhere/x.wav", ""},
        {"/Sound", ""},
    };
    for (const auto& c : libs)
        EXPECT_EQ(LedgerLibraryNameFor(c.path, roots), c.library) << c.path;
    // The same root listed twice still gives its name.
    EXPECT_EQ(LedgerLibraryNameFor("/a/b/c.wav", {"/a", "/a"}), "a");

    // A token is ~TW in capitals and eight characters of the Crockford alphabet, which has no I,
    // L, O or U. Those eight may be lower case and come back as written. A candidate that fails
    // does not end the search: ~TWI0000000 is passed over and the later ~TW0000000Z is found.
    const struct {
        const char* name;
        const char* token;
    } tokens[] = {
        {"take ~TW04HMASW9 final.wav", "~TW04HMASW9"},
        {"take ~TW04hmasw9.wav", "~TW04hmasw9"},
        {"~TWI0000000 then ~TW0000000Z", "~TW0000000Z"},
        {"~TWI0000000", ""},
        {"short ~TW1234567", ""},
        {"~tw12345678", ""},
        {"", ""},
    };
    for (const auto& c : tokens)
        EXPECT_EQ(ExtractPrintTokenFromName(c.name), c.token) << c.name;
}

TEST_F(LedgerStore, AnAppendAfterATornLineStartsOnANewLine)
{
    const std::string path = TestEnv::MakeScratchDir() + "/index.tsv";
    LedgerEnsureHeader(path, kLedgerIndexHeader);
    // The file already has its header, so this call must leave it alone. Were the header replaced
    // by this text, the parse below would fail.
    LedgerEnsureHeader(path, "ignored");
    PrintIndexRow torn;
    torn.printId = "torn";
    std::string tornLine = LedgerIndexLine(torn);
    // This is what a writer stopped in the middle of a row leaves. Were the next row joined to it,
    // the id "whole" would end up inside the torn row and be lost; on a line of its own, only the
    // torn row is dropped.
    tornLine.resize(tornLine.size() - 5); // cut mid-row, no line feed
    ASSERT_TRUE(Files::AppendText(path, tornLine));
    PrintIndexRow whole;
    whole.printId = "whole";
    whole.recordPath = "records/w.json";
    ASSERT_TRUE(LedgerAppendLine(path, LedgerIndexLine(whole)));
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerParseIndex(TestEnv::ReadBytes(path), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].printId, "whole");
    EXPECT_EQ(rows[0].recordPath, "records/w.json");
    // A missing folder is reported as a failure.
    EXPECT_FALSE(LedgerAppendLine(TestEnv::Home() + "/no/such/folder/x.tsv", "x"));
}

TEST_F(LedgerStore, TwoProcessesRecordingTogetherLoseNothing)
{
    WaitForTheLock wait; // a child that finds the lock busy tries again once it is free
    const int kEach = 200;
    // Output still buffered at a fork would be copied into each child.
    fflush(stdout);
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        // The child reports through its exit status, because a failed expectation would be noted
        // in its own memory only. It leaves by _exit, so it never runs on into the parent's part
        // of the test or its cleanup.
        if (kids[k] == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            // Child 0 records the numbers 1 to 200 and child 1 the numbers 1001 to 1200, so no two
            // prints share an id and 400 files are expected.
            for (int i = 0; i < kEach; i++)
                if (RecordOne((unsigned)(k * 1000 + i + 1)).empty())
                    _exit(1);
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        // WIFEXITED has to hold too, since the exit status means nothing for a child ended by a
        // signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(CountRecordFiles(), 2 * kEach);
    std::vector<PrintIndexRow> rows;
    // The index is read as the two writers left it, before the rebuild, which would hide a lost
    // row by restoring it from its record.
    ASSERT_TRUE(LedgerLoadIndex(rows));
    EXPECT_EQ(rows.size(), (size_t)(2 * kEach)); // appends under the lock do not interleave
    EXPECT_EQ(LedgerRebuildIndex(), 2 * kEach);
    ASSERT_TRUE(LedgerLoadIndex(rows));
    EXPECT_EQ(rows.size(), (size_t)(2 * kEach));
}

TEST_F(LedgerStore, AWriterKilledAnywhereLeavesALoadableIndexThatRebuildsToTheRecords)
{
    NoSleep noSleep; // a lock folder left by a killed writer is waited out without real time
    // The fixed seed repeats the same series of delays in each run, though the point a writer has
    // reached by then still depends on scheduling.
    std::mt19937 rng(12345);
    ASSERT_FALSE(RecordOne(1).empty()); // the index exists before the first kill
    unsigned next = 2;
    for (int round = 0; round < 12; round++) {
        fflush(stdout);
        const unsigned start = next;
        // Each round gets its own range, 2 onwards, then 100002 onwards, so no writer repeats the
        // id of an earlier one.
        next += 100000;
        pid_t kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            // The loop has no end of its own; the parent's kill stops it.
            for (unsigned i = start;; i++)
                RecordOne(i);
        }
        // The delay is 2000 to 21999 microseconds, about 2 to 22 ms. This is a direct usleep,
        // which NoSleep does not replace.
        usleep((useconds_t)(2000 + rng() % 20000));
        // SIGKILL cannot be caught, so no destructor runs and a held lock folder stays behind, as
        // after a real crash.
        kill(kid, SIGKILL);
        int status = 0;
        // Waiting makes sure the writer is gone before its files are read.
        waitpid(kid, &status, 0);
        std::vector<PrintIndexRow> rows;
        ASSERT_TRUE(LedgerLoadIndex(rows)) << round;
        // Test ids have exactly 32 characters, so another length shows that a row was cut or run
        // together with its neighbour.
        for (const PrintIndexRow& r : rows)
            EXPECT_EQ(r.printId.size(), 32u) << "a joined or torn line read as a row: " << r.printId;
    }
    std::error_code ec;
    std::filesystem::remove_all(LedgerDir() + "/index.lock", ec);
    // The files on disk are the reference. A rebuild must find just as many, so a half-written
    // record under a .json name would break the equality.
    const int records = CountRecordFiles();
    ASSERT_GT(records, 0);
    EXPECT_EQ(LedgerRebuildIndex(), records);
    std::vector<PrintIndexRow> rows;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    EXPECT_EQ((int)rows.size(), records);
}

// A print recorded before its delivery was kept goes back out when the keep
// does not happen: its rows and its record, and nothing of the others.
TEST_F(LedgerStore, AForgottenPrintLeavesNothingAndTheOthersAsTheyWere)
{
    // Two layers with file paths give each print source rows, which RecordOne does not set up.
    LayerList results(2);
    results[0].filepath = "/Sounds/door.wav";
    results[1].filepath = "/Sounds/rain.wav";
    const std::string created = "2024-05-17T08:00:00Z";
    // The creation time is passed in because LedgerForgetPrint is later given the id and that same
    // time, and the two together name the record file: records/2024/05/ and the id.
    auto record = [&](unsigned n) {
        PrintRecordInput in;
        in.operation = "export_mixdown";
        in.outputName = Num::CFormat("mix %u", n);
        in.outputPath = "/nowhere/" + in.outputName + ".wav";
        in.results = &results;
        PrintFingerprint taken;
        taken.createdUTC = created;
        return LedgerRecordPrint(LedgerTestIdentity(n), in, nullptr, &taken);
    };
    for (unsigned n = 1; n <= 3; n++)
        ASSERT_FALSE(record(n).empty());
    // Builds the expected text by dropping the lines that start with the id and a tab; the tab
    // keeps a longer id with the same beginning from matching. With the id "a", the text
    // "a\tx\nb\ty\n" gives "b\ty\n". A last line without a line feed ends at the text's size, and
    // append stops there by itself.
    auto linesWithout = [](const std::string& text, const std::string& id) {
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = std::min(text.find('\n', at), text.size());
            if (text.compare(at, id.size() + 1, id + "\t") != 0)
                out.append(text, at, end + 1 - at);
            at = end + 1;
        }
        return out;
    };
    const std::string gone = LedgerTestIdentity(2).printId;
    const std::string index = TestEnv::ReadBytes(LedgerDir() + "/index.tsv");
    const std::string sources = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    // Without source rows of this print, the comparison of sources.tsv below would hold even if
    // nothing had been removed.
    ASSERT_NE(linesWithout(sources, gone), sources) << "the print has source rows";

    EXPECT_TRUE(LedgerForgetPrint(gone, created));
    // Compared byte for byte, so the remaining rows must keep both their text and their order.
    EXPECT_EQ(TestEnv::ReadBytes(LedgerDir() + "/index.tsv"), linesWithout(index, gone));
    EXPECT_EQ(TestEnv::ReadBytes(LedgerDir() + "/sources.tsv"), linesWithout(sources, gone));
    EXPECT_FALSE(Files::Exists(LedgerDir() + "/" + LedgerRecordRelPath(gone, created)));
    EXPECT_EQ(CountRecordFiles(), 2);
    EXPECT_TRUE(LedgerFindByToken(LedgerTestIdentity(2).printToken).empty());
    EXPECT_EQ(LedgerFindByToken(LedgerTestIdentity(3).printToken).size(), 1u);
    // Again, or a print never recorded: nothing to do.
    EXPECT_TRUE(LedgerForgetPrint(gone, created));
    EXPECT_TRUE(LedgerForgetPrint(LedgerTestIdentity(9).printId, created));
    EXPECT_EQ(CountRecordFiles(), 2);
    // A rebuild finds what the index holds.
    EXPECT_EQ(LedgerRebuildIndex(), 2);
    // The rebuild reads the record files, so a record left on disk would bring the forgotten print
    // back here.
    EXPECT_TRUE(LedgerFindByToken(LedgerTestIdentity(2).printToken).empty());
}
