/*
 * Reads a film change list from text and turns it into a pair of edit lists, one for the old
 * timeline and one for the new. LooksLikeChangeList is a quick guess from the head of the text.
 * ParseChangeList then splits the rows into words and turns the usable ones into ChangeEvent
 * values, and ChangeListToEdls replays those in order on a row of pieces that starts as the whole
 * old film. Both lists are written from the pieces that remain. Positions inside the replay count
 * from 0, and base is added only on output. No state is kept between calls.
 */
#include "conform/EdlConform.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>

namespace {

// Counts past this are no real film length; it also keeps sums of many of
// them far from 64-bit overflow.
constexpr int64_t kChangeMaxCount = 1000000000000000LL; // 1e15
// The longest timeline a change list may build.
constexpr int64_t kChangeMaxTimeline = 4000000000000000000LL;

// Compares the range directly because std::isdigit is undefined for negative char values, which
// bytes outside ASCII can have.
bool ChangeIsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, checked; false when empty or too large.
bool ChangeDigits(std::string_view s, int64_t& out)
{
    if (s.empty())
        return false;
    int64_t v = 0;
    for (const char c : s) {
        if (!ChangeIsDigit(c))
            return false;
        v = v * 10 + (c - '0');
        // Checked after each digit: v is at most 1e15 before the multiplication, so the next value
        // stays near 1e16 and cannot overflow.
        if (v > kChangeMaxCount)
            return false;
    }
    out = v;
    return true;
}

// "12." yes; "12", "1.2.", "." no.
bool ChangeNumberWord(std::string_view w)
{
    if (w.size() < 2 || w.back() != '.')
        return false;
    for (size_t i = 0; i + 1 < w.size(); ++i)
        if (!ChangeIsDigit(w[i]))
            return false;
    return true;
}

// Splits a row at blanks and tabs. The words are views into the row, so the text behind it must
// outlive them; the vector is emptied first so that callers can reuse it. No word is ever empty,
// which lets the parser read word[0] unchecked.
void ChangeWords(std::string_view row, std::vector<std::string_view>& words)
{
    words.clear();
    size_t i = 0;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    while (i < row.size()) {
        while (i < row.size() && space(row[i]))
            ++i;
        const size_t start = i;
        while (i < row.size() && !space(row[i]))
            ++i;
        if (i > start)
            words.push_back(row.substr(start, i - start));
    }
}

// The index of the number word of a change row, or -1.
int ChangeNumberAt(const std::vector<std::string_view>& words)
{
    if (!words.empty() && ChangeNumberWord(words[0]))
        return 0;
    // The number may also come second, after a lone underscore.
    if (words.size() >= 2 && words[0] == "_" && ChangeNumberWord(words[1]))
        return 1;
    return -1;
}

// Matches whole words that are already upper case: ADD counts, ADDED does not.
bool ChangeKeyword(const std::string& upper)
{
    static const char* const kKeywords[] = {"MOVE",   "TRIM",    "INSERT",   "DELETE", "EXTEND",
                                            "REMOVE", "SHORTEN", "LENGTHEN", "ADD"};
    for (const char* k : kKeywords)
        if (upper == k)
            return true;
    return false;
}

// A run of frames on the timeline being edited, either from the old film or newly inserted. Its
// position is not stored but follows from the lengths before it, so the order in the vector
// matters. oldStart has a meaning only when fromOld is set.
struct ChangePiece {
    bool fromOld;
    int64_t oldStart;
    int64_t length;
};

// The index of the piece that starts at p, cutting one in two when p falls
// inside it; the piece count when p is at or past the end.
size_t ChangeSplit(std::vector<ChangePiece>& pieces, int64_t p)
{
    int64_t start = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Tested before the inside case, so a cut that falls on an existing boundary adds no empty
        // piece.
        if (start == p)
            return i;
        const int64_t end = start + pieces[i].length;
        if (p > start && p < end) {
            // Cutting pieces of 100 and 50 frames at 30 leaves 30, 70 and 50 and returns 1. An old
            // second half starts 30 frames later in the old film; an inserted one has no source
            // position to move.
            ChangePiece second = pieces[i];
            const int64_t firstLength = p - start;
            pieces[i].length = firstLength;
            second.length -= firstLength;
            if (second.fromOld)
                second.oldStart += firstLength;
            pieces.insert(pieces.begin() + (std::ptrdiff_t)i + 1, second);
            return i + 1;
        }
        start = end;
    }
    return pieces.size();
}

} // namespace

