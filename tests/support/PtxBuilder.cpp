/*
 * Builds session files in memory together with the answers a reader of them must give. A Session
 * describes a tree of labelled nodes and some index records; Build lays it out as plain bytes,
 * turns labels into file offsets, works out the expected tree and references, and scrambles a
 * copy. The other functions make descriptions for it: random trees, one large session, single
 * records, and whole track layouts whose counts can be shifted from the truth. Labels hold it all
 * together, since a record can name a block before its offset is known. Integers are written low
 * byte first.
 */
#include "tests/support/PtxBuilder.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace PtxBuild {

Node& Node::Raw(const Bytes& b)
{
    Piece p;
    p.raw = b;
    body.push_back(p);
    return *this;
}

// The child is copied, so it must be complete before it is added; later changes to n do not reach
// the tree. A piece holds either raw bytes or one child, and the walkers below take an empty child
// list to mean raw bytes.
Node& Node::Add(const Node& n)
{
    Piece p;
    p.child.push_back(n);
    body.push_back(p);
    return *this;
}

Node Block(uint16_t type, uint16_t contentType, int label)
{
    Node n;
    n.type = type;
    n.contentType = contentType;
    n.label = label;
    return n;
}

Node Leaf(uint16_t type, uint16_t contentType, const Bytes& body, int label)
{
    Node n = Block(type, contentType, label);
    n.Raw(body);
    return n;
}

// Content types whose body is not searched for blocks: Lay leaves the children of such a node out
// of the expected tree, though their bytes are still written.
bool IsLeafType(uint16_t ct)
{
    static const uint16_t kLeaves[] = {0x1001, 0x1014, 0x103A, 0x104F, 0x2628};
    for (uint16_t l : kLeaves)
        if (l == ct)
            return true;
    return false;
}

static void Put16(Bytes& b, uint16_t v)
{
    b.push_back((uint8_t)(v & 0xFF));
    b.push_back((uint8_t)(v >> 8));
}

static void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// Overwrites four bytes that must already exist; the buffer does not grow. It serves for numbers
// known only after later bytes are written, such as a block's size.
static void Poke32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// Finds the c with mul * c equal to key modulo 256 by trying them in turn. Both multipliers are
// odd, so exactly one c fits any key and s does not stay at -1. For type 5 and key 0x37 (55), 11 *
// 5 = 55 gives step 5, and the factor is its negative, 256 - 5 = 251. Another type returns false
// and leaves the outputs untouched.
bool CipherOf(uint8_t type, uint8_t key, uint8_t* step, uint8_t* factor)
{
    int mul = 0;
    if (type == 1)
        mul = 53;
    else if (type == 5)
        mul = 11;
    else
        return false;
    int s = -1;
    for (int c = 0; c < 256 && s < 0; c++)
        if ((mul * c) % 256 == key)
            s = c;
    *step = (uint8_t)s;
    *factor = type == 1 ? (uint8_t)s : (uint8_t)((256 - s) % 256);
    return true;
}

// XOR undoes itself, so running this on its own output gives the plain bytes back. A type CipherOf
// does not know returns the file unchanged.
Bytes Scramble(const Bytes& file, uint8_t type, uint8_t key)
{
    uint8_t step = 0, factor = 0;
    Bytes out = file;
    if (!CipherOf(type, key, &step, &factor))
        return out;
    // The first 20 bytes stay plain: the header, the cipher type and the key, which a reader needs
    // before it can undo the rest. Type 1 takes its mask from the low byte of the position, type 5
    // from the number of the 4096-byte page. With type 5 and factor 251, bytes 20 to 4095 are
    // XORed with 0, the next page with 251 and the one after with 246 (502 - 256).
    for (size_t i = 20; i < out.size(); i++) {
        const uint32_t k = type == 1 ? (uint32_t)(i & 0xFF) : (uint32_t)((i >> 12) & 0xFF);
        out[i] ^= (uint8_t)((factor * k) & 0xFF);
    }
    return out;
}

// An unknown label becomes 0xFFFFFFFF, not an error. Build relies on this in its first pass over
// the index, when blocks after the index have no offset yet.
static uint32_t Resolve(const Val& v, const std::map<int, uint32_t>& labels)
{
    if (v.label < 0)
        return (uint32_t)v.plain;
    auto it = labels.find(v.label);
    return it == labels.end() ? 0xFFFFFFFFu : it->second;
}

// The length depends only on how many records, steps, lists and values there are, not on what the
// labels resolve to, so Build can write the body twice into the same space. A step takes 11 bytes
// (2 + 4 + 1 + 4), a list 5, then 4 per value, then 6. Build's walk over the references repeats
// these sizes and must change with them.
Bytes IndexBody(const std::vector<Record>& records, const std::map<int, uint32_t>& labels)
{
    Bytes b;
    Put32(b, (uint32_t)records.size());
    for (const Record& r : records) {
        Put32(b, (uint32_t)r.steps.size());
        for (const Step& s : r.steps) {
            Put16(b, s.contentType);
            Put32(b, Resolve(s.parent, labels));
            b.push_back(s.kind);
            Put32(b, (uint32_t)s.value);
        }
        Put32(b, (uint32_t)r.lists.size());
        for (const std::vector<Val>& l : r.lists) {
            b.push_back(0x01);
            // This byte count is 16 bits wide, so a list can hold at most 16383 values (65532
            // bytes).
            Put16(b, (uint16_t)(l.size() * 4));
            Put16(b, (uint16_t)l.size());
            for (const Val& v : l)
                Put32(b, Resolve(v, labels));
            for (int i = 0; i < 6; i++)
                b.push_back(0);
        }
    }
    return b;
}

// Writes a node, records every label's offset, and gives back where it began.
static void Emit(const Node& n, Bytes& out, std::map<int, uint32_t>& labels)
{
    const size_t start = out.size();
    // A label stands for the offset of the block's marker byte. If two nodes share a label, the
    // one written last keeps it.
    if (n.label >= 0)
        labels[n.label] = (uint32_t)start;
    out.push_back(0x5A);
    Put16(out, n.type);
    // A placeholder until the children are written. The size counts from the content type on: a
    // block with 4 body bytes takes 13 bytes and stores 13 - 7 = 6.
    Put32(out, 0);
    Put16(out, n.contentType);
    for (const Node::Piece& p : n.body) {
        if (p.child.empty())
            out.insert(out.end(), p.raw.begin(), p.raw.end());
        else
            Emit(p.child[0], out, labels);
    }
    Poke32(out, start + 3, (uint32_t)(out.size() - start - 7));
}

