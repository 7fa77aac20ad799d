#pragma once
// The vocabulary of the user's libraries for completing the word being typed in
// keyword fields: every word of the included files' names, folders, descriptions
// and keywords, with its count and its most frequent written form.
#include <cstdint>
#include <string>
#include <vector>

struct SFXLibrary;

struct KeywordIndex {
    struct Entry {
        std::string key;   // lower case (ASCII folded)
        std::string form;  // most frequent written form
        int32_t count = 0;
    };

    std::vector<Entry> entries; // sorted by key, keys unique
    bool dirty = true;          // the libraries changed since the last rebuild

    // Replaces entries from the files of the included libraries; clears dirty.
    void Rebuild(const std::vector<SFXLibrary>& libraries);

    // At most max forms completing prefix, most frequent first. The pointers
    // stay valid until the next Rebuild.
    void Complete(const char* prefix, std::vector<const char*>& out, int max) const;
};
