#include "documents/ProjectReader.h"

#include "documents/EventFields.h"
#include "documents/JsonRead.h"
#include "documents/ProjectFile.h"
#include "model/FileResolver.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "platform/NumText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unordered_set>

using namespace JsonRead;
namespace fs = std::filesystem;

// The bytes the scans of a project's text must look at: outside strings the
// quotes and brackets, inside them the quote and the backslash (NUL in both,
// for the damage check). Every other byte (the digits, separators and blanks
// that are most of a document) is stepped over in a tight loop.
struct ProjectScanBytes {
    bool structural[256] = {};
    bool inString[256] = {};
    constexpr ProjectScanBytes()
    {
        for (unsigned char c : {'"', '[', ']', '{', '}', '\0'})
            structural[c] = true;
        for (unsigned char c : {'"', '\\', '\0'})
            inString[c] = true;
    }
};
static constexpr ProjectScanBytes kProjectScanBytes;

// The first index from i whose byte is marked in table, or size.
static inline size_t ProjectScanSkip(const char* data, size_t i, size_t size, const bool* table)
{
    while (i < size && !table[(unsigned char)data[i]])
        i++;
    return i;
}

bool ProjectDamageScan::Scan(const char* data, size_t size)
{
    if (reason)
        return false;
    for (size_t i = 0; i < size; i++) {
        if (!escape && !ended) {
            i = ProjectScanSkip(data, i, size, inString ? kProjectScanBytes.inString : kProjectScanBytes.structural);
            if (i == size)
                break;
        }
        const char c = data[i];
        if (c == '\0') {
            reason = "contains NUL bytes (damaged or partially written)";
            return false;
        }
        if (inString) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (ended) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                reason = "unexpected data after the end of the project";
                return false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            stack += c;
            opened = true;
            break;
        case ']':
        case '}':
            if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) {
                reason = "mismatched brackets";
                return false;
            }
            stack.pop_back();
            if (stack.empty())
                ended = true;
            break;
        default: break;
        }
    }
    return true;
}

const char* ProjectDamageScan::Finish()
{
    if (reason)
        return reason;
    if (inString)
        reason = "ends inside a string (truncated)";
    else if (!(stack.empty() && opened && ended))
        reason = "ends before the project is complete (truncated)";
    return reason;
}

const char* ScanProjectDamage(const std::string& text)
{
    ProjectDamageScan scan;
    scan.Scan(text.data(), text.size());
    return scan.Finish();
}

// Stored identities above these are taken as absent: the counters that
// give new layers and buses their ids continue above the largest stored one
// and must not run past the int32 range.
static constexpr int32_t kMaxStoredUid = INT32_MAX - (1 << 24);
static constexpr int32_t kMaxStoredBusId = 65535;

static std::string DamageMessage(const char* reason)
{
    return std::string("Project file is damaged - ") + reason +
           ". It was not opened, so nothing is lost; try a copy in its Backups folder";
}

// [SECTION] reading the file a piece at a time

// A film-length project is mostly its events, layers and picture trace.
// Held whole, as text and then as one document tree, they would take many
// times the file's bytes; so the file is read in two passes through small
// buffers. The first checks the bytes for damage and keeps the root's text
// without those members (each written as null), noting where their values
// lie in the file; the second reads their elements one at a time, each
// element's tree freed once its values are taken.
enum { kProjectEvents, kProjectResults, kProjectOptical, kProjectDeferred };
static const char* const kProjectDeferredNames[kProjectDeferred] = {"events", "results", "optical"};
static const char kProjectDeferredOpen[kProjectDeferred] = {'[', '[', '{'};

struct ProjectValueSpan {
    uint64_t begin = 0;   // the value's first byte in the file (its bracket)
    uint64_t end = 0;     // one past its closing bracket
    size_t elements = 0;  // an array's elements (its separators plus one), for reserving
    bool found = false;
};

// Follows the root object's members as the file streams past. Only the first
// member of each deferred name is deferred, and only when its value is the
// container the reader expects; anything else stays in the root's text.
struct ProjectLayoutScan {
    ProjectValueSpan spans[kProjectDeferred];
    bool seen[kProjectDeferred] = {}; // a member of that name was met
    std::string rootText;
    uint64_t offset = 0;       // file offset of the piece being scanned
    int64_t depth = 0;         // open brackets (a file may hold billions)
    bool inString = false;
    bool escape = false;
    bool expectKey = false;    // at depth 1: the next string is a member's key
    bool afterColon = false;   // at depth 1: the next value is a member's value
    bool keyCapturing = false;
    std::string key;           // the last key's raw text at depth 1, quotes included
    int deferring = -1;        // the span being left out of rootText, or -1
    bool sawElement = false;   // something stands in the deferred array

    void Scan(const char* data, size_t size);
};