// The tree a reader must find: nodes below 64 levels are not blocks, and a
// leaf's children are only bytes.
static bool Lay(const Node& n, const Bytes& plain, uint32_t at, int depth, bool firstTop, Laid& out, uint32_t& next)
{
    out.offset = at;
    out.type = n.type;
    out.size = (uint32_t)plain[at + 3] | (uint32_t)plain[at + 4] << 8 | (uint32_t)plain[at + 5] << 16 |
               (uint32_t)plain[at + 6] << 24;
    // By now Build has written the index offset over the first block's content type, so the leaf
    // test has to go by the bytes and not by the node.
    const uint16_t ctOnDisk = (uint16_t)(plain[at + 7] | plain[at + 8] << 8);
    out.contentType = firstTop ? 0 : n.contentType;
    out.label = n.label;
    next = at + 7 + out.size;
    uint32_t pos = at + 9;
    const bool leaf = IsLeafType(ctOnDisk);
    for (const Node::Piece& p : n.body) {
        if (p.child.empty()) {
            pos += (uint32_t)p.raw.size();
            continue;
        }
        Laid kid;
        uint32_t after = 0;
        const bool seen = Lay(p.child[0], plain, pos, depth + 1, false, kid, after);
        if (seen && !leaf && depth + 1 <= 64)
            out.kids.push_back(kid);
        // A child left out of the tree still takes up its space, so the siblings after it keep
        // their true offsets.
        pos = after;
    }
    return true;
}

static void Offsets(const std::vector<Laid>& list, std::set<uint32_t>& out)
{
    for (const Laid& l : list) {
        out.insert(l.offset);
        Offsets(l.kids, out);
    }
}

// The order matters: top blocks, index, the blocks after it, the index again, the index offset,
// and only then the expected tree, since Lay reads the finished plain bytes. Scrambling comes
// last.
Built Build(const Session& s)
{
    Built b;
    Bytes& p = b.plain;
    p = s.header;
    // The header is cut or padded to 18 bytes, so that with the cipher type and key the first
    // block starts at 20.
    p.resize(18, 0);
    if (!s.rawByte0)
        p[0] = 0x03;
    p.push_back(s.cipher);
    p.push_back(s.key);

    std::vector<uint32_t> starts;
    for (const Node& n : s.top) {
        starts.push_back((uint32_t)p.size());
        Emit(n, p, b.labels);
    }
    size_t indexBodyAt = 0;
    Bytes body;
    if (s.withIndex) {
        b.indexOffset = (uint32_t)p.size();
        starts.push_back(b.indexOffset);
        body = s.rawIndex ? s.indexBody : IndexBody(s.records, b.labels);
        Node ix = Block(s.indexType, 2);
        ix.Raw(body);
        Emit(ix, p, b.labels);
        indexBodyAt = b.indexOffset + 9;
    }
    for (const Node& n : s.afterIndex) {
        starts.push_back((uint32_t)p.size());
        Emit(n, p, b.labels);
    }
    // The new body is as long as the first one, so nothing moves. A raw body given by the session
    // stays as it is.
    if (s.withIndex && !s.rawIndex) {
        body = IndexBody(s.records, b.labels); // labels after the index resolve now
        std::copy(body.begin(), body.end(), p.begin() + (long)indexBodyAt);
    }
    // Bytes 27 to 30 lie inside a first block at 20: its content type (27 and 28) and its first
    // two body bytes (29 and 30). The sessions made below keep that space free with a first block
    // whose body begins with two zeros. A body with real data there would be overwritten.
    if (p.size() >= 31)
        Poke32(p, 27, b.indexOffset);

    // The expected tree, index block included as a plain top-level block.
    std::vector<const Node*> tops;
    for (const Node& n : s.top)
        tops.push_back(&n);
    Node ixNode = Block(s.indexType, 2);
    ixNode.Raw(body);
    if (s.withIndex)
        tops.push_back(&ixNode);
    for (const Node& n : s.afterIndex)
        tops.push_back(&n);
    for (size_t i = 0; i < tops.size(); i++) {
        Laid l;
        uint32_t next = 0;
        Lay(*tops[i], p, starts[i], 0, starts[i] == 20, l, next);
        b.tree.push_back(l);
    }

    // The offsets the index stores, walking the records by the layout.
    if (s.withIndex && !s.rawIndex) {
        std::set<uint32_t> blocks;
        Offsets(b.tree, blocks);
        // Skips the index block's 9-byte head and the record count; from here pos follows the
        // layout IndexBody writes.
        uint32_t pos = b.indexOffset + 9 + 4;
        for (const Record& r : s.records) {
            pos += 4;
            for (size_t i = 0; i < r.steps.size(); i++) {
                // The parent of a record's first step is not listed as a reference. A later one
                // sits 2 bytes into its step, behind the content type.
                if (i > 0)
                    b.refs.push_back(Ref{pos + 2, Resolve(r.steps[i].parent, b.labels), r.steps[i].contentType});
                pos += 11;
            }
            pos += 4;
            for (const std::vector<Val>& l : r.lists) {
                pos += 5;
                for (const Val& v : l) {
                    const uint32_t t = Resolve(v, b.labels);
                    // A list value counts as a reference only if it is the offset of a block in
                    // the expected tree, so one that names a hidden or absent block is passed
                    // over.
                    if (blocks.count(t))
                        b.refs.push_back(Ref{pos, t, 0});
                    pos += 4;
                }
                pos += 6;
            }
        }
    }
    b.scrambled = Scramble(p, s.cipher, s.key);
    return b;
}

// Random sessions -------------------------------------------------------------

static const uint16_t kInnerTypes[] = {0x1003, 0x1004, 0x1011, 0x1017, 0x1021, 0x2519, 0x251A, 0x1052};

// Keeps the marker byte 0x5A out of the filler, where a reader could take it for a block. Sizes,
// offsets and header bytes may still hold it by chance, which IsClean finds.
static uint8_t NotMarker(std::mt19937& rng)
{
    uint8_t v = (uint8_t)(rng() & 0xFF);
    return v == 0x5A ? 0x5B : v;
}

static Bytes RawBytes(std::mt19937& rng, int lo, int hi)
{
    Bytes b((size_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1))));
    for (uint8_t& v : b)
        v = NotMarker(rng);
    return b;
}

// The budget is shared by the whole recursion and falls by one per node, so it bounds the number
// of nodes while maxDepth bounds the nesting. One node in four becomes a leaf on average even with
// depth and budget left.
static Node RandomNode(std::mt19937& rng, int depth, int maxDepth, int& budget, int& nextLabel)
{
    if (budget <= 0 || depth >= maxDepth || rng() % 4 == 0) {
        static const uint16_t kLeafCts[] = {0x1001, 0x1014, 0x103A};
        budget--;
        return Leaf((uint16_t)(1 + rng() % 40), kLeafCts[rng() % 3], RawBytes(rng, 0, 12));
    }
    budget--;
    Node n = Block((uint16_t)(1 + rng() % 40), kInnerTypes[rng() % 8], nextLabel++);
    n.Raw(RawBytes(rng, 0, 6));
    const int kids = (int)(rng() % 4);
    for (int i = 0; i < kids && budget > 0; i++) {
        n.Add(RandomNode(rng, depth + 1, maxDepth, budget, nextLabel));
        if (rng() % 2)
            n.Raw(RawBytes(rng, 1, 5));
    }
    return n;
}

