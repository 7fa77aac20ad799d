/*
 * Copies shipped demo items into the user's content folder, remembers which were handed out, and
 * moves content from an old folder to a new one. InstallDemoContent runs Seed, which copies
 * missing items, orders the project times and updates the delivered list; its result then feeds
 * the library and recent-project lists before the preferences are saved. File errors are not
 * reported: an item that fails to copy stays off the list, so a later run tries it again.
 * MigrateUserContent works apart from all this.
 */
#include "app/UserContent.h"

#include "app/Preferences.h"
#include "library/LibPref.h"
#include "library/LibraryState.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/UserDirs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace DemoContent {

std::string Trim(const std::string& text)
{
    const char* ws = " \t\r\n";
    const size_t a = text.find_first_not_of(ws);
    if (a == std::string::npos)
        return std::string();
    const size_t b = text.find_last_not_of(ws);
    return text.substr(a, b - a + 1);
}

// Compares the common length first, then the sizes: "Ab" comes before "abc", while "Ab" and "ab"
// are equal, neither being less.
bool LessNoCase(const std::string& a, const std::string& b)
{
    if (b.empty())
        return false;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const int x = std::tolower((unsigned char)a[i]), y = std::tolower((unsigned char)b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool ReadDelivered(const std::string& path, std::set<std::string>& keys)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // A wrong header leaves keys untouched. Trim also lets a list with CRLF line ends pass, since
    // the file is read as binary.
    if (!in || !std::getline(in, line) || Trim(line) != kHeader)
        return false;
    while (std::getline(in, line)) {
        const std::string key = Trim(line);
        if (!key.empty())
            keys.insert(key);
    }
    return true;
}

std::vector<std::string> LauncherOrder(std::vector<std::string> names, const std::string& source)
{
    std::vector<std::string> out;
    std::ifstream in(source + "/launcher_order.txt", std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        const std::string name = Trim(line);
        if (name.empty() || name[0] == '#')
            continue;
        const auto it = std::find(names.begin(), names.end(), name);
        if (it != names.end()) {
            out.push_back(*it);
            // Erasing the match means a name listed twice is placed once, and what remains is the
            // unlisted rest. With names b, A, c and a file listing only c, the result is c, A, b.
            names.erase(it);
        }
    }
    std::sort(names.begin(), names.end(), LessNoCase);
    out.insert(out.end(), names.begin(), names.end());
    return out;
}

void Stamp(const std::string& path, fs::file_time_type time)
{
    std::error_code ec;
    // symlink_status keeps a link to a folder from being walked as if it were the folder.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code ignored;
            // last_write_time follows links, so stamping one would change the file it points to.
            if (!it->is_symlink(ignored))
                fs::last_write_time(it->path(), time, ignored);
        }
    }
    fs::last_write_time(path, time, ec);
}

