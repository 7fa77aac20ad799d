#pragma once
// Where a folder's file system is mounted, the volume's name and its creation
// date, for files that record their place the way a Mac does. Linux keeps no
// volume names or dates of its own: the name is the file system's label (the
// link under /dev/disk/by-label whose target is the mount's device), else the
// mount point's last component, else the host name for "/"; the date is the
// mount point's birth time, else its change time, else 0.
#include <cstdint>
#include <string>
#include <vector>

namespace Volumes {

struct Mount {
    std::string point;  // the mount point, escapes decoded
    std::string device; // "major:minor"
};

// What the functions below read from the system. Tests replace members with
// canned answers and put the saved seam back afterwards.
struct Seam {
    std::string (*mountInfo)();                          // the text of /proc/self/mountinfo, "" when unreadable
    std::string (*labelOf)(const std::string& device);   // the label of a "major:minor" device, "" for none
    bool (*birthTime)(const std::string& path, int64_t* unixSeconds);
    bool (*changeTime)(const std::string& path, int64_t* unixSeconds);
    std::string (*hostName)();
};
extern Seam g_seam;
Seam SystemSeam();

std::vector<Mount> ParseMountInfo(const std::string& text);
// The mount that holds an absolute, resolved path: the longest mount point
// that is the path or one of its folders (of equal ones the later, which
// covers the earlier). False when none does.
bool MountOf(const std::string& path, Mount& out);
// "" when no name can be found.
std::string VolumeName(const Mount& m);
// Unix seconds of the volume's creation as far as it can be told, 0 when not.
int64_t VolumeSeconds(const std::string& mountPoint);

} // namespace Volumes
