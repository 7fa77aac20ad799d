#include "model/SoundFile.h"

#include "platform/Files.h"

#include <mutex>
#include <unistd.h>

SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info)
{
    // libsndfile writes the reason of a failed open into one buffer every
    // thread shares: the export's workers and the scanners open at once.
    static std::mutex s_openMutex;
    info = SF_INFO{};
    const int fd = Files::OpenInputFd(path);
    if (fd < 0)
        return nullptr;
    std::lock_guard<std::mutex> hold(s_openMutex);
    SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf)
        ::close(fd);
    return sf;
}
