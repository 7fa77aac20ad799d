#pragma once
// The word index behind the library search. Each library's records are read
// into an immutable index off the UI thread: for every word of the four text
// fields (runs of letters, digits and non-ASCII bytes, ASCII-lower-cased) the
// records that hold it in the name, else in the path, else in the keywords or
// description; the same for every run between blanks that holds a separator
// ("door_slam", "01.wav"), for every token beside a separator and every two
// tokens joined by one ("gust_roar"), for every separator with the byte either
// side of it ("r_s"); for every byte the records that hold it in each of
// those; the records by lower-case name. Records are numbered by their place in the
// ranking's name order, so the best of a tier are its first members. A query
// word then becomes three bit sets (in the name, in the path, in the keywords
// or description) without reading a record, and the search works on the sets.
// Records changed in place after the build are read directly until the next
// build folds them in.
//
// The index is FindIndexData.h, built by FindIndexBuild on the thread of
// FindIndexBuilder; FindWords turns query words into sets, FindRank ranks
// the matches.
#include "library/AudioFileInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SFXLibrary;

namespace FindIndex {

// One candidate of the search: a file, or the set it belongs to with the file
// that created the candidate.
struct Cand {
    const AudioFileInfo* file = nullptr;
    int32_t library = 0;
    float textScore = 0.0f;
    float fitScore = 0.0f;
    bool inPool = false;
};

// With an event selected: whether the file is in the event's pool and casting's
// fit for it.
struct FitFn {
    void* ctx = nullptr;
    void (*fn)(void* ctx, const AudioFileInfo& f, float& fit, bool& inPool) = nullptr;
};

// The copy of a library's texts for a build is taken on the UI thread, at
// most copyMs of time and copyBytes of text per call of Prepare, so no frame
// waits long for a large library; the pages it writes were touched by the
// build thread beforehand.
// Where the search changes method by the number of matches of all the
// libraries searched together: up to enumerateMax each is scored from its
// record as a scan would; up to keyRankMax the plain matches are ranked by a
// key from the sets; above, tier by tier. Tests move them to reach every
// method with small libraries.
struct Limits {
    size_t enumerateMax = 64;
    size_t keyRankMax = 65536;
    size_t copyBytes = 64u << 20;
    double copyMs = 4.0;
};
extern Limits g_limits;

// Matches the lower-cased query words against the given libraries (positions
// in sfxLib.libraries) and appends their candidates to out, adding the number
// of matching candidates to total. Every library is matched first, so the
// ranking method suits the matches of all of them. Without fit, the best
// `keep` (by text score, then name) are appended, best first; with it, every
// one. Candidate scores, set folding and the total are those of a plain scan
// of each library's records in order.
void SearchLibraries(const std::vector<int32_t>& libraries, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, const FitFn* fit, size_t keep, std::vector<Cand>& out,
                     int32_t& total);

// The records of one multichannel set of a library, in file order.
void SetMembers(int32_t libraryIndex, const SFXLibrary& lib, uint64_t group, std::vector<uint32_t>& records);

// Brings the indexes in step with sfxLib: takes finished builds, notes records
// changed in place, and starts builds for libraries whose list changed. Cheap
// when nothing changed; meant to run once per frame on the UI thread and run by
// every search.
void Prepare();

// Stops the build thread (clean exit); joined also at static destruction.
void Stop();

// Whether a library's texts are still being copied for a build.
bool Copying();

// Tests and benchmarks: waits until every needed build is done and taken.
void WaitForBuilds();

// Bytes held by the indexes of the current libraries.
size_t MemoryBytes();

// Benchmarks: forgets the word sets kept from recent queries.
void DropWordCaches();

} // namespace FindIndex
