/*
 * Turns a library into tab-separated text and back. Writing builds the whole text in memory, key
 * lines first and then one record per file, and hands it to the atomic writer in one piece.
 * Reading takes the text line by line: the version line has to come before the records, because it
 * decides how many columns each one is split into. When all lines are read, multichannel groups
 * are worked out anew and the assembled sets registered. AppendRecord and ParseFileLine must list
 * the columns in the same order, since nothing in a record names them.
 */
#include "library/LibraryFile.h"

#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "library/SFXLibrary.h"
#include "model/AtomicWriteFile.h"
#include "model/FileResolver.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

// 2 GiB, passed to ReadFile as the size limit for a library file.
static constexpr uint64_t kMaxLibraryFileBytes = 2ull << 30;

// The writer puts the version number directly after this prefix. The keys below include their
// trailing space, so what follows a matched prefix is the bare value.
static const char kHeaderPrefix[] = "# Tarnwell SFX Library v";
static const char kFolderKey[] = "# folder: ";
static const char kFilesKey[] = "# files: ";
static const char kScannedKey[] = "# scanned: ";
static const char kSavedPaletteKey[] = "# savedPalette: ";
static const char kPaletteInterpretKey[] = "# paletteInterpret: ";
static const char kDisableGroupingKey[] = "# mmDisableGrouping: ";
static const char kPreviousNameKey[] = "# previousName: ";

// ---------------------------------------------------------------- writing

// "%g" with 6 significant digits, independent of the locale.
static void PutFloat(std::string& out, float v)
{
    // Six significant digits with sign and exponent fit easily, so the result code needs no check.
    // Values are rounded: 0.123456789 is stored as 0.123457 and 1234567 as 1.23457e+06, while
    // 44100 stays exact.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), (double)v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
}

template <class I>
static void PutInt(std::string& out, I v, int base = 10)
{
    // Enough for base 10, where a 64-bit value takes at most 20 characters. A much smaller base
    // would need a larger buffer.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
    out.append(buf, r.ptr);
}

static void PutHex16(std::string& out, uint64_t v)
{
    static const char kDigits[] = "0123456789abcdef";
    char buf[16];
    // Fills the buffer from the lowest digit backwards, so leading zeros are kept: 0x1f becomes
    // 000000000000001f.
    for (int i = 15; i >= 0; i--, v >>= 4)
        buf[i] = kDigits[v & 15];
    out.append(buf, 16);
}

// The column order is the file format: 37 fixed columns, then description and keywords. A new
// fixed column belongs after the 37th and needs a higher version plus a matching step in
// ParseFileLine, otherwise existing files would be read shifted.
static void AppendRecord(std::string& out, const AudioFileInfo& f)
{
    const char tab = '\t';
    out += TsvEscape(f.path); out += tab;
    out += TsvEscape(f.name); out += tab;
    PutFloat(out, f.duration); out += tab;
    PutFloat(out, f.sampleRate); out += tab;
    PutInt(out, f.channels); out += tab;
    PutInt(out, f.bitDepth); out += tab;
    for (int k = 0; k < 5; k++) {
        PutFloat(out, f.bandEnergy[k]);
        out += tab;
    }
    // Columns 12 to 22, in the same order as floats12to22 in ParseFileLine.
    const float measured[] = {f.centroid, f.highRatio, f.weight, f.dynamicsDb, f.peakPos, f.zeroCross,
                              f.crestDb, f.rmsDb, f.timeCentroid, f.flux, f.pitchHz};
    for (float v : measured) {
        PutFloat(out, v);
        out += tab;
    }
    PutInt(out, f.midiNote); out += tab;
    const float pitchAndShape[] = {f.pitchCents, f.pitchConfidence, f.flatness, f.harmonicity, f.onsetPos,
                                   f.attackTime};
    for (float v : pitchAndShape) {
        PutFloat(out, v);
        out += tab;
    }
    // Written without escaping and read back the same way, so an id must not contain a tab or a
    // line break.
    out += f.fileId; out += tab;
    PutHex16(out, f.contentHash); out += tab;
    PutInt(out, f.fileSize); out += tab;
    PutInt(out, f.mtime); out += tab;
    PutInt(out, f.mmGroup); out += tab;
    PutInt(out, f.layoutClass); out += tab;
    PutInt(out, f.interpret); out += tab;
    PutFloat(out, f.inharmonicity); out += tab;
    out += TsvEscape(f.description); out += tab;
    out += TsvEscape(f.keywords);
    out += '\n';
}