// A node's own label comes before those inside it; RandomSession counts on this to tell a track
// from its contents.
static void CollectLabels(const Node& n, std::vector<int>& out)
{
    if (n.label >= 0)
        out.push_back(n.label);
    for (const Node::Piece& p : n.body)
        if (!p.child.empty())
            CollectLabels(p.child[0], out);
}

void Labels(const Session& s, std::vector<int>& out)
{
    for (const Node& n : s.top)
        CollectLabels(n, out);
}

static Node* Find(Node& n, int label)
{
    if (n.label == label)
        return &n;
    for (Node::Piece& p : n.body)
        if (!p.child.empty())
            if (Node* f = Find(p.child[0], label))
                return f;
    return nullptr;
}

// Searches only the blocks before the index, outer before inner, and returns the first match. The
// pointer goes stale once s.top or a body on the way to the node grows.
Node* FindNode(Session& s, int label)
{
    for (Node& n : s.top)
        if (Node* f = Find(n, label))
            return f;
    return nullptr;
}

static size_t Markers(const std::vector<Laid>& list)
{
    size_t n = 0;
    for (const Laid& l : list)
        n += 1 + Markers(l.kids);
    return n;
}

// Counts the nodes as described, hidden ones included, whereas Markers counts those a reader
// should find.
static size_t AllNodes(const Node& n)
{
    size_t c = 1;
    for (const Node::Piece& p : n.body)
        if (!p.child.empty())
            c += AllNodes(p.child[0]);
    return c;
}

// No 0x5A anywhere but at a marker, and no block hidden by the depth or leaf
// rules, so the description is the whole truth.
bool IsClean(const Session& s)
{
    const Built b = Build(s);
    size_t zs = 0;
    for (uint8_t v : b.plain)
        zs += v == 0x5A;
    size_t nodes = s.withIndex ? 1 : 0;
    for (const Node& n : s.top)
        nodes += AllNodes(n);
    for (const Node& n : s.afterIndex)
        nodes += AllNodes(n);
    // A stray marker byte makes zs larger than both counts, and a node hidden by its depth or a
    // leaf parent makes the tree's count fall short of zs. The bytes before the first block are
    // counted too, so a key of 0x5A fails as well.
    return zs == Markers(b.tree) && zs == nodes;
}

// Draws whole sessions until one is clean. Rejected tries use up random numbers too, but the
// outcome still follows from the generator's state alone, so the same seed gives the same session.
Session RandomSession(std::mt19937& rng, int blocks, int maxDepth)
{
    for (;;) {
        Session s;
        s.cipher = rng() % 2 ? 5 : 1;
        s.key = (uint8_t)(rng() & 0xFF);
        for (size_t i = 1; i < 18; i++)
            s.header[i] = (uint8_t)(rng() & 0x7F);
        s.header[1] = 0x2A; // never a marker
        int nextLabel = 1;
        Node first = Block(0x0003, 0x0000, nextLabel++);
        first.Raw({0, 0}).Raw(RawBytes(rng, 2, 8));
        s.top.push_back(first);
        int budget = blocks;
        while (budget > 0) {
            Node t = RandomNode(rng, 0, maxDepth, budget, nextLabel);
            if (t.label < 0) { // a top-level track is never a leaf
                // The wrapper is not charged to the budget, so a session can hold more nodes than
                // `blocks` says.
                Node w = Block((uint16_t)(1 + rng() % 40), kInnerTypes[rng() % 8], nextLabel++);
                w.Raw(RawBytes(rng, 1, 4)).Add(t);
                t = w;
            }
            s.top.push_back(t);
        }
        // Records over nested blocks: one step naming a top block, and two
        // steps naming a child through its top-level parent.
        for (size_t i = 1; i < s.top.size(); i++) {
            const Node& t = s.top[i];
            Record r1;
            r1.steps.push_back(Step{t.contentType, Plain(-1), (uint8_t)(rng() % 2), (int32_t)(rng() % 1000)});
            r1.lists.push_back({At(t.label)});
            std::vector<int> inner;
            CollectLabels(t, inner);
            // inner[0] is the track's own label, so the pick starts at 1: with four labels it is 1
            // plus 0 to 2.
            if (inner.size() > 1)
                r1.lists.back().push_back(At(inner[1 + rng() % (inner.size() - 1)]));
            s.records.push_back(r1);
            for (const Node::Piece& p : t.body) {
                // Only a labelled child whose content type differs from its parent's will do, and
                // the first one found ends the search.
                if (p.child.empty() || p.child[0].label < 0 || p.child[0].contentType == t.contentType)
                    continue;
                Record r2;
                r2.steps.push_back(Step{t.contentType, Plain(-1), 0, 7});
                r2.steps.push_back(Step{p.child[0].contentType, At(t.label), 1, 3});
                r2.lists.push_back({At(p.child[0].label)});
                s.records.push_back(r2);
                break;
            }
        }
        if (IsClean(s))
            return s;
    }
}

// Looks at the bytes as Put32 would write them: 0x5A00 holds a marker, while 0x5A0 (bytes A0 and
// 05) does not.
static bool HoldsMarker(uint32_t v)
{
    for (int i = 0; i < 4; i++)
        if (((v >> (8 * i)) & 0xFF) == 0x5A)
            return true;
    return false;
}

// Must agree with Emit, 9 bytes of head plus the body, since BigSession works out offsets from it
// before anything is written.
static uint32_t NodeLength(const Node& n)
{
    uint32_t total = 9;
    for (const Node::Piece& p : n.body)
        total += p.child.empty() ? (uint32_t)p.raw.size() : NodeLength(p.child[0]);
    return total;
}

