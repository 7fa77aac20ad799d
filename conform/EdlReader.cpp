#include "conform/EdlConform.h"

#include "conform/PictureFingerprint.h"
#include "platform/Utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace {

bool EdlIsDigit(char c) { return c >= '0' && c <= '9'; }
bool EdlIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Largest whole field a reader accepts: far past any real timecode or count,
// far below where 64-bit arithmetic on it could overflow.
constexpr int64_t kEdlMaxField = 1000000000000000LL; // 1e15

// A decimal integer as scanf's %d reads it (leading white space, an optional
// sign, at least one digit), checked: false when absent or past kEdlMaxField.
bool EdlScanInt(std::string_view s, size_t& pos, int64_t& out)
{
    while (pos < s.size() && EdlIsSpace(s[pos]))
        ++pos;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
        negative = s[pos++] == '-';
    if (pos >= s.size() || !EdlIsDigit(s[pos]))
        return false;
    int64_t v = 0;
    while (pos < s.size() && EdlIsDigit(s[pos])) {
        v = v * 10 + (s[pos++] - '0');
        if (v > kEdlMaxField)
            return false;
    }
    out = negative ? -v : v;
    return true;
}

// The words of a line, split at runs of white space.
void EdlWords(std::string_view line, std::vector<std::string_view>& words)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && EdlIsSpace(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !EdlIsSpace(line[i]))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
}

// Clip names come from editors in UTF-8 or in Latin-1; a name that is not
// valid UTF-8 is read as Latin-1.
std::string EdlNameText(std::string_view s)
{
    if (Utf8Text::IsValid(s))
        return std::string(s);
    std::string out;
    for (const char c : s) {
        const unsigned char b = (unsigned char)c;
        if (b < 0x80) {
            out += c;
        } else {
            out += (char)(0xC0 | (b >> 6));
            out += (char)(0x80 | (b & 0x3F));
        }
    }
    return out;
}

} // namespace

namespace PictureConform {

bool TimecodeToFrames(std::string_view text, int fps, int64_t& frames)
{
    return TimecodeToFrames(text, fps, frames, false);
}

bool TimecodeToFrames(std::string_view text, int fps, int64_t& frames, bool dropFrame)
{
    if (fps <= 0 || text.size() < 11)
        return false;
    size_t pos = 0;
    int64_t h = 0, m = 0, s = 0, f = 0;
    if (!EdlScanInt(text, pos, h) || pos >= text.size() || text[pos++] != ':')
        return false;
    if (!EdlScanInt(text, pos, m) || pos >= text.size() || text[pos++] != ':')
        return false;
    if (!EdlScanInt(text, pos, s) || pos >= text.size())
        return false;
    const char sep = text[pos++];
    if (!EdlScanInt(text, pos, f))
        return false;
    if (h < 0 || h > 99999 || m < 0 || m >= 60 || s < 0 || s >= 60 || f < 0 || f >= fps)
        return false;
    const int64_t minutes = h * 60 + m;
    int64_t result = (int64_t)fps * (minutes * 60 + s) + f;
    if ((dropFrame || sep == ';' || sep == '.' || sep == ',') && (fps == 30 || fps == 60))
        result -= (int64_t)(fps / 15) * (minutes - minutes / 10);
    frames = result;
    return true;
}

} // namespace PictureConform

std::string ConformStem(const std::string& path)
{
    return PictureFingerprint::U8(std::filesystem::path(path).stem());
}

std::string ConformSiblingEdl(const std::string& moviePath)
{
    for (const char* ext : {".edl", ".EDL", ".Edl"}) {
        std::filesystem::path p(moviePath);
        p.replace_extension(ext);
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return PictureFingerprint::U8(p);
    }
    return {};
}

namespace EdlConform {

std::string Upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return out;
}

std::string Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t a = 0, b = text.size();
    while (a < b && blank(text[a]))
        ++a;
    while (b > a && blank(text[b - 1]))
        --b;
    return std::string(text.substr(a, b - a));
}

bool IsTc(std::string_view t)
{
    if (t.size() != 11)
        return false;
    for (const int i : {0, 1, 3, 4, 6, 7, 9, 10})
        if (!EdlIsDigit(t[(size_t)i]))
            return false;
    const char sep = t[8];
    return t[2] == ':' && t[5] == ':' && (sep == ':' || sep == ';' || sep == '.' || sep == ',');
}

std::vector<std::string_view> SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

