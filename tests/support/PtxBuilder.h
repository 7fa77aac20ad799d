#pragma once
// Builds Pro Tools session bytes for tests from a plain description (blocks
// with raw body pieces and child blocks, index records naming blocks by
// label), and says what a reader must find in them: the tree with every
// block's offset and size, the index pointer and the offsets the index stores.
// Written from the file's layout tables alone and sharing no code with the
// session writer, so the two readings of the layout check each other.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace PtxBuild {

using Bytes = std::vector<uint8_t>;

// One block of a description. Its body is a run of pieces in file order,
// each either raw bytes or one child block.
struct Node {
    struct Piece {
        Bytes raw;
        std::vector<Node> child; // empty for raw bytes, else exactly one block
    };
    uint16_t type = 1;
    uint16_t contentType = 0;
    int label = -1; // what index records and tests call the block by
    std::vector<Piece> body;

    Node& Raw(const Bytes& b);
    Node& Add(const Node& n);
};

Node Block(uint16_t type, uint16_t contentType, int label = -1);
// A block whose body is only the given bytes.
Node Leaf(uint16_t type, uint16_t contentType, const Bytes& body, int label = -1);

// An index value: a plain number, or the offset of the labelled block.
struct Val {
    int64_t plain = 0;
    int label = -1;
};
inline Val Plain(int64_t v) { return Val{v, -1}; }
inline Val At(int label) { return Val{0, label}; }

struct Step {
    uint16_t contentType = 0;
    Val parent = Plain(-1);
    uint8_t kind = 0;
    int32_t value = 0;
};
struct Record {
    std::vector<Step> steps;
    std::vector<std::vector<Val>> lists;
};

// A whole session. top[0] is the block at offset 20: its first two body bytes
// are where the index pointer's high half goes, so its body must start with at
// least two raw bytes (they are overwritten).
struct Session {
    Bytes header = Bytes(18, 0); // bytes 0 to 17; byte 0 is forced to 0x03 unless rawByte0
    bool rawByte0 = false;
    uint8_t cipher = 5;
    uint8_t key = 11;
    std::vector<Node> top;
    bool withIndex = true;
    uint16_t indexType = 3;
    std::vector<Record> records;
    bool rawIndex = false; // when set, indexBody is the index body as it stands
    Bytes indexBody;
    std::vector<Node> afterIndex; // blocks after the index (the index then is not last)
};

// What the bytes hold, as a reader must find it.
struct Laid {
    uint32_t offset = 0;
    uint16_t type = 0;
    uint32_t size = 0;
    uint16_t contentType = 0; // 0 for the block at offset 20
    int label = -1;
    std::vector<Laid> kids;
};
struct Ref {
    uint32_t where = 0;
    uint32_t target = 0;
    uint16_t childType = 0;
    bool operator==(const Ref& o) const { return where == o.where && target == o.target && childType == o.childType; }
};
struct Built {
    Bytes plain;     // the file with its body unscrambled (what a loader holds)
    Bytes scrambled; // the file as it lies on disk
    std::vector<Laid> tree;
    std::map<int, uint32_t> labels; // label -> offset
    uint32_t indexOffset = 0;       // 0 when the session has no index
    std::vector<Ref> refs;          // the offsets the index stores, in file order
};

Built Build(const Session& s);

// The body of an index block for these records; labels resolve through the map
// (an unknown label gives 0xFFFFFFFF).
Bytes IndexBody(const std::vector<Record>& records, const std::map<int, uint32_t>& labels);

// XOR of bytes 20 on, as the format scrambles them; its own inverse. Returns
// the bytes unchanged for a type other than 1 and 5.
Bytes Scramble(const Bytes& file, uint8_t type, uint8_t key);
// The step and factor of a type and key (false for an unknown type).
bool CipherOf(uint8_t type, uint8_t key, uint8_t* step, uint8_t* factor);

bool IsLeafType(uint16_t contentType);

// A session with a deeper tree, index records over nested blocks, and no byte
// 0x5A anywhere but at a marker, so no stray block can appear. Labels are
// given to every block that is not a leaf (from 1, in file order).
Session RandomSession(std::mt19937& rng, int blocks, int maxDepth);
// A session of about the given size in bytes: many tracks of nested blocks
// and an index that lists them, for benches.
Session BigSession(uint32_t bytes);