// Tracks are added until the next one would start at or beyond `bytes`, so the blocks may run past
// that figure, and the index comes on top of it.
Session BigSession(uint32_t bytes)
{
    Session s;
    s.cipher = 5;
    s.key = 0x37;
    Node first = Block(0x0003, 0x0000, 0);
    first.Raw({0, 0}).Raw(Bytes(30, 0x11));
    s.top.push_back(first);
    int label = 1;
    std::vector<int> tracks, clips;
    uint32_t at = 20 + NodeLength(first);
    Bytes leafBody(180);
    // The remainder is at most 88, so no byte of this body reaches the marker, 0x5A (90).
    for (size_t i = 0; i < leafBody.size(); i++)
        leafBody[i] = (uint8_t)((i * 7) % 89);
    // Every offset the index will store is kept free of the marker byte, so
    // no stray block can appear inside the index: a track that would start at
    // such an offset is moved along by its neighbour's padding, a clip by its
    // track's.
    while (at < bytes) {
        // The padding goes on the end of the block before, so nothing already placed inside that
        // block moves.
        while (HoldsMarker(at)) {
            s.top.back().Raw({0x13});
            at++;
        }
        // Each further byte of lead moves all six clips by one, until none of their offsets holds
        // a marker. A clip takes 235 bytes, so a track with the shortest lead takes 9 + 12 + 6 *
        // 235 = 1431: the first, at 61, is followed by one at 1492.
        for (size_t lead = 12;; lead++) {
            Node track = Block(0x21, 0x1052, label);
            track.Raw(Bytes(lead, 0x20));
            uint32_t clipAt = at + 9 + (uint32_t)lead;
            bool clean = true;
            std::vector<int> mine;
            for (int c = 0; c < 6; c++) {
                Node clip = Block(0x22, 0x1003, label + 1 + c);
                clip.Raw(Bytes(8, 0x31)).Add(Leaf(0x23, 0x1001, leafBody)).Raw(Bytes(4, 0x32));
                clip.Add(Block(0x24, 0x1004).Raw(Bytes(16, 0x33)));
                clean = clean && !HoldsMarker(clipAt);
                clipAt += NodeLength(clip);
                mine.push_back(clip.label);
                track.Add(clip);
            }
            if (!clean)
                continue;
            tracks.push_back(label);
            clips.insert(clips.end(), mine.begin(), mine.end());
            // One label for the track and six for its clips. The lookup clips[t * 6 + k] below
            // also counts on six clips per track.
            label += 7;
            at += NodeLength(track);
            s.top.push_back(track);
            break;
        }
    }
    Record r;
    r.steps.push_back(Step{0x1052, Plain(-1), 0, 0});
    // The byte count of a list has 16 bits, and 16000 values need 64000. With 40000 tracks this
    // makes lists of 16000, 16000 and 8000.
    for (size_t i = 0; i < tracks.size(); i += 16000) {
        r.lists.emplace_back();
        for (size_t j = i; j < std::min(tracks.size(), i + 16000); j++)
            r.lists.back().push_back(At(tracks[j]));
    }
    s.records.push_back(r);
    for (size_t t = 0; t < tracks.size(); t++) {
        Record c;
        c.steps.push_back(Step{0x1052, Plain(-1), 0, 0});
        c.steps.push_back(Step{0x1003, At(tracks[t]), 1, (int32_t)(2 * t + 1)});
        c.lists.emplace_back();
        for (int k = 0; k < 6; k++)
            c.lists.back().push_back(At(clips[t * 6 + (size_t)k]));
        s.records.push_back(c);
    }
    return s;
}

static void PlaceNode(const Node& n, std::vector<int>& path, uint32_t& at, std::vector<NodeAt>& out)
{
    // The entry is reached by its index, because the recursion appends to out and may move its
    // storage, which would leave a reference dangling.
    const size_t me = out.size();
    out.push_back(NodeAt{});
    out[me].path = path;
    out[me].offset = at;
    out[me].contentType = n.contentType;
    at += 9;
    for (size_t i = 0; i < n.body.size(); i++) {
        // Takes the offset before each piece, and after the loop the end of the body, so there is
        // one entry more than pieces. A block at 20 with 4 raw bytes and a 13-byte child gives 29,
        // 33 and 46.
        out[me].pieceAt.push_back(at);
        const Node::Piece& p = n.body[i];
        if (p.child.empty()) {
            at += (uint32_t)p.raw.size();
        } else {
            // A path step is the position in the body with raw pieces counted too, which is the
            // form NodeByPath follows.
            path.push_back((int)i);
            PlaceNode(p.child[0], path, at, out);
            path.pop_back();
        }
    }
    out[me].pieceAt.push_back(at);
    out[me].end = at;
}

std::vector<NodeAt> Places(const Session& s)
{
    const Built b = Build(s);
    std::vector<NodeAt> out;
    uint32_t at = 20;
    for (size_t t = 0; t < s.top.size(); t++) {
        std::vector<int> path{(int)t};
        PlaceNode(s.top[t], path, at, out);
    }
    // Read from the built bytes, because the index offset lies over the first block's content type
    // and can change whether it counts as a leaf.
    for (NodeAt& n : out)
        n.leaf = IsLeafType((uint16_t)(b.plain[n.offset + 7] | b.plain[n.offset + 8] << 8));
    return out;
}

// The path is a position in s.top and then one body position per level. A negative step turns into
// a huge size_t and fails the range test; a step onto raw bytes gives null as well.
Node* NodeByPath(Session& s, const std::vector<int>& path)
{
    if (path.empty() || path[0] < 0 || (size_t)path[0] >= s.top.size())
        return nullptr;
    Node* n = &s.top[(size_t)path[0]];
    for (size_t i = 1; i < path.size(); i++) {
        if ((size_t)path[i] >= n->body.size() || n->body[(size_t)path[i]].child.empty())
            return nullptr;
        n = &n->body[(size_t)path[i]].child[0];
    }
    return n;
}

// The block by itself, unscrambled and with the content type the node declares, as no index offset
// is written over it.
Bytes NodeBytes(const Node& n)
{
    Bytes out;
    std::map<int, uint32_t> labels;
    Emit(n, out, labels);
    return out;
}

// Session-wide records ---------------------------------------------------------

static void Put64(Bytes& b, uint64_t v)
{
    Put32(b, (uint32_t)v);
    Put32(b, (uint32_t)(v >> 32));
}

