// The mount table reading behind a session's volume: escapes decoded, the
// longest mount point that holds a folder (at a component boundary, the later
// of two equal ones), and the name's fallbacks.
#include "platform/Volumes.h"

#include <gtest/gtest.h>

namespace {

struct VolumesCanned {
    Volumes::Seam saved = Volumes::g_seam;
    static inline std::string s_info;
    explicit VolumesCanned(const std::string& info)
    {
        s_info = info;
        Volumes::g_seam.mountInfo = [] { return s_info; };
        Volumes::g_seam.labelOf = [](const std::string& dev) { return dev == "8:2" ? std::string("My Disk") : std::string(); };
        Volumes::g_seam.hostName = [] { return std::string("host"); };
    }
    ~VolumesCanned() { Volumes::g_seam = saved; }
};

} // namespace

TEST(Volumes, MountTableAndNames)
{
    const std::string info = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "23 22 8:2 / /mnt/ext\\040drive rw - ext4 /dev/sdb1 rw\n"
                             "24 22 8:3 / /mnt/ex rw - ext4 /dev/sdc1 rw\n"
                             "25 22 0:40 / /mnt/ext\\040drive rw - tmpfs tmpfs rw\n"
                             "garbage line\n";
    const std::vector<Volumes::Mount> mounts = Volumes::ParseMountInfo(info);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[1].point, "/mnt/ext drive");
    EXPECT_EQ(mounts[1].device, "8:2");

    VolumesCanned canned(info);
    const struct {
        const char* path;
        const char* point;
        const char* name;
    } cases[] = {
        {"/home/ana", "/", "host"},
        {"/mnt/ext drive/Proj", "/mnt/ext drive", "ext drive"}, // the later mount covers the labelled one
        {"/mnt/ext drive", "/mnt/ext drive", "ext drive"},
        {"/mnt/extra", "/", "host"}, // "/mnt/ex" holds only its own folders
        {"/mnt/ex/a", "/mnt/ex", "ex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Volumes::Mount m;
        ASSERT_TRUE(Volumes::MountOf(c.path, m));
        EXPECT_EQ(m.point, c.point);
        EXPECT_EQ(Volumes::VolumeName(m), c.name);
    }
    EXPECT_EQ(Volumes::VolumeName(Volumes::Mount{"/mnt/ext drive", "8:2"}), "My Disk");
    VolumesCanned empty("");
    Volumes::Mount m;
    EXPECT_FALSE(Volumes::MountOf("/x", m));
}
