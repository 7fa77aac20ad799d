#include "ui/widgets/DrawMemo.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <utility>

uint64_t g_drawMemoReplays = 0;

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kPrime4 = 0x85ebca77c2b2ae63ull;
constexpr uint64_t kPrime5 = 0x27d4eb2f165667c5ull;

uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Round(uint64_t lane, uint64_t w) { return Rotl(lane + w * kPrime2, 31) * kPrime1; }

// Spreads every input bit over the whole result.
uint64_t Avalanche(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

uint64_t ReadLE64(const unsigned char* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

} // namespace

void DrawMemoKey::AddListLook(const ImDrawList* list)
{
    AddFloat(list->_Data->TexUvWhitePixel.x);
    AddFloat(list->_Data->TexUvWhitePixel.y);
    AddFloat(list->_FringeScale);
    Add((uint32_t)list->Flags);
}

uint64_t DrawMemoKeyHash(const DrawMemoKey& key)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (int i = 0; i < key.count; i++) h = (h ^ (uint64_t)key.words[i]) * kFnvPrime;
    return h;
}

// The lanes take each word through a multiply-rotate-multiply round: a plain
// multiply only carries a change upwards, so changes confined to the top
// bits of two words (a float's sign and exponent) could cancel each other.
uint64_t MemoContentHash(const void* bytes, size_t length, uint64_t seed)
{
    const unsigned char* p = (const unsigned char*)bytes;
    // Four lanes held in registers: the peaks of a long block are hashed on
    // every frame the block is drawn, replay or not.
    uint64_t l0 = seed ^ kGolden, l1 = seed, l2 = seed ^ 0x5c85d784589e975aull, l3 = seed ^ 0x88611e08e17d05ecull;
    const size_t strides = length / 32;
    for (size_t s = 0; s < strides; s++) {
        const unsigned char* q = p + s * 32;
        l0 = Round(l0, ReadLE64(q));
        l1 = Round(l1, ReadLE64(q + 8));
        l2 = Round(l2, ReadLE64(q + 16));
        l3 = Round(l3, ReadLE64(q + 24));
    }
    uint64_t h = Rotl(l0, 1) + Rotl(l1, 7) + Rotl(l2, 12) + Rotl(l3, 18);
    h += (uint64_t)length;
    size_t i = strides * 32;
    for (; i + 8 <= length; i += 8) h = Rotl(h ^ Round(0, ReadLE64(p + i)), 27) * kPrime1 + kPrime4;
    for (; i < length; i++) h = Rotl(h ^ (p[i] * kPrime5), 11) * kPrime1;
    return Avalanche(h);
}

uint64_t HashMixBytes(uint64_t h, const void* bytes, size_t length)
{
    const unsigned char* p = (const unsigned char*)bytes;
    uint64_t a = h, b = h ^ kGolden;
    const size_t blocks = length / 16;
    for (size_t i = 0; i < blocks; i++) {
        a = Round(a, ReadLE64(p + i * 16));
        b = Round(b, ReadLE64(p + i * 16 + 8));
    }
    for (size_t i = blocks * 16; i < length; i++) a = Rotl(a ^ (p[i] * kPrime5), 11) * kPrime1;
    return Avalanche(b ^ (uint64_t)length ^ (Rotl(a, 29) * kGolden));
}

bool DrawMemoUse::Begin(DrawMemo& memo, ImDrawList* drawList, const DrawMemoKey& key)
{
    list = drawList;
    record = false;
    entry = nullptr;

    const int f = ImGui::GetFrameCount();
    if (f != memo.frame) {
        // Only entries used in the frame just before survive.
        if (f == memo.frame + 1)
            std::swap(memo.current, memo.previous);
        else
            memo.previous.clear();
        memo.current.clear();
        memo.frame = f;
    }

    const uint64_t h = memo.keyHash(key);
    auto it = memo.current.find(h);
    if (it == memo.current.end()) {
        auto old = memo.previous.find(h);
        if (old != memo.previous.end()) {
            it = memo.current.emplace(h, std::move(old->second)).first;
            memo.previous.erase(old);
        } else {
            it = memo.current.emplace(h, DrawMemo::Entry{}).first;
        }
    }
    DrawMemo::Entry& e = it->second;
    entry = &e;

    const bool same = e.seen > 0 && e.count == key.count &&
                      std::equal(e.words, e.words + e.count, key.words);
    if (same) {
        if (e.lastFrame != memo.frame) e.seen++;
    } else {
        // New, or another key with the same hash: never replay its drawing.
        std::copy(key.words, key.words + key.count, e.words);
        e.count = key.count;
        e.seen = 1;
        e.recorded = false;
        std::vector<ImDrawVert>().swap(e.vertices);
        std::vector<ImDrawIdx>().swap(e.indices);
    }
    e.lastFrame = memo.frame;

    if (!e.recorded) {
        record = e.seen > 1;
        vtxCount = list->VtxBuffer.Size;
        idxCount = list->IdxBuffer.Size;
        cmdCount = list->CmdBuffer.Size;
        vtxCurrentIdx = list->_VtxCurrentIdx;
        vtxOffset = list->_CmdHeader.VtxOffset;
        return false;
    }

    const int v = (int)e.vertices.size(), n = (int)e.indices.size();
    if (v > 0 && n > 0) {
        list->PrimReserve(n, v);
        memcpy(list->_VtxWritePtr, e.vertices.data(), (size_t)v * sizeof(ImDrawVert));
        // Taken after the reservation, which may have started a new vertex
        // offset. A steady frame puts the drawing where it was recorded: the
        // indices then copy as they are.
        const unsigned int base = list->_VtxCurrentIdx;
        ImDrawIdx* __restrict out = list->_IdxWritePtr;
        const ImDrawIdx* __restrict in = e.indices.data();
        if (base == e.base) {
            memcpy(out, in, (size_t)n * sizeof(ImDrawIdx));
        } else {
            const ImDrawIdx shift = (ImDrawIdx)(base - e.base); // wraps like the indices
            for (int i = 0; i < n; i++) out[i] = (ImDrawIdx)(in[i] + shift);
        }
        list->_VtxWritePtr += v;
        list->_IdxWritePtr += n;
        list->_VtxCurrentIdx += (unsigned int)v;
    }
    g_drawMemoReplays++;
    return true;
}

void DrawMemoUse::End()
{
    if (!record || !entry) return;
    record = false;
    if (list->CmdBuffer.Size != cmdCount || list->_CmdHeader.VtxOffset != vtxOffset) return;
    if (list->VtxBuffer.Size < vtxCount || list->IdxBuffer.Size < idxCount) return;
    DrawMemo::Entry& e = *entry;
    e.vertices.assign(list->VtxBuffer.Data + vtxCount, list->VtxBuffer.Data + list->VtxBuffer.Size);
    e.indices.assign(list->IdxBuffer.Data + idxCount, list->IdxBuffer.Data + list->IdxBuffer.Size);
    e.base = vtxCurrentIdx;
    e.recorded = true;
}
