#pragma once
// The preferences file: settings that outlive a project, one "key=value" line
// each, under $XDG_CONFIG_HOME/tarnwell (GetPrefsPath, platform/UserDirs.h).
// Values the program cannot use are clamped or ignored, never reported: a
// damaged file can only bring back defaults. UI thread only.
#include <cstdint>
#include <string>

// Rewrites the whole file through a temporary file and a rename, creating its
// folder. A failed write keeps the previous file and says so on standard
// output. True when stored, or when there is no preferences path.
bool SavePrefs();

// Once at start-up (the first frame, after the libraries): resets the state
// the file does not keep, loads the bus-template store, reads the file and
// applies it. A missing or oversized file leaves the defaults.
void LoadPrefs();

namespace Prefs {

// A preferences file is a few kilobytes; a larger one is not ours.
constexpr uint64_t kMaxFileBytes = 1u << 20;
// Lines are read in pieces of at most this many bytes.
constexpr size_t kMaxLineBytes = 1023;

// The text SavePrefs writes.
std::string BuildText();
// Reads a file's text and runs the end-of-load steps, as LoadPrefs does after
// opening the file (tests and the fuzz harness).
void LoadText(const std::string& text);

} // namespace Prefs
