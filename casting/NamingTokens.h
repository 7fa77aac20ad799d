#pragma once
// The words that describe events (naming tokens), from which recipe, chain,
// bounce and variation names are built (UCS::recipeNameFrom and friends).
// Tokens are lower-case ASCII words of 2 or more letters or digits, in order,
// without repeats.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct SyncEvent;

// The naming tokens of one event: its keywords (excluded "-words" left out),
// else its clip file's stem, else its bed files' stems, else the names of at
// most four of its unmuted layers in eng (eventIndex -1: none).
std::vector<std::string> CollectNamingTokens(const SyncEvent& event, int eventIndex);

// Over the selected events of eng (only the hero events when any is one): every
// distinct token in `all`, and in `shared` those met in 2 or more events (every
// token when a single event is considered). Both lists are cleared first.
void CollectSelectionNamingTokens(const std::set<int32_t>& selection, std::vector<std::string>& all,
                                  std::vector<std::string>& shared);
