#pragma once
// Libraries of made-up records for casting tests and benchmarks: records with
// chosen analysis values and texts, generated records with varied values (up
// to hundreds of thousands, in memory only), and multichannel sets of mono
// records registered as the scan would register them. No audio is written.
#include "library/SFXLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SyntheticLibrary {

// A record with the values of a new record plus a name, path folder/name.wav,
// one channel at 48 kHz, one second long, an RMS level of -20 dBFS and a file
// id made from idNumber (16 hex digits; 0 leaves it empty).
AudioFileInfo Record(const std::string& folder, const std::string& name, uint64_t idNumber = 0);

// Sets the five band levels so the record's spectral position is about w
// (0..1 on the 0.1..0.9 scale of the weight), and its weight to match.
void SetWeight(AudioFileInfo& f, float w);

struct Builder {
    SFXLibrary lib;

    explicit Builder(const std::string& name, const std::string& folder = "");

    // Appends a record; set its analysis values through the reference (valid
    // until the next Add, Generate or AddSet).
    AudioFileInfo& Add(const std::string& name, const std::string& keywords = "",
                       const std::string& description = "");
    // Appends count records with names and keywords drawn from a fixed word
    // list (categories such as "Door", "Glass", "Metal" and modifiers such as
    // "Slam", "Heavy") and analysis values spread over their usual ranges;
    // the same seed gives the same records.
    Builder& Generate(size_t count, uint32_t seed = 1);
    // Appends a multichannel set of mono records "<base>.L", "<base>.R", ...
    // with roles 0..members-1 (at most 8), registered when the library is built.
    Builder& AddSet(const std::string& base, int members);
    Builder& Bus(int32_t bus);
    Builder& Include(bool include);
    Builder& PreviousName(const std::string& name);

    // Moves the library out and registers its multichannel sets.
    SFXLibrary Build();
};

// A record named the UCS way ("METLImpt_Metal Clang Pipe Hit"), its keywords
// merged from the name's CatID as the analysis merges them (category,
// subcategory, synonyms), at file weight about weight, duration seconds long.
AudioFileInfo& AddUcsNamed(Builder& b, const std::string& name, float weight, float duration);

// A small library named the UCS way, as a user's is: light door slams
// (weights 0.18-0.27), other doors, mid-weight metal impacts (0.46-0.58),
// bright glass breaks and impacts, winds, footsteps, impacts of other
// materials whose synonyms hold "slam", and a few files without a CatID.
SFXLibrary UcsLibrary();

// Categories and modifiers the generated names and keywords use.
extern const char* const kCategories[16];
extern const char* const kModifiers[16];

} // namespace SyntheticLibrary
