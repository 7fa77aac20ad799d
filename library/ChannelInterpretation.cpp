#include "library/ChannelInterpretation.h"

#include "platform/Files.h"
#include "platform/TextRules.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

const char* ChannelInterpretationLabel(int interpretation)
{
    switch (interpretation) {
    case kInterpretSurround: return "Surround";
    case kInterpretDiscrete: return "Discrete (multi-mono)";
    case kInterpretAmbisonic: return "Ambisonic";
    default: return "Auto";
    }
}

namespace Downmix {

std::unordered_map<std::string, int> g_interpretByPath;
std::mutex g_interpretMtx;
std::atomic<int> g_fallbackOrder{0};

// atoi-like (blanks, a sign, leading digits) but without overflow.
static long long LeadingInt(std::string_view s, long long cap)
{
    size_t i = 0;
    while (i < s.size() && std::isspace((unsigned char)s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v < cap)
            v = v * 10 + (s[i] - '0');
    if (v > cap)
        v = cap;
    return neg ? -v : v;
}

int SetFallbackOrderFromPref(const char* value)
{
    long long v = value ? LeadingInt(value, 1000) : 0;
    int order = v < 0 ? 0 : v > 2 ? 2 : (int)v;
    g_fallbackOrder.store(order, std::memory_order_relaxed);
    return order;
}

namespace {

// Unlabelled orders by channel count: film (fallback 1) and SMPTE.
struct Order { int channels; std::vector<Role> film, smpte; };
const Order kOrders[] = {
    {3, {L, C, R}, {L, R, C}},
    {5, {L, C, R, Ls, Rs}, {L, R, C, Ls, Rs}},
    {6, {L, C, R, Ls, Rs, LFE}, {L, R, C, LFE, Ls, Rs}},
    {8, {L, C, R, Ls, Rs, Lrs, Rrs, LFE}, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}},
    {10, {}, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf}},
    {12, {}, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}},
};

void ApplyOrderTable(Layout& lay, int n, int fallbackOrder)
{
    for (const Order& o : kOrders) {
        if (o.channels != n)
            continue;
        const std::vector<Role>& roles = fallbackOrder == 1 ? o.film : o.smpte;
        if (roles.empty())
            return;
        lay.roles = roles;
        lay.known = true;
        return;
    }
}

// Role of a libsndfile channel-map entry; Other for entries without one.
Role RoleOfMapEntry(int e, bool* ambisonic)
{
    switch (e) {
    case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: return L;
    case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: return R;
    case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: return C;
    case SF_CHANNEL_MAP_LFE: return LFE;
    case SF_CHANNEL_MAP_SIDE_LEFT: return Ls;
    case SF_CHANNEL_MAP_SIDE_RIGHT: return Rs;
    case SF_CHANNEL_MAP_REAR_LEFT: return Lrs;
    case SF_CHANNEL_MAP_REAR_RIGHT: return Rrs;
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return Ltf;
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return Rtf;
    case SF_CHANNEL_MAP_TOP_REAR_LEFT: return Ltr;
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return Rtr;
    case SF_CHANNEL_MAP_AMBISONIC_B_W: case SF_CHANNEL_MAP_AMBISONIC_B_X:
    case SF_CHANNEL_MAP_AMBISONIC_B_Y: case SF_CHANNEL_MAP_AMBISONIC_B_Z:
        *ambisonic = true;
        return Other;
    default: return Other;
    }
}

} // namespace

Layout Resolve(SNDFILE* file, int channels, int fallbackOrder, int interpretation)
{
    Layout lay;
    if (channels < 1)
        return lay;
    lay.roles.assign((size_t)channels, Other);
    if (channels == 1) {
        lay.roles[0] = C;
        lay.known = true;
        return lay;
    }
    if (interpretation == kInterpretAmbisonic) {
        lay.ambisonic = true;
        return lay;
    }
    if (interpretation == kInterpretDiscrete) {
        lay.discrete = true;
        return lay;
    }
    if (channels == 2) {
        lay.roles = {L, R};
        lay.known = true;
        return lay;
    }
    if (file) {
        // A WAVEX file with the AmbiX sub-format carries no channel map; its
        // sub-format is the label.
        bool ambisonic = sf_command(file, SFC_WAVEX_GET_AMBISONIC, nullptr, 0) == SF_AMBISONIC_B_FORMAT;
        std::vector<int> map((size_t)channels, 0);
        bool any = false;
        if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), (int)(map.size() * sizeof(int))) == SF_TRUE) {
            for (int c = 0; c < channels; ++c) {
                Role r = RoleOfMapEntry(map[(size_t)c], &ambisonic);
                lay.roles[(size_t)c] = r;
                any |= r != Other;
            }
        }
        if (ambisonic && interpretation != kInterpretSurround) {
            lay.roles.assign((size_t)channels, Other);
            lay.ambisonic = true;
            lay.labelled = true;
            return lay;
        }
        if (any) {
            lay.known = true;
            lay.labelled = true;
            return lay;
        }
        lay.roles.assign((size_t)channels, Other);
    }
    if (channels == 4) {
        lay.roles = {L, R, Ls, Rs};
        lay.known = true;
        return lay;
    }
    if (interpretation != kInterpretSurround && (channels == 9 || channels == 16)) {
        lay.ambisonic = true;
        return lay;
    }
    ApplyOrderTable(lay, channels, fallbackOrder);
    return lay;
}

