/*
 * Gives a test process a home folder of its own and small helpers for files, locales and folder
 * walks. The home path sits in one static string: UseTemporaryHome fills it and points the
 * environment there, scratch folders are made below it, and RemoveTemporaryHome deletes the whole
 * tree at the end. Code that reads HOME or the XDG variables must therefore run after the home is
 * set.
 */
#include "tests/support/TestEnv.h"

#include "tests/support/TestShell.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace TestEnv {

static std::string s_home;

void UseTemporaryHome()
{
    // mkdtemp writes the final name over the X's, so it needs this string's own writable buffer.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tw-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (!made) {
        fprintf(stderr, "[Test] cannot create a temporary home folder\n");
        abort();
    }
    s_home = made;
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (s_home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (s_home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (s_home + "/.cache").c_str(), 1);
}

void RemoveTemporaryHome()
{
    // Setting TW_KEEP_TEST_HOME to any value, even an empty one, leaves the folder on disk.
    if (s_home.empty() || getenv("TW_KEEP_TEST_HOME"))
        return;
    std::error_code ec;
    std::filesystem::remove_all(s_home, ec);
}

const std::string& Home()
{
    if (s_home.empty())
        UseTemporaryHome();
    return s_home;
}

std::string MakeScratchDir(const std::string& hint)
{
    // One counter serves all hints: "a" then "b" give a-0 and b-1.
    static std::atomic<int> s_counter{0};
    std::string dir = Home() + "/" + hint + "-" + std::to_string(s_counter.fetch_add(1));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

MemoryScratch::MemoryScratch(const std::string& hint)
{
    std::string pattern = "/dev/shm/tw-" + hint + "-XXXXXX";
    struct statvfs vfs;
    // Widened to 64 bits before multiplying. With 4096-byte blocks, more than 16384 must be free
    // (64 MiB); mkdtemp comes last, so no folder is made without room.
    if (statvfs("/dev/shm", &vfs) == 0 && (uint64_t)vfs.f_bavail * vfs.f_frsize > (64ull << 20) &&
        mkdtemp(pattern.data())) {
        dir = pattern;
        own_ = true;
    } else {
        dir = MakeScratchDir(hint);
    }
}

MemoryScratch::~MemoryScratch()
{
    // The fallback folder lies below the temporary home and goes with it.
    if (!own_)
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

std::string ReadBytes(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool UseCommaLocale()
{
    const std::string dir = MakeScratchDir("locale");
    const char* src = "comment_char %\nescape_char /\n"
                      "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n"
                      "LC_MONETARY\ncopy \"POSIX\"\nEND LC_MONETARY\n"
                      "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n"
                      "LC_TIME\ncopy \"POSIX\"\nEND LC_TIME\nLC_MESSAGES\ncopy \"POSIX\"\nEND LC_MESSAGES\n";
    if (!WriteBytes(dir + "/comma.src", src))
        return false;
    int status = -1;
    TestShell::Run("localedef -i '" + dir + "/comma.src' -f ANSI_X3.4-1968 '" + dir + "/comma' 2>&1", &status);
    // The C library searches LOCPATH for the folder "comma", so this must precede setlocale, whose
    // result alone decides success.
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "comma") != nullptr;
}

std::vector<std::string> FilesBelow(const std::string& dir, const std::vector<std::string>& exts)
{
    std::vector<std::string> out;
    std::error_code ec;
    namespace fs = std::filesystem;
    // An error ends the walk and keeps the files found so far; a missing folder gives an empty
    // list.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec))
            continue;
        std::string ext = it->path().extension().string();
        for (char& c : ext)
            c = (char)std::tolower((unsigned char)c);
        if (exts.empty() || std::find(exts.begin(), exts.end(), ext) != exts.end())
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace TestEnv
