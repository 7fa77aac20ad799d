/*
 * Turns a source EQ's bands and cuts into clip EQ fields, and writes such fields into a session as
 * a clip effects table entry that one clip links to. SetClipEQImpl copies the default entry's
 * settings, overwrites the parameters that differ, then reuses an entry with identical settings or
 * adds a new one. The table, creator level and link edits are gathered as splices and applied
 * together at the end, because their offsets refer to the bytes as first read. A failure before
 * that point changes only the session's error text.
 */
#include "export/protools/PtxClipEQ.h"

#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxSplices.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>

// Considers at most the first two source bands and puts them in bands[1] and bands[2], lower
// frequency first; the outer two keep their defaults. A rejected band leaves its slot at the
// default and the other band does not move up.
Ptx::ClipEQ PtxClipEQ(const DeconEQ::Settings& s, int sampleRate)
{
    Ptx::ClipEQ eq;
    // At 48000 Hz this is 21600 Hz; bands and cuts at or above it are dropped, not clamped.
    const double limit = 0.45 * sampleRate;
    const DeconEQ::Band* used[2] = {};
    if (s.bandCount >= 2) {
        const bool swap = s.bands[1].freq < s.bands[0].freq;
        used[0] = &s.bands[swap ? 1 : 0];
        used[1] = &s.bands[swap ? 0 : 1];
    } else if (s.bandCount == 1) {
        used[0] = &s.bands[0];
    }
    for (int k = 0; k < 2; k++) {
        const DeconEQ::Band* b = used[k];
        if (!b)
            continue;
        const double gain = b->gainDb, f = b->freq, q = b->q;
        // The negated comparisons also reject NaN, which a plain f <= 0 or q <= 0 would let
        // through.
        if (!std::isfinite(gain) || gain == 0 || !(f > 0 && f < limit) || !(q > 0))
            continue;
        const double w = std::min(std::max(2 * M_PI * f / sampleRate, 1e-6), 3.1101767270538954);
        // The bandwidth in octaves that belongs to this Q: Q 1 gives about 1.39.
        const double bw = 2.8853900817779268 * std::asinh(1 / (2 * std::max(q, 0.01)));
        // The inverse of the line above, with the bandwidth narrowed by sin(w) / w. At low
        // frequencies that factor is near 1 and Q 1 comes back as 1; towards half the sample rate
        // qa grows above the source Q.
        const double qa = 1 / (2 * std::sinh(0.34657359027997264 * bw * std::sin(w) / w));
        Ptx::ClipEQBand& band = eq.bands[k + 1];
        band.gain = gain;
        band.frequency = f;
        // The divisor depends on the size of the gain, not its sign: at 6 dB it is about 0.342, so
        // a qa of 1 becomes about 2.93. Gains below 0.5 dB count as 0.5.
        band.Q = (double)(float)(qa / (0.196 * std::pow(std::max(std::fabs(gain), 0.5), 0.31)));
    }
    if (s.lowCut > 0 && s.lowCut < limit) {
        eq.filter1In = true;
        eq.filter1Frequency = s.lowCut;
    }
    if (s.highCut > 0 && s.highCut < limit) {
        eq.filter2In = true;
        eq.filter2Frequency = s.highCut;
    }
    return eq;
}

namespace Ptx {

static bool EqFail(File& f, const char* why)
{
    f.error = why;
    return false;
}

// Little-endian and without a bounds check: the caller must know that eight bytes follow at.
static uint64_t EqGet64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | b[at + i];
    return v;
}

