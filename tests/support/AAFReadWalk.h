/*
 * Turns an AAF file into indented text that can be compared or counted. WalkFile opens the file
 * and passes its header to Walk, which gives each composition mob to one Walker. Composition
 * prints the slots, Segment recurses through what they hold, and Chain follows a clip from mob to
 * mob until Descriptor and Essence describe its source. The Walker collects text and counts across
 * the whole walk and needs its header set before it starts. Many failed calls become words in the
 * listing or a skipped item, so a damaged file still gives output. Handles are released by hand.
 */
#pragma once
// The walk a returned session's reader makes through the AAF reading calls,
// printed as one listing: compositions, their slots with names and rates,
// segments in order with positions and lengths, operation groups with their
// definitions and constant values, and each clip's source chain down to its
// descriptor, locators and essence size. Header only, so the fuzz harness and
// the tests share it without linking order troubles. Every loop is bounded:
// segments 64 deep, source chains 8 hops.
#include "export/aaf/AAFInterfaces.h"
#include "platform/Utf8.h"

#include <cstdio>
#include <string>
#include <vector>

namespace AAFReadWalk {

// Totals over the walk. A slot counts even when it has no segment. A clip counts when Segment
// prints it; clips that Chain passes through inside master mobs do not.
struct Counts {
    int compositions = 0, slots = 0, clips = 0;
};

inline std::string Utf8(const std::vector<aafCharacter>& w)
{
    std::string out;
    for (aafCharacter ch : w) {
        const uint32_t c = (uint32_t)ch;
        // The buffers are larger than the text and padded with zeros, so the first zero ends the
        // string.
        if (c == 0)
            break;
        Utf8Text::Append(out, c);
    }
    return out;
}

// A name read the way the session reader does: the length first, then the
// text; a failed call gives "".
template <class View> std::string Name(const View& v)
{
    aafUInt32 bytes = 0;
    if (AAFRESULT_FAILED(v.GetNameBufLen(&bytes)) || bytes == 0)
        return "";
    // The size is in bytes, the buffer in characters. The extra one covers a remainder lost in the
    // division and leaves room for a final zero: with 4-byte characters, 20 bytes give 6 units, 24
    // bytes in all.
    std::vector<aafCharacter> w(bytes / sizeof(aafCharacter) + 1, 0);
    if (AAFRESULT_FAILED(v.GetName(w.data(), (aafUInt32)(w.size() * sizeof(aafCharacter)))))
        return "";
    return Utf8(w);
}

// The same two steps as Name, for the calls that read a locator's path. A failed call and an empty
// path both give "".
inline std::string LocatorPath(const IAAFLocator& l)
{
    aafUInt32 bytes = 0;
    if (AAFRESULT_FAILED(l.GetPathBufLen(&bytes)) || bytes == 0)
        return "";
    std::vector<aafCharacter> w(bytes / sizeof(aafCharacter) + 1, 0);
    if (AAFRESULT_FAILED(l.GetPath(w.data(), (aafUInt32)(w.size() * sizeof(aafCharacter)))))
        return "";
    return Utf8(w);
}

inline std::string Auid(const aafUID_t& id)
{
    return AAFStored::AUIDText(id);
}

struct Walker {
    // Essence looks up essence data through this header, so it must be set before Composition
    // runs. The Walker does not release it; that stays with the caller.
    IAAFHeader header;
    Counts counts;
    std::string out;
    // When false, Essence prints the stored size only and leaves the bytes unread.
    bool readEssence = true;

    void Line(int indent, const std::string& text)
    {
        out.append((size_t)indent * 2, ' ');
        out += text;
        out += '\n';
    }

    static std::string Num(int64_t v) { return std::to_string(v); }

    std::string DefName(const AAFHandle& h)
    {
        // This wraps the caller's handle without taking it over, so nothing is released here; the
        // caller releases its own view. An unreadable id leaves just the quoted name.
        IAAFDefObject d{h};
        aafUID_t id;
        std::string name = Name(d);
        if (AAFRESULT_SUCCEEDED(d.GetAUID(&id)))
            return "\"" + name + "\" " + Auid(id);
        return "\"" + name + "\"";
    }

