/*
 * Turns a library's file records into short display text: one line on channel layouts and one on
 * file count, spectrum, typical length and topics. BuildLibrarySummary runs the layout step first,
 * which also clears the old summary, then lets each helper append to one string that is stored at
 * the end. The helpers start their part with a comma, so the file count has to come first. The
 * averages and shares divide by the number of files, so an empty library returns before them.
 */
#include "library/LibrarySummary.h"

#include "library/ChannelInterpretation.h"
#include "library/SFXLibrary.h"
#include "library/UCS.h"
#include "platform/NumText.h"
#include "platform/TextRules.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// In the order of bandEnergy's indices; AppendSpectrum uses the band number directly.
const char* const kBandNames[5] = {"sub-heavy", "low-end", "mid-range", "bright", "airy"};
const char* const kEnvelopeNames[3] = {"transient", "medium", "sustained"};

// Words must be lower case here, because CountWords lowers the text before looking them up.
const std::unordered_set<std::string>& StopWords()
{
    static const std::unordered_set<std::string> s_stop = {
        "the", "and", "for", "with", "from", "out", "off", "this", "that", "designed", "misc", "wav", "aiff",
        "aif", "flac", "mono", "stereo", "mix", "final", "take", "master", "edit", "pse", "boom", "sfx", "fx",
    };
    return s_stop;
}

// Built once on first use, by splitting each catalogue row's synonyms at '|'. Parts under three
// bytes are dropped, so "door|ax|gate" adds "door" and "gate". CountWords ignores such short words
// as well.
const std::unordered_set<std::string>& UcsVocab()
{
    static const std::unordered_set<std::string> s_vocab = [] {
        std::unordered_set<std::string> v;
        for (int r = 0; r < kUCSCatalogSize; r++) {
            const std::string syn = kUCSCatalog[r].synonyms ? kUCSCatalog[r].synonyms : "";
            size_t start = 0;
            while (start < syn.size()) {
                size_t bar = syn.find('|', start);
                if (bar == std::string::npos)
                    bar = syn.size();
                if (bar - start >= 3)
                    v.insert(syn.substr(start, bar - start));
                start = bar + 1;
            }
        }
        return v;
    }();
    return s_vocab;
}

// Catalogue words and other words are counted apart so that BuildTopics can prefer the first kind.
struct WordCounts {
    std::unordered_map<std::string, int> vocab;
    std::unordered_map<std::string, int> other;
};

// Splits at bytes that aren't word bytes and where an upper-case letter follows a lower-case one,
// so "DoorSlam" counts "door" and "slam". Words that are under three bytes, hold a digit or are
// stop words aren't counted.
void CountWords(const std::string& text, WordCounts& counts)
{
    const auto& stop = StopWords();
    const auto& vocab = UcsVocab();
    std::string word;
    bool hasDigit = false;
    auto finish = [&] {
        if (word.size() >= 3 && !hasDigit && !stop.count(word)) {
            if (vocab.count(word))
                counts.vocab[word]++;
            else
                counts.other[word]++;
        }
        word.clear();
        hasDigit = false;
    };
    // Runs one step past the end so that the last word is finished too.
    for (size_t i = 0; i <= text.size(); i++) {
        const unsigned char c = i < text.size() ? (unsigned char)text[i] : 0;
        if (i == text.size() || !Text::IsSearchWordByte(c)) {
            finish();
            continue;
        }
        if (Text::IsAsciiUpper(c) && i > 0 && Text::IsAsciiLower((unsigned char)text[i - 1]))
            finish();
        word += Text::LowerAscii((char)c);
        hasDigit = hasDigit || Text::IsAsciiDigit(c);
    }
}

// Highest counts first; equal counts by key so the summary is stable.
std::vector<std::pair<std::string, int>> TopCounts(const std::unordered_map<std::string, int>& counts, size_t k)
{
    std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (v.size() > k)
        v.resize(k);
    return v;
}

} // namespace

