/*
 * Answers questions about paths, opens and reads input files, appends text, pushes written data to
 * the disk and turns free text into usable file names. ReadFile and OpenInput both go through
 * OpenInputFd, which hands out descriptors of regular files only. The functions that split, join
 * and sanitize names work on the text alone and do not touch the disk. WriteBehind keeps its
 * progress between calls, so Advance expects a byte count that grows.
 */
#include "platform/Files.h"

#include "platform/TextRules.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Files {

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows links, so a link counts as what it points to and a dangling link does not exist
// here.
bool Exists(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool StatFile(const std::string& path, int64_t* size, int64_t* mtimeNs)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size) *size = (int64_t)st.st_size;
    // Widened to 64 bits before scaling: 2 s and 5 ns become 2,000,000,005.
    if (mtimeNs) *mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

int OpenInputFd(const std::string& path, std::string* err)
{
    if (path.empty()) {
        if (err) *err = "No file name was given.";
        return -1;
    }
    // O_NONBLOCK so opening a FIFO cannot hang; the mode check below refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (err) *err = std::string("Cannot open ") + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor rather than the path, so the file examined is the one that
    // will be read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        if (err) *err = path + " is not a regular file.";
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode was needed only for the open; callers get an ordinary blocking descriptor.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

FILE* OpenInput(const std::string& path, std::string* err)
{
    int fd = OpenInputFd(path, err);
    if (fd < 0)
        return nullptr;
    // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        if (err) *err = std::string("Cannot open ") + path + ": " + strerror(errno);
    }
    return f;
}

bool ReadFile(const std::string& path, std::string& out, uint64_t maxBytes, std::string* err)
{
    int fd = OpenInputFd(path, err);
    if (fd < 0)
        return false;
    struct stat st;
    // The limit is checked before memory is taken, and a file of exactly maxBytes passes. Bytes
    // added to the file after this are not read, as the buffer keeps this size.
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size > maxBytes) {
        close(fd);
        if (err) *err = path + " is too large to read.";
        return false;
    }
    std::string data;
    data.resize((size_t)st.st_size);
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    // A file that shrank while being read gives what was there.
    data.resize(got);
    close(fd);
    // Swapped in only at the end, so the failures above leave out untouched.
    out.swap(data);
    return true;
}

bool SyncFd(int fd)
{
    // Stricter than FileOps::Sync: a file that does not support fsync counts as a failure here.
    return fsync(fd) == 0;
}

// Takes the total written so far, not the size of the last piece. Up to handed, write-back has
// been started; up to dropped, it has also been waited for and the pages released from the cache.
void WriteBehind::Advance(uint64_t written)
{
    // The last few megabytes stay cached: waiting on pieces still in flight
    // would stall the writer on every call.
    constexpr uint64_t kKeptBytes = 8u << 20;
    if (fd < 0 || written <= handed)
        return;
    sync_file_range(fd, (off_t)handed, (off_t)(written - handed), SYNC_FILE_RANGE_WRITE);
    handed = written;
    // With nothing dropped yet, reaching 16 MiB releases the first 8 MiB; the next release comes
    // at 24 MiB. Each wait thus covers at least 8 MiB.
    if (written < dropped + 2 * kKeptBytes)
        return;
    const uint64_t upto = written - kKeptBytes;
    sync_file_range(fd, (off_t)dropped, (off_t)(upto - dropped),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // Must follow the wait above, because the kernel drops only clean pages and would keep those
    // still being written.
    posix_fadvise(fd, (off_t)dropped, (off_t)(upto - dropped), POSIX_FADV_DONTNEED);
    dropped = upto;
}

bool SyncDir(const std::string& dir)
{
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string DirName(const std::string& path)
{
    size_t p = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a", so the result can always be opened as a
    // folder name and is never empty.
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string BaseName(const std::string& path)
{
    size_t p = path.find_last_of('/');
    // A path that ends in a slash gives an empty name.
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string StemName(const std::string& path)
{
    std::string base = BaseName(path);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base;
}

std::string ExtensionLower(const std::string& path)
{
    std::string base = BaseName(path);
    size_t p = base.find_last_of('.');
    // A leading dot marks a hidden file, not an extension: ".wav" gives nothing, "Mix.WAV" gives
    // "wav".
    if (p == std::string::npos || p == 0) return "";
    return Text::LowerAscii(std::string_view(base).substr(p + 1));
}

std::string Join(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool PathIsInside(const std::string& p, const std::string& folder)
{
    // Compares whole components of the text without following links. Against "/a/b", "/a/b/c"
    // gives "c" and is inside, "/a/bc" gives "../bc" and is not, and the folder itself gives "."
    // and is not. An absolute path against a relative one gives an empty result.
    const std::filesystem::path rel = std::filesystem::path(p).lexically_relative(std::filesystem::path(folder));
    if (rel.empty())
        return false;
    const std::string first = rel.begin()->string();
    return first != ".." && first != ".";
}

bool AppendText(const std::string& path, const std::string& text)
{
    // O_APPEND puts each write at the current end even when others append too. O_NOFOLLOW refuses
    // a link as the last component, and O_NONBLOCK keeps a FIFO without a reader from hanging the
    // open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += (size_t)n;
    }
    ::close(fd);
    return ok;
}

bool MakeDirs(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The folder's presence decides, not ec, so one that already existed or was made by another
    // process meanwhile counts as success.
    return IsDirectory(dir);
}

std::string SanitizePathComponent(const std::string& name, size_t maxBytes)
{
    std::string out;
    out.reserve(name.size());
    // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and fall under
    // the control character test.
    for (unsigned char c : name) {
        const bool bad = c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                         c == '?' || c == '\\' || c == '|';
        out += bad ? '_' : (char)c;
    }
    if (out.size() > maxBytes) {
        size_t cut = maxBytes;
        // Backs up to the start of a UTF-8 character so none is split. "abcé" is 5 bytes; with
        // maxBytes 4 the cut lands inside é, moves to 3 and leaves "abc".
        while (cut > 0 && ((unsigned char)out[cut] & 0xC0) == 0x80)
            cut--;
        out.resize(cut);
    }
    // Comes after the cut, which can expose a new trailing space or dot. It also empties "..",
    // which then becomes "_".
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty())
        return "_";
    // A name that starts with "-" reads as an option to any tool it is passed to.
    if (out[0] == '-')
        out[0] = '_';
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot is compared, in upper case.
    const size_t dot = out.find('.');
    std::string stem = out.substr(0, dot);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                        (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
                         stem[3] >= '1' && stem[3] <= '9');
    // The underscore goes before the first dot to change the stem and keep the extension:
    // "con.txt" becomes "con_.txt" and "nul" becomes "nul_".
    if (device)
        out.insert(dot == std::string::npos ? out.size() : dot, "_");
    return out;
}

std::string SanitizeName(const std::string& name, const std::string& fallback)
{
    // Leading dots and dashes would make a hidden file, "..", or an option.
    size_t b = 0;
    while (b < name.size() && (name[b] == '.' || name[b] == '-' || name[b] == ' ')) b++;
    // DEL is a control character in a listing, though Windows allows it.
    std::string rest = name.substr(b);
    for (char& c : rest)
        if ((unsigned char)c == 0x7f) c = '_';
    // Reached for names such as "..." or "- -". The fallback is returned as given, so the caller
    // must pass a usable name.
    if (rest.empty())
        return fallback;
    return SanitizePathComponent(rest, 200);
}

} // namespace Files