    // The first source clip of a segment: itself, or a sequence's first.
    IAAFSourceClip FirstSourceClip(const IAAFSegment& seg, int depth)
    {
        IAAFSourceClip clip;
        // Depths 0 to 64 are searched. Beyond that the null clip is returned, which Chain reports
        // as "no source clip".
        if (depth >= 65)
            return clip;
        if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&clip)))
            return clip;
        IAAFSequence seq;
        if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&seq))) {
            aafUInt32 n = 0;
            seq.CountComponents(&n);
            // Components without a clip, such as fillers, are passed over, and operation groups
            // are not entered. A gain group followed by a clip yields that clip; a gain group
            // alone yields none.
            for (aafUInt32 i = 0; i < n; i++) {
                IAAFComponent c;
                IAAFSegment s;
                if (AAFRESULT_FAILED(seq.GetComponentAt(i, &c)) || AAFRESULT_FAILED(c.QueryInterface(&s)))
                    continue;
                IAAFSourceClip found = FirstSourceClip(s, depth + 1);
                // The segment and component can go now, but found stays unreleased because it is
                // handed to the caller.
                s.Release();
                c.Release();
                if (!found.IsNull()) {
                    seq.Release();
                    return found;
                }
            }
            seq.Release();
        }
        return clip;
    }

    std::string Descriptor(const IAAFSourceMob& sm)
    {
        std::string t;
        IAAFEssenceDescriptor d;
        if (AAFRESULT_FAILED(sm.GetEssenceDescriptor(&d)))
            return " no-descriptor";
        IAAFWAVEDescriptor wave;
        IAAFAIFCDescriptor aifc;
        IAAFSoundDescriptor sound;
        aafUInt32 n = 0;
        // The three kinds are tried independently, not as alternatives, so a descriptor that
        // answers to more than one is printed under each.
        if (AAFRESULT_SUCCEEDED(d.QueryInterface(&wave)) && AAFRESULT_SUCCEEDED(wave.GetSummaryBufferSize(&n))) {
            // At least one byte is allocated, so data() points at real storage even for an empty
            // summary.
            std::vector<uint8_t> b(n ? n : 1);
            t += " WAVE summary=" + Num(n);
            // Only the first four bytes are shown, and only if there are that many. The fixture's
            // WAVE summary prints as "WAVE summary=12:RIFF".
            if (AAFRESULT_SUCCEEDED(wave.GetSummary(n, b.data())) && n >= 4)
                t += ":" + std::string(b.begin(), b.begin() + 4);
        }
        if (AAFRESULT_SUCCEEDED(d.QueryInterface(&aifc)) && AAFRESULT_SUCCEEDED(aifc.GetSummaryBufferSize(&n))) {
            std::vector<uint8_t> b(n ? n : 1);
            t += " AIFC summary=" + Num(n);
            if (AAFRESULT_SUCCEEDED(aifc.GetSummary(n, b.data())) && n >= 4)
                t += ":" + std::string(b.begin(), b.begin() + 4);
        }
        if (AAFRESULT_SUCCEEDED(d.QueryInterface(&sound))) {
            aafUInt32 ch = 0, bits = 0;
            aafRational_t rate;
            sound.GetChannelCount(&ch);
            sound.GetQuantizationBits(&bits);
            sound.GetAudioSamplingRate(&rate);
            t += " sound ch=" + Num(ch) + " bits=" + Num(bits) + " rate=" + Num(rate.numerator) + "/" +
                Num(rate.denominator);
        }
        aafUInt32 count = 0;
        d.CountLocators(&count);
        IEnumAAFLocators locs;
        // The count is checked first, so a descriptor without locators does not ask for an
        // enumerator.
        if (count && AAFRESULT_SUCCEEDED(d.GetLocators(&locs))) {
            IAAFLocator l;
            while (AAFRESULT_SUCCEEDED(locs.NextOne(&l))) {
                t += " locator=\"" + LocatorPath(l) + "\"";
                l.Release();
            }
            locs.Release();
        }
        wave.Release();
        aifc.Release();
        sound.Release();
        d.Release();
        return t;
    }

    std::string Essence(const IAAFMob& mob)
    {
        aafMobID_t id;
        IAAFEssenceData data;
        // No essence data under this mob's id is an ordinary case, media kept outside the file,
        // and adds nothing to the line.
        if (AAFRESULT_FAILED(mob.GetMobID(&id)) || AAFRESULT_FAILED(header.LookupEssenceData(id, &data)))
            return "";
        aafLength_t size = 0;
        data.GetSize(&size);
        std::string t = " essence=" + Num(size);
        if (readEssence && size > 0 && AAFRESULT_SUCCEEDED(data.SetPosition(0))) {
            // In 1 MiB pieces, never whole; FNV-1a over what was read.
            std::vector<uint8_t> piece(1 << 20);
            uint32_t hash = 2166136261u;
            int64_t total = 0;
            // Ends at a failed read or one that delivers nothing, not at the announced size. Size
            // and total are both printed, so a stream shorter than it claims shows up in the
            // listing.
            for (;;) {
                aafUInt32 got = 0;
                if (AAFRESULT_FAILED(data.Read((aafUInt32)piece.size(), piece.data(), &got)) || got == 0)
                    break;
                // The hash moves byte by byte and wraps at 32 bits, so the result does not depend
                // on how the reads were split. Changing the order of the xor and the multiply
                // would change every listing with essence.
                for (aafUInt32 i = 0; i < got; i++)
                    hash = (hash ^ piece[i]) * 16777619u;
                total += got;
            }
            char h[16];
            std::snprintf(h, sizeof(h), "%08x", hash);
            t += " read=" + Num(total) + ":" + h;
        }
        data.Release();
        return t;
    }

    // The clip's chain: each mob it names, to a source mob's descriptor.
    std::string Chain(const IAAFSourceClip& first)
    {
        std::string t;
        IAAFSourceClip clip = first;
        // A composition clip over a master mob over a source mob takes two hops. The limit also
        // ends chains that loop: two mobs naming each other stop after 8.
        for (int hop = 1; hop <= 8; hop++) {
            aafSourceRef_t ref;
            if (AAFRESULT_FAILED(clip.GetSourceReference(&ref)))
                return t + " -> unreadable reference";
            IAAFMob mob;
            // The reference names no mob that can be found in this file. This is noted in the text
            // and the walk goes on with the next segment.
            if (AAFRESULT_FAILED(clip.ResolveRef(&mob)))
                return t + " -> outside";
            // Slot and start are printed as stored in each reference. Starts are not added up
            // along the chain or converted between edit rates.
            t += " -> \"" + Name(mob) + "\" slot " + Num(ref.sourceSlotID) + "@" + Num(ref.startTime);
            IAAFSourceMob sm;
            // A source mob ends the chain, even if its own slot holds a clip that names a further
            // mob.
            if (AAFRESULT_SUCCEEDED(mob.QueryInterface(&sm))) {
                t += Descriptor(sm) + Essence(mob);
                sm.Release();
                mob.Release();
                return t;
            }
            IAAFMobSlot slot;
            IAAFSegment seg;
            if (AAFRESULT_FAILED(mob.LookupSlot(ref.sourceSlotID, &slot))) {
                mob.Release();
                return t + " -> missing slot";
            }
            if (AAFRESULT_FAILED(slot.GetSegment(&seg)))
                return t + " -> no segment";
            IAAFSourceClip next = FirstSourceClip(seg, 0);
            seg.Release();
            slot.Release();
            mob.Release();
            if (next.IsNull())
                return t + " -> no source clip";
            clip = next;
        }
        return t + " -> deeper than 8 hops";
    }

    void Segment(const IAAFSegment& seg, int64_t position, int indent, int depth)
    {
        // Composition starts at depth 0, so levels 0 to 64 are printed and the next one gives this
        // line. Depth is kept apart from indent, which starts at 2.
        if (depth > 64) {
            Line(indent, "deeper than 64");
            return;
        }
        IAAFComponent comp;
        seg.QueryInterface(&comp);
        aafLength_t len = 0;
        // An unreadable length prints as "-", which keeps it distinct from a length of 0.
        const bool hasLen = AAFRESULT_SUCCEEDED(comp.GetLength(&len));
        comp.Release();
        const std::string at = "@" + Num(position) + " len=" + (hasLen ? Num(len) : std::string("-"));
        IAAFSequence seq;
        IAAFSourceClip clip;
        IAAFOperationGroup op;
        IAAFTimecode tc;
        IAAFFiller fill;
        if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&seq))) {
            aafUInt32 n = 0;
            seq.CountComponents(&n);
            Line(indent, "sequence " + at + " components=" + Num(n));
            // Running start of the next component. Clip 100, transition 20, clip 100 print at 0,
            // 80 and 80 and end at 180: the transition steps back by its length, and the following
            // clip starts where the transition does.
            int64_t pos = position;
            for (aafUInt32 i = 0; i < n; i++) {
                IAAFComponent c;
                if (AAFRESULT_FAILED(seq.GetComponentAt(i, &c)))
                    continue;
                aafLength_t l = 0;
                c.GetLength(&l);
                IAAFTransition tr;
                IAAFSegment s;
                if (AAFRESULT_SUCCEEDED(c.QueryInterface(&tr))) {
                    pos = (int64_t)((uint64_t)pos - (uint64_t)l); // hostile lengths wrap, never trap
                    Line(indent + 1, "transition @" + Num(pos) + " len=" + Num(l));
                    tr.Release();
                } else if (AAFRESULT_SUCCEEDED(c.QueryInterface(&s))) {
                    Segment(s, pos, indent + 1, depth + 1);
                    pos = (int64_t)((uint64_t)pos + (uint64_t)l);
                    s.Release();
                }
                c.Release();
            }
            seq.Release();
        } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&clip))) {
            counts.clips++;
            // The whole source chain goes on the clip's own line, so one clip is one line.
            Line(indent, "clip " + at + Chain(clip));
            clip.Release();
        } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&op))) {
            IAAFOperationDef def;
            // Definition and parameters are gathered into one line, which is written before the
            // inputs so that they appear beneath it.
            std::string t = "operation " + at;
            if (AAFRESULT_SUCCEEDED(op.GetOperationDefinition(&def))) {
                aafInt32 inputs = 0;
                def.GetNumberInputs(&inputs);
                t += " " + DefName(def.h) + " inputs=" + Num(inputs);
                def.Release();
            }
            IEnumAAFParameters params;
            if (AAFRESULT_SUCCEEDED(op.GetParameters(&params))) {
                IAAFParameter p;
                while (AAFRESULT_SUCCEEDED(params.NextOne(&p))) {
                    IAAFParameterDef pd;
                    if (AAFRESULT_SUCCEEDED(p.GetParameterDefinition(&pd))) {
                        t += " param " + DefName(pd.h);
                        pd.Release();
                    }
                    IAAFConstantValue cv;
                    aafUInt32 n = 0;
                    if (AAFRESULT_SUCCEEDED(p.QueryInterface(&cv)) && AAFRESULT_SUCCEEDED(cv.GetValueBufLen(&n))) {
                        std::vector<uint8_t> b(n ? n : 1);
                        aafUInt32 got = 0;
                        // Eight bytes are read as a rational, two 32-bit integers with the low
                        // byte first: 01 00 00 00 02 00 00 00 prints "=1/2". Other sizes, or a
                        // failed read, print the byte count alone.
                        if (n == 8 && AAFRESULT_SUCCEEDED(cv.GetValue(n, b.data(), &got))) {
                            // The top byte is made unsigned before the shift, because a value of
                            // 0x80 or more shifted by 24 does not fit a signed int. FF FF FF FF
                            // comes out as -1.
                            const int32_t num = (int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
                            const int32_t den = (int32_t)(b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24);
                            t += "=" + Num(num) + "/" + Num(den);
                        } else {
                            t += "=" + Num(n) + "bytes";
                        }
                        cv.Release();
                    }
                    p.Release();
                }
                params.Release();
            }
            Line(indent, t);
            aafInt32 n = 0;
            op.CountSourceSegments(&n);
            for (aafInt32 i = 0; i < n; i++) {
                IAAFSegment s;
                if (AAFRESULT_SUCCEEDED(op.GetInputSegmentAt(i, &s))) {
                    // The inputs of a group run side by side, so each one starts at the group's
                    // own position, unlike the components of a sequence.
                    Segment(s, position, indent + 1, depth + 1);
                    s.Release();
                }
            }
            op.Release();
        } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&tc))) {
            aafTimecode_t t;
            tc.GetTimecode(&t);
            Line(indent, "timecode " + at + " start=" + Num(t.startFrame) + " fps=" + Num(t.fps) +
                             (t.drop ? " drop" : " nondrop"));
            tc.Release();
        } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&fill))) {
            Line(indent, "filler " + at);
            fill.Release();
        } else {
            // A kind not tested above still gets a line with its position and length, so it does
            // not vanish from the listing.
            Line(indent, "segment " + at);
        }
    }

    void Composition(const IAAFMob& mob)
    {
        counts.compositions++;
        Line(0, "composition \"" + Name(mob) + "\"");
        IEnumAAFMobSlots slots;
        if (AAFRESULT_FAILED(mob.GetSlots(&slots)))
            return;
        IAAFMobSlot slot;
        while (AAFRESULT_SUCCEEDED(slots.NextOne(&slot))) {
            // Counted before the segment is looked at, so a slot without one is included.
            counts.slots++;
            aafSlotID_t id = 0;
            slot.GetSlotID(&id);
            std::string t = "slot " + Num(id) + " \"" + Name(slot) + "\"";
            IAAFTimelineMobSlot tl;
            aafRational_t rate;
            // A slot that is not a timeline slot, or whose rate cannot be read, is listed without
            // a rate.
            if (AAFRESULT_SUCCEEDED(slot.QueryInterface(&tl)) && AAFRESULT_SUCCEEDED(tl.GetEditRate(&rate)))
                t += " rate=" + Num(rate.numerator) + "/" + Num(rate.denominator);
            tl.Release();
            IAAFSegment seg;
            if (AAFRESULT_SUCCEEDED(slot.GetSegment(&seg))) {
                IAAFComponent c;
                IAAFDataDef dd;
                // Stays false unless the data definition is found and says sound, so an unreadable
                // definition is listed as "other".
                bool sound = false;
                if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&c)) && AAFRESULT_SUCCEEDED(c.GetDataDef(&dd)))
                    dd.IsSoundKind(&sound);
                t += sound ? " sound" : " other";
                Line(1, t);
                // Positions count from 0 in each slot, and the contents sit one indent below the
                // slot's line.
                Segment(seg, 0, 2, 0);
                dd.Release();
                c.Release();
                seg.Release();
            } else {
                Line(1, t + " no segment");
            }
            slot.Release();
        }
        slots.Release();
    }
};