bool Parse(const std::string& text, int fps, Edl& edl, std::string& error)
{
    edl = Edl();
    struct MotionPair {
        std::string reel;
        int64_t frame;
    };
    std::vector<MotionPair> motion;
    int64_t current = -1; // index of the event a clip-name comment attaches to
    // Under an FCM line that says drop frame every label counts drop frame,
    // whatever its separator: editors write such lists with colons too.
    bool fcmDrop = false;
    bool currentIsTransition = false; // a dissolve, wipe or key: not a plain cut
    bool namedByTo = false;           // the current event's name came from TO CLIP NAME
    std::vector<std::string_view> words;
    // A UTF-8 byte-order mark is not part of the first line.
    std::string_view body(text);
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);

    for (const std::string_view raw : SplitLines(body)) {
        const std::string line = Trim(raw);
        if (line.empty())
            continue;
        const std::string U = Upper(line);
        if (U.rfind("TITLE:", 0) == 0) {
            edl.title = Trim(std::string_view(line).substr(6));
            continue;
        }
        if (U.rfind("FCM:", 0) == 0) {
            edl.dropFrame = U.find("NON") == std::string::npos && U.find("DROP") != std::string::npos;
            fcmDrop = edl.dropFrame;
            continue;
        }
        if (line[0] == '*') {
            // A transition's event is the incoming clip, which TO CLIP NAME
            // names; FROM CLIP NAME is the outgoing one there, and the name
            // of a cut.
            const size_t to = U.find_first_not_of("* \t"), from = U.find("FROM CLIP NAME:");
            const auto name = [&](size_t at) { return Upper(EdlNameText(Trim(std::string_view(line).substr(at)))); };
            if (current >= 0 && currentIsTransition && to != std::string::npos &&
                U.compare(to, 13, "TO CLIP NAME:") == 0) {
                edl.events[(size_t)current].clipName = name(to + 13);
                namedByTo = true;
            } else if (current >= 0 && from != std::string::npos && !namedByTo) {
                edl.events[(size_t)current].clipName = name(from + 15);
            }
            continue;
        }
        EdlWords(line, words);
        if (words.empty())
            continue;
        if (Upper(words[0]) == "M2") {
            int64_t frame = 0;
            if (words.size() >= 4 && IsTc(words.back()) &&
                PictureConform::TimecodeToFrames(words.back(), fps, frame, fcmDrop))
                motion.push_back({Upper(words[1]), frame});
            continue;
        }
        if (!EdlIsDigit(words[0][0]) || words.size() < 7)
            continue;
        const size_t n = words.size();
        if (!IsTc(words[n - 4]) || !IsTc(words[n - 3]) || !IsTc(words[n - 2]) || !IsTc(words[n - 1]))
            continue;
        const std::string track = Upper(words[2]);
        if (track.find('V') == std::string::npos && track != "B") {
            current = -1;
            continue;
        }
        Event e;
        size_t pos = 0;
        int64_t number = 0;
        // Only the leading digits count; an event number too long to be one
        // makes the line unreadable.
        const std::string_view first = words[0];
        size_t digits = 0;
        while (digits < first.size() && EdlIsDigit(first[digits]))
            ++digits;
        if (!EdlScanInt(first.substr(0, digits), pos, number) || number > INT32_MAX) {
            current = -1;
            continue;
        }
        e.number = (int32_t)number;
        e.reel = Upper(words[1]);
        if (!PictureConform::TimecodeToFrames(words[n - 4], fps, e.sourceIn, fcmDrop) ||
            !PictureConform::TimecodeToFrames(words[n - 3], fps, e.sourceOut, fcmDrop) ||
            !PictureConform::TimecodeToFrames(words[n - 2], fps, e.recordIn, fcmDrop) ||
            !PictureConform::TimecodeToFrames(words[n - 1], fps, e.recordOut, fcmDrop) || e.recordIn >= e.recordOut) {
            current = -1;
            continue;
        }
        edl.events.push_back(std::move(e));
        current = (int64_t)edl.events.size() - 1;
        namedByTo = false;
        // The word after the track is the transition when the line has one.
        currentIsTransition = n >= 8 && Upper(words[3]) != "C";
    }

    if (edl.events.empty()) {
        error = "no picture events in this EDL";
        return false;
    }
    // Motion lines by reel, in frame order, so each event looks its range up
    // once however many there are.
    std::sort(motion.begin(), motion.end(), [](const MotionPair& a, const MotionPair& b) {
        return a.reel != b.reel ? a.reel < b.reel : a.frame < b.frame;
    });
    for (Event& e : edl.events) {
        if (e.sourceOut - e.sourceIn != e.recordOut - e.recordIn)
            e.speedChanged = true;
        const auto it = std::lower_bound(motion.begin(), motion.end(), e, [](const MotionPair& m, const Event& ev) {
            return m.reel != ev.reel ? m.reel < ev.reel : m.frame < ev.sourceIn;
        });
        if (it != motion.end() && it->reel == e.reel && it->frame <= e.sourceOut)
            e.speedChanged = true;
    }
    std::stable_sort(edl.events.begin(), edl.events.end(),
                     [](const Event& a, const Event& b) { return a.recordIn < b.recordIn; });
    edl.recordStart = edl.events.front().recordIn;
    edl.recordEnd = edl.events.front().recordOut;
    for (const Event& e : edl.events)
        edl.recordEnd = std::max(edl.recordEnd, e.recordOut);
    return true;
}

} // namespace EdlConform