static void EqPut(std::vector<uint8_t>& b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// Holds offsets, not pointers, so an entry is meaningful only with the File it was read from, and
// only until that file's bytes move.
struct EqEntry {
    uint64_t id = 0;
    uint32_t at = 0;       // of the ID, in the file
    uint32_t settings = 0; // first settings byte
    uint32_t length = 0;
};

struct EqTable {
    const Block* block = nullptr;
    std::vector<EqEntry> entries;
    uint32_t trailing = 0; // where the trailing chunk starts
};

// Checks that the marker and the length field after it fit before end; the payload's length is
// left to the caller.
static bool EqChunkAt(const std::vector<uint8_t>& b, uint64_t at, uint64_t end)
{
    return at + 8 <= end && std::memcmp(b.data() + at, "tSkC", 4) == 0;
}

// Accepts the table only if it accounts for every byte: one such block without children, a count
// at +9, entries from +13, then one trailing chunk ending exactly at the block's end. An entry is
// an 8-byte ID, the marker, a 4-byte length and the settings, so 100 settings bytes take 116. On
// false, t may be partly filled.
static bool EqReadTable(const File& f, EqTable& t)
{
    int tables = 0;
    for (const Block& b : f.blocks)
        if (b.contentType == kClipEffectsTable) {
            tables++;
            t.block = &b;
        }
    if (tables != 1 || !t.block->children.empty())
        return false;
    const std::vector<uint8_t>& b = f.bytes;
    const uint64_t end = t.block->End();
    if ((uint64_t)t.block->offset + 13 > end)
        return false;
    const uint32_t count = Get32(b, t.block->offset + 9);
    uint64_t at = (uint64_t)t.block->offset + 13;
    for (uint32_t i = 0; i < count; i++) {
        // Each entry takes at least 16 bytes, so the loop ends inside the table.
        if (!EqChunkAt(b, at + 8, end))
            return false;
        const uint32_t len = Get32(b, at + 12);
        if (at + 16 + len > end)
            return false;
        t.entries.push_back(EqEntry{EqGet64(b, at), (uint32_t)at, (uint32_t)(at + 16), len});
        at += 16 + (uint64_t)len;
    }
    if (!EqChunkAt(b, at, end) || at + 8 + Get32(b, at + 4) != end)
        return false;
    t.trailing = (uint32_t)at;
    return true;
}

static const EqEntry* EqDefault(const EqTable& t)
{
    for (const EqEntry& e : t.entries)
        if (e.id == kDefaultClipEffects)
            return &e;
    return nullptr;
}

// Maps each parameter name to the offset of its 8-byte value, searching byte by byte for the tag.
// The size field covers the name length, name and value: "EQ Low Gain" has 11 characters, so size
// is 23 and the value starts at p + 23. If a name repeats, the first one counts.
static bool EqParams(const std::vector<uint8_t>& s, std::map<std::string, size_t>& values)
{
    size_t p = 0;
    while (p + 4 <= s.size()) {
        if (Get32(s, p) != kEffectsParamTag) {
            p++;
            continue;
        }
        if (p + 12 > s.size())
            return false;
        const uint32_t size = Get32(s, p + 4), nameLen = Get32(s, p + 8);
        if (nameLen > 64 || size != nameLen + 12 || p + 8 + (uint64_t)size > s.size())
            return false;
        const std::string name((const char*)s.data() + p + 12, nameLen);
        values.emplace(name, p + 12 + nameLen);
        p += 8 + size;
    }
    return true;
}

// Writes one parameter when its field differs from the default. A value
// byte of 0x5A would read as a block marker: the low six bytes are nudged
// past it (a change far below audibility), the top two cannot be.
static bool EqSet(std::vector<uint8_t>& s, const std::map<std::string, size_t>& values, const std::string& name,
                  bool isDefault, double normalised, int& set)
{
    const auto it = values.find(name);
    if (it == values.end())
        return false;
    // The copied entry's own value stays, but the name must still exist: a missing parameter fails
    // even when nothing would be written.
    if (isDefault)
        return true;
    const double v = std::min(std::max(normalised, 0.0), 1.0);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // A value already in place is not counted, so set stays 0 when the result equals the default
    // entry.
    if (bits == EqGet64(s, it->second))
        return true;
    if ((uint8_t)(bits >> 48) == 0x5A || (uint8_t)(bits >> 56) == 0x5A)
        return false;
    for (int i = 0; i < 6; i++)
        if ((uint8_t)(bits >> (8 * i)) == 0x5A)
            bits += 1ull << (8 * i);
    for (int i = 0; i < 8; i++)
        s[it->second + i] = (uint8_t)(bits >> (8 * i));
    set++;
    return true;
}

// Logarithmic scale on which 20 Hz is 0, 1 kHz about 0.562 and 21 kHz 1; EqSet clamps what falls
// outside.
static double EqFrequency(double f) { return (std::log(std::max(f, 1.0)) - 2.995732273553991) / 6.956545443151569; }

bool SetClipEQ(File& session, uint32_t clipIndex, const ClipEQ& eq, std::mt19937& rng, std::string* note,
               const File* parts)
{
    return Atomically(session, [&] { return SetClipEQImpl(session, clipIndex, eq, rng, note, parts); });
}

bool SetClipEQImpl(File& session, uint32_t clipIndex, const ClipEQ& eq, std::mt19937& rng, std::string* note,
                   const File* parts)
{
    EqTable table;
    if (!EqReadTable(session, table))
        return EqFail(session, "clip effects table not as expected");
    const File* from = &session;
    const EqEntry* def = EqDefault(table);
    EqTable partsTable;
    // The session's own default entry comes first; parts is read only when the session has none.
    if (!def && parts && EqReadTable(*parts, partsTable)) {
        from = parts;
        def = EqDefault(partsTable);
    }
    if (!def)
        return EqFail(session, "no default clip effects to copy");

    std::vector<uint8_t> settings(from->bytes.begin() + def->settings,
                                  from->bytes.begin() + def->settings + def->length);
    std::map<std::string, size_t> values;
    if (!EqParams(settings, values))
        return EqFail(session, "clip effects parameters not as expected");

    const ClipEQ defaults;
    static const char* const s_bands[4] = {"Low", "Low-Mid", "High-Mid", "High"};
    int set = 0;
    bool ok = true;
    for (int k = 0; k < 4 && ok; k++) {
        const ClipEQBand& b = eq.bands[k];
        const ClipEQBand& d = defaults.bands[k];
        const std::string base = std::string("EQ ") + s_bands[k];
        // Gain is linear, with -24 dB at 0 and +24 dB at 1, so 6 dB is 0.625. Q is logarithmic
        // from 0.2 to 100.
        ok = EqSet(settings, values, base + " Gain", b.gain == d.gain, b.gain / 48 + 0.5, set) &&
             EqSet(settings, values, base + " Frequency", b.frequency == d.frequency, EqFrequency(b.frequency), set) &&
             EqSet(settings, values, base + " Q", b.Q == d.Q,
                   (std::log(std::max(b.Q, 0.01)) + 1.6094379124341003) / 6.214608098422192, set);
    }
    ok = ok && EqSet(settings, values, "Filter 1 In/Out", !eq.filter1In, 1.0, set) &&
         EqSet(settings, values, "Filter 1 Frequency", eq.filter1Frequency == defaults.filter1Frequency,
               EqFrequency(eq.filter1Frequency), set) &&
         EqSet(settings, values, "Filter 2 In/Out", !eq.filter2In, 1.0, set) &&
         EqSet(settings, values, "Filter 2 Frequency", eq.filter2Frequency == defaults.filter2Frequency,
               EqFrequency(eq.filter2Frequency), set);
    if (!ok)
        return EqFail(session, "clip effects parameter missing or not writable");

    const std::vector<uint8_t>& b = session.bytes;
    const Block* list = nullptr;
    for (const Block& l : session.blocks)
        if (l.contentType == kClipList)
            list = &l;
    if (!list)
        return EqFail(session, "no clip list");
    const Block* clip = nullptr;
    uint32_t seen = 0;
    // clipIndex counts only clip blocks; other children of the list are passed over.
    for (const Block& c : list->children)
        if (c.contentType == kClipBlock && seen++ == clipIndex)
            clip = &c;
    if (!clip)
        return EqFail(session, "no such clip");
    const Block* linkChild = nullptr;
    for (const Block& c : clip->children)
        if (c.contentType == kClipEffectsLink)
            linkChild = &c;
    // The 8-byte ID lies directly before the link child. The distance check comes first so that
    // the two probed bytes lie inside this clip.
    if (!linkChild || linkChild->offset < (uint64_t)clip->offset + 43 || b[linkChild->offset - 9] != 0 ||
        b[linkChild->offset - 26] != 0xFF)
        return EqFail(session, "clip effects link not where expected");
    const uint32_t linkAt = linkChild->offset - 8;

    std::vector<Splice> splices;
    uint64_t id = 0;
    bool shared = false;
    // With no value set and a default in the session, this finds that default or an equal entry,
    // so no entry is added.
    for (const EqEntry& e : table.entries)
        if (e.length == settings.size() && std::equal(settings.begin(), settings.end(), b.begin() + e.settings)) {
            id = e.id;
            shared = true;
            break;
        }
    if (!shared) {
        if (set > 0) {
            // Zero, the default's ID, IDs already in the table and those containing the block
            // marker byte 0x5A are drawn again.
            auto bad = [&](uint64_t v) {
                if (v == 0 || v == kDefaultClipEffects)
                    return true;
                for (int i = 0; i < 8; i++)
                    if ((uint8_t)(v >> (8 * i)) == 0x5A)
                        return true;
                for (const EqEntry& e : table.entries)
                    if (e.id == v)
                        return true;
                return false;
            };
            do {
                const uint64_t hi = rng(), lo = rng();
                id = hi << 32 | lo;
            } while (bad(id));
        } else {
            // Reached only when the default came from parts: the session gains it under its usual
            // ID.
            id = kDefaultClipEffects;
        }
        // The entry goes before the first larger ID, or before the trailing chunk if there is
        // none, so an ascending table stays ascending: 5 goes between 3 and 8.
        uint32_t at = table.trailing;
        for (const EqEntry& e : table.entries)
            if (e.id > id) {
                at = e.at;
                break;
            }
        std::vector<uint8_t> entry;
        EqPut(entry, id, 8);
        entry.insert(entry.end(), {'t', 'S', 'k', 'C'});
        EqPut(entry, settings.size(), 4);
        entry.insert(entry.end(), settings.begin(), settings.end());
        std::vector<uint8_t> count;
        EqPut(count, (uint64_t)table.entries.size() + 1, 4);
        splices.push_back(Splice{table.block->offset + 9, 4, count, table.block->offset});
        splices.push_back(Splice{at, 0, entry, table.block->offset});
    }

    if (set > 0) {
        const Block* creator = nullptr;
        for (const Block& c : session.blocks)
            if (c.contentType == 3)
                creator = &c;
        // The level follows the platform name; a Windows match wins over
        // MacOS, and the last match of each counts.
        uint64_t macAt = 0, winAt = 0;
        if (creator)
            for (uint64_t p = (uint64_t)creator->offset + 9; p + 4 <= creator->End(); p++) {
                // Looks for a name length, the name, a zero u32 and then the level; for "MacOS"
                // the level is at p + 13.
                const uint32_t n = Get32(b, p);
                if ((n != 5 && n != 7) || p + 4 + n + 8 > creator->End() || Get32(b, p + 4 + n) != 0)
                    continue;
                if (n == 5 && std::memcmp(b.data() + p + 4, "MacOS", 5) == 0)
                    macAt = p + 8 + n;
                if (n == 7 && std::memcmp(b.data() + p + 4, "Windows", 7) == 0)
                    winAt = p + 8 + n;
            }
        const uint64_t levelAt = winAt ? winAt : macAt;
        if (!levelAt)
            return EqFail(session, "creator record not as expected");
        const uint32_t level = Get32(b, levelAt);
        if (level < 5 || level > 255)
            return EqFail(session, "creator record not as expected");
        // Only level 5 is raised, to 6; higher levels stay as they are.
        if (level == 5) {
            std::vector<uint8_t> six;
            EqPut(six, 6, 4);
            splices.push_back(Splice{(uint32_t)levelAt, 4, six, 0});
        }
    }

    std::vector<uint8_t> link;
    EqPut(link, id, 8);
    splices.push_back(Splice{linkAt, 8, link, 0});
    if (!ApplySplices(session, splices, 0))
        return false;
    if (note) {
        char text[160];
        std::snprintf(text, sizeof text, "clip #%u: clip EQ %016llx (%d value%s set)", clipIndex,
                      (unsigned long long)id, set, set == 1 ? "" : "s");
        *note = text;
    }
    return true;
}

} // namespace Ptx