// A member's value starts with the byte open: which span it is, or -1. The
// first member of a name decides, as lookups find the first: when its value
// is not the expected container, later members of that name are not read.
static int ProjectDeferredIndex(ProjectLayoutScan& s, char open)
{
    if (s.key.size() > 16)
        return -1; // longer keys are none of the names, escapes included
    const char* k = s.key.c_str();
    const std::string name = ParseJsonString(k);
    for (int i = 0; i < kProjectDeferred; i++)
        if (!s.seen[i] && name == kProjectDeferredNames[i]) {
            s.seen[i] = true;
            return open == kProjectDeferredOpen[i] ? i : -1;
        }
    return -1;
}

void ProjectLayoutScan::Scan(const char* data, size_t size)
{
    size_t runStart = 0; // rootText takes data[runStart, i) when a deferred value starts
    for (size_t i = 0; i < size; i++) {
        // Inside strings (keys excepted) and below the root's members only
        // quotes and brackets matter.
        if (!escape && !keyCapturing && (inString || depth >= 3)) {
            i = ProjectScanSkip(data, i, size, inString ? kProjectScanBytes.inString : kProjectScanBytes.structural);
            if (i == size)
                break;
        }
        const char c = data[i];
        if (inString) {
            if (keyCapturing && key.size() <= 16)
                key += c;
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"') {
                inString = false;
                keyCapturing = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            if (depth == 1 && deferring < 0) {
                if (expectKey) {
                    keyCapturing = true;
                    key.assign(1, '"');
                    expectKey = false;
                } else if (afterColon) {
                    ProjectDeferredIndex(*this, c);
                }
                afterColon = false;
            } else if (deferring >= 0 && depth == 2) {
                sawElement = true;
            }
            break;
        case ':':
            if (depth == 1)
                afterColon = true;
            break;
        case ',':
            if (depth == 1) {
                expectKey = true;
                afterColon = false;
            } else if (deferring >= 0 && depth == 2) {
                spans[deferring].elements++;
            }
            break;
        case '[':
        case '{':
            if (depth == 1 && afterColon && deferring < 0) {
                afterColon = false;
                const int which = ProjectDeferredIndex(*this, c);
                if (which >= 0) {
                    deferring = which;
                    spans[which].found = true;
                    spans[which].begin = offset + i;
                    sawElement = false;
                    rootText.append(data + runStart, i - runStart);
                    rootText += "null";
                }
            } else if (deferring >= 0 && depth == 2) {
                sawElement = true;
            }
            depth++;
            if (depth == 1)
                expectKey = c == '{';
            break;
        case ']':
        case '}':
            if (depth > 0)
                depth--;
            if (deferring >= 0 && depth == 1) {
                spans[deferring].end = offset + i + 1;
                if (sawElement)
                    spans[deferring].elements++;
                deferring = -1;
                runStart = i + 1;
            }
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r': break;
        default:
            if (depth == 1) {
                if (afterColon)
                    ProjectDeferredIndex(*this, c);
                afterColon = false;
            } else if (deferring >= 0 && depth == 2)
                sawElement = true;
            break;
        }
    }
    if (deferring < 0)
        rootText.append(data + runStart, size - runStart);
    offset += size;
}

// Checks the file for damage and lays it out, holding only the root's text;
// f stays open (at the same file, whatever happens to the path) for the
// second pass.
static bool ScanProjectFile(FILE* f, const std::string& path, ProjectLayoutScan& layout, std::string& error)
{
    ProjectDamageScan scan;
    char buf[1 << 16];
    uint64_t total = 0;
    bool tooLarge = false;
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof(buf), f);
        if (n == 0)
            break;
        total += n;
        if (!scan.Scan(buf, n))
            break;
        if (total > kMaxProjectBytes) {
            tooLarge = true;
            continue; // keep scanning: damage is the better message
        }
        layout.Scan(buf, n);
    }
    if (std::ferror(f)) {
        error = "Could not open file: " + path;
        return false;
    }
    if (total == 0) {
        error = "Empty file";
        return false;
    }
    if (const char* reason = scan.Finish()) {
        error = DamageMessage(reason);
        return false;
    }
    if (tooLarge) {
        error = Num::CFormat("Project file is too large to open (%llu MB)", (unsigned long long)(total >> 20));
        return false;
    }
    return true;
}

// The bytes of one deferred value, read through a window that slides along
// it: a window holds at least one whole element, whatever its size.
struct ProjectSpanReader {
    FILE* file = nullptr;
    uint64_t next = 0; // the next file byte to read
    uint64_t end = 0;
    std::string buf;   // buf[0] is the file byte at base; NUL after the last
    static constexpr size_t kPiece = 1u << 20;