// Optional settings get a line only when they differ from their default, so a missing key line
// leaves the reader's field as it was.
std::string LibraryFileText(const SFXLibrary& lib)
{
    std::string out;
    // An estimate to avoid repeated growth, not a limit: 1000 files reserve 400256 bytes.
    out.reserve(256 + lib.files.size() * 400);
    out += kHeaderPrefix;
    PutInt(out, kLibraryFileVersion);
    out += '\n';
    // Key lines are escaped like the text columns: a folder or an earlier name
    // holding a line break must not start a line of its own.
    out += kFolderKey; out += TsvEscape(lib.folder); out += '\n';
    // Informative only: LoadLibrary does not read the count back but keeps whatever records it can
    // parse.
    out += kFilesKey; PutInt(out, (uint64_t)lib.files.size()); out += '\n';
    if (lib.scanned > 0) {
        out += kScannedKey; PutInt(out, lib.scanned); out += '\n';
    }
    if (lib.savedPalette)
        out += "# savedPalette: 1\n";
    if (lib.paletteInterpret != 0) {
        out += kPaletteInterpretKey; PutInt(out, lib.paletteInterpret); out += '\n';
    }
    if (lib.mmDisableGrouping)
        out += "# mmDisableGrouping: 1\n";
    // One line per earlier name, oldest first, because RenameLibrary appends; the reader restores
    // the same order.
    for (const std::string& prev : lib.previousNames) {
        out += kPreviousNameKey; out += TsvEscape(prev); out += '\n';
    }
    for (const AudioFileInfo& f : lib.files)
        AppendRecord(out, f);
    return out;
}

bool SaveLibrary(const SFXLibrary& library, const std::string& path)
{
    return AtomicWriteFile(path, LibraryFileText(library));
}

// ---------------------------------------------------------------- reading

static bool StartsWith(std::string_view s, const char* prefix)
{
    const size_t n = strlen(prefix);
    // The length test must come first: a view has no terminating null, and memcmp would read past
    // a short line.
    return s.size() >= n && memcmp(s.data(), prefix, n) == 0;
}

// Columns 3 to 29 and 37: a number, else 0.
static float ColFloat(std::string_view s)
{
    // Parsing stops at the first character that does not fit, so "12abc" gives 12. Text without a
    // leading number, or a value outside the range of double such as 1e999, gives 0.
    double v = 0.0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc())
        return 0.0f;
    // Out of float range: the nearest infinity, not an undefined conversion.
    if (v > FLT_MAX) return HUGE_VALF;
    if (v < -FLT_MAX) return -HUGE_VALF;
    return (float)v;
}

// On failure out keeps its value, and several callers rely on that to retain a default, such as
// the version or a file's mtime.
template <class I>
static bool ParseInt(std::string_view s, I& out, int base = 10)
{
    I v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc())
        return false;
    out = v;
    return true;
}

// Parses in 64 bits and clamps, so 3000000000 becomes 2147483647 instead of wrapping. Text that is
// no number, or is too large even for 64 bits, gives the fallback.
static int32_t ColInt(std::string_view s, int32_t fallback)
{
    long long v = 0;
    if (!ParseInt(s, v))
        return fallback;
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return (int32_t)v;
}

