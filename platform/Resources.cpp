/*
 * Finds the resources folder from an environment override or the executable's place on disk.
 */
#include "platform/Resources.h"

#include <cstdlib>
#include <unistd.h>

std::string ExecutableDir()
{
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    std::string path(buf, (size_t)n);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ResourcesDir()
{
    const char* env = getenv("TW_RESOURCES");
    if (env && env[0])
        return env;
    std::string dir = ExecutableDir();
    return dir.empty() ? std::string("resources") : dir + "/resources";
}
