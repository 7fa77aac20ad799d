/*
 * Reads a text file, such as an EDL or change list, whole into memory, and defines the kept change
 * list.
 */
#include "conform/ConformIntake.h"
#include "conform/ConformJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string g_conformChangeList;

std::string ConformReadText(const std::string& path)
{
    constexpr off_t kMaxTextBytes = 64LL * 1024 * 1024;
    // Opened first, then checked: what is read is what was checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string text;
    struct stat st {};
    // A FIFO is turned away here as not regular; O_NONBLOCK above keeps opening one from waiting
    // for a writer.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTextBytes) {
        text.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        // After a short read, drops the zero bytes that were never filled.
        text.resize(got);
    }
    ::close(fd);
    return text;
}

