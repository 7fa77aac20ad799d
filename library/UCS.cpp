/*
 * Turns word tokens into a catalogue category and builds names from that category plus leftover
 * descriptive words. The matcher scores the catalogue rows and reports a match only when a single
 * category comes out on top. The name builders run it on their first token list, then pick words
 * from the second list that do not repeat the chosen category. Words are compared in lower case,
 * with a plain plural ending ignored for category and subcategory words but not for synonyms. No
 * state is kept between calls.
 */
#include "library/UCS.h"

#include "platform/TextRules.h"

#include <algorithm>
#include <cstring>
#include <iterator>

const UCSCategory kUCSCategories[] = {
    {"AMBExt", "Ambience", "ambience|ambient|atmos|room|space|outdoor|indoor|city|nature|bg"},
    {"CRASH", "Crash", "crash|smash|shatter|break|glass|ceramic|collapse"},
    {"DSGN", "Designed", "design|synth|processed|morph|texture|pad|drone|tone|abstract"},
    {"EXPL", "Explosion", "explosion|explode|boom|blast|detonate|bomb"},
    {"FIRE", "Fire", "fire|flame|burn|torch|ignite|ember"},
    {"FOL", "Foley", "foley|footstep|cloth|body|movement|rustle"},
    {"GUN", "Gunshot", "gun|shot|rifle|pistol|shotgun|bullet|muzzle|firearm"},
    {"HIT", "Impact", "hit|impact|punch|slam|thud|thump|knock|strike|stomp|kick"},
    {"MECH", "Mechanical", "mechanical|machine|motor|engine|gear|hydraulic|servo|robot"},
    {"META", "Metal", "metal|clang|ring|scrape|grind|chain|iron|steel"},
    {"MVMT", "Movement", "whoosh|swoosh|swish|flyby|passby|rush|wind|gust|sweep"},
    {"SCI", "SciFi", "scifi|sci-fi|laser|zap|beam|plasma|energy|electric|spark"},
    {"STRN", "Strain", "strain|creak|stress|tension|bend|warp"},
    {"WATR", "Water", "water|splash|drip|rain|ocean|wave|stream|pour|bubble"},
    {"WOOD", "Wood", "wood|timber|branch|crack|snap|plank"},
    {"", "", ""},
};
// The table ends with a row of empty strings that the count leaves out, hence the extra one.
static_assert(std::size(kUCSCategories) == kUCSCategoryCount + 1, "category table");

const char* const kCruftWords[31] = {
    "loop", "lp", "st", "mono", "stereo", "mix", "final", "take", "takes", "edit", "master",
    "wav", "aiff", "aif", "flac", "seamless", "bounce", "render", "export", "sfx", "fx",
    "sound", "sounds", "audio", "the", "and", "layer", "comp", "raw", "designed", "design",
};

// These words are barred only from descriptors. The matcher still scores them, whereas cruft words
// are dropped in both places.
const char* const kNoiseWords[40] = {
    "sub", "deep", "heavy", "body", "bright", "air", "light", "big", "small", "large",
    "huge", "tiny", "soft", "hard", "loud", "quiet", "high", "low", "long", "short",
    "fast", "slow", "thick", "thin", "wet", "dry", "warm", "dark", "full", "wide",
    "near", "far", "close", "distant", "mid", "mids", "hi", "lo", "med", "medium",
};

namespace UCS {

namespace {

bool HasDigit(std::string_view s)
{
    for (char c : s)
        if (c >= '0' && c <= '9')
            return true;
    return false;
}

std::string Capitalised(std::string_view w)
{
    std::string out = Text::LowerAscii(w);
    if (!out.empty())
        out[0] = Text::UpperAscii(out[0]);
    return out;
}

bool AnyStemEq(std::string_view token, const std::vector<std::string>& words)
{
    for (const std::string& w : words)
        if (stemEq(token, w))
            return true;
    return false;
}

// A bar is needed on both sides, so the first and last words of the text count only if it begins
// and ends with one. A hit inside a longer word resumes one byte on: "rain" in "|train|rain|" is
// refused at 2 and accepted at 7.
bool SynonymHas(const char* synonyms, std::string_view token)
{
    // "|" + token + "|" occurs in the text.
    std::string_view text(synonyms);
    size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string_view::npos) {
        if (pos > 0 && text[pos - 1] == '|' && pos + token.size() < text.size() && text[pos + token.size()] == '|')
            return true;
        ++pos;
    }
    return false;
}

} // namespace