namespace {

bool ReadIXMLText(const std::string& path, int channels, std::string& text);

// Every channel already has a speaker role, or the file says it is ambisonic:
// the file's own labelling stands over anything a FUNCTION says.
bool AssignsEveryChannel(const Layout& lay)
{
    if (!lay.labelled)
        return false;
    if (lay.ambisonic)
        return true;
    for (Role r : lay.roles)
        if (r == Other)
            return false;
    return true;
}

// The word of a label that names its role: a NAME whole, a FUNCTION up to its
// first "-" ("Ls-5.1" gives "Ls", "LEFT" stays whole).
std::string RoleWord(const TrackLabel& label)
{
    if (!label.fromFunction)
        return label.text;
    return label.text.substr(0, label.text.find('-'));
}

// The ACN index a track word names ("ACN3", "acn_12"), -1 when it names none.
// Letters and digits only, as role names are matched.
int AmbisonicChannelNumber(const std::string& word)
{
    std::string w;
    for (char ch : word)
        if (Text::IsNameWordByte((unsigned char)ch))
            w += Text::LowerAscii(ch);
    if (w.size() < 4 || w.size() > 6 || w.compare(0, 3, "acn") != 0)
        return -1;
    int n = 0;
    for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9')
            return -1;
        n = n * 10 + (w[i] - '0');
    }
    return n;
}

// Tracks ACN0, ACN1, ... in channel order, as many as a full first-, second-
// or third-order set has.
bool IsAcnSet(const std::vector<std::string>& words)
{
    const size_t n = words.size();
    if (n != 4 && n != 9 && n != 16)
        return false;
    for (size_t c = 0; c < n; ++c)
        if (AmbisonicChannelNumber(words[c]) != (int)c)
            return false;
    return true;
}

bool IsWxyzSet(const std::vector<std::string>& words)
{
    if (words.size() != 4)
        return false;
    for (const std::string& word : words) {
        const std::string w = Text::LowerAscii(word);
        if (w != "w" && w != "x" && w != "y" && w != "z")
            return false;
    }
    return true;
}

// One word per channel decides the layout: a full set of distinct speaker
// roles replaces it; otherwise, for an automatic reading of a file whose
// channel map said nothing, an ambisonic set makes it ambisonic and anything
// else independent tracks.
void ApplyTrackWords(Layout& lay, const std::vector<std::string>& words, int interpretation)
{
    const size_t n = words.size();
    std::vector<Role> roles(n, Other);
    bool allRoles = true;
    uint32_t seen = 0;
    for (size_t c = 0; c < n && allRoles; ++c) {
        Role r = RoleFromName(words[c]);
        if (r == Other || (seen & (1u << r)))
            allRoles = false;
        seen |= 1u << (r & 31);
        roles[c] = r;
    }
    if (allRoles) {
        lay.roles = roles;
        lay.known = true;
        lay.labelled = true;
        lay.ambisonic = false;
        lay.discrete = false;
    } else if (interpretation == kInterpretAuto && !lay.labelled) {
        bool ambi = IsWxyzSet(words) || IsAcnSet(words);
        lay.ambisonic = ambi;
        lay.discrete = !ambi;
        lay.known = false;
        lay.roles.assign(n, Other);
    }
}

} // namespace

