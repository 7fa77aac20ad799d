#pragma once
// Shared by the session writer's tests: the parsed tree compared with the
// builder's, deep, with the first difference named; files in and out.
#include "export/protools/PtxFile.h"
#include "tests/support/PtxBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace PtxTest {

// "" when the trees agree, else where they first differ.
inline std::string TreeDiff(const std::vector<Ptx::Block>& got, const std::vector<PtxBuild::Laid>& want,
                            const std::string& at = "")
{
    if (got.size() != want.size())
        return at + ": " + std::to_string(got.size()) + " blocks, expected " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        const Ptx::Block& g = got[i];
        const PtxBuild::Laid& w = want[i];
        char here[160];
        std::snprintf(here, sizeof here, "%s/%zu@%u", at.c_str(), i, w.offset);
        if (g.offset != w.offset || g.type != w.type || g.size != w.size || g.contentType != w.contentType) {
            char text[400];
            std::snprintf(text, sizeof text, "%s: got off %u type %u size %u ct %04x, expected type %u size %u ct %04x",
                          here, g.offset, g.type, g.size, g.contentType, w.type, w.size, w.contentType);
            return text;
        }
        const std::string d = TreeDiff(g.children, w.kids, here);
        if (!d.empty())
            return d;
    }
    return "";
}

// Two parsed trees, deep: offsets, types, sizes, content types and children.
inline bool SameTree(const std::vector<Ptx::Block>& a, const std::vector<Ptx::Block>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].offset != b[i].offset || a[i].type != b[i].type || a[i].size != b[i].size ||
            a[i].contentType != b[i].contentType || !SameTree(a[i].children, b[i].children))
            return false;
    return true;
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)b.data(), (std::streamsize)b.size());
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A File holding a built session as a loader would leave it.
inline Ptx::File Loaded(const PtxBuild::Built& b)
{
    Ptx::File f;
    f.LoadBytes(b.scrambled);
    return f;
}

// Where the sessions the tests make stay, as seeds for the fuzz harnesses.
inline std::string SeedDir(const std::string& kind)
{
    const std::string dir = std::string(TW_TEST_OUTPUT_DIR) + "/ptx/" + kind;
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace PtxTest
