#pragma once
// Per-process temporary home and scratch folders for tests.
#include <string>
#include <vector>

namespace TestEnv {

// Creates a temporary folder and sets HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME below it. Called once by the test main.
void UseTemporaryHome();
void RemoveTemporaryHome();
// The temporary home folder.
const std::string& Home();

// A new empty folder below the temporary home, unique per call.
std::string MakeScratchDir(const std::string& hint = "scratch");

// A new empty folder on a memory file system when the machine has one with
// room (else a scratch folder as above), removed with the object. Runs that
// create and sync thousands of small files take minutes on a busy disk and
// seconds there.
struct MemoryScratch {
    std::string dir;
    explicit MemoryScratch(const std::string& hint);
    ~MemoryScratch();
    MemoryScratch(const MemoryScratch&) = delete;
    MemoryScratch& operator=(const MemoryScratch&) = delete;

private:
    bool own_ = false;
};

// Writes bytes to path (creating parent folders); false on failure.
bool WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

// The regular files at any depth below dir whose extension is one of exts
// (lower case with the dot, matched in any case; none given: every file),
// sorted. For the real-file tests, whose folders hold files of other kinds
// and folders of their own.
std::vector<std::string> FilesBelow(const std::string& dir, const std::vector<std::string>& exts = {});

// Switches the process (LC_ALL) to a locale whose decimal mark is a comma,
// built from a tiny source into a scratch folder because systems rarely have
// one installed. False when it could not be made (the caller skips). The
// caller sets "C" back.
bool UseCommaLocale();

} // namespace TestEnv
