/*
 * Builds a sorted word list from the names, paths, descriptions and keywords of the included
 * libraries, and completes prefixes from it. Rebuild cuts the texts into words, counts them under
 * a lower-case key and keeps the most frequent spelling for display. Complete relies on the key
 * order Rebuild leaves and ranks its matches by count. The pointers it hands out refer to strings
 * inside entries, so they must not be kept across a Rebuild.
 */
#include "library/KeywordIndex.h"

#include "library/AudioFileInfo.h"
#include "library/SFXLibrary.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

struct Counts {
    std::unordered_map<std::string, int32_t> occurrences;
    // Spellings per key: "Door" twice and "DOOR" once give the key "door" 3 occurrences and the
    // form "Door".
    std::unordered_map<std::string, std::unordered_map<std::string, int32_t>> forms;
};

void CountWord(Counts& counts, const char* s, size_t n)
{
    // The length is in bytes. This also drops the empty runs between adjacent separators.
    if (n < 2 || n > 30)
        return;
    bool allDigits = true;
    for (size_t i = 0; i < n && allDigits; i++)
        allDigits = s[i] >= '0' && s[i] <= '9';
    if (allDigits)
        return;
    std::string key = Text::LowerAscii(std::string_view(s, n));
    counts.occurrences[key]++;
    counts.forms[key][std::string(s, n)]++;
}

void Feed(Counts& counts, const char* s, size_t n)
{
    size_t start = 0;
    // One step past the end, so that the last word is counted without a trailing separator.
    for (size_t i = 0; i <= n; i++) {
        const bool end = i == n;
        const unsigned char c = end ? 0 : (unsigned char)s[i];
        if (end || Text::IsTagSeparator(c)) {
            CountWord(counts, s + start, i - start);
            // Only a lower-to-upper step splits: "DoorSlam" gives "Door" and "Slam", while
            // "DOORSlam" stays whole.
            start = i + 1;
        } else if (i > start && Text::IsAsciiUpper(c) && Text::IsAsciiLower((unsigned char)s[i - 1])) {
            CountWord(counts, s + start, i - start);
            start = i;
        }
    }
}

void Feed(Counts& counts, const std::string& text) { Feed(counts, text.data(), text.size()); }

// The last three components of a path, each only when a "/" precedes it.
void FeedPath(Counts& counts, const std::string& path)
{
    size_t end = path.size();
    // "/a/b/c/d.wav" feeds "d.wav", "c" and "b".
    for (int k = 0; k < 3 && end > 0; k++) {
        size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos)
            return;
        Feed(counts, path.data() + slash + 1, end - slash - 1);
        end = slash;
    }
}

} // namespace

void KeywordIndex::Rebuild(const std::vector<SFXLibrary>& libraries)
{
    Counts counts;
    counts.occurrences.reserve(32768);
    for (const SFXLibrary& lib : libraries) {
        if (!lib.include)
            continue;
        for (const AudioFileInfo& f : lib.files) {
            Feed(counts, f.name);
            FeedPath(counts, f.path);
            if (!f.description.empty())
                Feed(counts, f.description);
            if (!f.keywords.empty())
                Feed(counts, f.keywords);
        }
    }
    entries.clear();
    entries.reserve(counts.occurrences.size());
    for (auto& [key, count] : counts.occurrences) {
        Entry e;
        e.key = key;
        e.count = count;
        int32_t best = -1;
        for (auto& [form, n] : counts.forms[key]) {
            if (n > best) {
                best = n;
                e.form = form;
            }
        }
        entries.push_back(std::move(e));
    }
    // The binary search in Complete needs this order; it also puts words with a common prefix next
    // to each other.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    dirty = false;
}

void KeywordIndex::Complete(const char* prefix, std::vector<const char*>& out, int max) const
{
    out.clear();
    if (!prefix || !prefix[0] || entries.empty())
        return;
    const size_t len = strlen(prefix);
    if (len > 63)
        return;
    const std::string p = Text::LowerAscii(std::string_view(prefix, len));
    auto it = std::lower_bound(entries.begin(), entries.end(), p,
                               [](const Entry& e, const std::string& k) { return e.key < k; });
    const Entry* candidates[64];
    int n = 0;
    // Only the first 64 matches in key order compete on count.
    for (; it != entries.end() && n < 64; ++it) {
        if (it->key.compare(0, p.size(), p) != 0)
            break;
        // A word equal to the prefix would complete nothing.
        if (it->key.size() == p.size())
            continue;
        candidates[n++] = &*it;
    }
    // A negative max counts as 0, giving an empty list.
    const int take = std::min(n, std::max(max, 0));
    std::partial_sort(candidates, candidates + take, candidates + n,
                      [](const Entry* a, const Entry* b) { return a->count > b->count; });
    for (int i = 0; i < take; i++)
        out.push_back(candidates[i]->form.c_str());
}
