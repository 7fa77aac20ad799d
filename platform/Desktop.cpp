/*
 * Hands folders, files and https addresses to xdg-open, run as a child process. Reveal, OpenFile
 * and OpenUrl check their argument first and then share Spawn, which starts the helper and records
 * its process id in s_children. A true result says that the helper was started, not that it opened
 * anything. ReapChildren has to be called from time to time, or exited helpers stay behind as
 * zombies and the list grows.
 */
#include "platform/Desktop.h"

#include "platform/Files.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Desktop {
namespace {

std::mutex s_mutex;
std::vector<pid_t> s_children; // guarded by s_mutex

// Starts xdg-open with one argument; stdin, stdout and stderr go to /dev/null
// and no other descriptor of ours reaches it.
bool Spawn(const std::string& arg)
{
    // A leading '-' would be read by xdg-open as an option, since the argument is passed without a
    // separator before it.
    if (arg.empty() || arg[0] == '-')
        return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closing starts at 3 and comes after the three opens, so the new standard descriptors
    // survive.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, and pid is meaningful only
    // when it returns 0.
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_children.push_back(pid);
    return true;
}

} // namespace

bool FileTypeAllowed(const std::string& path)
{
    static const char* const kTypes[] = {
        // sound
        "wav", "aif", "aiff", "flac", "ogg", "mp3", "w64", "caf", "bwf",
        // picture
        "mp4", "mov", "m4v", "avi", "mkv", "webm", "mxf", "png", "jpg", "jpeg",
        // interchange and sessions
        "aaf", "edl", "rpp", "ptx", "twproj", "twtrace",
        // plain documents
        "pdf", "html", "htm", "txt", "md", "csv", "tsv", "json",
    };
    // The table holds lower-case extensions without the dot, so "Take.WAV" is compared as "wav".
    const std::string ext = Files::ExtensionLower(path);
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return ext == t; });
}

bool UrlAllowed(const std::string& url)
{
    if (url.size() <= 8 || url.compare(0, 8, "https://") != 0)
        return false;
    // No white space or control characters: one address, nothing more.
    return std::none_of(url.begin(), url.end(), [](char c) { return (unsigned char)c <= ' ' || c == 0x7f; });
}

bool Reveal(const std::string& path)
{
    // xdg-open cannot select an item, so the folder holding it is opened,
    // for a folder as for a file (as the desktop's viewer would show it).
    if (path.empty())
        return false;
    // Without this, "/music/takes/" could name itself as its own folder; stripped to
    // "/music/takes", it gives "/music".
    const std::string item = Text::StripTrailingSeparators(path);
    const std::string folder = item == "/" ? item : Files::DirName(item);
    return Files::IsDirectory(folder) && Spawn(folder);
}

bool OpenFile(const std::string& path)
{
    if (path.empty() || (!Files::IsDirectory(path) && !FileTypeAllowed(path)))
        return false;
    return Spawn(path);
}

bool OpenUrl(const std::string& url)
{
    return UrlAllowed(url) && Spawn(url);
}

bool HelperAvailable()
{
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // "<=" lets a trailing empty entry be looked at: for "/usr/bin:" the second round starts at 9,
    // the string's size, and yields "".
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty entry in PATH stands for the current directory.
        if (dir.empty())
            dir = ".";
        const std::string tool = dir + "/xdg-open";
        // Folders can pass X_OK too, hence the test for a regular file.
        if (Files::IsRegularFile(tool) && access(tool.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void ReapChildren()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_children.erase(std::remove_if(s_children.begin(), s_children.end(),
                                    [](pid_t pid) {
                                        int status;
                                        // WNOHANG gives 0 for a helper still running, which keeps
                                        // it in the list. ECHILD means there is no such child left
                                        // to wait for, so the entry is dropped as well.
                                        const pid_t r = waitpid(pid, &status, WNOHANG);
                                        return r == pid || (r < 0 && errno == ECHILD);
                                    }),
                     s_children.end());
}

void WaitChildrenForTests()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    for (pid_t pid : s_children) {
        int status;
        // A signal can interrupt the wait, so EINTR tries again; other errors give up on this
        // child.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    s_children.clear();
}

} // namespace Desktop
