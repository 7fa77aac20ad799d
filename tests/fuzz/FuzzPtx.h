#pragma once
// What every Pro Tools session harness checks: an edit that succeeds leaves a
// tree that holds, and an edit that is refused leaves the session byte for
// byte and block for block as it was.
#include "export/protools/PtxFile.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace FuzzPtx {

inline bool TreeEqual(const std::vector<Ptx::Block>& a, const std::vector<Ptx::Block>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].offset != b[i].offset || a[i].size != b[i].size || a[i].type != b[i].type ||
            a[i].contentType != b[i].contentType || !TreeEqual(a[i].children, b[i].children))
            return false;
    return true;
}

inline void Step(Ptx::File& f, const std::function<bool()>& op)
{
    const std::vector<uint8_t> bytes = f.bytes;
    const std::vector<Ptx::Block> tree = f.blocks;
    std::string why;
    if (op()) {
        if (!Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why))
            std::abort();
    } else if (f.bytes != bytes || !TreeEqual(f.blocks, tree)) {
        std::abort();
    }
}

} // namespace FuzzPtx
