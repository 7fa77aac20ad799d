#pragma once
// The prints ledger on disk: one JSON record per delivered file under
// "records/YYYY/MM/", an index (index.tsv) and a sources list (sources.tsv)
// derived from the records, and a lock folder that keeps appends of two
// processes apart. The records are the truth: a lookup that cannot read the
// index rebuilds both derived files from them, which also heals rows an
// interrupted or unlocked append left behind. Diagnostics go to stdout.
#include "model/JsonValue.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One row of index.tsv, in column order.
struct PrintIndexRow {
    std::string printId;
    std::string printToken;
    std::string createdUTC;
    std::string operation;
    std::string outputName;
    std::string outputPath;
    float durationSec = 0.0f;
    float startTC = 0.0f;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    std::string channelLayout;
    std::string projectName;
    std::string projectUuid;
    std::string parentPrintId;
    std::string outputHash; // "%016llx" or empty, raw
    std::string pcmHash;    // "%016llx" or empty, raw
    std::string recordPath; // relative to the ledger folder, "/" separators
};

constexpr int kLedgerIndexColumns = 17;
constexpr int kLedgerLockAttempts = 50;
constexpr int kLedgerLockWaitMs = 10;
constexpr double kLedgerLockStaleSeconds = 30.0;
extern const char* const kLedgerIndexHeader;   // "#tw_print_index\tv1"
extern const char* const kLedgerSourcesHeader; // "#tw_print_sources\tv1"

// Serialises recording and rebuilding within the process; taken before the
// index lock, always in that order.
extern std::mutex g_ledgerMutex;

// The lock's wait between attempts; tests replace it so no real time passes.
extern void (*g_ledgerSleepMs)(int ms);

// GetAppDataDir() + "/Prints"; empty when the data folder is unknown.
std::string LedgerDir();

// "records/<year>/<month>/<printId>.json"; year and month from the creation
// time when it has 7 characters or more and a '-' fifth, else "unknown"/"00".
std::string LedgerRecordRelPath(const std::string& printId, const std::string& createdUTC);

// A delivery of several prints keeps what its records share (the session
// settings, events, results and file references) once, in a session block
// "sessions/<year>/<month>/<blockId>.json" (year and month as for records),
// and each record names it in "sessionBlock"; the block's source rows are
// listed once, under its id (minted for it as a print id is).
// A ledger grows with its prints, not with prints times results.
std::string LedgerSessionRelPath(const std::string& blockId, const std::string& createdUTC);

// Whether rel is a path as the ledger writes them: under folder (with its
// trailing '/'), no part empty, "." or "..", no backslash or NUL. The index
// and the records are plain files anyone can edit.
bool LedgerRelPathInside(const std::string& rel, const char* folder);

// The last session block read, for the records of one delivery that follow.
struct LedgerBlockCache {
    std::string path;
    int64_t size = -1, modified = 0; // of the file read, so a block written anew is read anew
    JsonValue block;
    bool ok = false;
};
// Takes the members of the session block rec names into rec, in place of
// its own; a record that holds them itself is left as it is. blockId, when
// given, receives the block's id (empty for such a record). False when the
// block is named but cannot be read, or is named outside "sessions/".
bool LedgerTakeSessionBlock(JsonValue& rec, LedgerBlockCache* cache, std::string* blockId = nullptr);

// The index lock folder, held from construction to destruction. After
// kLedgerLockAttempts failed tries it gives up and the caller goes on
// unlocked (held false); a folder older than kLedgerLockStaleSeconds is taken
// to be left by a crashed process and removed.
struct LedgerLock {
    std::string path;
    bool held = false;
    explicit LedgerLock(const std::string& ledgerDir);
    ~LedgerLock();
    LedgerLock(const LedgerLock&) = delete;
    LedgerLock& operator=(const LedgerLock&) = delete;
};

// Replaces rows with index.tsv's rows; false when the file is missing or its
// header is not the current one (another version prints a line).
bool LedgerLoadIndex(std::vector<PrintIndexRow>& rows);
// The same over an index text already in memory.
bool LedgerParseIndex(const std::string& text, std::vector<PrintIndexRow>& rows);

// Rewrites index.tsv and sources.tsv from the records; the number of records
// indexed, or -1 (no ledger, no records folder, a failed write).
int LedgerRebuildIndex();

// Rows matching exactly, in index order; each call reads the index afresh
// and rebuilds it when it cannot be read. Empty keys find nothing.
std::vector<PrintIndexRow> LedgerFindByToken(const std::string& token);
std::vector<PrintIndexRow> LedgerFindByOutputHash(uint64_t hash);
std::vector<PrintIndexRow> LedgerFindByPcmHash(const std::string& pcmHashText);

// FNV-1a over the decoded samples (32-bit integers, little-endian bytes),
// then the frame count and the channel count; never 0 when computed, 0 when
// the file cannot be decoded or holds no frames.
uint64_t ComputePcmHash(const std::string& path);

// The first "~TW" + 8 Crockford characters (either case) in the text, as
// written; empty when none.
std::string ExtractPrintTokenFromName(const std::string& name);

// The last folder name of the longest root that path lies inside (the root's
// components are path's first ones); empty when none holds it.
std::string LedgerLibraryNameFor(const std::string& path, const std::vector<std::string>& libraryRoots);

// The index row text (17 columns and a line feed) of a row.
std::string LedgerIndexLine(const PrintIndexRow& row);
// "%g" in the C locale, the index's float form.
std::string LedgerFloatText(double v);