// Groups digits by thousands whatever the locale: 1005 gives "1,005" and 1234567 gives
// "1,234,567". The zero padding keeps the inner groups three digits wide.
std::string FormatFileCount(size_t n)
{
    if (n < 1000)
        return Num::CFormat("%d", (int)n);
    if (n < 1000000)
        return Num::CFormat("%d,%03d", (int)(n / 1000), (int)(n % 1000));
    return Num::CFormat("%d,%03d,%03d", (int)(n / 1000000), (int)((n / 1000) % 1000), (int)(n % 1000));
}

namespace {

// Names the strongest band and perhaps one more. With averages in the ratio 1.0, 0.9, 0.3, 0.65,
// 0.2 the text is "sub-heavy and bright": the second band is strong but next to the first, and the
// fourth is above 0.6 and far enough away.
void AppendSpectrum(const SFXLibrary& lib, std::string& s)
{
    double B[5] = {};
    for (const AudioFileInfo& f : lib.files)
        for (int k = 0; k < 5; k++)
            B[k] += f.bandEnergy[k];
    double M = 0.0;
    for (int k = 0; k < 5; k++) {
        B[k] /= (double)lib.files.size();
        M = std::max(M, B[k]);
    }
    // Almost no energy in any band gives no spectrum text, and avoids dividing by a value near
    // zero.
    if (!(M > 0.000001))
        return;
    double b[5];
    double lowest = 1.0;
    int d = 0;
    for (int k = 0; k < 5; k++) {
        b[k] = B[k] / M;
        lowest = std::min(lowest, b[k]);
        // A strict comparison, so on a tie the lower band is named.
        if (b[k] > b[d])
            d = k;
    }
    // Even the weakest band is above 0.7 of the strongest, so no single band is worth naming.
    if (lowest > 0.7) {
        s += ", balanced";
        return;
    }
    s += ", ";
    s += kBandNames[d];
    for (int k = 0; k < 5; k++) {
        // Takes the first band in index order that qualifies, not the strongest of them.
        if (k != d && b[k] > 0.6 && std::abs(k - d) >= 2) {
            s += " and ";
            s += kBandNames[k];
            break;
        }
    }
}

// Sorts files into three duration classes and names one or two. With 7 of 10 files at 0.2 and 3 at
// 1.0, the shares are 0.7 and 0.3, which gives "mostly transient, medium".
void AppendEnvelope(const SFXLibrary& lib, std::string& s)
{
    int count[3] = {};
    // The limits belong to the longer class: exactly 0.5 is medium and exactly 3.0 is sustained.
    for (const AudioFileInfo& f : lib.files)
        count[f.duration < 0.5f ? 0 : (f.duration < 3.0f ? 1 : 2)]++;
    // Preference on ties: transient, medium, sustained for the first class;
    // medium, transient, sustained for the second.
    int first = 0;
    for (int c : {1, 2})
        if (count[c] > count[first])
            first = c;
    int second = -1;
    for (int c : {1, 0, 2})
        if (c != first && (second < 0 || count[c] > count[second]))
            second = c;
    const double n = (double)lib.files.size();
    s += ", ";
    if (count[first] / n > 0.65)
        s += "mostly ";
    s += kEnvelopeNames[first];
    if (count[second] / n > 0.25) {
        s += ", ";
        s += kEnvelopeNames[second];
    }
}

// Topics come from two sources: category codes at the start of file names, then frequent words
// from names and descriptions. The result goes both into lib.topics and onto the summary.
void BuildTopics(SFXLibrary& lib, std::string& s)
{
    std::unordered_map<std::string, int> catCounts;
    std::unordered_map<std::string, std::string> catTitles;
    WordCounts words;
    for (const AudioFileInfo& f : lib.files) {
        // Takes the name up to the first separator, or the whole name when there is none; a prefix
        // the catalogue doesn't know adds no category.
        const std::string prefix = f.name.substr(0, f.name.find_first_of(" -._"));
        const UCSEntry* row = UCS::findCatID(prefix);
        if (row && std::string(row->catShort) != "DSGN") {
            catCounts[row->catShort]++;
            catTitles[row->catShort] = UCS::titlePhrase(row->category, true);
        }
        CountWords(f.name, words);
        if (!f.description.empty())
            CountWords(f.description, words);
    }
    const int n = (int)std::min<size_t>(lib.files.size(), 0x7fffffff);
    // A topic needs about 5% of the files for a category, or a count of about 4% of them for a
    // word, and at least 2. With 1000 files that is 50 and 40; with 30 files both are 2.
    const int t1 = std::max(2, n / 20);
    const int t2 = std::max(2, n / 25);
    std::vector<std::string> phrases;
    std::unordered_set<std::string> keys;
    for (const auto& [code, count] : TopCounts(catCounts, 3)) {
        if (count < t1)
            continue;
        const std::string& title = catTitles[code];
        // Keys are lower case like the counted words, so a word equal to a category title isn't
        // listed twice.
        if (keys.insert(Text::LowerAscii(title)).second)
            phrases.push_back(title);
    }
    // Other words are used only when no catalogue word was counted at all; the two kinds aren't
    // mixed.
    const auto& wordCounts = words.vocab.empty() ? words.other : words.vocab;
    for (const auto& [word, count] : TopCounts(wordCounts, 6)) {
        // At most six phrases in total, with categories placed first.
        if (phrases.size() > 5)
            break;
        if (count < t2)
            continue;
        if (keys.insert(word).second) {
            std::string phrase = word;
            // Counted words are lower case; only an ASCII first letter is raised, and other bytes
            // stay as they are.
            if (Text::IsAsciiLower((unsigned char)phrase[0]))
                phrase[0] = (char)(phrase[0] - 'a' + 'A');
            phrases.push_back(phrase);
        }
    }
    // Cleared before the early return, so a rebuild that finds no topics doesn't keep the old
    // ones.
    lib.topics.clear();
    if (phrases.empty())
        return;
    for (size_t i = 0; i < phrases.size(); i++) {
        if (i)
            lib.topics += ", ";
        lib.topics += phrases[i];
    }
    s += ", ";
    s += lib.topics;
}

} // namespace

