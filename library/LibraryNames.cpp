// Library names: sanitising, uniqueness (ASCII case-insensitive) and the name
// under which a folder is a library.
#include "library/LibraryState.h"

#include "platform/Seams.h"
#include "platform/TextRules.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool LibraryState::EqualsNoCase(const std::string& a, const std::string& b)
{
    return Text::EqualsNoCaseAscii(a, b);
}

// The result can be empty, for instance from "..."; RenameLibrary then refuses, while the palette
// and folder names fall back to a fixed word.
std::string LibraryState::SanitizeLibraryName(const std::string& name)
{
    std::string s;
    s.reserve(name.size());
    for (char ch : name) {
        // Unsigned, so that the bytes of UTF-8 characters, 128 and above, are not mistaken for
        // control characters.
        const unsigned char c = (unsigned char)ch;
        if (c < 32 || c == 127)
            continue;
        switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            s += '_';
            break;
        default:
            // Leaves the switch without appending, so "a..b" becomes "a.b".
            if (c == '.' && !s.empty() && s.back() == '.')
                break; // runs of dots become one
            s += ch;
        }
    }
    if (s.size() > (size_t)kMaxLibraryNameBytes) {
        size_t cut = kMaxLibraryNameBytes;
        // Never leave half a UTF-8 character: back up to its first byte.
        while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80)
            cut--;
        s.resize(cut);
    }
    // Trimming comes after the cut, since shortening can leave a dot or space at the end.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == '.' || s[b] == ' '))
        b++;
    while (e > b && (s[e - 1] == '.' || s[e - 1] == ' '))
        e--;
    s = s.substr(b, e - b);

    // Windows reserves these device names even with an extension, so only the part before the
    // first dot is compared: "con.fx" becomes "_con.fx".
    const std::string stem = s.substr(0, s.find('.'));
    bool reserved = EqualsNoCase(stem, "con") || EqualsNoCase(stem, "prn") || EqualsNoCase(stem, "aux") ||
                    EqualsNoCase(stem, "nul");
    // Covers com1 to com9 and lpt1 to lpt9.
    if (!reserved && stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const std::string head = stem.substr(0, 3);
        reserved = EqualsNoCase(head, "com") || EqualsNoCase(head, "lpt");
    }
    if (reserved)
        s.insert(s.begin(), '_');
    return s;
}

// Compares text only: case matters and links are not resolved, but "/sfx/" equals "/sfx".
bool LibraryState::SameFolderPath(const std::string& a, const std::string& b)
{
    return Text::StripTrailingSeparators(a) == Text::StripTrailingSeparators(b);
}

std::string LibraryState::LibraryFilePath(const std::string& name) const
{
    // Without a data folder there is no file, and callers test dataDir before they save or delete.
    if (dataDir.empty())
        return std::string();
    return dataDir + "/" + name + ".twlib";
}

// Whether a library file of name is stored in dir. File names differ by case
// on Linux, but library names must not: a file whose name matches without
// regard to ASCII case holds the name as well.
static bool LibraryFileExists(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    const std::string fileName = name + ".twlib";
    // The exact name is tried first, which spares listing the folder in the plain case.
    if (fs::exists(fs::path(dir) / fileName, ec))
        return true;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (LibraryState::EqualsNoCase(it->path().filename().string(), fileName))
            return true;
    }
    return false;
}

bool LibraryState::LibraryNameTaken(const std::string& name, int exceptIndex)
{
    for (size_t i = 0; i < libraries.size(); i++)
        if ((int)i != exceptIndex && EqualsNoCase(libraries[i].name, name))
            return true;
    // Has to return before the disk check, which would find the library's own file and report its
    // name as taken.
    if (exceptIndex >= 0 && exceptIndex < (int)libraries.size() && EqualsNoCase(libraries[exceptIndex].name, name))
        return false;
    if (scanning.load(std::memory_order_relaxed) && scanName == name)
        return true;
    {
        // The pending list is guarded by this mutex, so callers must not already hold it.
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (const SFXLibrary& p : pending)
            if (EqualsNoCase(p.name, name))
                return true;
    }
    if (dataDir.empty())
        return false;
    return LibraryFileExists(dataDir, name);
}

// Tries the name itself, then "Door 2" up to "Door 99".
std::string LibraryState::UniqueLibraryName(const std::string& base, int exceptIndex)
{
    if (!LibraryNameTaken(base, exceptIndex))
        return base;
    for (int n = 2; n <= 99; n++) {
        std::string candidate = base + " " + std::to_string(n);
        if (!LibraryNameTaken(candidate, exceptIndex))
            return candidate;
    }
    const int64_t now = (int64_t)Seams::WallSeconds();
    // The last four digits of the clock's seconds: 1700001234 gives "Door 1234".
    return base + " " + std::to_string(now % 10000);
}

std::string LibraryState::UniquePaletteName(const std::string& name)
{
    std::string base = SanitizeLibraryName(name);
    if (base.empty())
        base = "Palette";
    // -1 exempts no library, as the palette is a new one.
    return UniqueLibraryName(base, -1);
}

std::string LibraryState::LibraryNameForFolder(const std::string& folder)
{
    // A folder that is already a library keeps its name, so it does not become a second, numbered
    // one. Saved palettes are passed over even when their folder matches.
    for (const SFXLibrary& lib : libraries)
        if (!lib.savedPalette && SameFolderPath(lib.folder, folder))
            return lib.name;
    {
        // The lock ends with this block. UniqueLibraryName below locks the same mutex again, which
        // a std::mutex does not allow while it is held.
        std::lock_guard<std::mutex> lock(pendingMutex);
        for (const SFXLibrary& p : pending)
            if (SameFolderPath(p.folder, folder))
                return p.name;
    }
    std::string stem;
    try {
        // The stem drops a last extension, so a folder "Doors.v2" gives "Doors". Path conversion
        // can throw, and the name then falls back to "Library".
        stem = fs::path(Text::StripTrailingSeparators(folder)).stem().string();
    } catch (...) {
        stem.clear();
    }
    // The name becomes a file name in the data folder: a folder's own name may
    // hold control characters or line breaks.
    stem = SanitizeLibraryName(stem);
    if (stem.empty())
        stem = "Library";
    return UniqueLibraryName(stem, -1);
}
