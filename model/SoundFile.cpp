#include "model/SoundFile.h"

#include "platform/Files.h"

#include <unistd.h>

SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info)
{
    info = SF_INFO{};
    const int fd = Files::OpenInputFd(path);
    if (fd < 0)
        return nullptr;
    SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf)
        ::close(fd);
    return sf;
}
