/*
 * Keeps the print ledger on disk: JSON records under "records", session blocks shared by several
 * records under "sessions", and two tab-separated lists, index.tsv and sources.tsv, derived from
 * them. Lookups scan the index text for one column and, when the index cannot be read, rebuild it
 * from the records and scan again. LedgerRebuildIndex holds g_ledgerMutex within the process and a
 * LedgerLock directory against other processes while it works. The column order written by
 * LedgerIndexLine is the one LedgerScanIndex reads and the find functions address by number, so
 * they must change together. The audio hash and the print token reader supply keys for these
 * lookups.
 */
#include "documents/presets/LedgerStore.h"

#include "documents/PrintIdentity.h"
#include "documents/presets/PrintServices.h"
#include "model/AtomicWriteFile.h"
#include "model/JsonValue.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/Seams.h"
#include "platform/UserDirs.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

// The index reader requires its whole first line to equal this text, so changing it makes existing
// indexes unreadable until a rebuild.
const char* const kLedgerIndexHeader = "#tw_print_index\tv1";
const char* const kLedgerSourcesHeader = "#tw_print_sources\tv1";

// LedgerRebuildIndex locks this itself and it is not recursive, so neither a rebuild nor a lookup
// that may trigger one can be called while holding it.
std::mutex g_ledgerMutex;

static void LedgerSleepReal(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
// LedgerLock waits through this pointer, so the real sleep can be replaced.
void (*g_ledgerSleepMs)(int ms) = LedgerSleepReal;

// Empty when there is no application data folder; the functions here then treat the ledger as
// unavailable.
std::string LedgerDir()
{
    std::string data = GetAppDataDir();
    if (data.empty())
        return std::string();
    return data + "/Prints";
}

// Files a record by the year and month of its creation time, or under unknown/00 when the time is
// too short or has no dash after the year. Neither printId nor the digits are checked here;
// LedgerImportRelPath does that for ids and times from outside.
std::string LedgerRecordRelPath(const std::string& printId, const std::string& createdUTC)
{
    std::string year = "unknown", month = "00";
    if (createdUTC.size() >= 7 && createdUTC[4] == '-') {
        year = createdUTC.substr(0, 4);
        month = createdUTC.substr(5, 2);
    }
    return "records/" + year + "/" + month + "/" + printId + ".json";
}

// The same year and month layout as a record, with the leading "records" swapped for "sessions".
std::string LedgerSessionRelPath(const std::string& blockId, const std::string& createdUTC)
{
    const std::string record = LedgerRecordRelPath(blockId, createdUTC);
    return "sessions" + record.substr(std::strlen("records"));
}

// Tests a path read from a record or an index row before it is joined to the ledger folder. folder
// must end with its slash, or "records" would also accept "recordsOld/a.json".
bool LedgerRelPathInside(const std::string& rel, const char* folder)
{
    if (rel.compare(0, std::strlen(folder), folder) != 0)
        return false;
    size_t start = 0;
    // Running up to and including the size makes a trailing slash yield an empty last part, which
    // is refused just like the one in "records//a.json".
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        const std::string_view part(rel.data() + start, end - start);
        // A null character would cut the path short once it is passed on as a C string, so the
        // tested path and the opened one would differ.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
            part.find('\\') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// Completes a record whose shared parts are stored in a session block. A record that names no
// block returns true unchanged, with blockId empty; on false the record is unchanged too, because
// its members are replaced only after the block has been read.
bool LedgerTakeSessionBlock(JsonValue& rec, LedgerBlockCache* cache, std::string* blockId)
{
    if (blockId)
        blockId->clear();
    const JsonValue& named = rec["sessionBlock"];
    if (!named.IsString())
        return true;
    // This refers to text inside rec, so it must not be used once the members are erased below;
    // path is built as a copy before that.
    const std::string& rel = named.text;
    const std::string dir = LedgerDir();
    if (!LedgerRelPathInside(rel, "sessions/") || dir.empty())
        return false;
    const std::string path = dir + "/" + rel;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const int64_t modified = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    LedgerBlockCache local;
    LedgerBlockCache& c = cache ? *cache : local;
    // The cached block is reused while path, size and modification time in nanoseconds all agree.
    // A failed read is remembered as well, so further records naming the same bad block do not
    // read it again.
    if (c.path != path || c.size != (int64_t)st.st_size || c.modified != modified) {
        c.path = path;
        c.size = (int64_t)st.st_size;
        c.modified = modified;
        c.block = JsonValue();
        std::string text;
        c.ok = Files::ReadFile(path, text, 1ull << 30);
        if (c.ok) {
            c.block = ParseJsonDocument(text);
            c.ok = c.block.IsObject();
        }
    }
    if (!c.ok)
        return false;
    static const char* const kShared[4] = {"session", "events", "results", "fileRefs"};
    // The record's own copies go first, so that the block's members are the ones found. A shared
    // member missing from the block is therefore missing from the record afterwards.
    auto& members = rec.members;
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const std::pair<std::string, JsonValue>& m) {
                                     for (const char* k : kShared)
                                         if (m.first == k)
                                             return true;
                                     return false;
                                 }),
                  members.end());
    // Copied, not moved: the cache may have to serve the next record with the same block.
    for (const auto& m : c.block.members)
        for (const char* k : kShared)
            if (m.first == k)
                members.push_back(m);
    if (blockId)
        *blockId = c.block["blockId"].TextOr(std::string());
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] index lock

