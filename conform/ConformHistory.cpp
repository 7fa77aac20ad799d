/*
 * Writes a conform map out as one JSON entry and reads such an entry back. Writing builds the
 * string through the small Hist helpers; reading parses the whole text, then fills a fresh map
 * member by member and gives up at the first frame count, range or region order that breaks the
 * rules. The content ids, match scores and stats are written but not read back, so a restored map
 * holds their defaults. The key and type names tie both halves together and must change in both.
 */
#include "conform/ConformHistory.h"

#include "model/JsonValue.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

using namespace PictureConform;

namespace {

// The fingerprint cache's own limit: no movie read here is longer.
constexpr int32_t kHistoryMaxFrames = 50000000;

std::string HistNum(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string HistStr(const std::string& text) { return "\"" + JsonEsc(text) + "\""; }

std::string HistPair(int32_t a, int32_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

const char* HistBool(bool b) { return b ? "true" : "false"; }

// The id goes out as 16 hex digits in a string: a JSON number held as a double keeps only 53 bits
// exactly, too few for a 64-bit id.
std::string HistMovie(const MapMovie& m)
{
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", (unsigned long long)m.contentId);
    return "{ \"frames\": " + std::to_string(m.frames) + ", \"contentId\": \"" + id + "\", \"file\": " +
           HistStr(m.file) + ", \"startTimecode\": " + HistStr(m.startTimecode) + " }";
}

// Each type writes only some members, and the reader's defaults supply the rest. A "new" region
// has no old range and reads back as 0..0; a retimed one has no offset and reads back as 0.
std::string HistRegion(const Region& r)
{
    const std::string nw = "\"new\": " + HistPair(r.newStart, r.newEnd);
    const std::string old = "\"old\": " + HistPair(r.oldStart, r.oldEnd);
    switch (r.type) {
    case Region::ReplacedSameTiming:
        return "{ \"type\": \"replaced_same_timing\", " + nw + ", " + old + ", \"offset\": " +
               std::to_string(r.offset) + ", \"large\": " + HistBool(r.large) + " }";
    case Region::ReplacedRetimed:
        return "{ \"type\": \"replaced_retimed\", " + nw + ", " + old + " }";
    case Region::New:
        return "{ \"type\": \"new\", " + nw + " }";
    // Matched lands here, and so would any type without its own case: a type added to Region is
    // written as "matched" until it gets one here and a name in the reader.
    default:
        return "{ \"type\": \"matched\", " + nw + ", " + old + ", \"offset\": " + std::to_string(r.offset) +
               ", \"primary\": " + HistBool(r.primary) + ", \"ambiguous\": " + HistBool(r.ambiguous) +
               ", \"suspect\": " + HistBool(r.suspect) + ", \"strongFrames\": " + std::to_string(r.strongFrames) +
               ", \"meanNcc\": " + HistNum("%.4f", r.meanNcc) + " }";
    }
}

// A whole number of the entry: JSON numbers only, clamped before it is
// converted (the text may hold 1e300).
int32_t HistInt(const JsonValue& v, int32_t fallback)
{
    // Used as a frame number, 1e300 becomes INT32_MAX, which the later range checks turn down.
    return v.IsNumber() ? Num::ClampToInt<int32_t>(v.number, INT32_MIN, INT32_MAX) : fallback;
}

// An offset in seconds, rounded to single precision as the player holds it.
double HistOffset(double v)
{
    // Tested before the clamp, which passes NaN through and would turn infinity into FLT_MAX.
    if (!std::isfinite(v))
        return 0.0;
    // Clamped first because converting a double beyond float's range is undefined behaviour.
    return (double)(float)std::clamp(v, -(double)FLT_MAX, (double)FLT_MAX);
}

// Ends are exclusive, so in a movie of 100 frames 0..100 passes and 0..101 doesn't. An empty range
// such as 40..40 passes too.
bool HistRangeOk(int32_t start, int32_t end, int32_t frames) { return 0 <= start && start <= end && end <= frames; }

} // namespace

namespace PictureConform {

std::string JsonEsc(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative, count
    // as below 32 and be escaped.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 32) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", (unsigned)c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

} // namespace PictureConform

std::string ConformHistoryText(const ConformMap& map, double newOffset, double oldOffset, const std::string& when)
{
    // NaN would be printed as "nan", which is not JSON, and the whole entry could not be parsed
    // again.
    if (std::isnan(oldOffset))
        oldOffset = newOffset;
    std::string s = "{ \"off\": " + HistNum("%.6f", newOffset) + ", \"oldOff\": " + HistNum("%.6f", oldOffset) +
                    ", \"when\": " + HistStr(when) + ", \"map\": {\n";
    s += "  \"version\": 1,\n";
    s += "  \"fps\": { \"num\": " + std::to_string(map.fps.num) + ", \"den\": " + std::to_string(map.fps.den) + " },\n";
    s += "  \"old\": " + HistMovie(map.oldMovie) + ",\n";
    s += "  \"new\": " + HistMovie(map.newMovie) + ",\n";
    s += "  \"regions\": [\n";
    // Shared by both loops below, as regions and removed stretches go into one array: the comma
    // comes out right even when the map has no regions.
    bool first = true;
    for (const Region& r : map.regions) {
        s += first ? "    " : ",\n    ";
        s += HistRegion(r);
        first = false;
    }
    for (const Removed& r : map.removed) {
        s += first ? "    " : ",\n    ";
        s += "{ \"type\": \"removed\", \"old\": " + HistPair(r.oldStart, r.oldEnd) + " }";
        first = false;
    }
    s += "\n  ],\n";
    s += "  \"changePoints\": [";
    first = true;
    for (const ChangePoint& c : map.changePoints) {
        s += first ? " " : ", ";
        s += "{ \"newFrame\": " + std::to_string(c.newFrame);
        s += c.removed ? ", \"kind\": \"removed\", \"oldRange\": " + HistPair(c.oldStart, c.oldEnd) + " }"
                       : std::string(", \"kind\": \"edit\" }");
        first = false;
    }
    s += " ],\n";
    s += "  \"stats\": { \"coverage\": " + HistNum("%.4f", map.stats.coverage) +
         ", \"passes\": " + std::to_string(map.stats.passes) + ", \"maskPixels\": " +
         std::to_string(map.stats.maskPixels) + ", \"irregularFrames\": " + std::to_string(map.stats.irregularFrames) +
         ", \"warnings\": [";
    for (size_t i = 0; i < map.stats.warnings.size(); i++)
        s += (i ? ", " : "") + HistStr(map.stats.warnings[i]);
    s += "] }\n}\n}";
    return s;
}

std::string ConformHistoryWhen()
{
    // Clamped before it becomes a time_t; a clock set before 1970 gives 0.
    const time_t t = Num::ClampToInt<time_t>(std::floor(Seams::WallSeconds()), 0, INT32_MAX * 64LL);
    struct tm local {};
    char buf[32] = {};
    // If the conversion fails, buf stays zeroed and the result is an empty string.
    if (localtime_r(&t, &local))
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

void ConformHistoryAppend(std::vector<std::string>& history, std::string entry)
{
    history.push_back(std::move(entry));
    // Trims a longer list in one go: with five entries the first two go. The size test comes first
    // because end() - 3 would lie before begin() in a shorter list.
    if (history.size() > kConformHistoryKeep)
        history.erase(history.begin(), history.end() - (ptrdiff_t)kConformHistoryKeep);
}

// The outputs count only when this returns true: the offsets are set before the map is looked at,
// and a bad range found later leaves map partly filled.
bool ConformFromHistory(const std::string& entry, ConformMap& map, double& newOffset, double* oldOffset)
{
    const JsonValue root = ParseJsonDocument(entry);
    if (!root.IsObject())
        return false;
    const JsonValue& off = root["off"];
    newOffset = off.IsNumber() ? HistOffset(off.number) : 0.0;
    const JsonValue& oldOff = root["oldOff"];
    // With a new offset of 12.5, a null "oldOff" gives 12.5 as well, while one that is text gives
    // 0.
    const double old = oldOff.IsNull() ? newOffset : oldOff.IsNumber() ? HistOffset(oldOff.number) : 0.0;
    if (oldOffset)
        *oldOffset = old;
    const JsonValue& m = root["map"];
    if (!m.IsObject())
        return false;

    // Starts from defaults, so nothing of the caller's former map survives in members the entry
    // doesn't set.
    map = ConformMap();
    map.fps.num = HistInt(m["fps"]["num"], 0);
    map.fps.den = HistInt(m["fps"]["den"], 1);
    // The fallback for num is 0, so an entry without a rate fails here.
    if (map.fps.num < 1 || map.fps.den < 1)
        return false;
    static const std::string kNone;
    map.oldMovie.frames = HistInt(m["old"]["frames"], 0);
    map.newMovie.frames = HistInt(m["new"]["frames"], 0);
    map.oldMovie.file = m["old"]["file"].TextOr(kNone);
    map.newMovie.file = m["new"]["file"].TextOr(kNone);
    map.oldMovie.startTimecode = m["old"]["startTimecode"].TextOr(kNone);
    map.newMovie.startTimecode = m["new"]["startTimecode"].TextOr(kNone);
    // Fit to cut sizes a table by the old frame count.
    const int32_t oldFrames = map.oldMovie.frames, newFrames = map.newMovie.frames;
    // Settled before the regions and change points, whose ranges are measured against these two
    // counts.
    if (oldFrames < 0 || oldFrames > kHistoryMaxFrames || newFrames < 0 || newFrames > kHistoryMaxFrames)
        return false;

    const JsonValue& regions = m["regions"];
    if (regions.IsArray()) {
        for (const JsonValue& o : regions.items) {
            const std::string& type = o["type"].TextOr(kNone);
            const JsonValue& nw = o["new"];
            const JsonValue& od = o["old"];
            const int32_t oldStart = HistInt(od.IsArray() && od.items.size() > 0 ? od.items[0] : JsonNull(), 0);
            const int32_t oldEnd = HistInt(od.IsArray() && od.items.size() > 1 ? od.items[1] : JsonNull(), 0);
            if (!HistRangeOk(oldStart, oldEnd, oldFrames))
                return false;
            // Taken out before the new range is read: a removed stretch has none, and as 0..0 it
            // would fail the order check after any region that ends past frame 0.
            if (type == "removed") {
                map.removed.push_back({oldStart, oldEnd});
                continue;
            }
            Region r;
            // An unknown or missing type is taken as New.
            r.type = type == "matched"                ? Region::Matched
                     : type == "replaced_same_timing" ? Region::ReplacedSameTiming
                     : type == "replaced_retimed"     ? Region::ReplacedRetimed
                                                      : Region::New;
            r.newStart = HistInt(nw.IsArray() && nw.items.size() > 0 ? nw.items[0] : JsonNull(), 0);
            r.newEnd = HistInt(nw.IsArray() && nw.items.size() > 1 ? nw.items[1] : JsonNull(), 0);
            r.oldStart = oldStart;
            r.oldEnd = oldEnd;
            r.offset = HistInt(o["offset"], 0);
            // True by default because only matched regions write this member.
            r.primary = o["primary"].BoolOr(true);
            r.ambiguous = o["ambiguous"].BoolOr(false);
            r.suspect = o["suspect"].BoolOr(false);
            r.large = o["large"].BoolOr(false);
            // Fit to cut and the review search the regions by new frame.
            if (!HistRangeOk(r.newStart, r.newEnd, newFrames))
                return false;
            // Comparing with the last region is enough, as those before it passed the same test.
            // After 0..100, a region at 100 may follow, one at 99 may not.
            if (!map.regions.empty() && r.newStart < map.regions.back().newEnd)
                return false;
            map.regions.push_back(r);
        }
    }

    const JsonValue& points = m["changePoints"];
    if (points.IsArray()) {
        for (const JsonValue& o : points.items) {
            ChangePoint c;
            c.newFrame = HistInt(o["newFrame"], 0);
            // newFrame may equal the frame count, which allows a change right at the end of the
            // new picture.
            if (c.newFrame < 0 || c.newFrame > newFrames)
                return false;
            if (o["kind"].TextOr(kNone) == "removed") {
                const JsonValue& rg = o["oldRange"];
                c.removed = true;
                c.oldStart = HistInt(rg.IsArray() && rg.items.size() > 0 ? rg.items[0] : JsonNull(), 0);
                c.oldEnd = HistInt(rg.IsArray() && rg.items.size() > 1 ? rg.items[1] : JsonNull(), 0);
                if (!HistRangeOk(c.oldStart, c.oldEnd, oldFrames))
                    return false;
            }
            map.changePoints.push_back(c);
        }
    }
    return true;
}