// Every composition mob of the file in file order.
inline std::string Walk(const IAAFHeader& header, Counts* counts = nullptr, bool readEssence = true)
{
    Walker w;
    w.header = header;
    w.readEssence = readEssence;
    aafSearchCrit_t crit;
    // The search returns composition mobs only. Master and source mobs appear in the listing
    // through the clips that lead to them, so an unused one is not shown.
    crit.searchTag = kAAFByMobKind;
    crit.tags.mobKind = kAAFCompMob;
    IEnumAAFMobs mobs;
    if (AAFRESULT_SUCCEEDED(header.GetMobs(&crit, &mobs))) {
        IAAFMob mob;
        while (AAFRESULT_SUCCEEDED(mobs.NextOne(&mob))) {
            w.Composition(mob);
            mob.Release();
        }
        mobs.Release();
    }
    // The counts are written even when the mobs cannot be listed; they are then all 0.
    if (counts)
        *counts = w.counts;
    return w.out;
}

// Opens path, walks it and closes it; false with the reason when it cannot
// be opened.
inline bool WalkFile(const std::string& path, std::string& listing, Counts* counts, std::string& reason,
                     bool readEssence = true)
{
    std::vector<aafCharacter> w;
    // UTF-8 to wide, as the reader's caller converts its path.
    for (size_t i = 0; i < path.size();) {
        const uint8_t c = (uint8_t)path[i];
        // The default passes one byte through as it is. The branches test the longest form first,
        // since a 4-byte lead also satisfies the tests for the shorter ones, and each checks that
        // its bytes are present before reading them. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < path.size())
            cp = (c & 0x07u) << 18 | ((uint8_t)path[i + 1] & 0x3Fu) << 12 | ((uint8_t)path[i + 2] & 0x3Fu) << 6 |
                ((uint8_t)path[i + 3] & 0x3Fu),
            n = 4;
        else if (c >= 0xE0 && i + 2 < path.size())
            cp = (c & 0x0Fu) << 12 | ((uint8_t)path[i + 1] & 0x3Fu) << 6 | ((uint8_t)path[i + 2] & 0x3Fu), n = 3;
        else if (c >= 0xC0 && i + 1 < path.size())
            cp = (c & 0x1Fu) << 6 | ((uint8_t)path[i + 1] & 0x3Fu), n = 2;
        w.push_back((aafCharacter)cp);
        i += n;
    }
    // The open call gets a pointer without a length, so the path needs this closing zero.
    w.push_back(0);
    IAAFFile file;
    const AAFRESULT r = AAFFileOpenExistingRead(w.data(), 0, &file);
    if (AAFRESULT_FAILED(r)) {
        reason = AAFResultText(r) + " " + AAFInterfaces::LastFailure();
        return false;
    }
    IAAFHeader header;
    if (AAFRESULT_FAILED(file.GetHeader(&header))) {
        // The file is already open at this point, so it has to be closed before leaving. On both
        // failure paths listing and counts keep what they held.
        file.Close();
        reason = "no header";
        return false;
    }
    listing = Walk(header, counts, readEssence);
    // The header came from the file, so it is released before the file is closed. The listing is
    // plain text by now and needs neither.
    header.Release();
    file.Close();
    return true;
}

} // namespace AAFReadWalk