// Where each block of the description and each piece of its body lies in the
// built file, for tests that edit a description and the file side by side. A
// path is the index of a top block, then per level the index of the piece
// whose child is the next block.
struct NodeAt {
    std::vector<int> path;
    uint32_t offset = 0;
    uint32_t end = 0;       // offset + 7 + size
    uint16_t contentType = 0;
    bool leaf = false;      // a leaf by the content type on disk
    std::vector<uint32_t> pieceAt; // file offset of each piece, then of the body's end
};
std::vector<NodeAt> Places(const Session& s);
Node* NodeByPath(Session& s, const std::vector<int>& path);
// A block's bytes, wherever it is put.
Bytes NodeBytes(const Node& n);
// No 0x5A anywhere but at a marker and every block found: a reader's tree is
// then exactly the builder's.
bool IsClean(const Session& s);

// Records of the session-wide settings, laid out from the format's tables.
// Sample rate (0x1028, body starting with 3), the two kinds of view record with
// their sample counts, and the rate as a double (0x2028, at +94).
Node RateRecord(uint32_t rate, uint8_t first = 3);
Node ViewRecordA(uint64_t a, uint64_t b); // 0x2025: counts at +10 and +19
Node ViewRecordB(uint64_t c);             // 0x206E: count at +21
Node RateDouble(double rate);
// The session start record (0x204D, size 69): rate code and start frame in
// their copies, and two timecode texts.
Node StartRecord(int32_t code, uint32_t frame, const char* text = "01:00:00:00");
// The creator record (0x0003): product, version, flag and platform text.
Node CreatorRecord(const std::string& product, const std::string& version, const std::string& platform, uint8_t flag);
// The same with a u32 0 and the u32 level right after the platform, as the
// clip effects edit reads the creator.
Node CreatorRecordWithLevel(const std::string& product, const std::string& version, const std::string& platform,
                            uint8_t flag, uint32_t level);
// Length-prefixed text.
Bytes Text(const std::string& t);
// Displays: 0x207B with one 0x4530 child per entry holding its texts; and a
// childless counter block (0x2530 or 0x2066) holding texts.
Node TimecodeDisplay(const std::vector<std::vector<std::string>>& children);
Node CounterDisplay(uint16_t contentType, const std::vector<std::string>& texts);

// Where a session lives, as its records give it: the volume entry (0x0F3C),
// the file node list (0x103A inside a top-level 0x1004), the session path
// (0x2067, with its name and identifier), track paths (0x200B, with the volume
// tag), the bounce folder (0x204B, with the bounce name and the relative
// bounce path) and another path record (0x2058).
struct Place {
    std::string volume = "Studio HD";
    uint32_t date = 0xC1A2B3C4;
    std::string mount = "/";
    std::vector<std::string> folders = {"Users", "ana", "Templates", "Old Session"};
    std::string sessionName = "Old Session.ptx";
    bool nameInPath = false; // the session name as the path's last component, then a u32 0
    std::vector<std::string> files = {"a.wav", "b.wav"};
    std::string bounceName = "Old Session";
    std::string relativeBounce = "Bounced Files/Old Session";
    Bytes id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    int tracks = 2;
    std::vector<std::string> trackNames = {"Dialog", "Music"};
};
Bytes PathBytes(const std::vector<std::string>& components);
// The session's top blocks for a place (after the first block), labels from 100.
std::vector<Node> PlaceBlocks(const Place& p);

// Every label of a description in file order (the first top block included).
void Labels(const Session& s, std::vector<int>& out);
// The node with a label, or nullptr.
Node* FindNode(Session& s, int label);