    // Appends the next piece of the span; false at its end or on an error.
    bool ReadMore()
    {
        if (next >= end || fseeko(file, (off_t)next, SEEK_SET) != 0)
            return false;
        const size_t want = (size_t)std::min<uint64_t>(kPiece, end - next);
        const size_t old = buf.size();
        buf.resize(old + want);
        const size_t got = std::fread(&buf[old], 1, want, file);
        buf.resize(old + got);
        next += got;
        return got > 0;
    }
    // The byte at i, reading on as needed; NUL past the span.
    char At(size_t i)
    {
        while (i >= buf.size())
            if (!ReadMore())
                return '\0';
        return buf[i];
    }
    // Forgets the bytes before i; returns how many were dropped.
    size_t Drop(size_t i)
    {
        buf.erase(0, i);
        return i;
    }
};

// Where the value starting at i (blanks skipped) ends, as far as the tolerant
// reader could read it: past the matching bracket or the closing quote, or
// at the next separator; the span's end when it ends first. The bytes are
// walked where they lie, reading on only at the end of what is held.
static size_t ProjectElementEnd(ProjectSpanReader& in, size_t i)
{
    enum { kBlank, kContainer, kString, kScalar } state = kBlank;
    int64_t depth = 0;
    bool inString = false, escape = false;
    for (;;) {
        if (i >= in.buf.size() && !in.ReadMore())
            return in.buf.size();
        const char* data = in.buf.data();
        const size_t n = in.buf.size();
        for (; i < n; i++) {
            const char c = data[i];
            switch (state) {
            case kBlank:
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                    break;
                if (c == '{' || c == '[') {
                    state = kContainer;
                    depth = 1;
                } else if (c == '"') {
                    state = kString;
                } else {
                    state = kScalar;
                    if (c == ',' || c == ']' || c == '}')
                        return i;
                }
                break;
            case kContainer: {
                if (!escape) {
                    const size_t next = ProjectScanSkip(data, i, n, inString ? kProjectScanBytes.inString
                                                                             : kProjectScanBytes.structural);
                    if (next == n) {
                        i = n - 1; // nothing here matters: read on
                        break;
                    }
                    i = next;
                }
                const char b = data[i];
                if (inString) {
                    if (escape)
                        escape = false;
                    else if (b == '\\')
                        escape = true;
                    else if (b == '"')
                        inString = false;
                } else if (b == '"') {
                    inString = true;
                } else if (b == '{' || b == '[') {
                    depth++;
                } else if ((b == '}' || b == ']') && --depth == 0) {
                    return i + 1;
                }
                break;
            }
            case kString:
                if (escape)
                    escape = false;
                else if (c == '\\')
                    escape = true;
                else if (c == '"')
                    return i + 1;
                break;
            case kScalar:
                if (c == ',' || c == ']' || c == '}')
                    return i;
                break;
            }
        }
    }
}

// Calls each(element) for every element of the deferred array in span, as
// ParseJsonValue would have read them at depth + 1; false when the span is
// not an array. Only the window around the current element is held.
template <class Each>
static bool ForEachSpanElement(FILE* f, const ProjectValueSpan& span, int depth, Each&& each)
{
    if (!span.found || !f)
        return false;
    ProjectSpanReader in;
    in.file = f;
    in.next = span.begin;
    in.end = span.end;
    auto skipBlanks = [&in](size_t i) {
        char c = in.At(i);
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            c = in.At(++i);
        return i;
    };
    if (in.At(0) != '[')
        return false;
    JsonParseScope scratch; // elements are alike: the buffers one grew fit the next
    size_t pos = skipBlanks(1);
    for (;;) {
        const char c = in.At(pos);
        if (c == '\0' || c == ']')
            break;
        if (pos >= ProjectSpanReader::kPiece)
            pos -= in.Drop(pos);
        const size_t start = pos;
        const size_t stop = ProjectElementEnd(in, pos);
        // The element is read as if the text ended after it; the byte there
        // is put back before the separator is looked at.
        const char saved = stop < in.buf.size() ? in.buf[stop] : '\0';
        if (stop < in.buf.size())
            in.buf[stop] = '\0';
        const char* p = in.buf.c_str() + start;
        JsonValue element = ParseJsonValue(p, depth + 1);
        pos = (size_t)(p - in.buf.c_str());
        if (stop < in.buf.size())
            in.buf[stop] = saved;
        pos = skipBlanks(pos);
        if (in.At(pos) == ',')
            pos++;
        if (pos == start)
            break;
        each(element);
    }
    return true;
}

// The bytes of a deferred value whole (the picture trace's object).
static std::string ReadSpanText(FILE* f, const ProjectValueSpan& span)
{
    std::string text;
    if (!span.found || !f || span.end <= span.begin)
        return text;
    ProjectSpanReader in;
    in.file = f;
    in.next = span.begin;
    in.end = span.end;
    in.buf.reserve((size_t)(span.end - span.begin));
    while (in.ReadMore()) {}
    return std::move(in.buf);
}