// The length counts bytes, not characters, and no terminator follows.
Bytes Text(const std::string& t)
{
    Bytes b;
    Put32(b, (uint32_t)t.size());
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Two bytes come before the rate, which puts it at +11 from the block's marker.
Node RateRecord(uint32_t rate, uint8_t first)
{
    Bytes body = {first, 0};
    Put32(body, rate);
    body.push_back(1);
    body.push_back(2);
    return Leaf(0x30, 0x1028, body);
}

Node ViewRecordA(uint64_t a, uint64_t b)
{
    // The offsets noted here and in the records below count from the block's marker, so the body
    // begins at +9, after the head.
    Bytes body = {0x11}; // +9
    Put64(body, a);      // +10
    body.push_back(0x12); // +18
    Put64(body, b);      // +19
    body.push_back(0x13);
    return Leaf(0x31, 0x2025, body);
}

Node ViewRecordB(uint64_t c)
{
    Bytes body(12, 0x21); // +9 to +20
    Put64(body, c);       // +21
    body.push_back(0x22);
    return Leaf(0x32, 0x206E, body);
}

Node RateDouble(double rate)
{
    // The 85 filler bytes put the double at 9 + 85 = +94.
    Bytes body(85 + 8 + 1, 0x41); // +9 to +93
    std::memcpy(body.data() + 85, &rate, 8); // +94
    body.back() = 0x42;
    return Leaf(0x33, 0x2028, body);
}

// The offsets noted from +49 on hold for a text of 11 bytes (38 + 11 = 49), such as 01:00:00:00.
// Another length moves everything behind the first text.
Node StartRecord(int32_t code, uint32_t frame, const char* text)
{
    const std::string tc(text);
    Bytes body;
    Put32(body, (uint32_t)code);            // +9
    body.insert(body.end(), {1, 2, 3, 4, 5}); // +13
    Put32(body, frame);                     // +18
    body.insert(body.end(), 8, 0x07);       // +22
    Put32(body, (uint32_t)code);            // +30
    Bytes t = Text(tc);                     // +34, +38
    body.insert(body.end(), t.begin(), t.end());
    Put32(body, (uint32_t)code);            // +49
    Put32(body, frame);                     // +53
    Put32(body, (uint32_t)code);            // +57
    body.insert(body.end(), t.begin(), t.end()); // +61, +65
    return Leaf(0x34, 0x204D, body);
}

// The texts vary in length, so the fields behind them have no fixed offset and a reader must step
// from one length to the next. The two public makers differ only in the tail after the platform.
static Node CreatorWithTail(const std::string& product, const std::string& version, const std::string& platform,
                            uint8_t flag, const Bytes& tail)
{
    Bytes body = {0};
    auto add = [&](const Bytes& b) { body.insert(body.end(), b.begin(), b.end()); };
    add(Text(product));
    Put32(body, 3);
    body.insert(body.end(), 12, 0x09);
    add(Text(version));
    body.push_back(1);
    add(Text("Release"));
    body.push_back(0);
    add(Text("Pro Tools Session File"));
    body.push_back(6);
    body.push_back(flag);
    add(Text(platform));
    add(tail);
    return Leaf(0x35, 0x0003, body);
}

Node CreatorRecord(const std::string& product, const std::string& version, const std::string& platform, uint8_t flag)
{
    return CreatorWithTail(product, version, platform, flag, {0x0A, 0x0B, 0x0C});
}

Node CreatorRecordWithLevel(const std::string& product, const std::string& version, const std::string& platform,
                            uint8_t flag, uint32_t level)
{
    // Four zero bytes separate the platform text from the level, so the level starts 4 bytes after
    // the end of that text.
    Bytes tail(4, 0);
    Put32(tail, level);
    tail.insert(tail.end(), {0x0A, 0x0B});
    return CreatorWithTail(product, version, platform, flag, tail);
}

// Makes one child block per inner list. An empty inner list still gives a child, holding only its
// four lead bytes.
Node TimecodeDisplay(const std::vector<std::vector<std::string>>& children)
{
    Node n = Block(0x36, 0x207B);
    n.Raw({0x01, 0x02});
    for (const std::vector<std::string>& texts : children) {
        Node c = Block(0x37, 0x4530);
        c.Raw({0x03, 0x04, 0x05, 0x06});
        for (const std::string& t : texts)
            c.Raw(Text(t)).Raw({0x08});
        n.Add(c);
    }
    return n;
}

Node CounterDisplay(uint16_t contentType, const std::vector<std::string>& texts)
{
    Node n = Block(0x38, contentType);
    n.Raw({0x01, 0x02, 0x03, 0x04});
    for (const std::string& t : texts)
        n.Raw(Text(t)).Raw({0x09});
    return n;
}

// Place records -----------------------------------------------------------------

Bytes PathBytes(const std::vector<std::string>& components)
{
    Bytes b;
    Put32(b, (uint32_t)components.size());
    for (const std::string& c : components) {
        Bytes t = Text(c);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

// Writes one place in several forms: a volume record, a node list linked by parent numbers, and
// full paths. All are derived from the same fields of p, so they agree with each other; a change
// to one form must keep that.
std::vector<Node> PlaceBlocks(const Place& p)
{
    std::vector<std::string> path = {p.volume};
    path.insert(path.end(), p.folders.begin(), p.folders.end());
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Node> out;

    Bytes vol = Text(p.volume);
    Put32(vol, p.date);
    vol = cat(vol, Text(p.mount));
    out.push_back(Block(0x50, 0x2000, 100).Raw({1, 2}).Add(Leaf(0x51, 0x0F3C, vol)).Raw({3}));

    // File node list: "Audio Files", the files, the volume, the folders.
    const uint32_t d = 1 + (uint32_t)p.files.size();
    // d is the volume's position in the list, after the audio folder at 0 and the files. Two files
    // and two folders give d = 3 and n = 6.
    const uint32_t n = d + 1 + (uint32_t)p.folders.size();
    Bytes list;
    Put32(list, n);
    auto entry = [&](uint8_t kind, uint32_t parent, const std::string& name, uint32_t trailer) {
        list.push_back(kind);
        Put32(list, parent);
        list = cat(list, Text(name));
        Put32(list, trailer);
    };
    // Parents are positions in this list. The audio folder hangs under the last entry, which is
    // the deepest folder, or the volume when there are no folders. With two files and two folders,
    // the folders at 4 and 5 have parents 3 and 4, and the audio folder has parent 5.
    entry(1, n - 1, "Audio Files", 0);
    for (const std::string& f : p.files)
        entry(2, 0, f, 0);
    entry(0, 0xFFFFFFFFu, p.volume, p.date);
    for (size_t k = 0; k < p.folders.size(); k++)
        entry(1, d + (uint32_t)k, p.folders[k], 0);
    out.push_back(Block(0x52, 0x1004, 101).Raw({4}).Add(Leaf(0x53, 0x103A, list)).Raw({5}));

    // The session path, its name, and the identifier after a 42.
    Bytes sp = {0x61, 0x62};
    // The session name is either the last component of the path, followed by a zero, or a text of
    // its own behind the path. The stored component count is therefore one higher in the first
    // form.
    if (p.nameInPath) {
        std::vector<std::string> withName = path;
        withName.push_back(p.sessionName);
        sp = cat(sp, PathBytes(withName));
        Put32(sp, 0);
    } else {
        sp = cat(sp, PathBytes(path));
        sp = cat(sp, Text(p.sessionName));
    }
    sp.push_back(0x63);
    Put32(sp, 42);
    sp = cat(sp, p.id);
    sp.push_back(0x64);
    out.push_back(Leaf(0x54, 0x2067, sp, 102));

    Bytes bounce = {0x65};
    std::vector<std::string> bouncePath = path;
    bouncePath.push_back("Bounced Files");
    bounce = cat(bounce, PathBytes(bouncePath));
    bounce = cat(bounce, Text(p.bounceName));
    bounce.push_back(0x66);
    bounce = cat(bounce, Text(p.relativeBounce));
    out.push_back(Leaf(0x55, 0x204B, bounce, 103));

    out.push_back(Leaf(0x56, 0x2058, cat({0x67}, PathBytes(path)), 104));

    for (int t = 0; t < p.tracks; t++) {
        Bytes tp = {0x68};
        tp = cat(tp, PathBytes(path));
        Put32(tp, p.date);
        Node track = Block(0x57, 0x1052, 110 + t);
        track.Raw(Text(t < (int)p.trackNames.size() ? p.trackNames[(size_t)t] : "Track")).Add(Leaf(0x58, 0x200B, tp));
        out.push_back(track);
    }
    return out;
}

} // namespace PtxBuild

// Tracks --------------------------------------------------------------------------

namespace PtxBuild {

static Bytes Le(uint32_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
    return b;
}

static Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

static Bytes Ref42(const Bytes& id)
{
    return Join({Le(42, 4), id});
}

// Rows 0 to 255 get different IDs; row 256 repeats row 0. Row 100 gives 0x44 (100 % 16 = 4) and
// 0x76 (100 / 16 = 6). The two varying bytes stay within 0x40 to 0x4F and 0x70 to 0x7F, so no such
// ID holds the marker byte.
Bytes TrackId(int row)
{
    return Bytes{0xC3, 0x1F, (uint8_t)(0x40 + row % 16), (uint8_t)(0x70 + (row / 16) % 16), 0x02, 0x11, 0x22, 0x33};
}

// Adds one to the last four bytes taken as one number, carry included: 02 11 22 33 becomes 03 11
// 22 33. The ID must have at least 8 bytes.
Bytes SecondIdOf(const Bytes& id)
{
    Bytes out = id;
    uint32_t v = (uint32_t)id[4] | (uint32_t)id[5] << 8 | (uint32_t)id[6] << 16 | (uint32_t)id[7] << 24;
    v++;
    for (int i = 0; i < 4; i++)
        out[4 + (size_t)i] = (uint8_t)(v >> (8 * i));
    return out;
}

// The row carries its ID twice, and extraIds more times on request. A rowName replaces the track's
// name here only, so the row and the track list's entry can disagree.
static Node TrackRow(const TrackSpec& t, const Bytes& id, uint16_t half, int extraIds, int label)
{
    Node n = Block(0x40, 0x251A, label);
    Bytes body = Join({Le(half, 2), Text(t.rowName.empty() ? t.name : t.rowName), Ref42(id), {0x41, 0x42, 0x43},
                       Ref42(id)});
    for (int i = 0; i < extraIds; i++)
        body = Join({body, Ref42(id)});
    body = Join({body, {0x44, 0x45}, Le((uint16_t)t.colour, 2)});
    return n.Raw(body);
}

static Node RowsBlock(uint32_t tracks, const std::vector<uint16_t>& keys, int label)
{
    Node rows = Block(0x4E, 0x258A, label);
    rows.Add(Leaf(0x4F, 0x2581, {0xA2, 0xA3})).Raw(Le(tracks, 4));
    for (uint32_t i = 0; i < tracks; i++) {
        // Rows beyond the given keys use their own position, so an empty key list numbers them
        // from 0.
        const uint16_t key = i < keys.size() ? keys[i] : (uint16_t)i;
        rows.Add(Leaf(0x50, 0x2589, Join({Le(key, 2), {0xA4, 0xA5, 0xA6}})));
    }
    rows.Add(Leaf(0x51, 0x2588, {0xA7}));
    return rows;
}

// Positions are worked out before the options that drop a list or shift its count apply, so other
// blocks still use the numbers of the full list. Labels from 200 name the lists; per-track labels
// start at 300 and 400 (rows), 500 (records), 600 (playlists), 700 (subtrees), 800 (pools) and 900
// (named children). Each range has room for 100 tracks.
Session TracksSession(const TracksDesc& d)
{
    const uint32_t n = (uint32_t)d.tracks.size();
    std::vector<Bytes> ids;
    for (uint32_t t = 0; t < n; t++)
        ids.push_back(d.tracks[t].id.empty() ? TrackId(d.idBase + (int)t) : d.tracks[t].id);

    Session s;
    s.top.push_back(Block(3, 0, 1).Raw({0, 0}).Raw({1, 2, 3, 4}));

    // Track list: entries before the children, the u32 N between the halves.
    Node list = Block(0x3F, 0x2519, 200);
    list.Raw({0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A}).Raw(Le(2, 4)).Raw({0x21, 0x22, 0x23, 0x24});
    list.Raw(Le(n, 4));
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        // A rowNumber of 0 means the track's own place, counted from 1.
        list.Raw(Join({Le(tr.kind, 2), Text(tr.name), {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}, Ref42(ids[t]),
                       Le(tr.rowNumber ? tr.rowNumber : t + 1, 2), {0x37}}));
    }
    for (uint32_t t = 0; t < n; t++)
        list.Add(TrackRow(d.tracks[t], ids[t], 1, d.tracks[t].extraRowIds, 300 + (int)t));
    if (d.countBetweenHalves)
        list.Raw(Le(n, 4));
    for (uint32_t t = 0; t < n; t++)
        list.Add(TrackRow(d.tracks[t], ids[t], 2, 0, 400 + (int)t));
    list.Add(Leaf(0x3E, 0x251B, {0x1B}));
    s.top.push_back(list);

    // Lanes, then the records that number them.
    std::vector<Node> lanes;
    auto lane = [&](const std::string& name, bool withChild) {
        Node l = Block(0x42, 0x1052);
        if (d.channelLanes)
            l.Raw(Text(name)).Raw(Le(0, 4)).Raw(Le(1, 2));
        else
            l.Raw(Text(name)).Raw({0x51, 0x52, 0x53});
        if (withChild)
            l.Add(Leaf(0x43, 0x1001, {1, 2}));
        lanes.push_back(l);
    };
    // Spare lanes come first and so raise the lane numbers of every audio track.
    for (uint32_t i = 0; i < d.spareLanes; i++)
        lane("spare", false);
    std::vector<std::vector<uint32_t>> lanePos(n);
    int audioSeen = 0;
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        if (tr.kind != 0)
            continue;
        for (int j = 0; j < tr.lanes; j++) {
            lanePos[t].push_back((uint32_t)lanes.size());
            lane(tr.name, tr.laneWithChild && j == 0);
            // The extra lane goes in behind the second audio track's first lane, so that track's
            // lanes are no longer consecutive. With no spare lanes and tracks of one and two
            // lanes, the first gets 0, the second 1 and 3, and the extra lane is 2.
            if (audioSeen == 1 && j == 0 && !d.laneBetween.empty())
                lane(d.laneBetween, false);
        }
        audioSeen++;
    }
    if (d.laneList) {
        Node ll = Block(0x41, 0x1054, 201);
        // The delta is added as a signed number, so -1 announces one lane fewer than the children
        // that follow.
        ll.Raw(Le((uint32_t)((int32_t)lanes.size() + d.laneCountDelta), 4));
        for (const Node& l : lanes)
            ll.Add(l);
        s.top.push_back(ll);
    }

    std::vector<uint32_t> recordAt(n, 0);
    Node rl = Block(0x44, 0x1015, 202);
    uint32_t records = 0;
    std::vector<Node> recs;
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        if (tr.kind != 0 || !tr.record)
            continue;
        const std::vector<uint32_t>& lp = lanePos[t];
        // The first group takes up to eight lanes and the second the rest, so twelve lanes give c
        // = 8 and e = 4. Both groups hold 16-bit numbers; afterwards all lanes are repeated with
        // 32 bits.
        const uint32_t c = std::min<uint32_t>((uint32_t)lp.size(), 8), e = (uint32_t)lp.size() - c;
        Bytes b = Join({Text(tr.name), {0x61}, Le(c, 4)});
        for (uint32_t i = 0; i < c; i++)
            b = Join({b, Le(lp[i], 2)});
        b = Join({b, Le(0, 4), Ref42(SecondIdOf(ids[t])), {0x62, 0x63, 0x64}, Le(e, 4)});
        for (uint32_t i = c; i < c + e; i++)
            b = Join({b, Le(lp[i], 2)});
        for (uint32_t v : lp)
            b = Join({b, Le(v, 4)});
        b = Join({b, {0x65}, Le(1, 4), Le(lp.empty() ? 0 : lp[0], 4), {tr.recordLast}});
        // Counted among the records, not among the tracks, since other kinds have none. A track
        // without a record keeps 0.
        recordAt[t] = records++;
        recs.push_back(Leaf(0x45, 0x1014, b, 500 + (int)t));
    }
    rl.Raw(Le((uint32_t)((int32_t)records + d.recordCountDelta), 4));
    for (const Node& r : recs)
        rl.Add(r);
    if (d.recordList)
        s.top.push_back(rl);

    std::vector<uint32_t> playlistAt(n, 0);
    Node pl = Block(0x46, 0x2107, 203);
    pl.Raw({0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79});
    uint32_t playlists = 0;
    std::vector<Node> pls;
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        if (!tr.playlist)
            continue;
        Bytes b = Join({{0x7A, 0x7B, 0x7C, 0x7D}, Text(tr.name)});
        for (int i = 0; i < tr.playlistIds; i++)
            b = Join({b, Ref42(ids[t])});
        b = Join({b, {0x7E, 0x7F}});
        playlistAt[t] = playlists++;
        pls.push_back(Leaf(0x47, 0x210B, b, 600 + (int)t));
    }
    pl.Raw(Le((uint32_t)((int32_t)playlists + d.playlistCountDelta), 4));
    for (const Node& p : pls)
        pl.Add(p);
    if (d.playlistList)
        s.top.push_back(pl);

    // Subtrees: three references to the track's ID.
    std::vector<Node> subs;
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        const Bytes& id = ids[t];
        const bool audio = tr.kind == 0;
        Node st = Block(0x48, audio ? 0x261C : 0x263B, 700 + (int)t);
        st.Raw({0x81, 0x82}).Raw(Ref42(id));
        // The second of the three references sits inside the named child if there is one, and
        // otherwise directly in the subtree.
        if (audio || tr.subtreeChildren) {
            Node named = Block(0x49, 0x2619, 900 + (int)t);
            named.Raw({0x83});
            if (tr.nameInSubtree)
                named.Raw(Text(tr.name));
            st.Add(named.Raw(Ref42(id)).Raw({0x84}));
        }
        else
            st.Raw(Ref42(id));
        // The view counts playlists from 1, while playlistAt counts from 0. A track without a
        // playlist also gets 1, since its playlistAt stays 0.
        const uint32_t pFirst = playlistAt[t] + 1;
        if (audio) {
            // 0xFFFFFFFF means no override, and the track's record number is used. Another value
            // is written as given, in both places.
            const uint32_t own = tr.ownership != 0xFFFFFFFF ? tr.ownership : recordAt[t];
            st.Raw(Join({Le(own, 4), Le(1, 2), Le(own, 4), Le(0xFFFF, 2)}));
            Node pool = Block(0x4A, 0x261B, 800 + (int)t);
            pool.Raw(Bytes(43, 0x85));
            Bytes nums;
            // Ten numbers, one apart with poolCounts and two apart without: from 11 they run to
            // 20, or 11, 13 and so on to 29.
            for (uint32_t i = 0; i < 10; i++)
                nums = Join({nums, Le(tr.poolFirst + (tr.poolCounts ? i : 2 * i), 4)});
            if (tr.poolInLayout) {
                pool.Raw(nums);
            } else {
                // A child block after the fifth number (20 bytes) splits the run, so the ten no
                // longer lie side by side.
                pool.Raw(Bytes(nums.begin(), nums.begin() + 20)).Add(Leaf(0x4B, 0x1001, {9}));
                pool.Raw(Bytes(nums.begin() + 20, nums.end()));
            }
            pool.Raw({0x86, 0x87});
            st.Add(pool);
            Node view = Block(0x4C, 0x2015);
            view.Add(Leaf(0x4D, 0x2038, {1})).Raw({tr.viewFlags}).Add(Leaf(0x4D, 0x2039, {2}));
            view.Add(Leaf(0x4D, 0x2434, {3}));
            view.Raw(Le(pFirst, 4)).Add(Leaf(0x4D, 0x2038, {4}));
            if (tr.trailingView)
                view.Add(Leaf(0x4D, 0x2580, {5})).Raw({0x8A, 0x8B, 0x8C, 0x8D}).Raw(Le(tr.viewFlags, 4)).Raw({0x8E});
            st.Add(view);
            for (int i = 0; i < tr.colourWindows; i++)
                st.Raw(Join({{0, 0, 0, 1}, Le((uint16_t)tr.colour, 2), {1, 0x80, 0, 0, 0, 0}, {0x88}}));
        } else {
            // These runs are the same for every track and do not carry its colour; those of the
            // next loop do.
            for (int i = 0; i < tr.colourWindows; i++)
                st.Raw({0x37, 0x20, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x5C, 0x90});
            for (int i = 0; i < tr.colourWindows; i++)
                st.Raw(Join({{0xE0, 0x3F, 0x00, 0x00}, Le((uint16_t)tr.colour, 2), {0x01, 0x00, 0x09, 0x3D, 0x90}}));
            if (tr.subtreeChildren) {
                Node view = Block(0x4C, 0x2015);
                view.Add(Leaf(0x4D, 0x2038, {1})).Raw({0}).Add(Leaf(0x4D, 0x2434, {3}));
                view.Raw(Le(pFirst, 4)).Add(Leaf(0x4D, 0x2038, {4})).Raw({0x8F});
                st.Add(view);
            }
        }
        st.Raw(Ref42(id));
        for (int i = 0; i < tr.extraSubtreeIds; i++)
            st.Raw(Ref42(id));
        if (!tr.output.empty())
            st.Raw(Ref42(tr.output));
        st.Raw({0x89});
        // With 0 the track has no subtree at all. Copies share their labels, and Emit keeps the
        // last offset for a label, so the index then points into the last copy.
        for (int i = 0; i < tr.subtrees; i++)
            subs.push_back(st);
    }
    Node sl = Block(0x4F, 0x2624, 204);
    sl.Raw(Le((uint32_t)((int32_t)subs.size() + d.subtreeCountDelta), 4));
    for (const Node& st : subs)
        sl.Add(st);
    s.top.push_back(sl);
    // A later block of the subtree list's type, for the index's anchor record.
    s.top.push_back(
        Block(0x5B, 0x2624, 210).Raw({0xC1}).Add(Leaf(0x5C, 0x2625, {0xC2}, 211)).Add(Leaf(0x5D, 0x4828, {0xC3}, 212)));

    if (d.folderTable) {
        Bytes b = Le((uint32_t)d.folders.size(), 4);
        for (const FolderRecordSpec& f : d.folders) {
            // folderRow and memberRows are positions in d.tracks and must lie within it, as they
            // index ids directly.
            b = Join({b, Bytes(5, 0), Ref42(ids[(size_t)f.folderRow]), Le((uint32_t)f.memberRows.size(), 4)});
            for (int m : f.memberRows)
                b = Join({b, Bytes(5, 0), Ref42(ids[(size_t)m])});
        }
        s.top.push_back(Leaf(0x52, 0x210C, b, 205));
    }

    Node groups = Block(0x53, 0x2029);
    groups.Raw({0x94});
    groups.Add(Leaf(0x54, 0x202A, Join({Text("Other"), Bytes(7, 0x95), Le(0, 4)})));
    for (int g = 0; g < d.allGroups; g++) {
        Bytes b = Join({Text("<ALL>"), {0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97},
                        Le((uint32_t)((int32_t)n + d.allCountDelta), 4)});
        for (uint32_t t = 0; t < n; t++)
            b = Join({b, Le(t, 2)});
        groups.Add(Leaf(0x54, 0x202A, Join({b, {0x98, 0x99}}), 206 + g));
    }
    s.top.push_back(groups);

    if ((n > 0 && d.markerRecord) || d.markerWithoutTracks) {
        Node mk = Block(0x55, 0x2077, 208);
        Bytes b = Join({Bytes(6, 0xB1), Le(3, 4), {0xB2, 0xB3, 0xB4}, Bytes(62, 0xB5), Le(0xFFFFFFFF, 4), Le(n, 4),
                        Bytes(n, 0x07), Le(n, 4)});
        mk.Raw(b);
        for (uint32_t t = 0; t < n; t++) {
            // Each entry but the last carries its own position and a 1; the last carries
            // 0xFFFFFFFF and a 0. Three tracks give 0, 1 and the closing entry.
            const bool last = t + 1 == n;
            const Bytes entry =
                last ? Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0} : Bytes{(uint8_t)t, 0, 0, 0, 1, 0, 0, 0};
            mk.Add(Leaf(0x56, 0x2506, entry));
        }
        mk.Add(Leaf(0x56, 0x2507, {0xB6}));
        s.top.push_back(mk);
    }

    for (int w = 0; w < d.windowRows; w++) {
        Node win = Block(0x57, 0x2587);
        // Only the first window's rows get the label, as a repeated one would move to the last
        // copy's offset.
        win.Raw({0xA1}).Add(RowsBlock(n, d.rowKeys, w == 0 ? 209 : -1)).Raw({0xA8});
        s.top.push_back(win);
    }
    // The same rows under a parent of another content type, so the parent is what tells them from
    // a window's rows.
    for (int r = 0; r < d.strayRows; r++)
        s.top.push_back(Block(0x58, 0x2000).Raw({0xA9}).Add(RowsBlock(n, d.rowKeys, -1)));

    // The index: a list record per list block. The subtree list's record has
    // one list per track after its own; an array record lists the first
    // 0x251A row of every track; element records (first step kind 1, value the track's list)
    // name each track's pool or named child, after an anchor without lists.
    auto listRecord = [&](int label) {
        // A list that the options left out has no node and so gets no index record either.
        Node* node = FindNode(s, label);
        if (!node)
            return;
        Record r;
        r.steps = {Step{node->contentType, Plain(-1), 0, 0}};
        r.lists = {{At(label)}};
        if (label == 204)
            for (uint32_t t = 0; t < n; t++)
                if (d.tracks[t].subtrees > 0)
                    r.lists.push_back({At(700 + (int)t)});
        s.records.push_back(r);
    };
    listRecord(200);
    if (n > 0) {
        Record array;
        array.steps = {Step{0x2519, Plain(-1), 0, 0}, Step{0x251A, At(200), 0, 0}};
        array.lists = {{}};
        for (uint32_t t = 0; t < n; t++)
            array.lists[0].push_back(At(300 + (int)t));
        s.records.push_back(array);
    }
    for (int label : {201, 202, 203, 204, 205})
        listRecord(label);
    Record anchor;
    anchor.steps = {Step{0x2624, Plain(-1), 1, 0}, Step{0x2625, At(210), 1, 0}};
    s.records.push_back(anchor);
    // List 0 of the subtree record names the list block itself, so the tracks begin at 1. Only
    // tracks with a subtree are counted, in the order listRecord(204) adds them: if the second of
    // three has none, the others get 1 and 2. The two loops must stay in step.
    uint32_t listAt = 1;
    for (uint32_t t = 0; t < n; t++) {
        const TrackSpec& tr = d.tracks[t];
        if (tr.subtrees == 0)
            continue;
        const int32_t pos = (int32_t)listAt++;
        const int st = 700 + (int)t;
        // An audio track's pool is named by two records, one with two steps and one with a third
        // step that goes through the track's subtree.
        if (tr.kind == 0) {
            Record a;
            a.steps = {Step{0x2624, Plain(-1), 1, pos}, Step{0x261C, At(204), 1, 0}};
            a.lists = {{At(800 + (int)t)}};
            Record b;
            b.steps = {Step{0x2624, Plain(-1), 1, pos}, Step{0x261C, At(204), 1, 0}, Step{0x261B, At(st), 1, 0}};
            b.lists = {{At(800 + (int)t)}};
            s.records.push_back(a);
            s.records.push_back(b);
        } else if (tr.subtreeChildren) {
            Record a;
            a.steps = {Step{0x2624, Plain(-1), 1, pos}, Step{0x263B, At(204), 1, 0}};
            a.lists = {{At(900 + (int)t)}};
            s.records.push_back(a);
        }
    }
    return s;
}