// Tracks ----------------------------------------------------------------------
// A session's tracks as the per-track structures hold them: the track list
// (0x2519) with its entries and two 0x251A rows per track, lanes (0x1054 of
// 0x1052), track records (0x1015 of 0x1014, audio only), playlists (0x2107 of
// 0x210B), track subtrees (0x2624 of 0x261C / 0x263B, with an element pool and
// a track view record), the folder table (0x210C), the "<ALL>" group
// (0x202A), a marker record (0x2077) and the edit window rows (0x258A inside
// 0x2587). The knobs of a track bend one field each, for refusal tests.
struct TrackSpec {
    std::string name;
    uint16_t kind = 0; // 0 audio, 11 basic folder, 2 folder that holds tracks
    int lanes = 1;     // audio only
    Bytes id;          // 8 bytes; empty: TrackId of the row
    int16_t colour = 5;
    uint32_t poolFirst = 1; // first of the element pool's ten numbers
    uint16_t rowNumber = 0; // 0: its row, counted from 1
    std::string rowName;    // name in its 0x251A rows when set
    int extraRowIds = 0;    // further copies of its ID in the first 0x251A row
    bool record = true;     // audio: has a track record
    uint8_t recordLast = 0; // the record's last byte
    bool laneWithChild = false;
    bool playlist = true;
    int playlistIds = 1;
    int subtrees = 1;       // copies of its subtree in the list
    int extraSubtreeIds = 0;
    int colourWindows = 1;  // audio colour windows, or folder colour forms
    Bytes output;           // an object the subtree refers to, when set
    bool poolCounts = true; // the pool's numbers count up by one
    bool poolInLayout = true;
    uint32_t ownership = 0xFFFFFFFF; // the ownership's record position; default: its own
    bool trailingView = true;        // audio view record with its trailing form
    uint8_t viewFlags = 1;           // audio view record's two flags (a folder's first flag is 0)
    bool subtreeChildren = true;     // folder: the subtree has children
    bool nameInSubtree = true;       // the subtree's first child (0x2619) carries the name
};
struct FolderRecordSpec {
    int folderRow = 0;          // the folder track's row (0-based)
    std::vector<int> memberRows;
};
struct TracksDesc {
    std::vector<TrackSpec> tracks;
    std::vector<FolderRecordSpec> folders;
    bool folderTable = true;
    bool laneList = true, recordList = true, playlistList = true;
    bool countBetweenHalves = true;
    int32_t laneCountDelta = 0, recordCountDelta = 0, playlistCountDelta = 0, subtreeCountDelta = 0;
    uint32_t spareLanes = 0;    // nobody's lanes before the tracks' lanes
    std::string laneBetween;    // a stranger's lane after the first lane of the second track
    int allGroups = 1;
    int32_t allCountDelta = 0;
    bool markerRecord = true;   // written when there are tracks, or with markerWithoutTracks
    bool markerWithoutTracks = false;
    int windowRows = 1;         // rows blocks inside edit windows
    int strayRows = 0;          // rows blocks of the same count outside any window
    std::vector<uint16_t> rowKeys; // the row keys' values when set, else 0 to n - 1
    int idBase = 0;                // TrackId(idBase + row) for a track without its own
    // Each lane in the form of an empty channel record: the name, a u32
    // count of 0 placements and the u16 1 that closes the list.
    bool channelLanes = false;
};
// Labels: track list 200, lane list 201, track records 202, playlists 203,
// subtrees 204, folder table 205, rows 209; per track t: rows 300 + t and
// 400 + t, record 500 + t, playlist 600 + t, subtree 700 + t, pool 800 + t.
Session TracksSession(const TracksDesc& d);
// "Audio 1" (1 lane), "Audio 2" (2), "Audio 6" (6), "Audio 12" (12) and the
// basic folder "Folder 1".
TracksDesc TracksTemplate();
TracksDesc NoTracks();
TracksDesc ThreeTracks(); // "Dialog" (1 lane), "Music" (2), "Folder" (basic folder)
// 8 bytes with no 0x5A, distinct per row; a second ID adds one to bytes 4 to 7.
Bytes TrackId(int row);
Bytes SecondIdOf(const Bytes& id);

// Audio files, clips and markers -------------------------------------------------
// The session's audio files: the file list (0x1004: u32 count, the file node
// list 0x103A, then one descriptor 0x1003 per file), the clip list (0x262A:
// u32 count, one 0x2629 per clip, each holding its name record 0x2628) and the
// volume table (0x0F3D: u32 count, volume entries 0x0F3C). Filler bytes are
// fixed by position, so a descriptor or clip built from a spec is what a copy
// of any other with those fields rewritten must give.
struct FileSpec {
    uint32_t ordinal = 1; // file index + 1
    uint32_t rate = 48000;
    uint8_t channels = 1, bits = 24;
    uint32_t frames = 48000;
    uint32_t framesHigh = 0; // the u32 after the frame count
    uint32_t dataAt = 44;    // where the WAV's audio starts
    Bytes ids = Bytes(16, 0x61);
    Bytes umid;              // 32 bytes; empty: Umid(ordinal)
    bool fileIdMatches = true; // the 8 bytes at +45 copy the UMID's bytes 16 to 23
    uint32_t extra = 0;      // filler bytes past the UMID
};
// The basic-UMID label, then 16 material bytes made from seed (no 0x5A).
Bytes Umid(uint32_t seed);
Bytes UmidLabel();
Node Descriptor(const FileSpec& f);

