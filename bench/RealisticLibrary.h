#pragma once
// Generated libraries shaped like real sound-effects collections, for the
// search and library benchmarks: vendor and category folders, UCS-style and
// plain file names, keyword lists and description sentences, words drawn from
// a Zipf distribution (a few hundred real sound words at the head, a long tail
// of made-up words; about 80,000 distinct words at 100,000 records) and a few
// multichannel sets of mono files.
#include "library/SFXLibrary.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace BenchLibrary {

// count records, the same for the same count and seed.
SFXLibrary Make(size_t count, uint32_t seed = 1);

// The same shape with a heavier head, as names fitted to real libraries have:
// the subject of about 15 % of folders is "door", so "door" is in about 15 % of
// names, and "gust" is a topic often enough that words joined by separators
// ("gust_", "r_s", ".wav") have many candidates.
SFXLibrary MakeFrequent(size_t count, uint32_t seed = 1);

// The records of MakeFrequent(count) split into `parts` libraries, as a studio
// mounts several drives: runs of whole folders, about the same size each.
std::vector<SFXLibrary> MakeFrequentSplit(size_t count, size_t parts, uint32_t seed = 1);

// UCS-style libraries over a Zipf vocabulary fitted to real collections:
// `vocabulary` words whose rank r (from 1) is drawn with weight r^-1.05, about
// fifty common sound words at the head ("door" fourth, "gust" twelfth) and
// made-up syllable words in the tail. Names are "CATGSub_Fx Name 01_CREATOR_Source"
// (two to five words), plain ("Door slam heavy 01") or capitals joined by "_";
// keyword lists of 2-8 words; half the records have a description. The
// records are split into `parts` libraries by runs of whole folders, as a
// studio mounts several drives. The same for the same arguments.
std::vector<SFXLibrary> MakeZipfSplit(size_t count, size_t parts, uint32_t seed = 1, size_t vocabulary = 80000);

// Distinct words (runs of letters and digits, lower-cased) over the four text
// fields of every record.
size_t DistinctWords(const SFXLibrary& lib);

} // namespace BenchLibrary
