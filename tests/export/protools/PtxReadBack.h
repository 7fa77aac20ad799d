/*
 * Turns a loaded session's raw bytes into plain structs that tests can compare, and checks that a
 * written session is consistent. ExpectSoundSession loads a file into the caller's Ptx::File,
 * ReadBack walks such a file's block tree to fill an RbSession, and RbCount searches the bytes
 * without the tree. The readers take a block's offset from the tree and fetch fields at fixed
 * distances from it with RbGet and RbText, so a changed record layout has to be followed here by
 * hand.
 */
#pragma once
// What a written session holds, read back field by field from the layouts
// the edits write (tracks, folders, files, clips, placements, fades, gain
// lines, clip effects, markers, start, creator, paths), so the driver's
// tests can say what they expect in plain values. Also the checks every
// written session must pass: the tree and index hold, and a reload gives the
// same tree.
#include "export/protools/PtxAddTrack.h"
#include "export/protools/PtxAudioFile.h"
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"
#include "tests/support/PtxBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace PtxTest {

struct RbTrack {
    uint16_t kind = 0;
    std::string name;
    std::vector<uint8_t> id;
    uint16_t colour = 0; // the first row's colour field
};
struct RbPlacement {
    bool fade = false;
    uint32_t index = 0;
    uint64_t position = 0;
    uint16_t colour = 0;
};
struct RbChannel {
    std::string name;
    std::vector<RbPlacement> placements;
};
struct RbClip {
    std::string name;
    bool sub = false;
    uint64_t start = 0, length = 0;
    uint32_t fileIndex = 0;
    uint32_t gain = 0xFFFFFFFF;
    bool hasEffects = false;
    uint64_t effects = 0;
};
struct RbFade {
    uint8_t code = 0, slope = 0;
    uint64_t first = 0, second = 0;
};
struct RbMarker {
    std::string name;
    int64_t position = 0;
};
struct RbSession {
    std::vector<RbTrack> tracks;
    std::map<std::string, std::vector<std::string>> folders; // folder -> member names
    std::vector<std::string> files;
    std::vector<RbClip> clips;
    std::vector<RbChannel> channels;
    std::vector<RbFade> fades;
    std::vector<RbMarker> markers;
    uint32_t gainLines = 0;
    std::vector<uint64_t> effectsIds;
    uint32_t sampleRate = 0;
    int32_t rateCode = 0;
    uint32_t startFrame = 0;
    std::string product, version, platform;
};

// Joins n bytes, lowest first: 44 AC 00 00 gives 0xAC44, which is 44100. n may run from 0 (giving
// 0) to 8, and the caller must keep at + n inside the vector, as the index is not checked.
inline uint64_t RbGet(const std::vector<uint8_t>& b, uint64_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= (uint64_t)b[at + (uint64_t)i] << (8 * i);
    return v;
}

inline std::string RbText(const std::vector<uint8_t>& b, uint64_t at)
{
    const uint32_t n = (uint32_t)RbGet(b, at, 4);
    return std::string((const char*)b.data() + at + 4, n);
}

// Looks at top-level blocks only, and the last one of a type wins. On null, ReadBack leaves the
// matching fields at their defaults.
inline const Ptx::Block* RbLastTop(const Ptx::File& f, uint16_t ct)
{
    const Ptx::Block* out = nullptr;
    for (const Ptx::Block& b : f.blocks)
        if (b.contentType == ct)
            out = &b;
    return out;
}

