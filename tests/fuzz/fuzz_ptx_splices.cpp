// libFuzzer harness for splice sets: the input becomes a set of splices
// (position, bytes removed, a parent picked among the blocks or not, inserted
// bytes, sometimes a whole block) against a fixed builder session, with an
// expected block count. Never a crash; a set that applies leaves a tree that
// holds against its bytes, and one that is refused leaves bytes and tree as
// they were. Seeds: any bytes (an empty corpus is fine).
#include "export/protools/PtxFile.h"
#include "export/protools/PtxSplices.h"
#include "tests/support/PtxBuilder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

bool FzSameTree(const std::vector<Ptx::Block>& a, const std::vector<Ptx::Block>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].offset != b[i].offset || a[i].type != b[i].type || a[i].size != b[i].size ||
            a[i].contentType != b[i].contentType || !FzSameTree(a[i].children, b[i].children))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Ptx::File s_base = [] {
        std::mt19937 rng(7);
        Ptx::File f;
        f.LoadBytes(PtxBuild::Build(PtxBuild::RandomSession(rng, 40, 6)).scrambled);
        return f;
    }();
    static const std::vector<uint32_t> s_offsets = [] {
        std::vector<uint32_t> o;
        Ptx::Walk(s_base.blocks, [&](const Ptx::Block& b, int) { o.push_back(b.offset); });
        return o;
    }();
    static const std::vector<uint8_t> s_block = PtxBuild::NodeBytes(PtxBuild::Leaf(0x33, 0x1003, {1, 2, 3}));
    if (size < 1)
        return 0;
    const uint32_t len = (uint32_t)s_base.bytes.size();
    const int expected = data[0] % 4;
    std::vector<Ptx::Splice> set;
    size_t i = 1;
    while (i + 5 <= size && set.size() < 16) {
        Ptx::Splice s;
        // Positions mostly near blocks' edges, where the rules bite.
        const uint32_t near = s_offsets[data[i] % s_offsets.size()];
        s.pos = near + (uint32_t)(int8_t)data[i + 1];
        if (data[i + 2] & 0x80)
            s.pos = (uint32_t)(data[i + 1] | data[i + 2] << 8) % (len + 2);
        s.removed = data[i + 3] % 8;
        const uint8_t p = data[i + 4];
        s.parent = p < 128 ? 0 : s_offsets[p % s_offsets.size()] + (p % 7 == 0 ? 1 : 0);
        i += 5;
        if (i < size) {
            const size_t n = data[i] % 16;
            i++;
            if (n == 15) {
                s.inserted = s_block;
            } else {
                for (size_t k = 0; k < n && i < size; k++, i++)
                    s.inserted.push_back(data[i]);
            }
        }
        set.push_back(s);
    }
    Ptx::File f = s_base;
    f.atomic = false;
    if (Ptx::ApplySplices(f, set, expected)) {
        std::string why;
        if (!Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why))
            std::abort();
    } else if (f.bytes != s_base.bytes || !FzSameTree(f.blocks, s_base.blocks)) {
        std::abort();
    }
    return 0;
}
