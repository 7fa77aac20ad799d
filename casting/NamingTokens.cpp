/*
 * Gathers the words an event can be named after, taking the first source that applies: keywords,
 * then pinned files, then the layers cast for it. CollectSelectionNamingTokens runs that per event
 * over the global engine's selection, merges the lists and counts in how many events each word
 * occurs. The engine's results are read under resultsMutex.
 */
#include "casting/NamingTokens.h"

#include "casting/KeywordQuery.h"
#include "library/UCS.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// File name without folder and without its last extension.
std::string Stem(const std::string& path)
{
    std::string base = Files::BaseName(path);
    size_t dot = base.rfind('.');
    // A leading dot is no extension: ".wav" stays whole, while "door.old.wav" gives "door.old".
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base;
}

std::string BoundedText(const char* buf, size_t cap)
{
    // The length stops at cap, so a buffer filled without a terminator is not read past its end.
    return std::string(buf, strnlen(buf, cap));
}

} // namespace

std::vector<std::string> CollectNamingTokens(const SyncEvent& event, int eventIndex)
{
    std::vector<std::string> tokens;
    const std::string keywords = BoundedText(event.keywords, sizeof event.keywords);
    if (!keywords.empty()) {
        for (const KeywordToken& t : TokenizeKeywords(keywords.c_str()))
            if (t.kind != 2)
                UCS::addUniqueWords(t.text, tokens);
        // Keywords made up only of skipped tokens leave the list empty, and the files or layers
        // below then name the event.
        if (!tokens.empty())
            return tokens;
    }
    const std::string pinned = BoundedText(event.pinnedFile, sizeof event.pinnedFile);
    if (event.shape == ShapeType::Clip && !pinned.empty()) {
        UCS::addUniqueWords(Stem(pinned), tokens);
        return tokens;
    }
    // A bed without pinned files returns no tokens; its layers are not consulted.
    if (event.shape == ShapeType::Bed) {
        for (const std::string& f : event.pinnedFiles)
            UCS::addUniqueWords(Stem(f), tokens);
        return tokens;
    }
    if (eventIndex >= 0) {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        int taken = 0;
        for (const ResultBlock& r : eng.results) {
            if (r.eventIdx != eventIndex || r.muted)
                continue;
            UCS::addUniqueWords(Stem(r.name.empty() ? r.filepath : r.name), tokens);
            // Layers count towards the four even when their words were all collected already.
            if (++taken == 4)
                break;
        }
    }
    return tokens;
}

void CollectSelectionNamingTokens(const std::set<int32_t>& selection, std::vector<std::string>& all,
                                  std::vector<std::string>& shared)
{
    all.clear();
    shared.clear();
    std::vector<int> considered;
    bool anyHero = false;
    for (int32_t idx : selection)
        if (idx >= 0 && idx < (int32_t)eng.events.size()) {
            considered.push_back(idx);
            anyHero |= eng.events[(size_t)idx].hero;
        }
    if (anyHero)
        considered.erase(std::remove_if(considered.begin(), considered.end(),
                                        [](int idx) { return !eng.events[(size_t)idx].hero; }),
                         considered.end());
    // Runs parallel to all: counts[i] belongs to all[i], so both grow together.
    std::vector<int> counts;
    for (int idx : considered)
        for (const std::string& t : CollectNamingTokens(eng.events[(size_t)idx], idx)) {
            auto it = std::find(all.begin(), all.end(), t);
            if (it == all.end()) {
                all.push_back(t);
                counts.push_back(1);
            } else {
                ++counts[(size_t)(it - all.begin())];
            }
        }
    // With events giving {door, slam} and {door, creak}, the counts are 2, 1, 1 and only "door" is
    // shared.
    for (size_t i = 0; i < all.size(); ++i)
        if (considered.size() == 1 || counts[i] >= 2)
            shared.push_back(all[i]);
}