static void ReadTrackLayout(const JsonValue& t, TrackLayout& layout, int version)
{
    const int buses = IntClamped(t, "busCount", 3, 1, TrackLayout::kMaxBuses);
    layout.busCount = buses;
    const bool templateMode = t["templateMode"].BoolOr(false);
    const JsonValue& order = t["busOrder"];
    if (order.IsArray() && order.items.size() >= (size_t)buses)
        for (int j = 0; j < buses; j++) {
            const JsonValue& v = order.items[(size_t)j];
            layout.busOrder[j] = v.IsNumber() ? Num::ClampToInt<int32_t>(v.number, 0, 15) : j;
        }
    for (int j = 0; j < buses; j++) {
        const JsonValue& g = t[Num::CFormat("group%d", j)];
        if (!g.IsObject())
            continue;
        TrackLayout::Bus& bus = layout.buses[j];
        const std::string& name = Text(g, "name");
        if (!name.empty())
            TextInto(bus.name, name);
        const int32_t busId = Int(g, "busId", j);
        bus.busId = busId >= 0 && busId <= kMaxStoredBusId ? busId : j;
        bus.colorIdx = Int(g, "colorIdx", j);
        const JsonValue& lufs = g["targetLUFS"];
        if (&lufs != &JsonNull())
            bus.targetLUFS = lufs.IsNumber() ? ClampNaN(lufs.number, -60.0f, -6.0f, -60.0f) : -24.0f;
        bus.slotCount = 0;
        const JsonValue& slots = g["slots"];
        if (slots.IsArray()) {
            for (const JsonValue& s : slots.items) {
                if (bus.slotCount >= TrackLayout::kMaxSlots)
                    break;
                const int n = IntClamped(s, "n", 0, 0, 32);
                if (n == 0)
                    continue;
                TrackLayout::Slot& slot = bus.slots[bus.slotCount++];
                slot.n = n;
                slot.fmt = IntClamped(s, "fmt", 1, 0, 3);
                TextInto(slot.label, Text(s, "label"));
            }
        } else if (templateMode) {
            // Layouts before slots kept one count per channel format.
            const char* keys[4] = {"monoTracks", "stereoTracks", "tracks51", "tracks71"};
            for (int k = 0; k < 4 && bus.slotCount < TrackLayout::kMaxSlots; k++) {
                const int n = IntClamped(g, keys[k], 0, 0, 32);
                if (n == 0)
                    continue;
                TrackLayout::Slot& slot = bus.slots[bus.slotCount++];
                slot.n = n;
                slot.fmt = k;
                slot.label[0] = '\0';
            }
        }
        if (version <= 8)
            bus.slotCount = 0;
    }
    int32_t maxId = -1;
    for (int j = 0; j < buses; j++)
        maxId = std::max(maxId, layout.buses[j].busId);
    const int32_t above = std::max(0, maxId + 1);
    const JsonValue& next = t["nextBusId"];
    layout.nextBusId = next.IsNumber() ? Num::ClampToInt<int32_t>(next.number, above, kMaxStoredBusId + 1) : above;

    const JsonValue& home = t["shapeHome"];
    if (version >= 6 && home.IsArray() && home.items.size() >= (size_t)kShapeCount) {
        for (int s = 0; s < kShapeCount; s++)
            layout.shapeHome[s] = home.items[(size_t)s].IsNumber() ? Num::ToInt<int32_t>(home.items[(size_t)s].number) : 0;
    } else {
        const int32_t defaults[kShapeCount] = {1, 2, 2, 0, 1, 1, 0};
        for (int s = 0; s < kShapeCount; s++) {
            bool named = false;
            for (int j = 0; j < buses; j++)
                if (layout.buses[j].busId == defaults[s])
                    named = true;
            layout.shapeHome[s] = defaults[s] >= 0 && named ? defaults[s] : layout.buses[0].busId;
        }
    }
}

static void ReadUserShape(const JsonValue& o, UserShape& s)
{
    TextInto(s.name, Text(o, "name"));
    TextInto(s.keywords, Text(o, "keywords"));
    s.defaultDuration = NumF(o, "defaultDuration", 2.0f);
    s.spread = NumF(o, "spread", 0.3f);
    s.weightCenter = NumF(o, "weightCenter", 0.3f);
    s.intensityScale = NumF(o, "intensityScale", 1.0f);
    s.weightOffset = NumF(o, "weightOffset", 0.0f);
    s.syncOffset = NumF(o, "syncOffset", 0.0f);
    ReadCurve(o["weight"], s.weight);
    ReadCurve(o["intensity"], s.intensity);
}

// [SECTION] reading the large members piece by piece

static inline void SkipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
}