namespace EdlConform {

bool LooksLikeChangeList(const std::string& text)
{
    // Only the first 20000 characters are examined, which bounds the cost on large files.
    const std::string U = Upper(std::string_view(text).substr(0, 20000));
    const auto has = [&](const char* s) { return U.find(s) != std::string::npos; };
    // An FCM line is typical of an ordinary edit list, so the looser words below are not enough
    // beside it.
    if (has("FCM:"))
        return has("CHANGE LIST");
    return has("DO THIS") || has("CHANGE LIST") || has("LENGTHEN") || has("SHORTEN");
}

bool ParseChangeList(const std::string& text, int fps, bool countEndFrame, std::vector<ChangeEvent>& changes,
                     std::string& error)
{
    changes.clear();
    const std::vector<std::string_view> rows = SplitLines(text);
    std::vector<std::string_view> words, next;
    for (size_t r = 0; r < rows.size(); ++r) {
        ChangeWords(rows[r], words);
        const int at = ChangeNumberAt(words);
        if (at < 0)
            continue;
        // The point is cut off before reading the digits. Numbers above INT32_MAX are refused
        // because the event stores 32 bits.
        int64_t number = 0;
        if (!ChangeDigits(words[(size_t)at].substr(0, words[(size_t)at].size() - 1), number) || number > INT32_MAX)
            continue;
        // 0 can stand for not found because the search begins after the number word, at index 1 or
        // later.
        size_t keyword = 0;
        for (size_t w = (size_t)at + 1; w < words.size() && !keyword; ++w)
            if (ChangeKeyword(Upper(words[w])))
                keyword = w;
        if (!keyword)
            continue;

        // Looks for a signed length between the number and the keyword. A later signed word
        // replaces the sign, and the length too if it can be read.
        int sign = 0;
        int64_t length = -1;
        bool overflow = false;
        for (size_t w = (size_t)at + 1; w < keyword; ++w) {
            const std::string_view word = words[w];
            if (word[0] != '+' && word[0] != '-')
                continue;
            sign = word[0] == '+' ? 1 : -1;
            const std::string_view rest = word.substr(1);
            const size_t plus = rest.find('+');
            // Feet and frames: exactly one inner plus with digits on both sides. +12+08 is 12 * 16
            // + 8 = 200 frames.
            if (plus != std::string_view::npos && plus > 0 && plus + 1 < rest.size() &&
                rest.find_first_not_of("0123456789+") == std::string_view::npos &&
                rest.find('+', plus + 1) == std::string_view::npos) {
                int64_t feet = 0, frames = 0;
                // The limits are tested by division and subtraction, so the product and sum are
                // computed only once they are known to fit.
                if (ChangeDigits(rest.substr(0, plus), feet) && ChangeDigits(rest.substr(plus + 1), frames) &&
                    feet <= kChangeMaxCount / 16 && frames <= kChangeMaxCount - feet * 16) {
                    length = feet * 16 + frames;
                    overflow = false;
                } else {
                    // Remembered rather than rejected at once, because an end timecode in the row
                    // below can still supply the length.
                    overflow = true;
                }
            } else if (IsTc(rest)) {
                int64_t tc = 0;
                if (PictureConform::TimecodeToFrames(rest, fps, tc))
                    length = tc, overflow = false;
            }
        }

        // The words from the keyword up to the first timecode describe the change; that timecode
        // is where it happens.
        size_t record = keyword;
        while (record < words.size() && !IsTc(words[record]))
            ++record;
        std::string W;
        for (size_t w = keyword; w < record; ++w)
            W += (W.empty() ? "" : " ") + std::string(words[w]);
        W = Upper(W);
        const auto has = [&](const char* s) { return W.find(s) != std::string::npos; };
        bool inserts;
        // The wording decides before the sign, and inserting words before deleting ones. A bare
        // TRIM or MOVE depends on the sign: with a minus it removes, and without a sign the row is
        // skipped.
        if (has("INSERT") || has("LENGTHEN") || has("EXTEND") || has("ADD"))
            inserts = true;
        else if (has("DELETE") || has("SHORTEN") || has("REMOVE"))
            inserts = false;
        else if (sign != 0)
            inserts = sign > 0;
        else
            continue;

        ChangeEvent c;
        c.number = (int32_t)number;
        c.inserts = inserts;
        if (record >= words.size() || !PictureConform::TimecodeToFrames(words[record], fps, c.recordIn)) {
            // The message is kept while the remaining rows are still read, so the function can
            // return true with error set. A later failure overwrites it.
            error = "event " + std::to_string(c.number) + ": no record timecode";
            continue;
        }

        // The end: a timecode of the continuation row below, if there is one.
        bool haveEnd = false;
        int64_t end = 0;
        if (r + 1 < rows.size()) {
            ChangeWords(rows[r + 1], next);
            // A row with a number of its own is the next change, not a continuation. A
            // continuation row is visited again by the outer loop, which skips it for lack of a
            // number.
            if (ChangeNumberAt(next) < 0) {
                const int64_t target = length >= 0 ? c.recordIn + length : 0;
                for (const std::string_view w : next) {
                    int64_t tc = 0;
                    if (!IsTc(w) || !PictureConform::TimecodeToFrames(w, fps, tc) || tc < c.recordIn)
                        continue;
                    // With a known length the timecode nearest to the expected end wins, otherwise
                    // the earliest. For a change at 1000 with length 48, candidates 1000 and 1047
                    // are 48 and 1 away from 1048, so 1047 is taken.
                    const bool better = !haveEnd || (length >= 0 ? std::llabs(tc - target) < std::llabs(end - target)
                                                                 : tc < end);
                    if (better)
                        end = tc, haveEnd = true;
                }
            }
        }
        // An end timecode outranks the written length. If it names the last frame rather than the
        // one after it, one is added: 1047 - 1000 + 1 = 48.
        if (haveEnd)
            c.length = end - c.recordIn + (countEndFrame ? 1 : 0);
        else if (overflow)
            continue; // a length too large to be one
        else
            c.length = length;
        // Also drops rows whose length was never found, which still carry -1.
        if (c.length < 1)
            continue;
        changes.push_back(c);
    }
    if (changes.empty() && error.empty())
        error = "no changes in this list";
    return !changes.empty();
}

// Applies the changes in the order given, so each position refers to the timeline as the earlier
// changes left it. Inserting 20 frames at 30 into a film of 100 gives old 0 to 30, 20 new frames,
// then old 30 to 100.
void ChangeListToEdls(const std::vector<ChangeEvent>& changes, int64_t base, int64_t oldLength, Edl& oldEdl,
                      Edl& newEdl)
{
    oldEdl = Edl();
    newEdl = Edl();
    // Starting within the limit keeps the later subtractions from it non-negative and the sums
    // within 64 bits.
    oldLength = std::clamp<int64_t>(oldLength, 0, kChangeMaxTimeline);
    std::vector<ChangePiece> pieces{{true, 0, oldLength}};
    int64_t total = oldLength;
    for (const ChangeEvent& c : changes) {
        int64_t p = 0;
        // The subtraction is checked because both operands come from outside. Changes before the
        // start of the timeline are skipped.
        if (__builtin_sub_overflow(c.recordIn, base, &p) || p < 0 || c.length < 1)
            continue;
        if (c.inserts) {
            // A timeline past any real one is left as it is.
            if (c.length > kChangeMaxTimeline - total)
                continue;
            // A position past the end yields the piece count, so the insert is appended directly
            // after the last piece without a gap.
            const size_t i = ChangeSplit(pieces, p);
            pieces.insert(pieces.begin() + (std::ptrdiff_t)i, ChangePiece{false, 0, c.length});
            total += c.length;
        } else {
            if (p >= total)
                continue;
            // A deletion running past the end stops there. Comparing with the remainder avoids
            // forming p + length before it is known to fit.
            const int64_t to = c.length > total - p ? total : p + c.length;
            // This order matters: to lies after p, so the second cut cannot shift index a. Made
            // the other way round, the first cut could leave b out of date.
            const size_t a = ChangeSplit(pieces, p);
            const size_t b = ChangeSplit(pieces, to);
            pieces.erase(pieces.begin() + (std::ptrdiff_t)a, pieces.begin() + (std::ptrdiff_t)b);
            total -= to - p;
        }
    }

    int64_t r = 0;
    int32_t number = 0;
    // Boundaries in the old film, cut wherever a surviving piece begins or ends. Deleting 30 to 50
    // of 100 leaves cuts at 0, 30, 50 and 100, so the old list has three events and the removed
    // stretch is one of them.
    std::vector<int64_t> cuts{0, oldLength};
    for (const ChangePiece& piece : pieces) {
        ++number;
        if (piece.length <= 0)
            continue;
        Event e;
        e.number = number;
        e.recordIn = base + r;
        e.recordOut = e.recordIn + piece.length;
        if (piece.fromOld) {
            e.reel = "OLD";
            // Old material is addressed by its timecode on the old timeline, which is what the old
            // list uses as its record times, so the two lists can be matched.
            e.sourceIn = piece.oldStart + base;
            e.sourceOut = e.sourceIn + piece.length;
            cuts.push_back(piece.oldStart);
            cuts.push_back(piece.oldStart + piece.length);
        } else {
            // Inserted frames have no picture in the old film; they carry BL, the usual edit list
            // name for black, with a source that starts at 0.
            e.reel = "BL";
            e.sourceIn = 0;
            e.sourceOut = piece.length;
        }
        newEdl.events.push_back(e);
        r += piece.length;
    }
    std::sort(cuts.begin(), cuts.end());
    // Neighbouring pieces share boundaries, and duplicates left in would become events of zero
    // length.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        Event e;
        e.number = (int32_t)i + 1;
        e.reel = "OLD";
        e.sourceIn = e.recordIn = base + cuts[i];
        e.sourceOut = e.recordOut = base + cuts[i + 1];
        oldEdl.events.push_back(e);
    }
    for (Edl* edl : {&oldEdl, &newEdl})
        if (!edl->events.empty()) {
            // Both lists were written in timeline order, so the first and last events give the
            // bounds. An empty list keeps its default bounds.
            edl->recordStart = edl->events.front().recordIn;
            edl->recordEnd = edl->events.back().recordOut;
        }
}

} // namespace EdlConform