SeedResult Seed(const std::string& source, const std::string& destination, bool force, fs::file_time_type now)
{
    SeedResult result;
    std::error_code ec;
    if (destination.empty() || !fs::is_directory(source, ec))
        return result;

    const std::string listPath = destination + "/.demo_version";
    std::set<std::string> delivered;
    // When the list is missing or unreadable, delivered stays empty and every item is considered
    // again; the target check below still protects what is already there.
    const bool listRead = ReadDelivered(listPath, delivered);
    const size_t listedBefore = delivered.size();
    std::vector<std::string> projectNames;

    for (const char* folder : kFolders) {
        const fs::path from = fs::path(source) / folder;
        if (!fs::is_directory(from, ec))
            continue;
        const fs::path to = fs::path(destination) / folder;
        fs::create_directories(to, ec);

        std::vector<fs::directory_entry> entries;
        for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            entries.push_back(*it);
        std::sort(entries.begin(), entries.end(),
                  [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });

        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name[0] == '.')
                continue;
            const std::string key = std::string(folder) + "/" + name;
            // A listed item is skipped even if its target is gone, which is how a user's deletion
            // is respected. Force passes this test but not the one for an existing target.
            if (!force && delivered.count(key))
                continue;
            const fs::path target = to / name;
            std::error_code sec;
            const fs::file_status st = fs::symlink_status(target, sec);
            // Recorded though not copied, so that deleting it later counts as the user's choice.
            // The status is that of the entry itself, so even a dangling link occupies the name.
            if (fs::exists(st)) {
                delivered.insert(key);
                continue;
            }
            // Any other error leaves it unknown whether something is there, so the item is neither
            // copied nor recorded.
            if (sec && sec != std::errc::no_such_file_or_directory)
                continue;

            std::error_code cec;
            const bool isDir = entry.is_directory(cec);
            if (isDir)
                fs::copy(entry.path(), target, fs::copy_options::recursive, cec);
            else
                fs::copy_file(entry.path(), target, cec);
            // A partial copy must go: the next run would take it for an existing target and record
            // it as delivered.
            if (cec) {
                std::error_code ignored;
                fs::remove_all(target, ignored);
                continue;
            }
            delivered.insert(key);
            Stamp(target.string(), now);
            result.count++;
            // Only a folder holding a project file of its own name counts, such as
            // "Song/Song.twproj"; other items in Projects are delivered but not listed.
            if (std::string(folder) == "Projects" && fs::is_regular_file(target / (name + ".twproj"), cec))
                projectNames.push_back(name);
            if (std::string(folder) == "Libraries" && isDir)
                result.libraries.push_back(target.string());
        }
    }

    const std::vector<std::string> ordered = LauncherOrder(projectNames, source);
    // Has to follow the copy loop, because Stamp gives every delivered item the same time and
    // would wipe out these offsets.
    for (size_t i = 0; i < ordered.size(); i++) {
        const fs::path file = fs::path(destination) / "Projects" / ordered[i] / (ordered[i] + ".twproj");
        std::error_code ignored;
        fs::last_write_time(file, now - std::chrono::minutes((long)i), ignored);
        result.projects.push_back(file.string());
    }

    // Keys are only ever added, so a larger size means new ones. Old keys are written back too,
    // even for items the source no longer has.
    if (!listRead || delivered.size() > listedBefore) {
        fs::create_directories(destination, ec);
        std::ofstream out(listPath, std::ios::binary | std::ios::trunc);
        out << kHeader << "\n";
        for (const std::string& key : delivered)
            out << key << "\n";
    }
    return result;
}

} // namespace DemoContent

void InstallDemoContent(bool force)
{
    const std::string content = GetUserContentDir();
    // An empty resource path would otherwise become "/DemoContent" at the root of the file system.
    if (ui.resourcePath.empty() || content.empty())
        return;
    const DemoContent::SeedResult result =
        DemoContent::Seed(ui.resourcePath + "/DemoContent", content, force, fs::file_time_type::clock::now());
    if (result.count == 0)
        return;
    for (const std::string& folder : result.libraries) {
        // A folder may already be among the loaded libraries or still waiting in the deferred
        // list; both are searched, by exact path, so it is not queued twice.
        bool known = false;
        for (const SFXLibrary& lib : sfxLib.libraries)
            known = known || lib.folder == folder;
        for (const LibPref& p : g_deferredLibPaths)
            known = known || p.path == folder;
        if (!known)
            g_deferredLibPaths.push_back(LibPref{folder, true, -1});
    }
    // Walks backwards so that the first project in launcher order is the last one added, and thus
    // the most recent.
    for (auto it = result.projects.rbegin(); it != result.projects.rend(); ++it)
        ui.AddRecentProject(*it);
    SavePrefs();
}

bool DemoContentShipped()
{
    if (ui.resourcePath.empty())
        return false;
    // Seed delivers only named, visible entries of these folders.
    for (const char* folder : DemoContent::kFolders) {
        // A missing folder only sets ec, which ends the loop at once and lets the next folder be
        // tried.
        std::error_code ec;
        const fs::path from = fs::path(ui.resourcePath) / "DemoContent" / folder;
        for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] != '.')
                return true;
        }
    }
    return false;
}

// Moves top-level entries only and never merges folders: if both directories hold "Projects", the
// old one stays where it is with everything in it.
void MigrateUserContent(const std::string& oldDir, const std::string& newDir)
{
    std::error_code ec;
    if (oldDir.empty() || !fs::exists(oldDir, ec))
        return;
    fs::create_directories(newDir, ec);
    // The names are collected first, because renaming entries during the walk could change what
    // the iterator returns.
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(oldDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    for (const fs::path& p : entries) {
        const fs::path target = fs::path(newDir) / p.filename();
        std::error_code sec;
        if (fs::exists(fs::symlink_status(target, sec)))
            continue;
        std::error_code ignored;
        // A rename cannot cross file systems; on failure the entry stays in the old folder, which
        // then is not empty and is kept.
        fs::rename(p, target, ignored);
    }
    std::error_code ignored;
    if (fs::is_empty(oldDir, ignored) && !ignored)
        fs::remove(oldDir, ignored);
}