LedgerLock::LedgerLock(const std::string& ledgerDir)
{
    // The lock is a directory because mkdir either creates it or fails in a single step, so two
    // processes cannot both succeed.
    path = ledgerDir + "/index.lock";
    std::error_code ec;
    for (int attempt = 0; attempt < kLedgerLockAttempts; attempt++) {
        if (::mkdir(path.c_str(), 0777) == 0) {
            held = true;
            return;
        }
        struct stat st;
        // A lock older than the limit is taken as left behind by a writer that ended. It is
        // removed and the next attempt follows at once, without a wait, but still counts toward
        // the attempts.
        if (::stat(path.c_str(), &st) == 0) {
            double mtime = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec * 1e-9;
            if (Seams::WallSeconds() - mtime > kLedgerLockStaleSeconds) {
                std::filesystem::remove_all(path, ec);
                continue;
            }
        }
        g_ledgerSleepMs(kLedgerLockWaitMs);
    }
    // Giving up is not an error for the caller: held stays false and the work goes on without the
    // lock.
    printf("[Ledger] index lock busy - appending unlocked (rebuild will heal)\n");
}

LedgerLock::~LedgerLock()
{
    // A lock that was never obtained belongs to another writer and must not be removed.
    if (!held)
        return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// ---------------------------------------------------------------------------
// [SECTION] index rows

std::string LedgerFloatText(double v)
{
    // Six significant digits, so 12345.678 becomes "12345.7": index times are approximate, and the
    // exact values stay in the record.
    return Num::CFormat("%g", v);
}

// Builds the 17 columns of one row, without a line feed. The positions matter: the lookups use
// column 1 for the token, 14 and 15 for the two hashes, and 16 is the record path.
std::string LedgerIndexLine(const PrintIndexRow& r)
{
    std::string s;
    s.reserve(256);
    auto esc = [&s](const std::string& t) {
        s += TsvEscape(t);
        s += '\t';
    };
    esc(r.printId);
    esc(r.printToken);
    esc(r.createdUTC);
    esc(r.operation);
    esc(r.outputName);
    esc(r.outputPath);
    s += LedgerFloatText(r.durationSec) + '\t';
    s += LedgerFloatText(r.startTC) + '\t';
    s += std::to_string(r.sampleRate) + '\t';
    s += std::to_string(r.channels) + '\t';
    esc(r.channelLayout);
    esc(r.projectName);
    esc(r.projectUuid);
    esc(r.parentPrintId);
    // The hashes are written without escaping, so they must hold no tab or line break;
    // LedgerRebuildIndex strips those first.
    s += r.outputHash + '\t';
    s += r.pcmHash + '\t';
    s += TsvEscape(r.recordPath);
    return s;
}

// A value that does not fit 32 bits becomes 0 and is not wrapped or clamped.
static int32_t LedgerColumnInt(std::string_view t)
{
    long long v = 0;
    if (!Num::ParseInt64(t, v)) {
        // "48000.0" or "12abc": take the leading number as a decimal.
        double d = 0.0;
        const std::string tmp(t);
        d = Num::StrToD(tmp.c_str(), nullptr);
        if (!(d == d) || d > 2147483647.0 || d < -2147483648.0)
            return 0;
        return (int32_t)d;
    }
    if (v > INT32_MAX || v < INT32_MIN)
        return 0;
    return (int32_t)v;
}

static float LedgerColumnFloat(std::string_view t)
{
    const std::string tmp(t);
    double d = Num::StrToD(tmp.c_str(), nullptr);
    return (float)d;
}

// Rows whose column keyCol equals key (every row when keyCol is negative):
// a lookup builds only the rows it returns, so a large index costs one pass
// over its text and no allocation per row.
static bool LedgerScanIndex(const std::string& text, std::vector<PrintIndexRow>& rows, int keyCol,
                            std::string_view key)
{
    rows.clear();
    size_t pos = 0;
    size_t eol = text.find('\n');
    // The first line decides whether the text is read at all. Anything that is not an index fails
    // silently, while an index with another version fails with a console line.
    std::string_view first(text.data(), eol == std::string::npos ? text.size() : eol);
    if (!first.empty() && first.back() == '\r')
        first.remove_suffix(1);
    if (first.substr(0, 15) != "#tw_print_index")
        return false;
    if (first != kLedgerIndexHeader) {
        printf("[Ledger] index header mismatch (%s) - rebuild required\n", std::string(first).c_str());
        return false;
    }
    pos = eol == std::string::npos ? text.size() : eol + 1;
    // These are views into text, reused for each line; what a row keeps is copied out of them
    // below.
    std::string_view cols[kLedgerIndexColumns];
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        int n = 0;
        size_t start = 0;
        while (n < kLedgerIndexColumns) {
            size_t tab = line.find('\t', start);
            if (tab == std::string_view::npos) {
                cols[n++] = line.substr(start);
                break;
            }
            cols[n++] = line.substr(start, tab - start);
            start = tab + 1;
        }
        // A line with too few columns, such as one cut off during a write, is skipped and the scan
        // goes on.
        if (n < kLedgerIndexColumns)
            continue;
        if (keyCol >= 0) {
            std::string_view col = cols[keyCol];
            if (keyCol == 16) {
                size_t cut = col.find('\t');
                if (cut != std::string_view::npos)
                    col = col.substr(0, cut);
            }
            // The hash columns are stored unescaped and compared as they stand. Other columns are
            // unescaped only when they contain a backslash, which spares an allocation for most
            // comparisons that need none.
            const bool raw = keyCol == 14 || keyCol == 15;
            if (raw || col.find('\\') == std::string_view::npos) {
                if (col != key)
                    continue;
            } else if (TsvUnescape(col) != key) {
                continue;
            }
        }
        // Columns past the 17th are ignored: the last one ends at the next tab.
        std::string_view last = cols[16];
        size_t tab = last.find('\t');
        if (tab != std::string_view::npos)
            last = last.substr(0, tab);
        PrintIndexRow r;
        r.printId = TsvUnescape(cols[0]);
        // A row without a print id cannot name a print and is dropped.
        if (r.printId.empty())
            continue;
        r.printToken = TsvUnescape(cols[1]);
        r.createdUTC = TsvUnescape(cols[2]);
        r.operation = TsvUnescape(cols[3]);
        r.outputName = TsvUnescape(cols[4]);
        r.outputPath = TsvUnescape(cols[5]);
        r.durationSec = LedgerColumnFloat(cols[6]);
        r.startTC = LedgerColumnFloat(cols[7]);
        r.sampleRate = LedgerColumnInt(cols[8]);
        r.channels = LedgerColumnInt(cols[9]);
        r.channelLayout = TsvUnescape(cols[10]);
        r.projectName = TsvUnescape(cols[11]);
        r.projectUuid = TsvUnescape(cols[12]);
        r.parentPrintId = TsvUnescape(cols[13]);
        r.outputHash = std::string(cols[14]);
        r.pcmHash = std::string(cols[15]);
        r.recordPath = TsvUnescape(last);
        rows.push_back(std::move(r));
    }
    return true;
}

