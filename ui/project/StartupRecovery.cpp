/*
 * Turns untitled recovery files left by ended sessions into lastingly named ones and puts at most
 * one into ui.recoveryOfferPath. RunFor first renames files of other instances that no longer hold
 * their lock, then looks for this instance's own file. If that exists it becomes the offer and the
 * run ends there; otherwise the newest recovered file within the keep time is offered and older
 * ones are deleted. File errors are not reported; the file concerned is mostly just passed over.
 */
#include "ui/project/StartupRecovery.h"

#include "documents/ProjectLocks.h"
#include "model/UIState.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace StartupRecovery {

// 5 March 2024, 09:07:02 gives "20240305-090702", so names sort by time.
std::string StampText(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

namespace {

void RemoveLock(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file.string() + ".lock", ignored);
}

// rfind with position 0 can match at the start alone, so it does not search the rest of the name.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

void RunFor(const std::string& ownPath, std::time_t stampTime)
{
    if (ownPath.empty())
        return;
    const fs::path own(ownPath);
    const fs::path folder = own.parent_path();
    const std::string stamp = StampText(stampTime);

    // Other instances' files whose owner is gone.
    std::vector<fs::path> others;
    // Paths are collected first and renamed afterwards, so the folder does not change while it is
    // being listed.
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A lock file matches the name too; it goes with its recovery file,
        // and renaming a live instance's lock would leave its work unprotected.
        const bool isLock = name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0;
        if (StartsWith(name, "Untitled-") && name.find(".recovery.twproj") != std::string::npos && !isLock &&
            it->path() != own)
            others.push_back(it->path());
    }
    for (const fs::path& p : others) {
        if (ClassifyProjectLock(p.string()) == LockClass::OtherInstance)
            continue;
        const std::string name = p.filename().string();
        const size_t dot = name.find('.');
        // Skips the 9 characters of "Untitled-": "Untitled-4321.recovery.twproj" has its first dot
        // at 13 and gives "4321". This part keeps files renamed under the same stamp apart.
        const std::string instance = name.substr(9, dot - 9);
        std::error_code ignored;
        fs::rename(p, folder / ("Untitled.recovered-" + stamp + "-" + instance + ".twproj"), ignored);
        RemoveLock(p);
    }

    std::error_code sec;
    // symlink_status looks at the entry itself, so a link whose target is missing counts as
    // present too.
    if (fs::exists(fs::symlink_status(own, sec))) {
        if (ClassifyProjectLock(ownPath) == LockClass::OtherInstance)
            return;
        const fs::path renamed = folder / ("Untitled.recovered-" + stamp + ".twproj");
        std::error_code rec;
        fs::rename(own, renamed, rec);
        // Without the rename the next autosave could overwrite the file, so it is not offered and
        // its lock stays.
        if (rec)
            return;
        RemoveLock(own);
        ui.recoveryOfferPath = renamed.string();
        // An empty project path marks the offer as an untitled session's.
        ui.recoveryOfferProject.clear();
        printf("[Recovery] Unsaved untitled session found - offering %s\n", renamed.c_str());
        return;
    }

    // No own file: offer the newest earlier recovered file, drop the old ones.
    const fs::file_time_type now = fs::file_time_type::clock::now();
    fs::path best;
    fs::file_time_type bestTime{};
    bool have = false;
    std::vector<fs::path> recovered;
    // Also finds the files renamed above, as they now carry the recovered prefix. Renaming keeps
    // their modification time, so they compete by the age of their content.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (StartsWith(name, "Untitled.recovered-") && it->path().extension() == ".twproj")
            recovered.push_back(it->path());
    }
    for (const fs::path& p : recovered) {
        std::error_code tec;
        const fs::file_time_type t = fs::last_write_time(p, tec);
        if (tec)
            continue;
        const long long age = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
        // The limit is 2,592,000 seconds, inclusive. A file dated in the future has a negative age
        // and is kept.
        if (age <= kKeepSeconds) {
            if (!have || t > bestTime) {
                best = p;
                bestTime = t;
                have = true;
            }
        } else {
            std::error_code ignored;
            fs::remove(p, ignored);
        }
    }
    if (have) {
        ui.recoveryOfferPath = best.string();
        ui.recoveryOfferProject.clear();
    }
}

void Run() { RunFor(GetUntitledRecoveryPath(), std::time(nullptr)); }

} // namespace StartupRecovery