static TrackSpec Named(const std::string& name)
{
    TrackSpec t;
    t.name = name;
    return t;
}

// The lane counts lie on both sides of the eight that fit a record's first group: only Audio 12
// also fills the second, with four. The first pool numbers are ten apart, which leaves each pool
// room for its ten numbers when they go up by one.
TracksDesc TracksTemplate()
{
    TracksDesc d;
    d.idBase = 100;
    TrackSpec a1 = Named("Audio 1");
    a1.lanes = 1;
    a1.poolFirst = 1;
    TrackSpec a2 = Named("Audio 2");
    a2.lanes = 2;
    a2.poolFirst = 11;
    TrackSpec a6 = Named("Audio 6");
    a6.lanes = 6;
    a6.poolFirst = 21;
    TrackSpec a12 = Named("Audio 12");
    a12.lanes = 12;
    a12.poolFirst = 31;
    TrackSpec f1 = Named("Folder 1");
    f1.kind = 11;
    f1.colour = 9;
    d.tracks = {a1, a2, a6, a12, f1};
    return d;
}

TracksDesc NoTracks()
{
    return TracksDesc{};
}

// The pool numbers leave a gap between the tracks: counting by one, they run 101 to 110 and 121 to
// 130.
TracksDesc ThreeTracks()
{
    TracksDesc d;
    TrackSpec dialog = Named("Dialog");
    dialog.poolFirst = 101;
    TrackSpec music = Named("Music");
    music.lanes = 2;
    music.poolFirst = 121;
    TrackSpec folder = Named("Folder");
    folder.kind = 11;
    d.tracks = {dialog, music, folder};
    return d;
}

} // namespace PtxBuild