// The whole id must match, ignoring ASCII case. The result points into the catalogue, so callers
// do not own it.
const UCSEntry* findCatID(std::string_view text)
{
    if (text.size() < 3)
        return nullptr;
    for (int i = 0; i < kUCSCatalogSize; ++i) {
        const char* id = kUCSCatalog[i].catID;
        if (std::strlen(id) != text.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < text.size() && same; ++k)
            same = Text::LowerAscii(id[k]) == Text::LowerAscii(text[k]);
        if (same)
            return &kUCSCatalog[i];
    }
    return nullptr;
}

static void WalkWords(std::string_view text, std::vector<std::string>& words, bool unique)
{
    std::string cur;
    auto flush = [&] {
        // Single-byte words are dropped. The uniqueness test also sees words the caller already
        // had in the list, because this appends and never clears it.
        if (cur.size() >= 2 && (!unique || std::find(words.begin(), words.end(), cur) == words.end()))
            words.push_back(cur);
        cur.clear();
    };
    for (char c : text) {
        if (Text::IsNameWordByte((unsigned char)c))
            cur.push_back(Text::LowerAscii(c));
        else
            flush();
    }
    flush();
}

void addWords(std::string_view text, std::vector<std::string>& words) { WalkWords(text, words, false); }
void addUniqueWords(std::string_view text, std::vector<std::string>& words) { WalkWords(text, words, true); }

std::string singularize(const std::string& word)
{
    const size_t n = word.size();
    // "crashes" becomes "crash" and "boxes" becomes "box". The extra test of the byte is needed
    // because strchr also finds the terminating zero.
    if (n >= 5 && word[n - 2] == 'e' && word[n - 1] == 's' && std::strchr("hsxz", word[n - 3]) && word[n - 3])
        return word.substr(0, n - 2);
    // "doors" becomes "door", while "glass" keeps its ending because of the second "s".
    if (n >= 4 && word[n - 1] == 's' && !std::strchr("sui", word[n - 2]))
        return word.substr(0, n - 1);
    return word;
}

std::string titlePhrase(std::string_view text, bool singular)
{
    std::vector<std::string> words;
    addWords(text, words);
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        out += Capitalised(singular ? singularize(w) : w);
    }
    return out;
}

bool stemEq(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    std::string_view s = a.size() < b.size() ? a : b;
    std::string_view l = a.size() < b.size() ? b : a;
    // Shared stems need at least three bytes, so "hi" and "his" differ although "door" and "doors"
    // are equal.
    if (s.size() <= 2)
        return false;
    if (l.substr(0, s.size()) != s)
        return false;
    std::string_view rest = l.substr(s.size());
    return rest == "s" || rest == "es";
}

// Only the strongest tier counts: a token found in both category and subcategory scores 6, not 9.
// The matcher uses the same tiers.
int tokenScore(std::string_view token, const UCSEntry& entry)
{
    std::vector<std::string> words;
    addWords(entry.category, words);
    if (AnyStemEq(token, words))
        return 6;
    words.clear();
    addWords(entry.subCategory, words);
    if (AnyStemEq(token, words))
        return 3;
    return SynonymHas(entry.synonyms, token) ? 1 : 0;
}

bool isCruft(std::string_view token)
{
    for (const char* w : kCruftWords)
        if (token == w)
            return true;
    return false;
}

bool isNoiseToken(std::string_view token)
{
    if (token.size() < 2 || HasDigit(token) || isCruft(token))
        return true;
    for (const char* w : kNoiseWords)
        if (token == w)
            return true;
    return false;
}

Result match(const std::vector<std::string>& tokens)
{
    std::vector<std::string> prepared;
    for (const std::string& t : tokens) {
        std::string low = Text::LowerAscii(t);
        if (low.size() < 2 || HasDigit(low) || isCruft(low))
            continue;
        prepared.push_back(std::move(low));
    }
    Result result;
    if (prepared.empty())
        return result;

    struct CatAgg {
        std::string_view catShort;
        int32_t best = 0;
        int bestRow = -1;
        int32_t runnerUp = 0;
    };
    std::vector<CatAgg> groups;
    std::vector<std::string> catWords, subWords;
    for (int i = 0; i < kUCSCatalogSize; ++i) {
        const UCSEntry& e = kUCSCatalog[i];
        catWords.clear();
        subWords.clear();
        addWords(e.category, catWords);
        addWords(e.subCategory, subWords);
        int32_t sum = 0;
        // Repeated tokens are not merged, so each occurrence adds its score again.
        for (const std::string& t : prepared) {
            if (AnyStemEq(t, catWords))
                sum += 6;
            else if (AnyStemEq(t, subWords))
                sum += 3;
            else if (SynonymHas(e.synonyms, t))
                sum += 1;
        }
        if (sum < 1)
            continue;
        CatAgg* g = nullptr;
        for (CatAgg& a : groups)
            if (a.catShort == e.catShort) {
                g = &a;
                break;
            }
        if (!g) {
            groups.push_back(CatAgg{e.catShort});
            g = &groups.back();
        }
        // Row sums of 3, 9 and 6 within one category leave best 9 and runner-up 6, a margin of 3.
        // An equal sum keeps the earlier row but raises the runner-up to the best, so the margin
        // falls to 0.
        if (sum > g->best) {
            g->runnerUp = g->best;
            g->best = sum;
            g->bestRow = i;
        } else if (sum > g->runnerUp) {
            g->runnerUp = sum;
        }
    }
    int32_t h = 0;
    for (const CatAgg& g : groups)
        h = std::max(h, g.best);
    const CatAgg* winner = nullptr;
    int reach = 0;
    for (const CatAgg& g : groups)
        if (g.best == h) {
            ++reach;
            winner = &g;
        }
    // Two categories sharing the top score give no match. The floor of 3 means a single synonym is
    // not enough: it takes three synonym hits, or one category or subcategory hit.
    if (reach != 1 || h < 3 || !winner)
        return result;
    const UCSEntry& row = kUCSCatalog[winner->bestRow];
    result.catID = row.catID;
    result.catShort = row.catShort;
    result.category = row.category;
    result.subCategory = row.subCategory;
    result.score = h;
    // The margin compares rows inside the winning category, so it tells how clear the subcategory
    // is, not how far other categories trail.
    result.margin = winner->best - winner->runnerUp;
    result.matched = true;
    return result;
}