// Splits a file line into its columns as the version lays them out.
struct LineCursor {
    // A view into the loaded text, as are the columns handed out; they must be copied before that
    // text goes away.
    std::string_view rest;
    // Needed besides an empty rest: after "a" and a tab, rest is empty but one more, empty column
    // is still due.
    bool done = false;

    // The next tab-separated column; false when the line has ended.
    bool Next(std::string_view& col)
    {
        if (done)
            return false;
        size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) {
            col = rest;
            done = true;
        } else {
            col = rest.substr(0, tab);
            rest.remove_prefix(tab + 1);
        }
        return true;
    }
    // Everything after the preceding tab, tabs included.
    bool Rest(std::string_view& col)
    {
        if (done)
            return false;
        col = rest;
        done = true;
        return true;
    }
};

// Expects a freshly constructed f: from column 30 on, a column that is absent leaves the field as
// constructed. Each step consumes one column, so the statements cannot be reordered.
static bool ParseFileLine(std::string_view line, int version, AudioFileInfo& f)
{
    LineCursor c{line};
    std::string_view col;
    if (!c.Next(col)) return false;
    f.path = TsvUnescape(col);
    if (c.Next(col)) f.name = TsvUnescape(col);

    // Columns 3 to 29: missing or malformed values read as 0, not as defaults.
    float* const floats3to4[] = {&f.duration, &f.sampleRate};
    for (float* p : floats3to4)
        *p = c.Next(col) ? ColFloat(col) : 0.0f;
    f.channels = c.Next(col) ? ColInt(col, 0) : 0;
    // Whatever the line says, the channel count ends up between 0 and 64.
    if (f.channels < 0) f.channels = 0;
    if (f.channels > 64) f.channels = 64;
    f.bitDepth = c.Next(col) ? ColInt(col, 0) : 0;
    for (int k = 0; k < 5; k++)
        f.bandEnergy[k] = c.Next(col) ? ColFloat(col) : 0.0f;
    float* const floats12to22[] = {&f.centroid, &f.highRatio, &f.weight, &f.dynamicsDb, &f.peakPos, &f.zeroCross,
                                   &f.crestDb, &f.rmsDb, &f.timeCentroid, &f.flux, &f.pitchHz};
    for (float* p : floats12to22)
        *p = c.Next(col) ? ColFloat(col) : 0.0f;
    f.midiNote = c.Next(col) ? ColInt(col, 0) : 0;
    float* const floats24to29[] = {&f.pitchCents, &f.pitchConfidence, &f.flatness, &f.harmonicity, &f.onsetPos,
                                   &f.attackTime};
    for (float* p : floats24to29)
        *p = c.Next(col) ? ColFloat(col) : 0.0f;

    // The number of columns before the free texts. Versions below 4 have 29, version 4 has 32,
    // version 6 has 6 + 28 = 34 and so ends with mmGroup, and version 11 has 37.
    int fixed = 29;
    if (version >= 10) fixed = 37;
    else if (version >= 8) fixed = 36;
    else if (version >= 4) fixed = version == 4 ? 32 : version + 28; // 5..7 -> 33..35

    // In these steps fixed is tested before Next is called, because Next consumes a column. In a
    // version 4 record column 33 is already the description and must not be taken for mtime.
    if (fixed >= 30 && c.Next(col)) f.fileId = std::string(col);
    if (fixed >= 31 && c.Next(col)) {
        uint64_t h = 0;
        // The hash is hexadecimal, as PutHex16 writes it; unreadable text gives 0 rather than a
        // partial setup.
        f.contentHash = ParseInt(col, h, 16) ? h : 0;
    }
    if (fixed >= 32 && c.Next(col)) ParseInt(col, f.fileSize);
    if (fixed >= 33 && c.Next(col)) ParseInt(col, f.mtime);
    if (fixed >= 34 && c.Next(col)) ParseInt(col, f.mmGroup);
    // The fallback -1 makes LayoutNameForPath derive the class from the channel count.
    if (fixed >= 35 && c.Next(col)) f.layoutClass = ColInt(col, -1);
    if (fixed >= 36 && c.Next(col)) f.interpret = ColInt(col, 0);
    if (fixed >= 37 && c.Next(col)) f.inharmonicity = ColFloat(col);

    // The last text takes the whole remainder, so stray tabs stay in it instead of cutting it off.
    // Before version 9 that last text is the description and there are no keywords.
    if (version >= 9) {
        if (c.Next(col)) f.description = TsvUnescape(col);
        if (c.Rest(col)) f.keywords = TsvUnescape(col);
    } else {
        if (c.Rest(col)) f.description = TsvUnescape(col);
    }
    return true;
}