// One entry of the file node list: kind 0 volume, 1 folder, 2 audio file.
struct FileNode {
    uint8_t kind = 2;
    uint32_t parent = 0;
    std::string name;
    uint32_t trailer = 0;
};
FileNode AudioNode(const std::string& name, uint32_t parent);
FileNode FolderNode(const std::string& name, uint32_t parent);
FileNode VolumeNode(const std::string& name, uint32_t date);
// The node list's body: count, entries, then tail bytes.
Bytes NodeListBody(const std::vector<FileNode>& nodes, const Bytes& tail = {0x6E, 0x6F});
Node FileList(const std::vector<FileSpec>& files, const std::vector<FileNode>& nodes, int label = -1,
              int32_t countDelta = 0, const Bytes& tail = {0x6E, 0x6F});

struct ClipSpec {
    std::string name;
    uint32_t fileIndex = 0;
    bool sub = false;
    uint64_t start = 0, length = 48000; // sub-clips: the range; whole-file clips: the length
    Bytes id = Bytes(16, 0x71);
    uint16_t object = 1;
    uint32_t gain = 0xFFFFFFFF; // sub-clips: the gain line's index
    uint16_t beforeId = 0;      // sub-clips: the u16 before the ID
    uint32_t marker = 42;       // the u32 21 bytes before the clip's end
    int64_t tailIndexDelta = 0; // added to the file index near the clip's end
    bool secondId = true;       // the ID again in the clip's own bytes
    // The clip-effects link: 0xFF, 16 filler bytes, 0, the 8-byte entry ID,
    // then a 0x4403 child, before the clip's last 21 bytes.
    bool effects = false;
    uint64_t effectsId = 0;
};
Bytes WholeGeometry(uint64_t length);
Bytes SubGeometry(uint64_t start, uint64_t length);
Node ClipNameRecord(const ClipSpec& c);
Node Clip(const ClipSpec& c);
Node ClipList(const std::vector<ClipSpec>& clips, int label = -1, int32_t countDelta = 0);

Node VolumeEntry(const std::string& name, uint32_t date, const std::string& mount, uint16_t type = 0x51);
Node VolumeTable(const std::vector<Node>& entries, int label = -1);

// A session holding these lists, a 48 kHz rate record, and an index whose
// only record lists the volume table. Labels: file list 20, clip list 21,
// volume table 22; the index record's list names the table.
struct MediaDesc {
    std::vector<FileSpec> files;
    std::vector<FileNode> nodes;
    std::vector<ClipSpec> clips;
    std::vector<Node> volumes;
    bool volumeTable = true;
    bool volumeRecord = true;
    uint32_t rate = 48000;
    int32_t fileCountDelta = 0, clipCountDelta = 0;
    std::vector<Node> after; // further top blocks after the clip list
};
Session MediaSession(const MediaDesc& d);
// The parts template: "donor.wav" (48,000 frames) in "Audio Files" on volume
// "Parts HD", its whole-file clip "donor", and the sub-clip "donor-sub" of it.
MediaDesc PartsMedia();
Session PartsTemplate();

// Clip gain table (0x2637): u32 count, then the gain lines one after another
// (tag 0x00014601, length of the rest 14 + 8 x count, u16 0, u32 count, u16 4,
// u16 count - 1, u32 start in the file, then u32 position and float dB per
// point). A line's index is its place; a sub-clip names it in its gain field.
struct GainLineSpec {
    uint32_t start = 0;
    std::vector<std::pair<uint32_t, float>> points;
};
Bytes GainLineBytes(const GainLineSpec& g);
Node GainTable(const std::vector<GainLineSpec>& lines, int label = -1, int32_t countDelta = 0);

// Placement ------------------------------------------------------------------
// A fade record (0x262F): +9 five filler bytes, +14 the nibble byte (low: bytes
// of the first value, high: of the second), +15 two filler bytes, +17 the two
// values in their fewest little-endian bytes (0 takes none), the type code
// (1 crossfade, 2 fade out, 3 fade in), the slope byte, then tail bytes.
struct FadeSpec {
    uint8_t code = 3;
    uint64_t first = 0, second = 480;
    uint8_t slope = 1;
    Bytes tail = {0x61, 0x62, 0x63};
    bool cutAfterValues = false; // the record ends right after its values
};
Node FadeRecord(const FadeSpec& f);
// The fade list (0x2630): u32 count, then the fades.
Node FadeList(const std::vector<FadeSpec>& fades, int label = -1, int32_t countDelta = 0);
// A placement (0x1050): two filler bytes, its leaf (0x104F; +11 the clip or
// fade index, +16 the timeline position, +24 the kind byte, 3 for a clip and
// 1 for a fade, +25 the colour; 27 bytes in all), then the byte that says
// clip (0) or fade (1) and two more filler bytes.
struct PlacementSpec {
    bool fade = false;
    uint32_t index = 0;
    uint64_t position = 0;
    uint16_t colour = 0xFFFE;
    int leafBytes = 27; // shorter cuts the leaf after that many bytes
};
Node Placement(const PlacementSpec& p);
// A channel record (0x1052): the name, the u32 count of placements, the
// placements, then u16 1.
struct ChannelSpec {
    std::string name;
    std::vector<PlacementSpec> placements;
    int32_t countDelta = 0;
    uint16_t closing = 1;
    bool stranger = false; // a non-placement child after the placements
};
Node ChannelRecord(const ChannelSpec& c);
// A track block (0x1054): u32 count of its channels, then the channels.
Node TrackBlock(const std::vector<ChannelSpec>& channels, int label = -1);

