#pragma once
// A cache that replays an unchanged piece of immediate-mode drawing instead of
// computing it again. The caller describes everything its drawing depends on
// in a key; a key drawn in every frame is computed on its first frame,
// computed and recorded on its second, and replayed from its third on. One
// frame without the key drops it. UI thread only, inside a frame.
//
//   DrawMemoUse use;
//   if (!use.Begin(s_memo, list, key)) {
//       ... draw into list ...
//       use.End();
//   }
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

// The words a memoised drawing depends on: floats by their bit patterns, flags
// as 0 or 1, 64-bit values as two words, low word first.
struct DrawMemoKey {
    static constexpr int kMaxWords = 48;
    uint32_t words[kMaxWords] = {};
    int count = 0;

    // Words past the 48th are dropped (and fail a debug assertion): no caller
    // needs as many.
    void Add(uint32_t w)
    {
        IM_ASSERT(count < kMaxWords);
        if (count < kMaxWords) words[count++] = w;
    }
    void AddFloat(float f)
    {
        uint32_t w;
        memcpy(&w, &f, sizeof w);
        Add(w);
    }
    void AddBool(bool b) { Add(b ? 1u : 0u); }
    void Add64(uint64_t v)
    {
        Add((uint32_t)v);
        Add((uint32_t)(v >> 32));
    }
    void AddPointer(const void* p) { Add64((uint64_t)(uintptr_t)p); }
    // What every drawing looks like through the list: its white-pixel texture
    // coordinate, fringe scale and flags.
    void AddListLook(const ImDrawList* list);
};

// FNV-1a over the key's words.
uint64_t DrawMemoKeyHash(const DrawMemoKey& key);

struct DrawMemo {
    struct Entry {
        uint32_t words[DrawMemoKey::kMaxWords] = {};
        int count = 0;
        int seen = 0;      // distinct frames in a row that used the key
        int lastFrame = -1;
        bool recorded = false;
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices; // as recorded, for a first vertex at index base
        unsigned int base = 0;
    };

    std::unordered_map<uint64_t, Entry> current;  // used this frame
    std::unordered_map<uint64_t, Entry> previous; // used last frame
    int frame = -1;
    // Tests force collisions through this.
    uint64_t (*keyHash)(const DrawMemoKey&) = DrawMemoKeyHash;
};

// Replays so far, for diagnostics.
extern uint64_t g_drawMemoReplays;

// One memoised drawing.
struct DrawMemoUse {
    DrawMemo::Entry* entry = nullptr;
    ImDrawList* list = nullptr;
    bool record = false;
    int vtxCount = 0, idxCount = 0, cmdCount = 0;
    unsigned int vtxCurrentIdx = 0, vtxOffset = 0;

    // True when the drawing was replayed into list and must be skipped; false
    // when the caller draws it now and then calls End.
    bool Begin(DrawMemo& memo, ImDrawList* list, const DrawMemoKey& key);
    // Records what was drawn since Begin when this use was chosen to record.
    // A drawing that opened a draw command (a clip rectangle, a texture, a new
    // vertex offset) cannot be replayed and is left unrecorded.
    void End();
};

// Content hash of a byte range, for keys: four lanes over 32-byte strides,
// every bit of the input spread over the result. Memory only: never stored.
// Peaks and curves use kMemoSeedData, coverage values seed 0.
constexpr uint64_t kMemoSeedData = 0xbb728d283026a108ull;
uint64_t MemoContentHash(const void* bytes, size_t length, uint64_t seed);

// Folds a byte range into a running hash h and returns the new hash (version
// keys of cached peak arrays). Memory only.
uint64_t HashMixBytes(uint64_t h, const void* bytes, size_t length);
