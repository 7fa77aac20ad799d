#pragma once
// Texts numbered in the order they are first seen, found again by open
// addressing over the texts themselves (back to back, with their starts and
// the end): the word indexes of casting and Find read millions of runs of
// letters into vocabularies of tens of thousands, and a node per word would
// cost more than the words.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace TextIntern {

inline uint64_t HashBytes(const char* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)p[i]) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

// text and start belong to the caller; start holds 0 before the first text.
struct TokenTable {
    static constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> slots = std::vector<uint32_t>(1u << 12, kNone);
    std::string* text = nullptr;
    std::vector<uint32_t>* start = nullptr;

    // The slot holding tok, or the empty slot where it would go.
    size_t Slot(std::string_view tok) const
    {
        const size_t mask = slots.size() - 1;
        size_t i = HashBytes(tok.data(), tok.size()) & mask;
        while (slots[i] != kNone) {
            const uint32_t t = slots[i];
            const size_t len = (*start)[t + 1] - (*start)[t];
            if (len == tok.size() && std::memcmp(text->data() + (*start)[t], tok.data(), len) == 0)
                break;
            i = (i + 1) & mask;
        }
        return i;
    }

    // The id of tok, kNone when it was never interned.
    uint32_t Find(std::string_view tok) const { return slots[Slot(tok)]; }

    // The id of tok, the next one when it is new.
    uint32_t Intern(std::string_view tok)
    {
        const size_t i = Slot(tok);
        if (slots[i] != kNone)
            return slots[i];
        const uint32_t t = (uint32_t)start->size() - 1;
        text->append(tok.data(), tok.size());
        start->push_back((uint32_t)text->size());
        slots[i] = t;
        if ((size_t)(t + 1) * 2 > slots.size())
            Grow();
        return t;
    }

    void Grow()
    {
        std::vector<uint32_t> old(slots.size() * 2, kNone);
        old.swap(slots);
        const size_t mask = slots.size() - 1;
        for (uint32_t t : old) {
            if (t == kNone)
                continue;
            size_t i = HashBytes(text->data() + (*start)[t], (*start)[t + 1] - (*start)[t]) & mask;
            while (slots[i] != kNone)
                i = (i + 1) & mask;
            slots[i] = t;
        }
    }
};

} // namespace TextIntern