// Clip effects ------------------------------------------------------------------
// The clip effects table (0x4400, no child blocks): u32 count, entries in
// ascending ID order (u64 ID, "tSkC", u32 length, the settings), then a
// trailing "tSkC" chunk. Settings hold named parameters (tag 0x00017870, u32
// name length + 12, u32 name length, the name, a double) with filler between.
struct EffectsParam {
    std::string name;
    double value = 0;
    Bytes before = {0x01, 0x02, 0x03}; // filler ahead of the parameter
    int32_t sizeDelta = 0;             // added to the size field
};
Bytes EffectsSettings(const std::vector<EffectsParam>& params, const Bytes& tail = {0x0E, 0x0F});
struct EffectsEntry {
    uint64_t id = 0;
    Bytes settings;
};
Node ClipEffectsTable(const std::vector<EffectsEntry>& entries, const Bytes& trailing = {0x21, 0x22, 0x23},
                      int label = -1);
constexpr uint64_t kDefaultEffectsId = 0x9D1A2856F993BA7Aull;
// The 16 parameters of the four-band EQ with two filters (each band's Gain,
// Frequency and Q, then Filter 1 and 2 In/Out and Frequency) among two others,
// with stored values that no write will match by chance.
std::vector<EffectsParam> DefaultEffectsParams();
// A creator record (0x0003) as the clip-effects edit reads it: filler, the
// platform as length and text, a u32 0, the u32 level, filler.
Node LevelCreator(const std::string& platform, uint32_t level);

// Markers: the marker list (0x2030: u32 count, marker blocks 0x2077, then 8
// bytes), the selection (0x201F holding one 0x2011, the selected index 33
// bytes after its end) and the flag (byte +15 of the first 0x251C).
struct MarkerSpec {
    uint16_t number = 1;
    std::string name = "Marker";
    int64_t position = 0;
    Bytes id = Bytes(16, 0x81);
};
Node MarkerBlock(const MarkerSpec& m);
struct MarkersDesc {
    std::vector<MarkerSpec> markers;
    int32_t countDelta = 0;
    uint32_t selection = 0xFFFFFFFF;
    uint8_t flag = 0;
    int lists = 1;
};
// Labels: marker list 30, selection 31, flag 32 (nested in a 0x2000 block).
Session MarkersSession(const MarkersDesc& d);
// The markers template "TW Markers.ptx": one list holding one donor marker.
Session MarkersTemplate();

// The writer's four templates ----------------------------------------------------
// One session, tracks, parts and markers template that hold together what
// every edit of the writer reads or copies, each structure laid out as above.
// They stand in for templates made with the receiving application and are
// never shipped.
// The session: creator (its platform followed by a u32 0 and the u32 level
// 5), 48 kHz rate and view records, the start record at 24 fps and the
// displays, the session, bounce and other path records of Place{} (no volume
// entry and no files), every track structure empty, an empty file list, clip
// list, volume table, gain table, clip effects table and fade list, and an
// empty marker list with its selection and flag.
Session SessionTemplate();
// "Audio 1", "Audio 2", "Audio 6", "Audio 12" and "Folder 1", with lanes that
// clips can be placed on.
Session TracksTemplateFile();
// The parts: "donor.wav" with its whole-file clip and a sub-clip linked to the
// default clip effects entry, the default entry itself, a fade of each kind,
// and a track channel holding a clip placement and a fade placement.
Session PartsTemplateFile();
// MarkersTemplate() above is the fourth.

// 64-bit FNV-1a of bytes from start.
uint64_t Fnv1a(const Bytes& bytes, uint64_t start);

} // namespace PtxBuild