bool LoadLibrary(const std::string& path, SFXLibrary& library)
{
    std::string text;
    // Reading comes before any change, so a failed read leaves library untouched.
    if (!Files::ReadFile(path, text, kMaxLibraryFileBytes))
        return false;

    // Only files and lookup are emptied here. Settings without a key line keep their old value and
    // previous names accumulate, so callers wanting exactly the file's content pass a new
    // SFXLibrary, as LoadAll does.
    library.files.clear();
    library.lookup.reset();
    // Applies when the version line is missing or unreadable: 29 fixed columns, then the
    // description.
    int version = 3;
    FileResolver& resolver = GetFileResolver();

    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a line feed still counts; pos then passes the end and the loop
        // stops.
        if (nl == std::string::npos)
            nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        // Line feeds inside texts are escaped, so a carriage return before the
        // line feed can only come from a converted file.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (line[0] == '#') {
            std::string_view v;
            if (StartsWith(line, kHeaderPrefix)) {
                v = line.substr(strlen(kHeaderPrefix));
                ParseInt(v, version);
                library.fileVersion = version;
            } else if (StartsWith(line, kFolderKey)) {
                library.folder = TsvUnescape(line.substr(strlen(kFolderKey)));
            } else if (StartsWith(line, kScannedKey)) {
                ParseInt(line.substr(strlen(kScannedKey)), library.scanned);
            } else if (StartsWith(line, kSavedPaletteKey)) {
                // The key alone switches the setting on; the value after it is not looked at.
                library.savedPalette = true;
            } else if (StartsWith(line, kPaletteInterpretKey)) {
                ParseInt(line.substr(strlen(kPaletteInterpretKey)), library.paletteInterpret);
            } else if (StartsWith(line, kDisableGroupingKey)) {
                library.mmDisableGrouping = true;
            } else if (StartsWith(line, kPreviousNameKey)) {
                library.previousNames.push_back(TsvUnescape(line.substr(strlen(kPreviousNameKey))));
            }
            // Lines starting with # never reach the record parser, so unknown keys are skipped
            // without harm to the rest.
            continue;
        }
        try {
            AudioFileInfo f;
            if (!ParseFileLine(line, version, f) || f.path.empty())
                continue;
            // Tells the resolver which path, hash and size belong to this id. It has to happen
            // before f is moved into the list below.
            if (!f.fileId.empty())
                resolver.RegisterKnown(FileRef{f.fileId, f.path, f.contentHash, f.fileSize});
            library.files.push_back(std::move(f));
        } catch (...) {
            // One bad line is skipped alone.
        }
    }

    // The name is not stored in the text, so renaming the file on disk renames the library.
    library.name = std::filesystem::path(path).stem().string();
    // mmRole has no column and must be set here in either case. With grouping disabled, a group
    // number read from the file is discarded too.
    if (library.mmDisableGrouping) {
        for (AudioFileInfo& f : library.files) {
            f.mmGroup = 0;
            f.mmRole = -1;
        }
    } else {
        MultiMono::DetectGroups(library.files);
    }
    // Has to follow the grouping above, so that the sets are registered from the final groups and
    // roles.
    MultiMonoAssembly::RegisterSets(library.files);
    library.FilesChanged();
    // A library without files still counts as loaded if it names its folder.
    return !library.files.empty() || !library.folder.empty();
}
