/*
 * Finds which mount holds a path and derives a name and date for that volume. Every system read
 * goes through the function pointers in g_seam, so the choosing logic runs the same on real or
 * canned answers. A path is matched against the parsed mount table first, and the resulting Mount
 * then supplies the device number for the label lookup and the mount point for the fallback name.
 */
#include "platform/Volumes.h"

#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Volumes {

static std::string SystemMountInfo()
{
    std::ifstream f("/proc/self/mountinfo");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// udev writes unsafe bytes of a label as \xNN.
static std::string DecodeLabel(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Only a complete escape is decoded, so "My\x20Disk" becomes "My Disk", while a backslash
        // without two hex digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit((unsigned char)s[i + 2]) &&
            std::isxdigit((unsigned char)s[i + 3])) {
            out.push_back((char)std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

static std::string SystemLabelOf(const std::string& device)
{
    DIR* d = ::opendir("/dev/disk/by-label");
    if (!d)
        return "";
    std::string found;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // stat follows the link to the device node, so st_rdev is the number of the device itself,
        // in the same "major:minor" form as the mount table's.
        if (::stat(("/dev/disk/by-label/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        if (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) == device) {
            found = DecodeLabel(name);
            break;
        }
    }
    ::closedir(d);
    return found;
}

static bool SystemBirthTime(const std::string& path, int64_t* seconds)
{
    struct statx stx;
    // Some file systems (overlays among them) answer a birth time of 0: none.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME) ||
        stx.stx_btime.tv_sec <= 0)
        return false;
    *seconds = stx.stx_btime.tv_sec;
    return true;
}

static bool SystemChangeTime(const std::string& path, int64_t* seconds)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    *seconds = st.st_ctime;
    return true;
}

static std::string SystemHostName()
{
    char buf[256] = {};
    // The last byte is held back from the call, so the zeroed buffer stays terminated even if a
    // long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

Seam SystemSeam()
{
    return Seam{SystemMountInfo, SystemLabelOf, SystemBirthTime, SystemChangeTime, SystemHostName};
}

Seam g_seam = SystemSeam();

// Mount points escape space, tab, newline and backslash as octal.
static std::string DecodeMountPoint(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A first digit of at most 3 keeps the value within a byte. "\040" gives 0 * 64 + 4 * 8 +
        // 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back((char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<Mount> ParseMountInfo(const std::string& text)
{
    std::vector<Mount> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // Lines with too few fields, or whose mount point is not absolute, are skipped and the
        // rest still parsed.
        if (!(fields >> id >> parent >> device >> root >> point) || point.empty() || point[0] != '/')
            continue;
        out.push_back(Mount{DecodeMountPoint(point), device});
    }
    return out;
}

bool MountOf(const std::string& path, Mount& out)
{
    const std::vector<Mount> mounts = ParseMountInfo(g_seam.mountInfo());
    bool found = false;
    for (const Mount& m : mounts) {
        // The character after the prefix must be a slash, so "/media/a" holds "/media/a/x" but not
        // "/media/ab". "/" is tested by itself because it already ends in the slash.
        const bool holds = m.point == "/" || path == m.point ||
                           (path.size() > m.point.size() && path.compare(0, m.point.size(), m.point) == 0 &&
                            path[m.point.size()] == '/');
        // The >= lets a later mount on the same point replace the earlier one.
        if (holds && (!found || m.point.size() >= out.point.size())) {
            out = m;
            found = true;
        }
    }
    return found;
}

std::string VolumeName(const Mount& m)
{
    const std::string label = g_seam.labelOf(m.device);
    if (!label.empty())
        return label;
    const size_t slash = m.point.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < m.point.size())
        return m.point.substr(slash + 1);
    return m.point == "/" ? g_seam.hostName() : "";
}

int64_t VolumeSeconds(const std::string& mountPoint)
{
    int64_t s = 0;
    // The change time is asked for only when the birth time fails.
    if (g_seam.birthTime(mountPoint, &s) || g_seam.changeTime(mountPoint, &s))
        return s;
    return 0;
}

} // namespace Volumes
