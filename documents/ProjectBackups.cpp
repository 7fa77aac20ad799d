#include "documents/ProjectBackups.h"

#include "platform/Files.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// ".backup10.twproj" is the longest suffix; a stem up to this length gives
// names of at most 255 bytes for every slot. Cutting the whole name instead
// would make long-named projects' slots end alike (or collide) and a rotation
// would then overwrite the backups it means to keep.
static constexpr size_t kMaxFileName = 255;
static constexpr size_t kMaxStem = kMaxFileName - (sizeof(".backup10.twproj") - 1);

static std::string BackupStem(const std::string& project)
{
    std::string name = Files::BaseName(project);
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (stem.size() <= kMaxStem) return stem;
    size_t cut = kMaxStem;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && ((unsigned char)stem[cut] & 0xC0) == 0x80) cut--;
    return stem.substr(0, cut);
}

static std::string BackupsFolder(const std::string& project)
{
    size_t slash = project.rfind('/');
    if (slash == std::string::npos) return "Backups";
    return project.substr(0, slash + 1) + "Backups";
}

std::string GetBackupPath(const std::string& project, int n)
{
    return BackupsFolder(project) + "/" + BackupStem(project) + ".backup" + std::to_string(n) + ".twproj";
}

bool HasBackups(const std::string& project)
{
    struct stat st;
    return lstat(GetBackupPath(project, 1).c_str(), &st) == 0;
}

static bool ModifiedNs(const std::string& path, long long* ns)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

bool BackupIsNewerThanProject(const std::string& project, const std::string& backup)
{
    long long p = 0, b = 0;
    if (!ModifiedNs(project, &p) || !ModifiedNs(backup, &b)) return false;
    return b > p;
}

void RotateBackups(const std::string& project)
{
    if (project.empty()) return;
    Files::MakeDirs(BackupsFolder(project));
    unlink(GetBackupPath(project, kBackupSlots).c_str());
    for (int n = kBackupSlots - 1; n >= 1; n--)
        rename(GetBackupPath(project, n).c_str(), GetBackupPath(project, n + 1).c_str());
}
