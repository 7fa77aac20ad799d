#pragma once
// Per-user folders: preferences under $XDG_CONFIG_HOME/tarnwell, application
// data under $XDG_DATA_HOME/tarnwell, caches under $XDG_CACHE_HOME/tarnwell and
// user content under $HOME/Tarnwell. Read from the environment on every call so
// tests can point them at a temporary folder. Nothing is created here.
#include <string>

namespace UserDirs {

std::string Home();
std::string ConfigDir();     // $XDG_CONFIG_HOME/tarnwell
std::string PrefsPath();     // ConfigDir()/com.tarnwell.prefs
std::string DataDir();       // $XDG_DATA_HOME/tarnwell
std::string CacheDir();      // $XDG_CACHE_HOME/tarnwell
std::string ContentDir();    // $HOME/Tarnwell

} // namespace UserDirs

// The shell's folder services as the rest of the program names them. Both are
// empty when HOME is not set, and neither creates its folder.
std::string GetAppDataDir();      // library files, known locations
std::string GetUserContentDir();  // Bounces, Multichannel
// The preferences file. $XDG_CONFIG_HOME names its folder when set; otherwise
// it lies under HOME. Empty when neither is set: nothing is read or written.
std::string GetPrefsPath();