// The object at cursor, parsed as ParseJsonValue would at depth, except that
// the first member of each name in deferred keeps only where its value starts
// (in at, parallel to deferred) and reads as null in the tree.
static JsonValue ParseObjectDeferring(const char*& cursor, int depth, const char* const* deferred, size_t count,
                                      const char** at)
{
    const char*& p = cursor;
    SkipBlanks(p);
    if (*p != '{')
        return ParseJsonValue(p, depth);
    JsonValue v;
    v.type = JsonType::Object;
    p++;
    SkipBlanks(p);
    for (;;) {
        if (*p == '\0' || *p == '}')
            break;
        const char* start = p;
        SkipBlanks(p);
        std::string key = ParseJsonString(p);
        SkipBlanks(p);
        if (*p == ':')
            p++;
        size_t which = count;
        for (size_t i = 0; i < count; i++)
            if (!at[i] && key == deferred[i])
                which = i;
        if (which < count) {
            at[which] = p;
            SkipJsonValue(p, depth + 1);
            v.members.emplace_back(std::move(key), JsonValue());
        } else {
            JsonValue value = ParseJsonValue(p, depth + 1);
            v.members.emplace_back(std::move(key), std::move(value));
        }
        SkipBlanks(p);
        if (*p == ',')
            p++;
        if (p == start)
            break;
    }
    if (*p == '}')
        p++;
    return v;
}

// Calls each(element) for every element of the array whose value starts at
// at (a member of an object at depth - 1), as ParseJsonValue would have read
// them; false when there is no array there.
template <class Each>
static bool ForEachElement(const char* at, int depth, Each&& each)
{
    if (!at)
        return false;
    const char* p = at;
    SkipBlanks(p);
    if (*p != '[')
        return false;
    p++;
    SkipBlanks(p);
    JsonParseScope scratch;
    while (*p && *p != ']') {
        const char* start = p;
        JsonValue element = ParseJsonValue(p, depth + 1);
        SkipBlanks(p);
        if (*p == ',')
            p++;
        if (p == start)
            break;
        each(element);
    }
    return true;
}

// How many elements ForEachElement would give, counted without building
// them, so the lists they fill are allocated once at their size.
static size_t CountElements(const char* at, int depth)
{
    size_t n = 0;
    if (!at)
        return 0;
    const char* p = at;
    SkipBlanks(p);
    if (*p != '[')
        return 0;
    p++;
    SkipBlanks(p);
    while (*p && *p != ']') {
        const char* start = p;
        SkipJsonValue(p, depth + 1);
        SkipBlanks(p);
        if (*p == ',')
            p++;
        if (p == start)
            break;
        n++;
    }
    return n;
}