// Reads the session; ADD_FAILURE for what is not where the layouts put it.
inline RbSession ReadBack(const Ptx::File& f)
{
    RbSession s;
    const std::vector<uint8_t>& b = f.bytes;

    // Tracks come first because the folder step below finds names by track id. Without a track
    // list nothing else is read and the caller gets an empty session.
    Ptx::TrackList list;
    if (!Ptx::ReadTrackList(f, list)) {
        ADD_FAILURE() << "no track list";
        return s;
    }
    // The colour is taken from the last two bytes of a 0x251A child, so rows and entries are
    // paired by position; an entry beyond the last row keeps colour 0.
    std::vector<const Ptx::Block*> rows;
    for (const Ptx::Block& c : list.block->children)
        if (c.contentType == 0x251A)
            rows.push_back(&c);
    for (size_t i = 0; i < list.entries.size(); i++) {
        const Ptx::Entry& e = list.entries[i];
        RbTrack t;
        t.kind = e.kind;
        t.name = e.name;
        t.id.assign(b.begin() + e.idPos + 4, b.begin() + e.idPos + 12);
        if (i < rows.size())
            t.colour = (uint16_t)RbGet(b, rows[i]->End() - 2, 2);
        s.tracks.push_back(t);
    }
    // Gives the name of the first track whose 8 id bytes equal those at this position, or "?" when
    // there is none.
    auto nameOfId = [&](uint64_t at) {
        for (const RbTrack& t : s.tracks)
            if (std::equal(t.id.begin(), t.id.end(), b.begin() + (long)at))
                return t.name;
        return std::string("?");
    };
    // Each folder is a 17-byte reference with its id in the last 8 bytes, a 4-byte member count,
    // then that many references of the same shape. A folder with two members takes 17 + 4 + 34 =
    // 55 bytes.
    if (const Ptx::Block* ft = Ptx::FirstTopOf(f, 0x210C)) {
        uint64_t p = ft->offset + 9;
        const uint32_t n = (uint32_t)RbGet(b, p, 4);
        p += 4;
        for (uint32_t k = 0; k < n; k++) {
            const std::string folder = nameOfId(p + 9);
            p += 17;
            const uint32_t m = (uint32_t)RbGet(b, p, 4);
            p += 4;
            std::vector<std::string>& members = s.folders[folder];
            for (uint32_t j = 0; j < m; j++, p += 17)
                members.push_back(nameOfId(p + 9));
        }
    }

    Ptx::Files files;
    std::string why;
    if (Ptx::ReadFiles(f, files, why)) {
        for (const Ptx::Files::Node& n : files.nodes)
            if (n.kind == 2)
                s.files.push_back(n.name);
        for (const Ptx::Block* c : files.clips) {
            RbClip clip;
            for (const Ptx::Block& nr : c->children) {
                if (nr.contentType != 0x2628)
                    continue;
                clip.name = RbText(b, nr.offset + 9);
                const uint64_t g = nr.offset + 13 + clip.name.size();
                clip.sub = b[g] == 1;
                if (clip.sub) {
                    // The high nibbles give the byte widths of start and length, so 0x30 and 0x20
                    // mean 3 bytes at g + 5 and 2 bytes at g + 8.
                    const int S = b[g + 1] >> 4, N = b[g + 2] >> 4;
                    clip.start = RbGet(b, g + 5, S);
                    clip.length = RbGet(b, g + 5 + (uint64_t)S, N);
                    clip.gain = (uint32_t)RbGet(b, nr.End() - 22, 4);
                } else {
                    clip.length = RbGet(b, g + 5, b[g + 2] == 0x40 ? 4 : 3);
                }
                // The file index lies in the clip block itself, directly after the nested 0x2628
                // block.
                clip.fileIndex = (uint32_t)RbGet(b, nr.End(), 4);
            }
            for (const Ptx::Block& l : c->children)
                if (l.contentType == 0x4403) {
                    clip.hasEffects = true;
                    clip.effects = RbGet(b, l.offset - 8, 8);
                }
            s.clips.push_back(clip);
        }
    } else {
        ADD_FAILURE() << why;
    }

    for (const Ptx::Block& t : f.blocks) {
        if (t.contentType != 0x1054)
            continue;
        for (const Ptx::Block& ch : t.children) {
            if (ch.contentType != 0x1052)
                continue;
            RbChannel c;
            c.name = RbText(b, ch.offset + 9);
            for (const Ptx::Block& p : ch.children) {
                if (p.contentType != 0x1050)
                    continue;
                const Ptx::Block* leaf = nullptr;
                for (const Ptx::Block& l : p.children)
                    if (l.contentType == 0x104F)
                        leaf = &l;
                if (!leaf)
                    continue;
                RbPlacement pl;
                // The byte after the 0x104F leaf belongs to the enclosing 0x1050 block and marks a
                // fade.
                pl.fade = b[leaf->End()] == 1;
                pl.index = (uint32_t)RbGet(b, leaf->offset + 11, 4);
                pl.position = RbGet(b, leaf->offset + 16, 8);
                pl.colour = (uint16_t)RbGet(b, leaf->offset + 25, 2);
                c.placements.push_back(pl);
            }
            s.channels.push_back(c);
        }
    }
    if (const Ptx::Block* fl = RbLastTop(f, 0x2630))
        for (const Ptx::Block& r : fl->children) {
            if (r.contentType != 0x262F)
                continue;
            RbFade fd;
            // The low nibble is the width of first, the high one that of second. With 0x32, first
            // is 2 bytes at +17, second 3 bytes at +19, and code and slope follow at +22 and +23.
            const uint8_t nib = b[r.offset + 14];
            fd.first = RbGet(b, r.offset + 17, nib & 0x0F);
            fd.second = RbGet(b, r.offset + 17 + (nib & 0x0F), nib >> 4);
            const uint64_t at = r.offset + 17 + (nib & 0x0F) + (nib >> 4);
            fd.code = b[at];
            fd.slope = b[at + 1];
            s.fades.push_back(fd);
        }
    if (const Ptx::Block* g = RbLastTop(f, 0x2637))
        s.gainLines = (uint32_t)RbGet(b, g->offset + 9, 4);
    if (const Ptx::Block* e = RbLastTop(f, 0x4400)) {
        const uint32_t n = (uint32_t)RbGet(b, e->offset + 9, 4);
        uint64_t p = e->offset + 13;
        for (uint32_t k = 0; k < n; k++) {
            s.effectsIds.push_back(RbGet(b, p, 8));
            // An entry is an 8-byte id, 4 bytes not read here, a 4-byte size and that much data,
            // so size 20 puts the next entry 36 bytes on.
            p += 16 + RbGet(b, p + 12, 4);
        }
    }
    if (const Ptx::Block* ml = RbLastTop(f, 0x2030))
        for (const Ptx::Block& m : ml->children) {
            if (m.contentType != 0x2077)
                continue;
            RbMarker mk;
            mk.name = RbText(b, m.offset + 15);
            mk.position = (int64_t)RbGet(b, m.offset + 19 + mk.name.size(), 8);
            s.markers.push_back(mk);
        }
    if (const Ptx::Block* r = RbLastTop(f, 0x1028))
        s.sampleRate = (uint32_t)RbGet(b, r->offset + 11, 4);
    if (const Ptx::Block* r = RbLastTop(f, 0x204D)) {
        s.rateCode = (int32_t)RbGet(b, r->offset + 9, 4);
        s.startFrame = (uint32_t)RbGet(b, r->offset + 18, 4);
    }
    if (const Ptx::Block* c = RbLastTop(f, 0x0003)) {
        // Walks the texts in order, since each one's length decides where the next begins. Two
        // texts are read only to get past them.
        uint64_t p = c->offset + 10;
        s.product = RbText(b, p);
        p += 4 + s.product.size() + 4 + 12;
        s.version = RbText(b, p);
        p += 4 + s.version.size() + 1;
        p += 4 + RbText(b, p).size() + 1;
        p += 4 + RbText(b, p).size() + 2;
        s.platform = RbText(b, p);
    }
    return s;
}