// Keeps the tokens' order and returns them in lower case. Category words are excluded with their
// plurals, but duplicates are only dropped when spelled alike, so "door" and "doors" can both
// remain.
std::vector<std::string> descriptors(const std::vector<std::string>& tokens, const Result& result,
                                     bool includeSub, int max)
{
    std::vector<std::string> excluded;
    addWords(result.category, excluded);
    if (includeSub)
        addWords(result.subCategory, excluded);
    std::vector<std::string> out;
    for (const std::string& t : tokens) {
        std::string low = Text::LowerAscii(t);
        if (isNoiseToken(low) || AnyStemEq(low, excluded))
            continue;
        if (std::find(out.begin(), out.end(), low) != out.end())
            continue;
        out.push_back(std::move(low));
        // Tested after the push, so a max of 0 or less sets no limit.
        if ((int)out.size() == max)
            break;
    }
    return out;
}

std::string recipeNameFrom(const std::vector<std::string>& tokens, const std::vector<std::string>& extraTokens)
{
    Result r = match(tokens);
    std::vector<std::string> parts;
    // The category "designed" is held back here and serves only as the fallback below, when no
    // descriptor was found either.
    if (r.matched && r.category != "designed") {
        std::string phrase = titlePhrase(r.category, true);
        if (!phrase.empty())
            parts.push_back(std::move(phrase));
    }
    // With a matched category "doors" and extra tokens "heavy", "creak", "old", the name is "Door
    // Creak Old": "heavy" is a noise word and uses up neither of the two places.
    for (const std::string& d : descriptors(extraTokens, r, false, 2))
        parts.push_back(Capitalised(d));
    if (parts.empty())
        return r.matched ? titlePhrase(r.category, true) : std::string();
    std::string name;
    for (const std::string& p : parts) {
        if (!name.empty())
            name += ' ';
        name += p;
    }
    return name;
}

std::string variationBaseFrom(const std::vector<std::string>& tokens, const std::vector<std::string>& extraTokens)
{
    Result r = match(tokens);
    // A margin of 3 or more means the subcategory is clear, so the full id is used and subcategory
    // words are kept out of the descriptors. Otherwise the base is the short category, and those
    // words may still appear after it.
    const bool strong = r.margin >= 3;
    std::string base = Text::LowerAscii(strong ? r.catID : r.catShort);
    for (const std::string& d : descriptors(extraTokens, r, strong, 2))
        base += "_" + d;
    return base;
}

std::string variationTaggedFrom(const std::vector<std::string>& tokens, const std::vector<std::string>& extraTokens,
                                std::string_view catIDText, int maxDescriptors)
{
    Result r = match(tokens);
    Result r2 = r;
    std::string tag = r.catID;
    // A known id given by the caller overrides the match for both the tag and the excluded
    // category words. An unknown one is ignored and the matched id stays.
    if (!catIDText.empty())
        if (const UCSEntry* row = findCatID(catIDText)) {
            tag = row->catID;
            r2.category = row->category;
            r2.subCategory = row->subCategory;
            r2.matched = true;
        }
    // Subcategory words are not excluded here, so they may follow the id. Unlike the variation
    // base, the tag keeps the catalogue's letter case and capitalises each descriptor.
    for (const std::string& d : descriptors(extraTokens, r2, false, maxDescriptors))
        tag += "_" + Capitalised(d);
    return tag;
}

} // namespace UCS
