#pragma once
// The library search of the Material panel: the query words are matched against
// every file of the included libraries, the mono files of a multichannel set
// fold into one hit, and the best 200 are published for the panel. With an
// event selected, hits also carry casting's fit for that event and why casting
// would pass a file over. UI thread only.
#include "library/MultiMonoAssembly.h"

#include <cstdint>
#include <string>
#include <vector>

struct FindHit {
    std::string path;      // for a set, its first member's
    std::string name;      // for a set, its base name
    std::string fileId;
    std::string library;
    float duration = 0.0f;
    float weight = 0.5f;   // 0..1
    int32_t channels = 0;  // for a set, the member count
    float textScore = 0.0f;
    float fitScore = 0.0f; // 0 without an event context or outside its pool
    std::string reason;    // why casting would pass the file over; empty when it would not
    std::vector<MultiMonoAssembly::Member> members; // role order; empty for a plain file
};

constexpr int kFindQueryBytes = 192;
constexpr int kFindMaxHits = 200;

extern char g_findQuery[kFindQueryBytes];
extern bool g_findSearchPending;
extern std::vector<FindHit> g_findHits; // best first
extern int32_t g_findTotal;            // matching candidates, a set counted once
extern int32_t g_findSel;

// Runs the search for g_findQuery and the current selection, replacing the
// globals above.
void FindRunSearch();