Layout ResolveFile(SNDFILE* file, const std::string& path, int channels, int fallbackOrder,
                   int interpretation, std::vector<std::string>* trackNames)
{
    if (trackNames)
        trackNames->clear();
    Layout lay = Resolve(file, channels, fallbackOrder, interpretation);
    std::string xml;
    if (channels > 2 && interpretation != kInterpretDiscrete && interpretation != kInterpretAmbisonic &&
        ReadIXMLText(path, channels, xml)) {
        std::vector<std::string> names = TrackNamesFromIXML(xml, channels);
        std::vector<std::string> words;
        if ((int)names.size() == channels) {
            words = names;
        } else if (!AssignsEveryChannel(lay)) {
            std::vector<TrackLabel> labels = TrackLabelsFromIXML(xml, channels);
            for (const TrackLabel& l : labels) {
                words.push_back(RoleWord(l));
                names.push_back(l.text);
            }
        }
        if ((int)words.size() == channels) {
            ApplyTrackWords(lay, words, interpretation);
            if (trackNames)
                *trackNames = std::move(names);
        }
    }
    // A quad or 5.1 whose map says rear pair without side pair is read with
    // side surrounds.
    if (!lay.ambisonic && !lay.discrete) {
        bool rear = false, side = false;
        for (Role r : lay.roles) {
            rear |= r == Lrs || r == Rrs;
            side |= r == Ls || r == Rs;
        }
        if (rear && !side)
            for (Role& r : lay.roles)
                r = r == Lrs ? Ls : r == Rrs ? Rs : r;
    }
    return lay;
}

namespace {

uint32_t Le32(const unsigned char* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24); }
uint64_t Le64(const unsigned char* b) { return Le32(b) | ((uint64_t)Le32(b + 4) << 32); }

// Reads the iXML chunk of a RIFF/RF64 WAVE stream; false when there is none
// (or it is refused). At most 64 chunk headers are examined.
bool FindIXMLText(FILE* f, std::string& text)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 12)
        return false;
    const uint64_t fileSize = (uint64_t)st.st_size;
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) != 12)
        return false;
    if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    uint64_t pos = 12, dataSize64 = 0;
    for (int i = 0; i < 64; ++i) {
        unsigned char h[8];
        if (pos + 8 > fileSize || fseeko(f, (off_t)pos, SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8)
            return false;
        pos += 8;
        const uint32_t size = Le32(h + 4);
        if (std::memcmp(h, "ds64", 4) == 0 && size >= 16) {
            unsigned char b[16];
            if (std::fread(b, 1, 16, f) != 16)
                return false;
            dataSize64 = Le64(b + 8);
            pos += (uint64_t)size + (size & 1);
        } else if (std::memcmp(h, "iXML", 4) == 0) {
            if (size > kIXMLTrackNamesCap)
                return false;
            // A body longer than the file cannot be read: fail before allocating.
            if ((uint64_t)size > fileSize - pos)
                return false;
            text.resize(size);
            if (size && std::fread(text.data(), 1, size, f) != size)
                text.clear();
            return !text.empty();
        } else {
            uint64_t len = size;
            if (std::memcmp(h, "data", 4) == 0 && size == 0xFFFFFFFFu && dataSize64 != 0)
                len = dataSize64;
            if (len > fileSize) // also keeps pos from wrapping
                return false;
            pos += len + (len & 1);
        }
    }
    return false;
}

// Successive searches for one needle from non-decreasing positions, so a long
// text with many tracks is scanned once per needle instead of once per track.
struct ForwardFind {
    const std::string& text;
    std::string_view needle;
    size_t hit = std::string::npos;
    bool valid = false;
    size_t Next(size_t from)
    {
        if (!valid || (hit != std::string::npos && hit < from)) {
            hit = text.find(needle, from);
            valid = true;
        }
        return hit;
    }
};

struct TagFind {
    ForwardFind open, close;
    TagFind(const std::string& t, std::string_view o, std::string_view c) : open{t, o}, close{t, c} {}
    // Text between the first opening tag at or after start and the first
    // closing tag after it, when both lie inside [start, end).
    std::string_view Value(const std::string& text, size_t start, size_t end)
    {
        size_t o = open.Next(start);
        if (o == std::string::npos || o + open.needle.size() > end)
            return {};
        size_t b = o + open.needle.size();
        size_t c = close.Next(b);
        if (c == std::string::npos || c + close.needle.size() > end)
            return {};
        return std::string_view(text).substr(b, c - b);
    }
};

