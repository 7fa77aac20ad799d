// Audio files, clips and markers of a test session, laid out from the format's
// tables for those blocks. Kept apart from PtxBuilder.cpp by size; it shares
// only the builder's public helpers.
#include "tests/support/PtxBuilder.h"

#include <algorithm>
#include <cstring>

namespace PtxBuild {

// Writes the low n bytes of v, lowest first, and silently drops the rest, so 0x1234 with n of 2
// gives 34 12. An n of 0 gives no bytes; n must stay at or below 8 to keep the shift within 64
// bits.
static Bytes MdLe(uint64_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

static Bytes MdCat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Overwrites in place and never grows b, so the caller must size b to at least at + v.size()
// first, as Descriptor does.
static void MdPoke(Bytes& b, size_t at, const Bytes& v)
{
    for (size_t i = 0; i < v.size(); i++)
        b[at + i] = v[i];
}

// Filler by position, never the block marker.
static uint8_t MdFill(size_t k)
{
    // The swap does happen: k of 223 gives 2906, whose low byte is 0x5A, so that position holds
    // 0x5B instead.
    const uint8_t v = (uint8_t)(k * 13 + 7);
    return v == 0x5A ? 0x5B : v;
}

Bytes UmidLabel()
{
    return {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0F, 0x10, 0x13, 0x00, 0x00, 0x00};
}

// Sixteen label bytes followed by sixteen derived from the seed, 32 in all. The cast keeps only
// the low byte of each sum, so seeds that are equal modulo 256 give the same result.
Bytes Umid(uint32_t seed)
{
    Bytes u = UmidLabel();
    for (uint32_t i = 0; i < 16; i++) {
        uint8_t v = (uint8_t)(seed * 31 + i * 17 + 1);
        u.push_back(v == 0x5A ? 0x5C : v);
    }
    return u;
}

// Fills the whole block by position, then pokes the known fields over the filler. Later pokes win
// where ranges meet, so f.ids must stay within 75 bytes or the UMID at 274 overwrites its end.
Node Descriptor(const FileSpec& f)
{
    // Bytes are numbered from the block's marker; the body starts at +9.
    const size_t total = 306 + f.extra;
    Bytes whole(total);
    for (size_t k = 0; k < total; k++)
        whole[k] = MdFill(k);
    const Bytes umid = f.umid.empty() ? Umid(f.ordinal) : f.umid;
    MdPoke(whole, 9, MdLe(f.ordinal, 4));
    MdPoke(whole, 22, MdLe(f.rate, 4));
    whole[26] = f.channels;
    whole[27] = f.bits;
    MdPoke(whole, 28, MdLe(f.frames, 4));
    MdPoke(whole, 32, MdLe(f.framesHigh, 4));
    // The file id is the first eight bytes after the UMID's label, so a caller's own UMID needs at
    // least 24 bytes. Flipping one bit of it makes the two disagree while the UMID itself stays
    // intact.
    Bytes fileId(umid.begin() + 16, umid.begin() + 24);
    if (!f.fileIdMatches)
        fileId[0] ^= 1;
    MdPoke(whole, 45, fileId);
    MdPoke(whole, 110, MdLe(f.dataAt, 4));
    MdPoke(whole, 199, f.ids);
    MdPoke(whole, 274, umid);
    // Drops the nine header positions that were kept only so the offsets above count from the
    // marker.
    return Leaf(0x3A, 0x1003, Bytes(whole.begin() + 9, whole.end()));
}

FileNode AudioNode(const std::string& name, uint32_t parent)
{
    return FileNode{2, parent, name, 0x57415645}; // "EVAW" as it lies
}

FileNode FolderNode(const std::string& name, uint32_t parent) { return FileNode{1, parent, name, 0}; }

// A volume is the root of the tree, so its parent is all ones, and its date takes the trailer slot
// that holds the type code in AudioNode.
FileNode VolumeNode(const std::string& name, uint32_t date) { return FileNode{0, 0xFFFFFFFFu, name, date}; }

// The leading count covers the nodes only; tail follows the last node uncounted.
Bytes NodeListBody(const std::vector<FileNode>& nodes, const Bytes& tail)
{
    Bytes b = MdLe(nodes.size(), 4);
    for (const FileNode& n : nodes)
        b = MdCat({b, {n.kind}, MdLe(n.parent, 4), Text(n.name), MdLe(n.trailer, 4)});
    return MdCat({b, tail});
}

// countDelta shifts only the written count, not the descriptors: two files with a delta of 1 give
// a count of 3 over two children. The other lists with a countDelta work the same way.
Node FileList(const std::vector<FileSpec>& files, const std::vector<FileNode>& nodes, int label, int32_t countDelta,
              const Bytes& tail)
{
    Node list = Block(0x3B, 0x1004, label);
    list.Raw(MdLe((uint32_t)((int32_t)files.size() + countDelta), 4));
    list.Add(Leaf(0x3C, 0x103A, NodeListBody(nodes, tail)));
    for (const FileSpec& f : files)
        list.Add(Descriptor(f));
    return list;
}

// Counts the bytes needed to hold v: 0x100 needs 2, and zero needs 0, which SubGeometry relies on
// for a clip starting at zero.
static int MdWidth(uint64_t v)
{
    int n = 0;
    while (v) {
        n++;
        v >>= 8;
    }
    return n;
}

// The high half of the third byte gives the length's width, 3 or 4. A length of 48000 (0xBB80)
// gives 00 00 30 00 00 and then 80 BB 00.
Bytes WholeGeometry(uint64_t length)
{
    if (length >= (1u << 24))
        return MdCat({{0, 0, 0x40, 0, 0}, MdLe(length, 4)});
    return MdCat({{0, 0, 0x30, 0, 0}, MdLe(length, 3)});
}

// Widths sit in the high halves of the header bytes, and the start is written three times. Start
// 0x100 with length 0x200 gives 01 20 20 22 08, then 00 01, 00 02, 00 01, 00 01.
Bytes SubGeometry(uint64_t start, uint64_t length)
{
    const int s = MdWidth(start);
    // A zero length still takes one byte, whereas a zero start takes none and leaves its width at
    // 0.
    const int n = MdWidth(length) == 0 ? 1 : MdWidth(length);
    Bytes g = {1, (uint8_t)(s * 16), (uint8_t)(n * 16), (uint8_t)(s * 16 + s), 8};
    return MdCat({g, MdLe(start, s), MdLe(length, n), MdLe(start, s), MdLe(start, s)});
}

// The two kinds of clip differ in geometry and in what follows it, but the id closes the record in
// both. Gain and beforeId are written for a sub-clip only.
Node ClipNameRecord(const ClipSpec& c)
{
    Bytes b = Text(c.name);
    if (c.sub)
        b = MdCat({b, SubGeometry(c.start, c.length), Bytes(8, 0xFF), {0x34, 0x35}, MdLe(c.gain, 4),
                   MdLe(c.beforeId, 2)});
    else
        b = MdCat({b, WholeGeometry(c.length), {0x31, 0x32, 0x33}});
    return Leaf(0x3D, 0x2628, MdCat({b, c.id}));
}

Node Clip(const ClipSpec& c)
{
    // The name record follows the clip's content type at once, as in every
    // real session.
    Node clip = Block(0x3E, 0x2629);
    clip.Add(ClipNameRecord(c));
    clip.Raw(MdLe(c.fileIndex, 4));
    clip.Raw({0x23, 0x24});
    // Repeats the id that already ends the name record.
    if (c.secondId)
        clip.Raw(c.id);
    // The lead is 18 bytes: FF, sixteen counting up from 0x90, and a zero. The effects id after it
    // has the same eight-byte width as an entry's id in ClipEffectsTable.
    if (c.effects) {
        Bytes lead = {0xFF};
        for (int i = 0; i < 16; i++)
            lead.push_back((uint8_t)(0x90 + i));
        lead.push_back(0);
        clip.Raw(MdCat({lead, MdLe(c.effectsId, 8)}));
        clip.Add(Leaf(0x4C, 0x4403, {0x44, 0x03}));
    }
    // The last 21 bytes: 42, four bytes, the object number, three bytes, the
    // file index again, four bytes.
    const uint32_t tailIndex = (uint32_t)((int64_t)c.fileIndex + c.tailIndexDelta);
    clip.Raw(MdCat({MdLe(c.marker, 4), {0x25, 0x26, 0x27, 0x28}, MdLe(c.object, 2), {0x29, 0x2A, 0x2B},
                    MdLe(tailIndex, 4), {0x2C, 0x2D, 0x2E, 0x2F}}));
    return clip;
}

Node ClipList(const std::vector<ClipSpec>& clips, int label, int32_t countDelta)
{
    Node list = Block(0x3F, 0x262A, label);
    list.Raw(MdLe((uint32_t)((int32_t)clips.size() + countDelta), 4));
    for (const ClipSpec& c : clips)
        list.Add(Clip(c));
    return list;
}

// The size field counts everything after itself: 14 fixed bytes plus 8 for each point, so two
// points give 30. The last point's index, n - 1, becomes 0xFFFF when there are no points.
Bytes GainLineBytes(const GainLineSpec& g)
{
    const uint32_t n = (uint32_t)g.points.size();
    Bytes b = MdCat({MdLe(0x00014601, 4), MdLe(14 + 8 * (uint64_t)n, 4), MdLe(0, 2), MdLe(n, 4), MdLe(4, 2),
                     MdLe((uint16_t)(n - 1), 2), MdLe(g.start, 4)});
    for (const auto& p : g.points) {
        uint32_t bits;
        // Copies the value's bit pattern, since passing it to MdLe directly would convert it to an
        // integer.
        std::memcpy(&bits, &p.second, 4);
        b = MdCat({b, MdLe(p.first, 4), MdLe(bits, 4)});
    }
    return b;
}

Node GainTable(const std::vector<GainLineSpec>& lines, int label, int32_t countDelta)
{
    Node t = Block(0x41, 0x2637, label);
    t.Raw(MdLe((uint32_t)((int32_t)lines.size() + countDelta), 4));
    for (const GainLineSpec& g : lines)
        t.Raw(GainLineBytes(g));
    return t;
}

// Zero gives no bytes at all, so FadeRecord then records a width of 0.
static Bytes MdFewest(uint64_t v)
{
    Bytes b;
    for (; v; v >>= 8)
        b.push_back((uint8_t)v);
    return b;
}

Node FadeRecord(const FadeSpec& f)
{
    const Bytes a = MdFewest(f.first), b = MdFewest(f.second);
    // One byte packs both widths, the first in the low half and the second in the high half.
    // Values 0x100 and 5 take 2 and 1 bytes, giving 0x12.
    Bytes body = MdCat({{0x11, 0x12, 0x13, 0x14, 0x15}, {(uint8_t)(a.size() | b.size() << 4)}, {0x16, 0x17}, a, b});
    if (!f.cutAfterValues)
        body = MdCat({body, {f.code, f.slope}, f.tail});
    return Block(0x45, 0x262F).Raw(body);
}

Node FadeList(const std::vector<FadeSpec>& fades, int label, int32_t countDelta)
{
    Node l = Block(0x46, 0x2630, label);
    l.Raw(MdLe((uint32_t)((int32_t)fades.size() + countDelta), 4));
    for (const FadeSpec& f : fades)
        l.Add(FadeRecord(f));
    return l;
}

Node Placement(const PlacementSpec& p)
{
    Bytes leaf = MdCat({{0x31, 0x32}, MdLe(p.index, 4), {0x33}, MdLe(p.position, 8), {(uint8_t)(p.fade ? 1 : 3)},
                        MdLe(p.colour, 2)});
    // leafBytes counts from the marker, hence the 9 taken off. The fields above fill 18 bytes, so
    // 27 keeps them exactly, 25 cuts off the colour, more pads with zeros, and 9 or less leaves an
    // empty body.
    leaf.resize((size_t)std::max(0, p.leafBytes - 9));
    Node n = Block(0x47, 0x1050);
    n.Raw({0x34, 0x35});
    n.Add(Leaf(0x48, 0x104F, leaf));
    // The fade choice is written twice with different codes: 1 or 3 inside the leaf, 1 or 0 here
    // after it.
    n.Raw({(uint8_t)(p.fade ? 1 : 0), 0x36, 0x37});
    return n;
}

Node ChannelRecord(const ChannelSpec& c)
{
    Node n = Block(0x49, 0x1052);
    n.Raw(MdCat({Text(c.name), MdLe((uint32_t)((int32_t)c.placements.size() + c.countDelta), 4)}));
    for (const PlacementSpec& p : c.placements)
        n.Add(Placement(p));
    // This extra block sits after the placements and is not included in their count.
    if (c.stranger)
        n.Add(Leaf(0x4A, 0x1001, {1, 2}));
    n.Raw(MdLe(c.closing, 2));
    return n;
}

Node TrackBlock(const std::vector<ChannelSpec>& channels, int label)
{
    Node t = Block(0x4B, 0x1054, label);
    t.Raw(MdLe(channels.size(), 4));
    for (const ChannelSpec& c : channels)
        t.Add(ChannelRecord(c));
    return t;
}

// The size field covers the name's length field, the name and the eight-byte value, so "Input
// Trim" with no sizeDelta gives 10 + 12 = 22.
Bytes EffectsSettings(const std::vector<EffectsParam>& params, const Bytes& tail)
{
    Bytes s;
    for (const EffectsParam& p : params) {
        uint64_t bits;
        std::memcpy(&bits, &p.value, 8);
        s = MdCat({s, p.before, MdLe(0x00017870, 4), MdLe((uint32_t)((int32_t)p.name.size() + 12 + p.sizeDelta), 4),
                   MdLe(p.name.size(), 4), Bytes(p.name.begin(), p.name.end()), MdLe(bits, 8)});
    }
    return MdCat({s, tail});
}

Node ClipEffectsTable(const std::vector<EffectsEntry>& entries, const Bytes& trailing, int label)
{
    Node t = Block(0x4D, 0x4400, label);
    t.Raw(MdLe(entries.size(), 4));
    for (const EffectsEntry& e : entries)
        t.Raw(MdCat({MdLe(e.id, 8), {'t', 'S', 'k', 'C'}, MdLe(e.settings.size(), 4), e.settings}));
    // The closing settings carry the same tag and size as an entry but have no id and are not in
    // the count.
    t.Raw(MdCat({{'t', 'S', 'k', 'C'}, MdLe(trailing.size(), 4), trailing}));
    return t;
}

// Builds 18 parameters in a fixed order: the trim, twelve for the four bands, four for the
// filters, and the output. The values between the two ends rise from 0.125 in steps of 1/64, which
// a double holds exactly.
std::vector<EffectsParam> DefaultEffectsParams()
{
    std::vector<EffectsParam> out;
    out.push_back({"Input Trim", 0.75});
    double v = 0.125;
    for (const char* band : {"Low", "Low-Mid", "High-Mid", "High"})
        for (const char* field : {" Gain", " Frequency", " Q"}) {
            out.push_back({std::string("EQ ") + band + field, v});
            v += 1.0 / 64;
        }
    for (const char* f : {"Filter 1 In/Out", "Filter 1 Frequency", "Filter 2 In/Out", "Filter 2 Frequency"}) {
        out.push_back({f, v});
        v += 1.0 / 64;
    }
    out.push_back({"Output", 0.25});
    return out;
}

Node LevelCreator(const std::string& platform, uint32_t level)
{
    return Leaf(0x35, 0x0003, MdCat({{0x00, 0x01}, Text("Pro Tools"), Text(platform), MdLe(0, 4), MdLe(level, 4),
                                     {0x0A, 0x0B}}));
}

Node VolumeEntry(const std::string& name, uint32_t date, const std::string& mount, uint16_t type)
{
    return Leaf(type, 0x0F3C, MdCat({Text(name), MdLe(date, 4), Text(mount)}));
}

Node VolumeTable(const std::vector<Node>& entries, int label)
{
    Node t = Block(0x40, 0x0F3D, label);
    t.Raw(MdLe(entries.size(), 4));
    for (const Node& e : entries)
        t.Add(e);
    return t;
}

// Joins the blocks through labels: 20 is the file list, 21 the clip list and 22 the volume table.
// A record's step names the block's content type and its At names the label, so both must change
// together.
Session MediaSession(const MediaDesc& d)
{
    Session s;
    s.top.push_back(Block(3, 0, 1).Raw({0, 0}).Raw({1, 2, 3, 4}));
    s.top.push_back(RateRecord(d.rate));
    if (d.volumeTable)
        s.top.push_back(VolumeTable(d.volumes, 22));
    s.top.push_back(FileList(d.files, d.nodes, 20, d.fileCountDelta));
    s.top.push_back(ClipList(d.clips, 21, d.clipCountDelta));
    for (const Node& n : d.after)
        s.top.push_back(n);
    Record files;
    files.steps = {Step{0x1004, Plain(-1), 0, 0}};
    files.lists = {{At(20)}};
    s.records.push_back(files);
    // The record points at label 22, which exists only when the volume table was added above.
    if (d.volumeTable && d.volumeRecord) {
        Record vol;
        vol.steps = {Step{0x0F3D, Plain(-1), 0, 0}};
        vol.lists = {{At(22)}};
        s.records.push_back(vol);
    }
    return s;
}

MediaDesc PartsMedia()
{
    MediaDesc d;
    FileSpec f;
    f.umid = Umid(900);
    f.ids = Bytes(16, 0x62);
    d.files = {f};
    // Parents are positions in this list: the audio file's 0 is the folder and the folder's 2 is
    // the volume, so reordering the nodes means renumbering them. The volume's name and date match
    // the entry in d.volumes.
    d.nodes = {FolderNode("Audio Files", 2), AudioNode("donor.wav", 0), VolumeNode("Parts HD", 0xC0C1C2C3)};
    ClipSpec whole;
    whole.name = "donor";
    whole.length = 48000;
    whole.id = Bytes(16, 0x72);
    whole.object = 1;
    ClipSpec sub;
    sub.name = "donor-sub";
    sub.sub = true;
    sub.start = 0x100;
    sub.length = 0x200;
    sub.id = Bytes(16, 0x73);
    sub.object = 2;
    d.clips = {whole, sub};
    d.volumes = {VolumeEntry("Parts HD", 0xC0C1C2C3, "/")};
    return d;
}

Session PartsTemplate() { return MediaSession(PartsMedia()); }

// The position is written twice in a row, eight bytes each, and the id follows the two FF bytes.
Node MarkerBlock(const MarkerSpec& m)
{
    Node b = Block(0x41, 0x2077);
    b.Raw(MdCat({MdLe(m.number, 2), {0x41, 0x42, 0x43, 0x44}, Text(m.name), MdLe((uint64_t)m.position, 8),
                 MdLe((uint64_t)m.position, 8), {0x45, 0x46}, {0xFF, 0xFF}, m.id, Bytes(12, 0xFF)}));
    b.Add(Leaf(0x42, 0x2079, {0x47, 0x48}));
    return b;
}

Session MarkersSession(const MarkersDesc& d)
{
    Session s;
    s.top.push_back(Block(3, 0, 1).Raw({0, 0}).Raw({1, 2, 3, 4}));
    for (int l = 0; l < d.lists; l++) {
        // Only the first list gets label 30, so the record's At(30) names a single block however
        // many lists are added. Each list holds the same markers.
        Node list = Block(0x43, 0x2030, l == 0 ? 30 : -1);
        list.Raw(MdLe((uint32_t)((int32_t)d.markers.size() + d.countDelta), 4));
        for (const MarkerSpec& m : d.markers)
            list.Add(MarkerBlock(m));
        list.Raw({0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98});
        s.top.push_back(list);
    }
    Node sel = Block(0x44, 0x201F, 31);
    // The selection comes after 33 filler bytes that follow the inner leaf, with one more byte
    // behind it.
    sel.Raw({0x49}).Add(Leaf(0x45, 0x2011, {0x4A, 0x4B})).Raw(Bytes(33, 0x4D)).Raw(MdLe(d.selection, 4)).Raw({0x4E});
    s.top.push_back(sel);
    Node holder = Block(0x46, 0x2000);
    // The flag is the leaf's seventh byte, after six of filler.
    holder.Raw({0x50}).Add(Leaf(0x47, 0x251C, MdCat({Bytes(6, 0x52), {d.flag}, {0x53}}), 32));
    s.top.push_back(holder);
    Record r;
    r.steps = {Step{0x2030, Plain(-1), 0, 0}};
    r.lists = {{At(30)}};
    s.records.push_back(r);
    return s;
}

Session MarkersTemplate()
{
    MarkersDesc d;
    MarkerSpec donor;
    donor.number = 9;
    donor.name = "Donor marker";
    donor.position = 4800;
    donor.id = Bytes(16, 0x84);
    d.markers = {donor};
    d.selection = 0;
    d.flag = 1;
    return MarkersSession(d);
}

} // namespace PtxBuild