// The tree holds, the index reads by its layout and every record names real
// blocks, the offsets it stores point at blocks, and a reload of the file as
// it lies on disk gives the same tree.
inline void ExpectSoundSession(const std::string& path, Ptx::File& f)
{
    // The ASSERT lines leave only this function, so a caller that goes on to read f should check
    // for a fatal failure first.
    ASSERT_TRUE(f.Load(path)) << f.error;
    std::string why;
    EXPECT_TRUE(Ptx::TreeHolds(f.bytes, f.blocks, 0, f.bytes.size(), why)) << why;
    std::vector<Ptx::IxRecord> records;
    ASSERT_TRUE(Ptx::ParseIndex(f, records));
    EXPECT_TRUE(Ptx::IndexRecordsHold(f, records, why)) << why;
    std::vector<Ptx::IndexRef> refs;
    EXPECT_TRUE(Ptx::IndexRefsByGrammar(f, refs));
    std::vector<const Ptx::Block*> order;
    Ptx::BlocksInOrder(f.blocks, order);
    for (const Ptx::IndexRef& r : refs)
        EXPECT_NE(Ptx::FindInOrder(order, r.target), nullptr) << "index names " << r.target;
    Ptx::File again;
    // f.bytes is the plain form, so it is scrambled with its own bytes 18 and 19 before LoadBytes
    // reads it as a file.
    ASSERT_TRUE(again.LoadBytes(PtxBuild::Scramble(f.bytes, f.bytes[18], f.bytes[19]))) << again.error;
    EXPECT_EQ(again.bytes, f.bytes);
}

// Every length-prefixed occurrence of text in the session.
inline int RbCount(const Ptx::File& f, const std::string& text)
{
    // The length in front keeps longer names out: "Bass" is searched as 04 00 00 00 and the
    // letters, which "Bass 2", with length 6, does not contain. An empty text matches any four
    // zero bytes.
    std::vector<uint8_t> needle;
    for (int i = 0; i < 4; i++)
        needle.push_back((uint8_t)(text.size() >> (8 * i)));
    needle.insert(needle.end(), text.begin(), text.end());
    int n = 0;
    for (auto it = std::search(f.bytes.begin(), f.bytes.end(), needle.begin(), needle.end()); it != f.bytes.end();
         it = std::search(it + 1, f.bytes.end(), needle.begin(), needle.end()))
        n++;
    return n;
}

} // namespace PtxTest