// o is the "optical" object without its "frames", whose value starts at
// framesAt.
static void ReadOptical(const JsonValue& o, const char* framesAt, ProjectLoadResult& r)
{
    r.traceDuration = NumF(o, "duration", 0.0f);
    r.traceFps = NumF(o, "fps", 10.0f);
    r.traceFrameCount = Int(o, "numFrames", 0);
    r.traceMaxEnergy = NumF(o, "maxCompositeEnergy", 0.0f);
    r.opticalDetail = Clamped(o, "opticalDetail", 0.35f, 0.0f, 1.0f, 0.0f);
    r.traceKeepAbove = Bool(o, "traceKeepAbove", true);
    // Older documents kept the spatial settings with the trace.
    if (r.spatialAmount < 0.0f)
        r.spatialAmount = NumF(o, "spatialAmount", -1.0f);
    if (r.spatialDiffuse < 0.0f) {
        r.spatialDiffuse = NumF(o, "spatialDiffuse", -1.0f);
        if (r.spatialDiffuse < 0.0f && o["spatialEnhanced"].BoolOr(false))
            r.spatialDiffuse = 1.0f;
    }

    const JsonValue& strideValue = o["frameStride"];
    const int stride = strideValue.IsNumber() && strideValue.number > 11.0 ? Num::ToInt<int32_t>(strideValue.number) : 11;
    std::vector<float> values;
    values.reserve(CountElements(framesAt, 2));
    if (ForEachElement(framesAt, 2, [&values](const JsonValue& v) { values.push_back((float)v.NumberOr(0.0)); })) {
        static const int kStored[11] = {0, 1, 2, 3, 4, 5, 14, 15, 16, 17, 18};
        const size_t rows = values.size() / (size_t)stride;
        r.traceFrames.resize(rows);
        for (size_t row = 0; row < rows; row++)
            for (int k = 0; k < 11; k++)
                r.traceFrames[row].features[kStored[k]] = values[row * (size_t)stride + (size_t)k];
    }

    const JsonValue& events = o["events"];
    if (events.IsArray()) {
        const size_t frameCount = r.traceFrames.size();
        for (const JsonValue& e : events.items) {
            VideoDetectedEvent v;
            v.time = NumF(e, "time", 0.0f);
            v.type = IntClamped(e, "type", 0, 0, 2);
            v.confidence = NumF(e, "confidence", 0.0f);
            v.tier = IntClamped(e, "tier", 0, 0, 2);
            v.suggestedDuration = NumF(e, "suggestedDuration", 1.0f);
            v.suggestedShape = Int(e, "suggestedShape", 0);
            v.intensity = NumF(e, "intensity", 1.0f);
            v.suggestedGain = NumF(e, "suggestedGain", 1.0f);
            v.suggestedSyncOffset = NumF(e, "suggestedSyncOffset", 0.0f);
            v.suggestedWeightCenter = NumF(e, "suggestedWeightCenter", 0.3f);
            v.suggestedSpread = NumF(e, "suggestedSpread", 0.3f);
            const JsonValue& curve = e["intensityCurve"];
            if (curve.IsArray() && curve.items.size() >= (size_t)kCurvePoints) {
                v.hasIntensityCurve = true;
                for (int i = 0; i < kCurvePoints; i++)
                    v.intensityCurve[(size_t)i] = (float)curve.items[(size_t)i].NumberOr(0.0);
            }
            TextInto(v.keywords, Text(e, "keywords"));
            TextInto(v.presetName, Text(e, "presetName"));
            v.accepted = Bool(e, "accepted", true);
            v.peelLayer = Int(e, "peelLayer", 0);
            const JsonValue& layer = e["traceLayer"];
            v.traceLayer = layer.IsNumber() && layer.number > 0.0;
            v.shotIndex = Int(e, "shotIndex", -1);
            v.depthSalience = NumF(e, "depthSalience", 1.0f);
            v.visForeground = NumF(e, "visForeground", 0.0f);
            v.visPanX = NumF(e, "visPanX", 0.0f);
            v.visSpread = NumF(e, "visSpread", 0.0f);
            v.visCameraMotion = NumF(e, "visCameraMotion", 0.0f);
            v.visBrightness = NumF(e, "visBrightness", 0.0f);
            const JsonValue& height = e["sliceHeight"];
            if (height.IsNumber()) {
                v.sliceHeight = (float)height.number;
            } else if (v.type == 2) {
                v.sliceHeight = 0.02f;
            } else if (frameCount > 0 && r.traceFps > 0.0f) {
                const int64_t last = (int64_t)frameCount - 1;
                const int64_t i = Num::ClampToInt<int64_t>((double)r.traceFps * (double)v.time, 0, last);
                float peak = 0.0f;
                for (int64_t k = std::max<int64_t>(i - 2, 0); k <= std::min<int64_t>(i + 2, last); k++)
                    peak = std::max(peak, r.traceFrames[(size_t)k].features[16]);
                v.sliceHeight = r.traceMaxEnergy < 1e-6f
                                    ? 0.0f
                                    : std::pow(ClampNaN(peak / r.traceMaxEnergy, 0.0f, 1.0f, 0.0f), 0.72f);
            } else {
                v.sliceHeight = 1.0f;
            }
            r.traceEvents.push_back(v);
        }
    }
    r.hasFrames = !r.traceFrames.empty();
}