// Counts files per layout class and joins the classes that occur, in class order, with the
// unclassified multichannel files last.
void BuildLayoutSummary(SFXLibrary& lib)
{
    static const int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The full summary is cleared here as well, so for an empty library BuildLibrarySummary can
    // return right after this step.
    lib.summary.clear();
    lib.layoutSummary.clear();
    int counts[11] = {};
    int multi = 0;
    for (const AudioFileInfo& f : lib.files) {
        int cls = f.layoutClass;
        // -1 means the record has no class yet, so one is worked out from the channel count and
        // the current fallback order.
        if (cls == -1) {
            Downmix::Layout layout = Downmix::Resolve(nullptr, f.channels, Downmix::g_fallbackOrder.load(), 0);
            cls = Downmix::ClassOfLayout(layout, f.channels);
        }
        // A class outside 1 to 10 falls back on the channel count: below 3 channels the file is
        // counted under class 1, otherwise as "multi".
        if (cls >= 1 && cls <= 10)
            counts[cls]++;
        else if (f.channels < 3)
            counts[1]++;
        else
            multi++;
    }
    std::string& s = lib.layoutSummary;
    for (int cls : order) {
        if (counts[cls] <= 0)
            continue;
        if (!s.empty())
            s += ", ";
        s += std::to_string(counts[cls]) + " " + Downmix::LayoutClassName((Downmix::LayoutClass)cls, 0);
    }
    if (multi > 0) {
        if (!s.empty())
            s += ", ";
        s += std::to_string(multi) + " multi";
    }
}

void BuildLibrarySummary(SFXLibrary& lib)
{
    BuildLayoutSummary(lib);
    if (lib.files.empty())
        return;
    std::string s = FormatFileCount(lib.files.size()) + " files";
    AppendSpectrum(lib, s);
    AppendEnvelope(lib, s);
    BuildTopics(lib, s);
    lib.summary = std::move(s);
}