std::string Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b]))
        ++b;
    while (e > b && std::isspace((unsigned char)s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

} // namespace

namespace {

// The track list walk shared by names and labels: each track's slot, its
// trimmed NAME and, when wanted, its trimmed FUNCTION. Exactly `channels`
// filled slots or an empty list.
std::vector<TrackLabel> WalkTrackList(const std::string& xml, int channels, bool withFunction)
{
    if (channels < 1 || channels > kMaxNamedChannels)
        return {};
    const size_t listStart = xml.find("<TRACK_LIST>");
    if (listStart == std::string::npos)
        return {};
    const size_t listEnd = xml.find("</TRACK_LIST>", listStart);
    if (listEnd == std::string::npos)
        return {};
    std::vector<TrackLabel> labels((size_t)channels);
    int stored = 0;
    long long counter = 0;
    ForwardFind openTrack{xml, "<TRACK>"}, closeTrack{xml, "</TRACK>"};
    TagFind interleave(xml, "<INTERLEAVE_INDEX>", "</INTERLEAVE_INDEX>");
    TagFind channelIdx(xml, "<CHANNEL_INDEX>", "</CHANNEL_INDEX>");
    TagFind name(xml, "<NAME>", "</NAME>");
    TagFind function(xml, "<FUNCTION>", "</FUNCTION>");
    size_t p = listStart;
    for (;;) {
        const size_t ts = openTrack.Next(p);
        if (ts == std::string::npos || ts >= listEnd)
            break;
        const size_t te = closeTrack.Next(ts);
        if (te == std::string::npos || te > listEnd)
            break;
        std::string_view idxText = interleave.Value(xml, ts, te);
        if (idxText.empty())
            idxText = channelIdx.Value(xml, ts, te);
        long long index;
        if (!idxText.empty()) {
            index = LeadingInt(idxText, 1000000000LL);
            ++counter;
        } else {
            index = ++counter;
        }
        TrackLabel l;
        l.text = Trim(name.Value(xml, ts, te));
        if (l.text.empty() && withFunction) {
            l.text = Trim(function.Value(xml, ts, te));
            l.fromFunction = true;
        }
        if (index >= 1 && index <= channels && labels[(size_t)(index - 1)].text.empty() && !l.text.empty()) {
            labels[(size_t)(index - 1)] = std::move(l);
            ++stored;
        }
        p = ts + 7;
    }
    if (stored != channels)
        return {};
    return labels;
}

} // namespace

std::vector<std::string> TrackNamesFromIXML(const std::string& xml, int channels)
{
    std::vector<TrackLabel> labels = WalkTrackList(xml, channels, false);
    std::vector<std::string> names;
    names.reserve(labels.size());
    for (TrackLabel& l : labels)
        names.push_back(std::move(l.text));
    return names;
}

std::vector<TrackLabel> TrackLabelsFromIXML(const std::string& xml, int channels)
{
    return WalkTrackList(xml, channels, true);
}

namespace {

bool ReadIXMLText(const std::string& path, int channels, std::string& text)
{
    if (channels < 2 || channels > kMaxNamedChannels || path.empty())
        return false;
    FILE* f = Files::OpenInput(path);
    if (!f)
        return false;
    bool found = FindIXMLText(f, text);
    std::fclose(f);
    return found;
}

} // namespace

std::vector<std::string> ReadIXMLTrackNames(const std::string& path, int channels)
{
    std::string text;
    if (!ReadIXMLText(path, channels, text))
        return {};
    return TrackNamesFromIXML(text, channels);
}

int InterpretationForPath(const std::string& path)
{
    if (path.empty())
        return 0;
    std::lock_guard<std::mutex> lock(g_interpretMtx);
    if (g_interpretByPath.empty())
        return 0;
    auto it = g_interpretByPath.find(path);
    return it == g_interpretByPath.end() ? 0 : it->second;
}

void PublishInterpretations(std::unordered_map<std::string, int> byPath)
{
    for (auto it = byPath.begin(); it != byPath.end();)
        it = it->second == 0 ? byPath.erase(it) : std::next(it);
    {
        std::lock_guard<std::mutex> lock(g_interpretMtx);
        g_interpretByPath.swap(byPath);
    }
    // The old map is freed here, outside the lock.
}

Layout ResolvePath(SNDFILE* file, const std::string& path, int channels, std::vector<std::string>* trackNames)
{
    int interp = InterpretationForPath(path);
    return ResolveFile(file, path, channels, g_fallbackOrder.load(std::memory_order_relaxed), interp, trackNames);
}

} // namespace Downmix