static bool CanOpen(const std::string& path)
{
    FILE* f = Files::OpenInput(path);
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

ProjectLoadResult LoadProject(const std::string& path, Engine& engine, JsonValue* document)
{
    ProjectLoadResult r;
    FILE* file = Files::OpenInput(path);
    if (!file) {
        r.error = "Could not open file: " + path;
        return r;
    }
    // Closed on every way out.
    const std::unique_ptr<FILE, int (*)(FILE*)> fileOwner(file, &std::fclose);
    ProjectLayoutScan fileLayout;
    if (!ScanProjectFile(file, path, fileLayout, r.error))
        return r;
    JsonValue root;
    {
        const char* cursor = fileLayout.rootText.c_str();
        root = ParseJsonValue(cursor, 0);
        std::string().swap(fileLayout.rootText);
    }
    if (!root.IsObject()) {
        r.error = "Invalid JSON";
        return r;
    }
    if (Text(root, "format") != kProjectFormat) {
        r.error = "Not a Tarnwell project file";
        return r;
    }
    const JsonValue& versionValue = root["version"];
    const int version = versionValue.IsNumber() ? Num::ToInt<int32_t>(versionValue.number) : 1;
    r.version = version;
    const JsonValue& minReader = root["minReaderVersion"];
    if (version > kProjectVersion || (minReader.IsNumber() && Num::ToInt<int32_t>(minReader.number) > kProjectVersion)) {
        r.warning = "Newer version project";
        const std::string& savedBy = Text(root, "savedBy");
        if (!savedBy.empty())
            r.warning += " (saved by v" + savedBy + ")";
        r.warning += " - some data may be lost if you save";
    }

    // Relative paths are the collected audio, kept relative to the project
    // folder; absolute paths are used as written. Nothing is written through
    // either: they are only looked up.
    const fs::path folder = fs::path(path).parent_path();
    const PathMap rule = [&folder](const std::string& stored) -> std::string {
        if (stored.empty())
            return stored;
        const fs::path p(stored);
        if (p.has_root_directory())
            return stored;
        const fs::path joined = folder / p;
        std::error_code ec;
        if (fs::exists(joined, ec)) {
            const fs::path canonical = fs::weakly_canonical(joined, ec);
            if (!ec)
                return canonical.string();
        }
        return joined.string();
    };

    engine.events.clear();
    engine.results.clear();
    engine.userShapes.clear();
    engine.bannedFiles.clear();
    engine.bannedFileIds.clear();
    engine.built = false;

    engine.totalDuration = NumF(root, "totalDuration", 30.0f);
    const double fps = Number(root, "fps", 24.0);
    engine.fps = std::isfinite(fps) && fps >= 1.0 && fps <= 240.0 ? (float)fps : 24.0f;
    const int32_t rate = Int(root, "projectSampleRate", 48000);
    r.projectSampleRate = rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000 || rate == 192000 ? rate : 48000;
    r.spatialAmount = NumF(root, "spatialAmount", -1.0f);
    r.spatialDiffuse = NumF(root, "spatialDiffuse", -1.0f);
    engine.dropFrame = Bool(root, "dropFrame", false);
    engine.startTC = (float)StartTCFromDocument(root, engine.fps, engine.dropFrame);
    engine.maxEventDuration = NumF(root, "maxEventDuration", 30.0f);
    engine.scaleType = IntClamped(root, "scaleType", 0, 0, 16);
    engine.scaleRoot = IntClamped(root, "scaleRoot", 0, 0, 11);
    engine.pitchShiftProb = IntClamped(root, "pitchShiftProb", 0, 0, 100);
    engine.freqShiftIntensity = IntClamped(root, "freqShiftIntensity", 0, 0, 100);
    engine.reverseProb = IntClamped(root, "reverseProb", 0, 0, 100);
    engine.normalizeLUFS = Bool(root, "normalizeLUFS", true);
    engine.exportEQ = Bool(root, "exportEQ", false);
    engine.exportEQDecided = Bool(root, "exportEQDecided", false);
    engine.alloyAlgorithm = IntClamped(root, "alloyAlgorithm", 2, 0, 3);
    engine.alloyTransferDepth = Clamped(root, "alloyTransferDepth", 0.2f, 0.0f, 1.0f, 0.0f);
    engine.alloyAttackGraft = Clamped(root, "alloyAttackGraft", 0.03f, 0.0f, 0.2f, 0.0f);
    engine.alloyMicroPitch = Clamped(root, "alloyMicroPitch", 0.03f, 0.0f, 0.15f, 0.0f);
    engine.alloyFilterBands = IntClamped(root, "alloyFilterBands", 10, 4, 24);
    r.videoPath = rule(Text(root, "videoPath"));
    r.videoStartTime = NumF(root, "videoStartTime", 0.0f);
    r.projectDescription = Text(root, "projectDescription");
    const JsonValue& libs = root["libraryPaths"];
    if (libs.IsArray())
        for (const JsonValue& v : libs.items)
            r.libraryPaths.push_back(v.TextOr(std::string()));

    const JsonValue& layout = root["trackLayout"];
    if (layout.IsObject())
        ReadTrackLayout(layout, engine.trackLayout, version);

    FileResolver& resolver = GetFileResolver();
    const JsonValue& refs = root["fileRefs"];
    if (refs.IsArray())
        for (const JsonValue& e : refs.items) {
            FileRef ref;
            ref.id = Text(e, "id");
            if (ref.id.empty())
                continue;
            const std::string& hash = Text(e, "hash");
            ref.hash = hash.empty() ? 0 : (uint64_t)strtoull(hash.c_str(), nullptr, 16);
            long long size = 0;
            ref.size = Num::ParseInt64(Text(e, "size"), size) && size > 0 ? (uint64_t)size : 0;
            ref.path = rule(Text(e, "path"));
            resolver.RegisterKnown(ref);
        }

    {
        std::lock_guard<std::mutex> lock(engine.banMutex);
        const JsonValue& banned = root["bannedFiles"];
        if (banned.IsArray())
            for (const JsonValue& v : banned.items)
                if (!v.TextOr(std::string()).empty())
                    engine.bannedFiles.push_back(v.text);
        const JsonValue& bannedIds = root["bannedFileIds"];
        if (bannedIds.IsArray())
            for (const JsonValue& v : bannedIds.items)
                engine.bannedFileIds.push_back(v.TextOr(std::string()));
        while (engine.bannedFileIds.size() < engine.bannedFiles.size())
            engine.bannedFileIds.push_back(resolver.Acquire(engine.bannedFiles[engine.bannedFileIds.size()]).id);
        engine.bannedFileIds.resize(engine.bannedFiles.size());
    }

    const JsonValue& linked = root["linkedGroups"];
    if (linked.IsArray())
        for (const JsonValue& v : linked.items)
            if (!v.TextOr(std::string()).empty())
                r.linkedGroups.insert(v.text);

    const JsonValue& shapes = root["userShapes"];
    if (shapes.IsArray())
        for (const JsonValue& o : shapes.items) {
            UserShape s;
            ReadUserShape(o, s);
            engine.userShapes.push_back(s);
        }

    std::vector<SyncEvent> events;
    {
        const int shapeLimit = (int)engine.userShapes.size();
        events.reserve(fileLayout.spans[kProjectEvents].elements);
        Memory::PreferLargePagesFor(events);
        ForEachSpanElement(file, fileLayout.spans[kProjectEvents], 1, [&](const JsonValue& o) {
            // Filled in place: an event is kilobytes of curves.
            SyncEvent& e = events.emplace_back();
            ReadEventFields(e, o, rule, version < 2, shapeLimit);
            if (version <= 9) {
                // Weights measured by older versions are not comparable.
                e.clipWeight = -1.0f;
                for (float& w : e.bedLayerWeight)
                    w = -1.0f;
            }
        });
    }

    LayerList results;
    std::vector<int32_t> storedUids;
    if (!events.empty()) {
        const size_t count = fileLayout.spans[kProjectResults].elements;
        results.reserve(count);
        Memory::PreferLargePagesFor(results);
        storedUids.reserve(count);
        FileCheckScope checks; // layers name the same files over and over
        ForEachSpanElement(file, fileLayout.spans[kProjectResults], 1, [&](const JsonValue& o) {
            ResultBlock& b = results.emplace_back(); // takes a fresh uid; filled in place
            ReadResultFields(b, o, rule);
            if (b.eventIdx < 0 || (size_t)b.eventIdx >= events.size())
                b.eventIdx = 0;
            if (!b.fileId.empty()) {
                FileRef ref;
                ref.id = b.fileId;
                ref.path = b.filepath;
                resolver.RegisterKnown(ref);
                const std::string found = resolver.Resolve(b.fileId);
                if (!found.empty())
                    b.filepath = found;
                else
                    r.missingFiles.push_back(b.filepath);
            } else if (!b.filepath.empty()) {
                if (CanOpen(b.filepath))
                    b.fileId = resolver.Acquire(b.filepath).id;
                else
                    r.missingFiles.push_back(b.filepath);
            }
            if (version <= 6 && b.muted && b.groupTrack < 0)
                b.muted = false;
            if (version <= 9)
                b.srcW = -1.0f;
            const JsonValue& uid = o["uid"];
            storedUids.push_back(uid.IsNumber() ? Num::ToInt<int32_t>(uid.number) : -1);
        });
    }

    for (ResultBlock& b : results) {
        if (!b.legacyTransient)
            continue;
        b.legacyTransient = false;
        const SyncEvent& e = events[(size_t)b.eventIdx];
        if (e.shape == ShapeType::Spot && !e.alloy && e.pinnedFiles.empty())
            b.syncTransient = true;
    }

    Engine::ResolveLegacyScatterSeeds(events, results, false);

    // Stored identities survive; duplicates and missing ones get new values.
    std::unordered_set<int32_t> restored;
    int32_t largest = 0;
    for (size_t i = 0; i < results.size(); i++) {
        const int32_t uid = storedUids[i];
        if (uid > 0 && uid <= kMaxStoredUid && restored.insert(uid).second) {
            results[i].uid = uid;
            largest = std::max(largest, uid);
        } else {
            storedUids[i] = -1;
        }
    }
    if (largest > 0) {
        int32_t current = g_nextResultUid.load();
        while (current <= largest && !g_nextResultUid.compare_exchange_weak(current, largest + 1)) {}
    }
    for (size_t i = 0; i < results.size(); i++)
        if (storedUids[i] == -1 && restored.count(results[i].uid))
            results[i].uid = g_nextResultUid.fetch_add(1);

    engine.events = std::move(events);
    engine.results = std::move(results);
    engine.resultCount.store((int32_t)engine.results.size());
    engine.built = !engine.results.empty();

    if (!r.videoPath.empty() && !CanOpen(r.videoPath))
        r.missingFiles.push_back(r.videoPath);

    if (fileLayout.spans[kProjectOptical].found) {
        const std::string text = ReadSpanText(file, fileLayout.spans[kProjectOptical]);
        const char* at = text.c_str();
        static const char* const kFrames[1] = {"frames"};
        const char* framesAt = nullptr;
        const JsonValue optical = ParseObjectDeferring(at, 1, kFrames, 1, &framesAt);
        if (optical.IsObject())
            ReadOptical(optical, framesAt, r);
    }

    r.ok = true;
    if (document)
        *document = std::move(root);
    return r;
}
