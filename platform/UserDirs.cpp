/*
 * Builds per-user paths from environment variables that are looked up again on each call, so no
 * state is kept. The namespace's functions end in some path whatever the environment holds, while
 * the global ones return an empty string when no variable gives a base.
 */
#include "platform/UserDirs.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace UserDirs {

std::string Home()
{
    const char* h = getenv("HOME");
    if (h && *h) return h;
    // Without HOME the password database answers for the real user id, and "/tmp" is the last
    // resort.
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

// An XDG variable counts only when it holds an absolute path.
static std::string Xdg(const char* var, const char* fallbackUnderHome)
{
    const char* v = getenv(var);
    if (v && v[0] == '/') return v;
    return Home() + "/" + fallbackUnderHome;
}

std::string ConfigDir() { return Xdg("XDG_CONFIG_HOME", ".config") + "/tarnwell"; }
std::string PrefsPath() { return ConfigDir() + "/com.tarnwell.prefs"; }
std::string DataDir() { return Xdg("XDG_DATA_HOME", ".local/share") + "/tarnwell"; }
std::string CacheDir() { return Xdg("XDG_CACHE_HOME", ".cache") + "/tarnwell"; }
std::string ContentDir() { return Home() + "/Tarnwell"; }

} // namespace UserDirs

static bool HomeSet()
{
    const char* h = getenv("HOME");
    return h && *h;
}

std::string GetAppDataDir() { return HomeSet() ? UserDirs::DataDir() : std::string(); }
std::string GetUserContentDir() { return HomeSet() ? UserDirs::ContentDir() : std::string(); }

std::string GetPrefsPath()
{
    // An absolute XDG_CONFIG_HOME is enough by itself, even with HOME unset.
    const char* x = getenv("XDG_CONFIG_HOME");
    if ((x && x[0] == '/') || HomeSet())
        return UserDirs::PrefsPath();
    return std::string();
}