bool LedgerParseIndex(const std::string& text, std::vector<PrintIndexRow>& rows)
{
    return LedgerScanIndex(text, rows, -1, std::string_view());
}

// False means the index could not be read, which is different from true with no rows: only the
// first makes LedgerLookupWhere rebuild.
static bool LedgerLoadIndexWhere(std::vector<PrintIndexRow>& rows, int keyCol, std::string_view key)
{
    rows.clear();
    std::string dir = LedgerDir();
    if (dir.empty())
        return false;
    std::string text;
    // An index of a million prints is far below this; a larger file is not ours.
    if (!Files::ReadFile(dir + "/index.tsv", text, 4ull << 30))
        return false;
    return LedgerScanIndex(text, rows, keyCol, key);
}

bool LedgerLoadIndex(std::vector<PrintIndexRow>& rows)
{
    return LedgerLoadIndexWhere(rows, -1, std::string_view());
}

// ---------------------------------------------------------------------------
// [SECTION] rebuild

static std::string LedgerJsonText(const JsonValue& v)
{
    return v.IsString() ? v.text : std::string();
}

// Appends one row to the sources text per file and role used by the record. printId is the id the
// rows are listed under, which is the block's id when several records share one session block.
static void LedgerRebuildRecordSources(const JsonValue& rec, const std::string& printId, std::string& out)
{
    std::vector<std::string> roots;
    const JsonValue& rootsArr = rec["session"]["libraryRoots"];
    for (const JsonValue& r : rootsArr.items)
        if (r.IsString())
            roots.push_back(r.text);
    // Holds pointers into rec, which stays unchanged during this call. The first reference with a
    // given id wins.
    std::map<std::string, const JsonValue*> refs;
    for (const JsonValue& ref : rec["fileRefs"].items) {
        const JsonValue& id = ref["id"];
        if (id.IsString() && !refs.count(id.text))
            refs[id.text] = &ref;
    }
    std::set<std::string> seen;
    auto add = [&](const std::string& id, const std::string& path, const char* role) {
        if (id.empty() && path.empty())
            return;
        // The role is part of the key: a file used as primary by three layers is listed once, but
        // a second time if an event also pins it. The separator keeps id and role from running
        // together.
        std::string key = id + '\x1f' + role;
        if (!seen.insert(key).second)
            return;
        std::string hash, size = "0", p = path;
        auto it = refs.find(id);
        // The file reference is preferred over the path stored with the layer or event and is the
        // only source of hash and size. Without one, the hash is empty and the size 0.
        if (it != refs.end()) {
            const JsonValue& ref = *it->second;
            hash = LedgerJsonText(ref["hash"]);
            std::string sz = LedgerJsonText(ref["size"]);
            // A size may be stored as text or as a number; "%.0f" writes all digits of a large
            // number, without an exponent.
            if (ref["size"].IsNumber())
                sz = Num::CFormat("%.0f", ref["size"].number);
            if (!sz.empty())
                size = sz;
            std::string rp = LedgerJsonText(ref["path"]);
            if (!rp.empty())
                p = rp;
        }
        out += TsvEscape(printId) + '\t' + TsvEscape(id) + '\t' + TsvEscape(hash) + '\t' + size + '\t' +
               TsvEscape(role) + '\t' + TsvEscape(LedgerLibraryNameFor(p, roots)) + '\t' + TsvEscape(p) + '\n';
    };
    for (const JsonValue& res : rec["results"].items) {
        add(LedgerJsonText(res["fileId"]), LedgerJsonText(res["filepath"]), "primary");
        // Each name is both the key of the part inside the result and the role written to the row.
        static const char* const kAlloyRoles[3] = {"alloyMid", "alloyHigh", "alloyEnv"};
        for (const char* role : kAlloyRoles) {
            const JsonValue& a = res[role];
            add(LedgerJsonText(a["fileId"]), LedgerJsonText(a["filepath"]), role);
        }
    }
    for (const JsonValue& ev : rec["events"].items) {
        add(LedgerJsonText(ev["pinnedFileId"]), LedgerJsonText(ev["pinnedFile"]), "pin");
        const JsonValue& files = ev["pinnedFiles"];
        const JsonValue& ids = ev["pinnedFileIds"];
        // Pinned files and their ids are paired by position; a file past the end of the id list is
        // added with an empty id.
        for (size_t i = 0; i < files.items.size(); i++) {
            std::string id = i < ids.items.size() ? LedgerJsonText(ids.items[i]) : std::string();
            add(id, LedgerJsonText(files.items[i]), "pin");
        }
    }
}

