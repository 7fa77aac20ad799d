#pragma once
// The fuzz harnesses' seed corpora (tests/fuzz/corpus/<kind>/), written by the
// program's own writers in the tests that make them. A test that makes seeds
// writes them into a scratch folder and checks they read deep; with
// TW_FUZZ_SEEDS_OUT naming a folder (the corpus folder, to refresh it) it
// writes them there too. The committed files are checked the same way.
// Header-only: the corpus folder comes from the test binary's definition.
#include "tests/support/TestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace FuzzSeeds {

// The committed corpus of a kind.
inline std::string CommittedDir(const std::string& kind)
{
#ifdef TW_FUZZ_CORPUS_DIR
    return std::string(TW_FUZZ_CORPUS_DIR) + "/" + kind;
#else
    return std::string();
#endif
}

// Writes a seed of the kind under name: into the scratch folder given, and
// into $TW_FUZZ_SEEDS_OUT/<kind> when that is set. The scratch path.
inline std::string Put(const std::string& scratch, const std::string& kind, const std::string& name,
                       const std::string& bytes)
{
    const std::string path = scratch + "/" + kind + "/" + name;
    TestEnv::WriteBytes(path, bytes);
    if (const char* out = std::getenv("TW_FUZZ_SEEDS_OUT"); out && *out)
        TestEnv::WriteBytes(std::string(out) + "/" + kind + "/" + name, bytes);
    return path;
}

// The seeds of a kind in a folder (committed or scratch), sorted.
inline std::vector<std::string> In(const std::string& dir) { return TestEnv::FilesBelow(dir); }

} // namespace FuzzSeeds