// Rewrites index.tsv and sources.tsv from the record files and returns how many records were
// listed, or -1 when there is no records folder or a write fails. Records that cannot be read, do
// not parse or have no print id are skipped and do not fail the rebuild.
int LedgerRebuildIndex()
{
    const std::string dir = LedgerDir();
    if (dir.empty())
        return -1;
    const std::string recordsDir = dir + "/records";
    if (!Files::IsDirectory(recordsDir))
        return -1;
    // The mutex is taken before the lock directory and released after it, so threads of this
    // process queue here and do not use up the lock's limited attempts on each other.
    std::lock_guard<std::mutex> mutexHold(g_ledgerMutex);
    LedgerLock lock(dir);

    std::vector<std::string> files;
    std::error_code ec;
    namespace fs = std::filesystem;
    fs::recursive_directory_iterator it(recordsDir, fs::directory_options::skip_permission_denied, ec), end;
    while (!ec && it != end) {
        const fs::directory_entry& e = *it;
        std::error_code ec2;
        if (e.is_regular_file(ec2) && e.path().extension() == ".json")
            files.push_back(e.path().string());
        it.increment(ec);
    }
    // Sorting gives the same row order on every run and fixes which record of a delivery is the
    // first, the one that lists its shared sources.
    std::sort(files.begin(), files.end());

    std::string index = std::string(kLedgerIndexHeader) + "\n";
    std::string sources = std::string(kLedgerSourcesHeader) + "\n";
    int count = 0;
    // One cache for the whole run: records of the same delivery that follow one another read their
    // block once.
    LedgerBlockCache blocks;
    std::set<std::string> blocksListed;
    for (const std::string& file : files) {
        std::string text;
        if (!Files::ReadFile(file, text, 1ull << 30))
            continue;
        JsonValue rec = ParseJsonDocument(text);
        if (!rec.IsObject()) {
            printf("[Ledger] rebuild: unparseable record skipped - %s\n", file.c_str());
            continue;
        }
        PrintIndexRow r;
        r.printId = LedgerJsonText(rec["printId"]);
        if (r.printId.empty())
            continue;
        std::string rel;
        // Stored relative to the ledger folder: with the ledger at "/d/Prints",
        // "/d/Prints/records/a.json" becomes "records/a.json". LookupRowsInside expects this form.
        if (file.size() > dir.size() + 1 && file.compare(0, dir.size() + 1, dir + "/") == 0)
            rel = file.substr(dir.size() + 1);
        if (rel.empty())
            rel = LedgerRecordRelPath(r.printId, LedgerJsonText(rec["createdUTC"]));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        r.printToken = LedgerJsonText(rec["printToken"]);
        r.createdUTC = LedgerJsonText(rec["createdUTC"]);
        r.operation = LedgerJsonText(rec["operation"]);
        r.outputName = LedgerJsonText(rec["outputName"]);
        r.outputPath = LedgerJsonText(rec["outputPath"]);
        r.durationSec = (float)rec["durationSec"].NumberOr(0.0);
        r.startTC = (float)rec["startTC"].NumberOr(0.0);
        double sr = rec["sampleRate"].NumberOr(0.0), ch = rec["channels"].NumberOr(0.0);
        // Converting an out-of-range double to int32_t is undefined; NaN fails both comparisons
        // and gives 0 as well.
        r.sampleRate = (sr > -2147483648.0 && sr < 2147483648.0) ? (int32_t)sr : 0;
        r.channels = (ch > -2147483648.0 && ch < 2147483648.0) ? (int32_t)ch : 0;
        r.channelLayout = LedgerJsonText(rec["channelLayout"]);
        r.projectName = LedgerJsonText(rec["project"]["name"]);
        r.projectUuid = LedgerJsonText(rec["project"]["uuid"]);
        r.parentPrintId = LedgerJsonText(rec["parentPrintId"]);
        r.outputHash = LedgerJsonText(rec["outputHash"]);
        r.pcmHash = LedgerJsonText(rec["audioFingerprint"]["pcmHash"]);
        r.recordPath = rel;
        // Raw columns must not break the row apart.
        for (std::string* raw : {&r.outputHash, &r.pcmHash})
            raw->erase(std::remove_if(raw->begin(), raw->end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
                       raw->end());
        // The row is added before the session block is tried, so a print whose block cannot be
        // read can still be found; only its sources are missing.
        index += LedgerIndexLine(r);
        index += '\n';
        // A delivery's shared sources are listed once, under its block's id,
        // with the first of its records.
        std::string blockId;
        if (!LedgerTakeSessionBlock(rec, &blocks, &blockId))
            printf("[Ledger] rebuild: the session block of %s cannot be read\n", file.c_str());
        else if (blockId.empty())
            LedgerRebuildRecordSources(rec, r.printId, sources);
        else if (blocksListed.insert(blockId).second)
            LedgerRebuildRecordSources(rec, blockId, sources);
        count++;
    }
    // The index is written first. If only the sources fail, the new index is already in place
    // although the result is -1.
    if (!AtomicWriteFile(dir + "/index.tsv", index) || !AtomicWriteFile(dir + "/sources.tsv", sources)) {
        printf("[Ledger] rebuild: index write FAILED\n");
        return -1;
    }
    printf("[Ledger] rebuilt index from %d record%s\n", count, count == 1 ? "" : "s");
    return count;
}

// ---------------------------------------------------------------------------
// [SECTION] lookups

// The rows whose column keyCol equals key; an unreadable index is rebuilt
// from the records and read once more.
static std::vector<PrintIndexRow> LedgerLookupWhere(int keyCol, const std::string& key)
{
    std::vector<PrintIndexRow> rows;
    // An index that reads well but holds no match returns here with no rows; a miss alone does not
    // cause a rebuild.
    if (LedgerLoadIndexWhere(rows, keyCol, key))
        return rows;
    if (LedgerRebuildIndex() >= 0 && LedgerLoadIndexWhere(rows, keyCol, key))
        return rows;
    return std::vector<PrintIndexRow>();
}

std::vector<PrintIndexRow> LedgerFindByToken(const std::string& token)
{
    if (token.empty())
        return std::vector<PrintIndexRow>();
    return LedgerLookupWhere(1, token);
}

std::vector<PrintIndexRow> LedgerFindByOutputHash(uint64_t hash)
{
    // Zero stands for no hash and must not be searched for as a value.
    if (hash == 0)
        return std::vector<PrintIndexRow>();
    return LedgerLookupWhere(14, Num::CFormat("%016llx", (unsigned long long)hash));
}

std::vector<PrintIndexRow> LedgerFindByPcmHash(const std::string& pcmHashText)
{
    if (pcmHashText.empty())
        return std::vector<PrintIndexRow>();
    return LedgerLookupWhere(15, pcmHashText);
}

// ---------------------------------------------------------------------------
// [SECTION] hashes and names

static inline uint64_t LedgerFnvByte(uint64_t h, uint8_t b)
{
    // One FNV-1a step: xor with the byte, then multiply, wrapping at 64 bits.
    return (h ^ b) * 0x100000001b3ULL;
}

// Hashes the decoded samples, then the frame count and channel count, so metadata changes around
// the same audio do not alter it. Zero means the file could not be opened or holds no frames.
// Stored hashes are compared with new ones, so the seed, the byte order and the trailing counts
// must not change.
uint64_t ComputePcmHash(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = OpenSoundFile(path, info);
    if (!f)
        return 0;
    if (info.channels <= 0 || info.frames <= 0) {
        sf_close(f);
        return 0;
    }
    const int ch = info.channels;
    // About 65536 samples per read whatever the channel count: stereo reads 32769 frames. The
    // added one keeps the block above zero for very large channel counts.
    const sf_count_t block = 65536 / ch + 1;
    std::vector<int32_t> buf((size_t)block * (size_t)ch);
    uint64_t h = 0x14650fb0739d0383ULL;
    uint64_t frames = 0;
    for (;;) {
        sf_count_t got = sf_readf_int(f, buf.data(), block);
        if (got <= 0)
            break;
        frames += (uint64_t)got;
        const size_t n = (size_t)got * (size_t)ch;
        for (size_t i = 0; i < n; i++) {
            // The bytes are taken from low to high by shifting, so the result does not depend on
            // the machine's byte order.
            uint32_t v = (uint32_t)buf[i];
            h = LedgerFnvByte(h, (uint8_t)v);
            h = LedgerFnvByte(h, (uint8_t)(v >> 8));
            h = LedgerFnvByte(h, (uint8_t)(v >> 16));
            h = LedgerFnvByte(h, (uint8_t)(v >> 24));
        }
    }
    sf_close(f);
    if (frames == 0)
        return 0;
    // The counts separate files with equal sample sequences: four mono frames and two stereo
    // frames could hold the same values.
    for (int i = 0; i < 8; i++)
        h = LedgerFnvByte(h, (uint8_t)(frames >> (8 * i)));
    const uint32_t c = (uint32_t)ch;
    for (int i = 0; i < 4; i++)
        h = LedgerFnvByte(h, (uint8_t)(c >> (8 * i)));
    // Zero is reserved for failure, so a real hash of 0 is reported as 1.
    return h == 0 ? 1 : h;
}

// Finds the first complete token: "~TW" and eight characters of the kCrockford alphabet. In
// "Boom~TW~TW0123ABCD.wav" the first mark fails at the second tilde and the search goes on to
// return "~TW0123ABCD".
std::string ExtractPrintTokenFromName(const std::string& name)
{
    size_t i = name.find("~TW");
    while (i != std::string::npos) {
        // Any later mark would have even fewer characters after it, so the search can stop.
        if (name.size() - i < 11)
            return std::string();
        bool ok = true;
        for (size_t k = i + 3; k < i + 11 && ok; k++) {
            char c = name[k];
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
            // strchr also finds the terminating null of the alphabet, so a null character must be
            // ruled out first.
            ok = c != 0 && std::strchr(kCrockford, c) != nullptr;
        }
        if (ok)
            return name.substr(i, 11);
        i = name.find("~TW", i + 1);
    }
    return std::string();
}

std::string LedgerLibraryNameFor(const std::string& path, const std::vector<std::string>& libraryRoots)
{
    const std::string* best = nullptr;
    for (const std::string& root : libraryRoots) {
        // Whole components only: "/Sounds" holds "/Sounds/a.wav", not "/SoundsExtra/a.wav".
        if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0 ||
            (path.size() > root.size() && root.back() != '/' && path[root.size()] != '/'))
            continue;
        // The longest root wins: with "/Sounds" and "/Sounds/Rain", the file "/Sounds/Rain/a.wav"
        // belongs to "Rain".
        if (!best || root.size() > best->size())
            best = &root;
    }
    if (!best)
        return std::string();
    size_t slash = best->find_last_of('/');
    return slash == std::string::npos ? *best : best->substr(slash + 1);
}

// ---------------------------------------------------------------------------
// [SECTION] line appends

void LedgerEnsureHeader(const std::string& path, const std::string& header)
{
    // Only a missing file gets the header; an existing one is not inspected.
    if (Files::Exists(path))
        return;
    LedgerAppendLine(path, header);
}

// Takes no lock itself; a caller that shares the file with other writers has to hold one around
// the call.
bool LedgerAppendLine(const std::string& path, const std::string& line)
{
    // A writer killed mid-append leaves a last line without its line feed;
    // joined to the next row it could read as a row naming the wrong record.
    std::string text;
    int64_t size = 0;
    if (Files::StatFile(path, &size, nullptr) && size > 0) {
        FILE* f = Files::OpenInput(path);
        if (f) {
            // Starting as a line feed means a failed seek or read adds no blank line.
            char last = '\n';
            if (fseeko(f, -1, SEEK_END) == 0 && fread(&last, 1, 1, f) == 1 && last != '\n')
                text += '\n';
            fclose(f);
        }
    }
    text += line;
    text += '\n';
    // The repairing line feed, the row and its own line feed go out in one append call, not in
    // separate ones.
    return Files::AppendText(path, text);
}
