// Reading AAFs other programs write, through the SDK calls a returned
// session's reader makes. The fixtures are built below the facade (its strict
// rules would refuse them) in the shapes editors, mixing hosts and conform
// tools write: several compositions, legacy data definitions, classes of
// their own derived from standard ones, extension properties, 4,096-byte
// sectors, embedded essence, channel combiners with gain groups and fades.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"
#include "export/aaf/AAFRead.h"

#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/AAFFixtureBuilder.h"
#include "tests/support/AAFReadWalk.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using AAFFile::File;
using AAFFile::ObjectId;
using AAFStored::AUID;

namespace {

using AAFFixture::kGainOp;
using AAFFixture::kDissolveOp;
using AAFFixture::kCombinerOp;
using AAFFixture::kLegacySound;
using AAFFixture::kAcmeClip;
using AAFFixture::kAcmeSequence;
using AAFFixture::Str;
using RtBuilder = AAFFixture::Builder;

// Each step runs a 32-bit linear congruential generator, relying on unsigned wraparound, and keeps
// its top byte. The same n and seed give the same bytes again, so a test can rebuild the data to
// compare or hash it instead of storing it.
std::vector<uint8_t> RtPattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = (uint8_t)(seed >> 24);
    }
    return b;
}

// ---- the fixtures

// A picture editor's: two compositions, a 29.97 drop-frame timecode track, a
// legacy sound definition, its own clip and sequence classes, extension
// properties on components and slots, names outside the Basic Multilingual
// Plane.
void RtPictureEditor(RtBuilder& b)
{
    // Nothing below reads pid: the two extension properties are set by name, so the names given
    // here have to match the ones passed to b.Set.
    uint16_t pid = 0;
    const AUID tagId = AAFModel::Id("{a1c3e000-0010-4a00-8000-00000000c11b}");
    const AUID stringType = AAFModel::Id(AAFModel::kTypeString);
    EXPECT_TRUE(AAFFile::RegisterExtension(b.f, "Component", "AcmeComment", tagId, stringType, pid, b.r)) << b.r;
    EXPECT_TRUE(AAFFile::RegisterExtension(b.f, "MobSlot", "AcmeTrackColour",
                                           AAFModel::Id("{a1c3e000-0011-4a00-8000-00000000c11b}"),
                                           AAFModel::Id(AAFModel::kTypeInt32), pid, b.r))
        << b.r;
    // The bytes F0 9F 8C A7 are the UTF-8 form of U+1F327. A hex escape runs on for as long as hex
    // digits follow, so the space after the last one is needed; in the name of Reel 1 the "c" of
    // "cut" would otherwise be swallowed.
    const ObjectId src = b.Source("Rain \xF0\x9F\x8C\xA7 take 1", "WAVEDescriptor", 96000,
                                  {b.Locator("file:///Volumes/Media/Rain%20take%201.wav")});
    const ObjectId master = b.Master("Rain \xF0\x9F\x8C\xA7", src, 96000);
    const ObjectId comp = b.Mob("CompositionMob", "Reel 1 \xF0\x9D\x84\x9E cut");
    // The start of 107892 is one hour in 30 fps drop-frame counting: 3600 * 30 = 108000 frame
    // numbers, less two for each of the 54 minutes that drop them, 108 in all.
    b.Slot(comp, 1, "TC1", {30000, 1001}, b.Timecode(1000, 107892, 30, true));
    // The clip plays 480 units from position 24 of the master's slot 1. It has both a non-standard
    // class and the legacy sound definition, so reading it tests the two together.
    const ObjectId clip = b.Clip(480, master, 1, 24, "AcmeSourceClip", kLegacySound);
    b.Set(clip, "AcmeComment", Str("from the picture cut"));
    // The clip has to stay at index 1 between the fillers: the foreign class test fetches it by
    // that index and expects index 3 to be out of range. The lengths add up to 100 + 480 + 20 =
    // 600.
    const ObjectId seq = b.Sequence({b.Filler(100), clip, b.Filler(20)}, "AcmeSequence", kLegacySound);
    const ObjectId slot = b.Slot(comp, 2, "A1 \xF0\x9F\x8E\xB5", {48000, 1}, seq);
    // Stored as the four raw bytes of an Int32, which the foreign class test reads straight back
    // into an int32_t.
    b.Set(slot, "AcmeTrackColour", AAFFile::BytesI32(7));
    const ObjectId second = b.Mob("CompositionMob", "Reel 2");
    b.Slot(second, 1, "A1", {48000, 1}, b.Sequence({b.Clip(300, master, 1, 0)}));
}

// Component positions are running sums of the lengths before them: 0, then 100, then 100 + 480 =
// 580. Each "->" is one hop along the source chain and shows that clip's own start, not a sum,
// which is why 24 at the master is followed by 0 at the source.
const char* const kRtPictureEditorListing =
    "composition \"Reel 1 \xF0\x9D\x84\x9E cut\"\n"
    "  slot 1 \"TC1\" rate=30000/1001 other\n"
    "    timecode @0 len=1000 start=107892 fps=30 drop\n"
    "  slot 2 \"A1 \xF0\x9F\x8E\xB5\" rate=48000/1 sound\n"
    "    sequence @0 len=600 components=3\n"
    "      filler @0 len=100\n"
    "      clip @100 len=480 -> \"Rain \xF0\x9F\x8C\xA7\" slot 1@24 -> \"Rain \xF0\x9F\x8C\xA7 take 1\" slot 1@0"
    " WAVE summary=12:RIFF locator=\"file:///Volumes/Media/Rain%20take%201.wav\"\n"
    "      filler @580 len=20\n"
    "composition \"Reel 2\"\n"
    "  slot 1 \"A1\" rate=48000/1 sound\n"
    "    sequence @0 len=300 components=1\n"
    "      clip @0 len=300 -> \"Rain \xF0\x9F\x8C\xA7\" slot 1@0 -> \"Rain \xF0\x9F\x8C\xA7 take 1\" slot 1@0"
    " WAVE summary=12:RIFF locator=\"file:///Volumes/Media/Rain%20take%201.wav\"\n";

// A second editor's: embedded essence behind an AIFC and a PCM descriptor.
// Kept under 512 KB whole: libgsf's writer of 4,096-byte sectors counts
// the allocation table in 512-byte sectors and cuts larger files short, which
// the container's own check refuses.
void RtEmbeddingEditor(RtBuilder& b)
{
    // The two streams total 370,001 bytes, which leaves room for the file's other structures under
    // the 512 KB limit. Neither length is a multiple of 512 or 4,096, so both streams end partway
    // through a sector in either file format.
    const std::vector<uint8_t> wave = RtPattern(70000, 1), pcm = RtPattern(300001, 2);
    const ObjectId a = b.Source("Birds", "AIFCDescriptor", 20000, {}, &wave);
    const ObjectId p = b.Source("Wind", "PCMDescriptor", 40000, {b.Locator("Wind.wav")}, &pcm, 2);
    const ObjectId comp = b.Mob("CompositionMob", "Embedded");
    // The empty slot name and the empty name of the second master are deliberate cases: the
    // listing must print them as "" and still follow the chain to the source.
    b.Slot(comp, 3, "", {48000, 1}, b.Sequence({b.Clip(1000, b.Master("Birds", a, 20000), 1, 0),
                                                 b.Clip(2000, b.Master("", p, 40000), 1, 500)}));
}

// This is a printf format, not finished text. Each %s takes the RtFnv hash of the same RtPattern
// bytes the fixture embeds, so sizes and seeds must agree in both places. A literal percent sign
// added here, as in a %20 locator, would have to be doubled.
const char* const kRtEmbeddingListing =
    "composition \"Embedded\"\n"
    "  slot 3 \"\" rate=48000/1 sound\n"
    "    sequence @0 len=3000 components=2\n"
    "      clip @0 len=1000 -> \"Birds\" slot 1@0 -> \"Birds\" slot 1@0 AIFC summary=12:FORM essence=70000"
    " read=70000:%s\n"
    "      clip @1000 len=2000 -> \"\" slot 1@500 -> \"Wind\" slot 1@0 sound ch=2 bits=24 rate=48000/1"
    " locator=\"Wind.wav\" essence=300001 read=300001:%s\n";

// A mixing host's: per-channel mono sources under a channel combiner, each
// input under its own gain group, fades as transitions, a group gain.
void RtMixingHost(RtBuilder& b)
{
    // Both masters are used inside the combiner, and the left one also feeds the plain 500-unit
    // clip, so one master is reached from two places in the composition.
    const ObjectId l = b.Master("Crowd L", b.Source("Crowd.L", "WAVEDescriptor", 48000, {b.Locator("Crowd.L.wav")}),
                                48000);
    const ObjectId r = b.Master("Crowd R", b.Source("Crowd.R", "WAVEDescriptor", 48000, {b.Locator("Crowd.R.wav")}),
                                48000);
    // The left input goes through a gain of 1/2 and the right one is a bare clip, so the walk
    // meets an operation and a clip side by side as inputs of one group. Both clips start at 10 in
    // their masters.
    const ObjectId combiner = b.Operation(kCombinerOp, "Audio Channel Combiner", 1000,
                                          {b.Gain(b.Clip(1000, l, 1, 10), 1, 2), b.Clip(1000, r, 1, 10)});
    const ObjectId comp = b.Mob("CompositionMob", "Mix");
    // The sequence opens with a transition that has nothing before it, which drives the first
    // positions below zero.
    b.Slot(comp, 1, "Dialog", {48000, 1},
           b.Sequence({b.Fade(12), b.Gain(b.Clip(500, l, 1, 0), 3, 4), b.Fade(12), combiner, b.Filler(40)}));
}

// A transition overlaps its neighbours, so it moves the running position back by its length
// instead of forward. From 0 the first fade goes to -12, the 500-unit gain ends at 488, the second
// fade goes back to 476, the combiner ends at 1476 and the filler at 1516, the sequence length.
// Inputs of an operation take the operation's own position.
const char* const kRtMixingListing =
    "composition \"Mix\"\n"
    "  slot 1 \"Dialog\" rate=48000/1 sound\n"
    "    sequence @0 len=1516 components=5\n"
    "      transition @-12 len=12\n"
    "      operation @-12 len=500 \"Mono Audio Gain\" {9d2ea894-0968-11d3-8a38-0050040ef7d2} inputs=1"
    " param \"Amplitude\" {e4962321-2267-11d3-8a4c-0050040ef7d2}=3/4\n"
    "        clip @-12 len=500 -> \"Crowd L\" slot 1@0 -> \"Crowd.L\" slot 1@0 WAVE summary=12:RIFF"
    " locator=\"Crowd.L.wav\"\n"
    "      transition @476 len=12\n"
    "      operation @476 len=1000 \"Audio Channel Combiner\" {6b46dd7a-132d-4856-ab21-8b751d8462ec} inputs=2\n"
    "        operation @476 len=1000 \"Mono Audio Gain\" {9d2ea894-0968-11d3-8a38-0050040ef7d2} inputs=1"
    " param \"Amplitude\" {e4962321-2267-11d3-8a4c-0050040ef7d2}=1/2\n"
    "          clip @476 len=1000 -> \"Crowd L\" slot 1@10 -> \"Crowd.L\" slot 1@0 WAVE summary=12:RIFF"
    " locator=\"Crowd.L.wav\"\n"
    "        clip @476 len=1000 -> \"Crowd R\" slot 1@10 -> \"Crowd.R\" slot 1@0 WAVE summary=12:RIFF"
    " locator=\"Crowd.R.wav\"\n"
    "      filler @1476 len=40\n";

// A conform tool's: one six-channel source under a PCM descriptor.
void RtConformTool(RtBuilder& b)
{
    // No essence is embedded (nullptr), so the locator is the sole pointer to the media and the
    // listing has no essence part.
    const ObjectId src = b.Source("Ambience 5.1", "PCMDescriptor", 480000, {b.Locator("file://localhost/x.wav")},
                                  nullptr, 6);
    const ObjectId comp = b.Mob("CompositionMob", "Conformed");
    // The clip refers to the source mob directly, with no master mob between them, so the listing
    // shows a single hop. The reader must not rely on a master being there.
    b.Slot(comp, 7, "5.1", {48000, 1}, b.Sequence({b.Filler(48000), b.Clip(96000, src, 1, 4800)}));
}

const char* const kRtConformListing =
    "composition \"Conformed\"\n"
    "  slot 7 \"5.1\" rate=48000/1 sound\n"
    "    sequence @0 len=144000 components=2\n"
    "      filler @0 len=48000\n"
    "      clip @48000 len=96000 -> \"Ambience 5.1\" slot 1@4800 sound ch=6 bits=24 rate=48000/1"
    " locator=\"file://localhost/x.wav\"\n";

// Gives the 32-bit FNV-1a hash as eight lower-case hex digits, zero-padded so the text has a fixed
// width. It has to match the hash text the walk prints after "read=", or the embedding fixture's
// listing will differ even when the bytes are right.
std::string RtFnv(const std::vector<uint8_t>& b)
{
    // The starting value is also the result for empty input, printed as 811c9dc5.
    uint32_t h = 2166136261u;
    for (uint8_t x : b)
        h = (h ^ x) * 16777619u;
    char t[16];
    std::snprintf(t, sizeof(t), "%08x", h);
    return t;
}

// A failed walk is recorded without stopping the test, and whatever listing was built so far is
// returned. The caller's comparison then fails as well and shows how far the walk came.
std::string RtWalk(const std::string& path, AAFReadWalk::Counts* counts = nullptr)
{
    std::string listing, reason;
    EXPECT_TRUE(AAFReadWalk::WalkFile(path, listing, counts, reason)) << path << ": " << reason;
    return listing;
}

// Widens byte by byte and adds the terminator the SDK calls look for. This suits ASCII only: a
// multi-byte UTF-8 character would become several wrong characters. Callers use .data() on the
// temporary inside the call itself, as the buffer is gone at the end of that full expression.
std::vector<aafCharacter> RtWide(const std::string& s)
{
    std::vector<aafCharacter> w(s.begin(), s.end());
    w.push_back(0);
    return w;
}

} // namespace

TEST(AAFRead, EachFixtureListsAsWrittenInBothSectorSizes)
{
    // The three counts cover what is found below compositions. Clips inside master mobs are not
    // included, while clips nested in operations are: the mixing host has 3, one under the plain
    // gain and two under the combiner.
    struct Case {
        const char* name;
        std::function<void(RtBuilder&)> build;
        std::string expected;
        int compositions, slots, clips;
    };
    // The filled-in listing must fit in 1,024 bytes. snprintf would cut a longer one short, and
    // the comparison with the walk would then fail.
    char embedded[1024];
    std::snprintf(embedded, sizeof(embedded), kRtEmbeddingListing, RtFnv(RtPattern(70000, 1)).c_str(),
                  RtFnv(RtPattern(300001, 2)).c_str());
    const Case cases[] = {
        {"picture-editor", RtPictureEditor, kRtPictureEditorListing, 2, 3, 2},
        {"embedding-editor", RtEmbeddingEditor, embedded, 1, 1, 2},
        {"mixing-host", RtMixingHost, kRtMixingListing, 1, 1, 3},
        {"conform-tool", RtConformTool, kRtConformListing, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtBuilder b;
        c.build(b);
        // The same builder is written twice, so the two files hold the same objects with the same
        // IDs and differ in their container sectors.
        const std::string v4 = b.Write(AAFTestFile::OutPath(std::string("read-") + c.name + "-v4.aaf"), 4096);
        const std::string v3 = b.Write(AAFTestFile::OutPath(std::string("read-") + c.name + "-v3.aaf"), 512);
        AAFReadWalk::Counts counts;
        // The 4,096-byte file is checked against the expected text and the 512-byte file against
        // that listing, so a difference caused by sector size shows up as a separate failure.
        const std::string listing = RtWalk(v4, &counts);
        EXPECT_EQ(listing, c.expected);
        EXPECT_EQ(RtWalk(v3), listing);
        EXPECT_EQ(counts.compositions, c.compositions);
        EXPECT_EQ(counts.slots, c.slots);
        EXPECT_EQ(counts.clips, c.clips);
        // The other readers (libgsf, olefile, libolecf, the Python object
        // reading) agree with ours on the same bytes.
        const AAFTestFile::Readings readings = AAFTestFile::Read(v4);
        EXPECT_EQ(readings.failure, "");
        // The Python reading's tree of the same file counts the same
        // compositions, slots and clips (another program's clip class by
        // its AUID).
        AAFReadWalk::Counts py;
        std::istringstream tree(AAFTestFile::Tree(v4));
        bool inComposition = false;
        for (std::string line; std::getline(tree, line);) {
            // A line that doesn't start with a space opens a new top-level object. The flag then
            // stays as it is for the indented lines below, so slots and clips of master and source
            // mobs are skipped. A blank line clears the flag, which also keeps line[0] below from
            // seeing an empty string.
            if (line.empty() || line[0] != ' ')
                inComposition = line.rfind("CompositionMob", 0) == 0;
            if (!inComposition)
                continue;
            const std::string word = line.substr(line.find_first_not_of(' '));
            // The comparisons add 0 or 1. An unindented line gets this far only when it opens a
            // composition, so testing the first character is enough to count one.
            py.compositions += line[0] != ' ';
            py.slots += word.rfind("TimelineMobSlot", 0) == 0;
            py.clips += word.rfind("SourceClip", 0) == 0 || word.find("a1c3e000-0001") != std::string::npos;
        }
        EXPECT_EQ(py.compositions, counts.compositions);
        EXPECT_EQ(py.slots, counts.slots);
        EXPECT_EQ(py.clips, counts.clips);
        // Leaves the listing beside the .aaf file so that the two can be looked at together after
        // a run.
        std::ofstream(v4 + ".read-listing.txt") << listing;
    }
    // The walks must have closed what they opened. A leaked handle in one case would show here
    // rather than in its own trace.
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);
}

TEST(AAFRead, ForeignClassesLegacySoundAndExtensionsReadThroughTheirNames)
{
    RtBuilder b;
    RtPictureEditor(b);
    const std::string path = b.Write(AAFTestFile::OutPath("read-foreign.aaf"), 4096);
    IAAFFile file;
    ASSERT_EQ(AAFFileOpenExistingRead(RtWide(path).data(), 0, &file), AAFRESULT_SUCCESS) << AAFInterfaces::LastFailure();
    IAAFHeader header;
    ASSERT_EQ(file.GetHeader(&header), AAFRESULT_SUCCESS);
    aafUInt32 mobs = 0;
    EXPECT_EQ(header.CountMobs(&mobs), AAFRESULT_SUCCESS);
    EXPECT_EQ(mobs, 4u); // two compositions, a master, a source
    IEnumAAFMobs e;
    aafSearchCrit_t crit;
    // The search leaves out the master and source mobs. The first hit has to be "Reel 1": it has a
    // slot 2, while "Reel 2" has just slot 1, and the name check further down depends on it too.
    crit.searchTag = kAAFByCompositionMob;
    ASSERT_EQ(header.GetMobs(&crit, &e), AAFRESULT_SUCCESS);
    IAAFMob comp;
    ASSERT_EQ(e.NextOne(&comp), AAFRESULT_SUCCESS);
    IAAFMobSlot slot;
    ASSERT_EQ(comp.LookupSlot(2, &slot), AAFRESULT_SUCCESS);
    // A failed lookup empties the view it was given instead of leaving the earlier slot in it.
    // That is why slot 2 is looked up again before it is used.
    EXPECT_EQ(comp.LookupSlot(99, &slot), AAFRESULT_SLOT_NOT_FOUND);
    EXPECT_TRUE(slot.IsNull());
    ASSERT_EQ(comp.LookupSlot(2, &slot), AAFRESULT_SUCCESS);

    // The slot's own extension, by the name the file gives it.
    IAAFObject slotObject;
    ASSERT_EQ(slot.QueryInterface(&slotObject), AAFRESULT_SUCCESS);
    int32_t colour = 0;
    aafUInt32 got = 0, len = 0;
    // The two calls go together: one gives the size in bytes, the other copies into a buffer whose
    // size the caller passes and reports the count in got.
    EXPECT_EQ(slotObject.GetExtensionValueBufLen(RtWide("AcmeTrackColour").data(), &len), AAFRESULT_SUCCESS);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(slotObject.GetExtensionValue(RtWide("AcmeTrackColour").data(), 4, &colour, &got), AAFRESULT_SUCCESS);
    EXPECT_EQ(colour, 7);
    EXPECT_EQ(slotObject.GetExtensionValue(RtWide("NoSuchThing").data(), 4, &colour, &got),
              AAFRESULT_PROPERTY_NOT_FOUND);

    // The sequence and clip of another program's classes read as their
    // standard ancestors; the legacy sound definition is sound.
    IAAFSegment seg;
    ASSERT_EQ(slot.GetSegment(&seg), AAFRESULT_SUCCESS);
    IAAFSequence seq;
    ASSERT_EQ(seg.QueryInterface(&seq), AAFRESULT_SUCCESS);
    IAAFComponent c;
    ASSERT_EQ(seq.GetComponentAt(1, &c), AAFRESULT_SUCCESS);
    // There are three components, so index 3 is the first one past the end. The clip is fetched
    // again afterwards, so the checks below don't depend on what the refused call did to c.
    EXPECT_EQ(seq.GetComponentAt(3, &c), AAFRESULT_BADINDEX);
    ASSERT_EQ(seq.GetComponentAt(1, &c), AAFRESULT_SUCCESS);
    IAAFSourceClip clip;
    // QueryInterface has to follow the class's ancestry: AcmeSourceClip answers as a source clip
    // although its own class ID is not the standard one. The sequence query after it shows that
    // unrelated views are still refused.
    EXPECT_EQ(c.QueryInterface(&clip), AAFRESULT_SUCCESS);
    IAAFSequence notSeq;
    EXPECT_EQ(c.QueryInterface(&notSeq), AAFRESULT_NO_INTERFACE);
    IAAFDataDef dd;
    ASSERT_EQ(c.GetDataDef(&dd), AAFRESULT_SUCCESS);
    bool sound = false;
    EXPECT_EQ(dd.IsSoundKind(&sound), AAFRESULT_SUCCESS);
    EXPECT_TRUE(sound);
    IAAFObject clipObject;
    ASSERT_EQ(c.QueryInterface(&clipObject), AAFRESULT_SUCCESS);
    char comment[64] = {};
    ASSERT_EQ(clipObject.GetExtensionValue(RtWide("AcmeComment").data(), sizeof(comment), comment, &got),
              AAFRESULT_SUCCESS);
    // An extension value comes back in its stored form, not as aafCharacter text, so it is decoded
    // with the stored-format reader, limited to the got bytes that were filled in.
    EXPECT_EQ(AAFStored::Reader((const uint8_t*)comment, got).String(), "from the picture cut");

    // Names: the length call counts the terminator; a short buffer is refused.
    aafUInt32 bytes = 0;
    ASSERT_EQ(comp.GetNameBufLen(&bytes), AAFRESULT_SUCCESS);
    // The length is in bytes, so it has to be divided by the character size before it sizes the
    // vector. Here 7 + 1 + 4 + 1 = 13 characters.
    EXPECT_EQ(bytes, 13 * sizeof(aafCharacter)); // "Reel 1 " + U+1D11E + " cut" + 0
    std::vector<aafCharacter> name(bytes / sizeof(aafCharacter));
    // One byte less than the reported length is already too small. Passing a character count where
    // bytes are expected would be refused in the same way.
    EXPECT_EQ(comp.GetName(name.data(), bytes - 1), AAFRESULT_SMALLBUF);
    ASSERT_EQ(comp.GetName(name.data(), bytes), AAFRESULT_SUCCESS);
    // "Reel 1 " fills indexes 0 to 6, so the clef is at 7. It must arrive as one whole code point
    // and not as a surrogate pair, which would also have made the length 14.
    EXPECT_EQ((uint32_t)name[7], 0x1D11Eu);

    // A read file is never written.
    EXPECT_EQ(file.Save(), AAFRESULT_NOT_WRITEABLE);
    EXPECT_EQ(file.Close(), AAFRESULT_SUCCESS);
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);
}

TEST(AAFRead, EssenceReadsInPiecesFromAnyPosition)
{
    RtBuilder b;
    // The data is longer than two 1 MiB pieces: full reads give 1,048,576 twice and then 402,848,
    // so the loop below covers both whole reads and a short last one.
    const std::vector<uint8_t> data = RtPattern(2500000, 9);
    const ObjectId src = b.Source("Hum", "PCMDescriptor", 100, {}, &data);
    // Essence data is found by the ID of its source mob, so the ID is taken from the builder
    // before the file is written and reopened.
    const AAFStored::MobID id = b.IdOf(src);
    // Sectors of 512 bytes are used because this essence is well past the 512 KB that limits the
    // fixtures written with 4,096-byte sectors.
    const std::string path = b.Write(AAFTestFile::OutPath("read-essence.aaf"), 512);
    IAAFFile file;
    ASSERT_EQ(AAFFileOpenExistingRead(RtWide(path).data(), 0, &file), AAFRESULT_SUCCESS);
    IAAFHeader header;
    ASSERT_EQ(file.GetHeader(&header), AAFRESULT_SUCCESS);
    IAAFEssenceData ed;
    ASSERT_EQ(header.LookupEssenceData(id, &ed), AAFRESULT_SUCCESS);
    // An ID that is not in the file is reported as missing essence. The right one is looked up
    // again afterwards, so that ed is known to be valid for the reads.
    EXPECT_EQ(header.LookupEssenceData(AAFStored::MobID(), &ed), AAFRESULT_ESSENCE_NOT_FOUND);
    ASSERT_EQ(header.LookupEssenceData(id, &ed), AAFRESULT_SUCCESS);
    aafLength_t size = 0;
    ASSERT_EQ(ed.GetSize(&size), AAFRESULT_SUCCESS);
    ASSERT_EQ(size, (aafLength_t)data.size());
    std::vector<uint8_t> back, piece(1 << 20);
    aafUInt32 got = 0;
    // The position moves on with each read. The loop ends on a failure status or on zero bytes,
    // and comparing the collected bytes with the source catches a read that stopped too early.
    while (AAFRESULT_SUCCEEDED(ed.Read((aafUInt32)piece.size(), piece.data(), &got)) && got > 0)
        back.insert(back.end(), piece.begin(), piece.begin() + got);
    EXPECT_TRUE(back == data);
    // At the end a further read reports EOF and sets got to 0, so a stale count from the last
    // piece can't be taken for data.
    EXPECT_EQ(ed.Read(16, piece.data(), &got), AAFRESULT_EOF);
    EXPECT_EQ(got, 0u);
    // Three bytes before the end, a request for 16 succeeds with 3. A short read is a success, and
    // EOF is kept for a read that finds nothing left.
    ASSERT_EQ(ed.SetPosition(size - 3), AAFRESULT_SUCCESS);
    ASSERT_EQ(ed.Read(16, piece.data(), &got), AAFRESULT_SUCCESS);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(piece[0], data[data.size() - 3]);
    // Positions outside the stream are refused rather than clamped, both one past the size and
    // below zero.
    EXPECT_EQ(ed.SetPosition(size + 1), AAFRESULT_BADINDEX);
    EXPECT_EQ(ed.SetPosition(-1), AAFRESULT_BADINDEX);
    file.Close();
}

namespace {

// One file holding every fixture's shapes, for the call table.
std::string RtEverything(RtBuilder& b)
{
    // The builders add to one file, so that RtFind can supply an object for each row of RtCalls:
    // the timecode comes from the picture editor, the AIFC descriptor and essence data from the
    // embedding editor, and the operation groups and their parameters from the mixing host.
    RtPictureEditor(b);
    RtEmbeddingEditor(b);
    RtMixingHost(b);
    return b.Write(AAFTestFile::OutPath("read-everything.aaf"), 512);
}

// The first object of a class (by its view's class) in an open file.
AAFHandle RtFind(const IAAFFile& file, const char* cls)
{
    AAFFile::File* f = AAFInterfaces::FileOf(file.h);
    if (!f)
        return AAFHandle();
    // The scan starts at 1 and passes over objects that have no owner. IsA also accepts derived
    // classes, so a row for "Component" or "Mob" gets the first object of some subclass. If there
    // is no match the caller gets a null handle, which it has to check.
    for (uint32_t i = 1; i < f->objects.size(); i++)
        if (AAFFile::IsA(*f, i, cls) && f->objects[i].owner != AAFFile::kNone)
            return AAFInterfaces::NewHandle(file.h, i);
    return AAFHandle();
}

// One row of the call table. The call takes a bare handle, so the same row can be run on a live
// object, on a null handle and on a handle whose file has been closed.
struct RtCall {
    const char* cls; // an object of this class answers the call
    const char* name;
    std::function<AAFRESULT(AAFHandle)> call;
};

// Builds a row whose name is the text of the call, such as "IAAFMob::GetNameBufLen(&n)". Locals
// declares the output variables, fresh for each run. Two of them must be separated by a semicolon,
// because a comma outside parentheses would start a new macro argument. Locals may be empty, as
// for SetPosition.
#define RT_CALL(Cls, View, Locals, Expr)                                                                               \
    RtCall                                                                                                             \
    {                                                                                                                  \
        Cls, #View "::" #Expr, [](AAFHandle h) {                                                                       \
            View v{h};                                                                                                 \
            Locals;                                                                                                    \
            return v.Expr;                                                                                             \
        }                                                                                                              \
    }

// The null and closed-file checks reach only the calls listed here, so a new reading call needs
// its own row. The class in the first column must occur in the file RtEverything writes, or the
// test stops at that row.
std::vector<RtCall> RtCalls()
{
    return {
        RT_CALL("Header", IAAFHeader, IEnumAAFMobs e, GetMobs(nullptr, &e)),
        RT_CALL("Header", IAAFHeader, aafUInt32 n, CountMobs(&n)),
        RT_CALL("Header", IAAFHeader, IAAFEssenceData d, LookupEssenceData(aafMobID_t(), &d)),
        RT_CALL("Mob", IAAFMob, aafUInt32 n, GetNameBufLen(&n)),
        RT_CALL("Mob", IAAFMob, aafCharacter b[64], GetName(b, sizeof(b))),
        RT_CALL("Mob", IAAFMob, IEnumAAFMobSlots e, GetSlots(&e)),
        RT_CALL("Mob", IAAFMob, IAAFMobSlot s, LookupSlot(1, &s)),
        RT_CALL("Mob", IAAFMob, aafMobID_t id, GetMobID(&id)),
        RT_CALL("MobSlot", IAAFMobSlot, IAAFSegment s, GetSegment(&s)),
        RT_CALL("MobSlot", IAAFMobSlot, aafUInt32 n, GetNameBufLen(&n)),
        RT_CALL("MobSlot", IAAFMobSlot, aafCharacter b[64], GetName(b, sizeof(b))),
        RT_CALL("MobSlot", IAAFMobSlot, aafSlotID_t id, GetSlotID(&id)),
        RT_CALL("TimelineMobSlot", IAAFTimelineMobSlot, aafRational_t r, GetEditRate(&r)),
        RT_CALL("TimelineMobSlot", IAAFTimelineMobSlot, aafPosition_t p, GetOrigin(&p)),
        RT_CALL("Component", IAAFComponent, IAAFDataDef d, GetDataDef(&d)),
        RT_CALL("Component", IAAFComponent, aafLength_t l, GetLength(&l)),
        RT_CALL("DataDefinition", IAAFDataDef, bool s, IsSoundKind(&s)),
        RT_CALL("Sequence", IAAFSequence, aafUInt32 n, CountComponents(&n)),
        RT_CALL("Sequence", IAAFSequence, IAAFComponent c, GetComponentAt(0, &c)),
        RT_CALL("Timecode", IAAFTimecode, aafTimecode_t t, GetTimecode(&t)),
        RT_CALL("OperationGroup", IAAFOperationGroup, IAAFOperationDef d, GetOperationDefinition(&d)),
        RT_CALL("OperationGroup", IAAFOperationGroup, aafInt32 n, CountSourceSegments(&n)),
        RT_CALL("OperationGroup", IAAFOperationGroup, IAAFSegment s, GetInputSegmentAt(0, &s)),
        RT_CALL("OperationGroup", IAAFOperationGroup, aafUInt32 n, CountParameters(&n)),
        RT_CALL("OperationGroup", IAAFOperationGroup, IEnumAAFParameters e, GetParameters(&e)),
        RT_CALL("OperationDefinition", IAAFOperationDef, aafInt32 n, GetNumberInputs(&n)),
        RT_CALL("DefinitionObject", IAAFDefObject, aafUID_t id, GetAUID(&id)),
        RT_CALL("DefinitionObject", IAAFDefObject, aafUInt32 n, GetNameBufLen(&n)),
        RT_CALL("DefinitionObject", IAAFDefObject, aafCharacter b[64], GetName(b, sizeof(b))),
        RT_CALL("Parameter", IAAFParameter, IAAFParameterDef d, GetParameterDefinition(&d)),
        RT_CALL("ConstantValue", IAAFConstantValue, aafUInt32 n, GetValueBufLen(&n)),
        RT_CALL("ConstantValue", IAAFConstantValue, uint8_t b[64]; aafUInt32 n, GetValue(sizeof(b), b, &n)),
        RT_CALL("SourceClip", IAAFSourceClip, aafSourceRef_t r, GetSourceReference(&r)),
        RT_CALL("SourceClip", IAAFSourceClip, IAAFMob m, ResolveRef(&m)),
        RT_CALL("SourceMob", IAAFSourceMob, IAAFEssenceDescriptor d, GetEssenceDescriptor(&d)),
        RT_CALL("EssenceDescriptor", IAAFEssenceDescriptor, aafUInt32 n, CountLocators(&n)),
        RT_CALL("EssenceDescriptor", IAAFEssenceDescriptor, IEnumAAFLocators e, GetLocators(&e)),
        RT_CALL("Locator", IAAFLocator, aafUInt32 n, GetPathBufLen(&n)),
        RT_CALL("Locator", IAAFLocator, aafCharacter b[256], GetPath(b, sizeof(b))),
        RT_CALL("FileDescriptor", IAAFFileDescriptor, aafRational_t r, GetSampleRate(&r)),
        RT_CALL("FileDescriptor", IAAFFileDescriptor, aafLength_t l, GetLength(&l)),
        RT_CALL("WAVEDescriptor", IAAFWAVEDescriptor, aafUInt32 n, GetSummaryBufferSize(&n)),
        RT_CALL("WAVEDescriptor", IAAFWAVEDescriptor, uint8_t b[64], GetSummary(sizeof(b), b)),
        RT_CALL("AIFCDescriptor", IAAFAIFCDescriptor, aafUInt32 n, GetSummaryBufferSize(&n)),
        RT_CALL("AIFCDescriptor", IAAFAIFCDescriptor, uint8_t b[64], GetSummary(sizeof(b), b)),
        RT_CALL("SoundDescriptor", IAAFSoundDescriptor, aafUInt32 n, GetChannelCount(&n)),
        RT_CALL("SoundDescriptor", IAAFSoundDescriptor, aafUInt32 n, GetQuantizationBits(&n)),
        RT_CALL("SoundDescriptor", IAAFSoundDescriptor, aafRational_t r, GetAudioSamplingRate(&r)),
        RT_CALL("EssenceData", IAAFEssenceData, aafLength_t l, GetSize(&l)),
        RT_CALL("EssenceData", IAAFEssenceData, , SetPosition(0)),
        RT_CALL("EssenceData", IAAFEssenceData, aafPosition_t p, GetPosition(&p)),
        RT_CALL("EssenceData", IAAFEssenceData, uint8_t b[64]; aafUInt32 n, Read(sizeof(b), b, &n)),
        RT_CALL("EssenceData", IAAFEssenceData, aafMobID_t id, GetFileMobID(&id)),
        RT_CALL("InterchangeObject", IAAFObject, aafUInt32 n, GetExtensionValueBufLen(L"Name", &n)),
        RT_CALL("InterchangeObject", IAAFObject, uint8_t b[64]; aafUInt32 n, GetExtensionValue(L"Name", 64, b, &n)),
    };
}

} // namespace

TEST(AAFRead, EveryReadingCallRefusesANullHandleAndOneAfterClose)
{
    RtBuilder b;
    const std::string path = RtEverything(b);
    IAAFFile file;
    ASSERT_EQ(AAFFileOpenExistingRead(RtWide(path).data(), 0, &file), AAFRESULT_SUCCESS);
    IAAFHeader header;
    ASSERT_EQ(file.GetHeader(&header), AAFRESULT_SUCCESS);
    const std::vector<RtCall> calls = RtCalls();
    // Filled in the order of calls, so that live[i] is the handle for calls[i] when the table is
    // run again after Close.
    std::vector<AAFHandle> live;
    for (const RtCall& c : calls) {
        SCOPED_TRACE(c.name);
        // The header's handle comes from GetHeader; the other rows take theirs from a search of
        // the open file.
        const AAFHandle h = std::string(c.cls) == "Header" ? header.h : RtFind(file, c.cls);
        ASSERT_NE(h.file, 0u) << "no " << c.cls << " in the fixture";
        // On a live object of its class the call reaches the object (it may
        // still find a property absent).
        const AAFRESULT r = c.call(h);
        EXPECT_NE(r, AAFRESULT_NULLOBJECT);
        EXPECT_NE(r, AAFRESULT_NO_INTERFACE);
        // The same call on an empty handle must return a failure status, not crash.
        EXPECT_TRUE(AAFRESULT_FAILED(c.call(AAFHandle())));
        live.push_back(h);
    }
    // Enumerators answer a null holder too.
    IAAFMob m;
    IAAFMobSlot s;
    IAAFParameter p;
    IAAFLocator l;
    EXPECT_TRUE(AAFRESULT_FAILED(IEnumAAFMobs().NextOne(&m)));
    EXPECT_TRUE(AAFRESULT_FAILED(IEnumAAFMobSlots().NextOne(&s)));
    EXPECT_TRUE(AAFRESULT_FAILED(IEnumAAFParameters().NextOne(&p)));
    EXPECT_TRUE(AAFRESULT_FAILED(IEnumAAFLocators().NextOne(&l)));
    // This enumerator is taken while the file is open and kept, so that NextOne and Reset can be
    // tried on it after Close.
    IEnumAAFMobs mobs;
    ASSERT_EQ(header.GetMobs(nullptr, &mobs), AAFRESULT_SUCCESS);
    aafSearchCrit_t bad;
    // 77 stands for a tag the search does not know. It must be refused with its own status rather
    // than treated as "all mobs".
    bad.searchTag = (aafSearchTag_t)77;
    IEnumAAFMobs refused;
    EXPECT_EQ(header.GetMobs(&bad, &refused), AAFRESULT_INVALID_SEARCH_CRIT);

    ASSERT_EQ(file.Close(), AAFRESULT_SUCCESS);
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(calls[i].name);
        // The handles still hold their old values here. Each call has to notice that the file
        // behind its handle is gone before it touches an object.
        EXPECT_TRUE(AAFRESULT_FAILED(calls[i].call(live[i])));
    }
    EXPECT_TRUE(AAFRESULT_FAILED(mobs.NextOne(&m)));
    EXPECT_TRUE(AAFRESULT_FAILED(mobs.Reset()));
    EXPECT_TRUE(AAFRESULT_FAILED(file.GetHeader(&header)));
    // A second Close fails too, and the count of open files stays at zero instead of being lowered
    // twice.
    EXPECT_TRUE(AAFRESULT_FAILED(file.Close()));
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);

    IAAFFile none;
    EXPECT_EQ(AAFFileOpenExistingRead(nullptr, 0, &none), AAFRESULT_NULL_PARAM);
    EXPECT_EQ(AAFFileOpenExistingRead(RtWide(path).data(), 0, nullptr), AAFRESULT_NULL_PARAM);
    // A failed open must leave the output view null, so that a caller who misses the status
    // doesn't go on with a half-open file.
    EXPECT_TRUE(AAFRESULT_FAILED(AAFFileOpenExistingRead(RtWide(path + ".missing").data(), 0, &none)));
    EXPECT_TRUE(none.IsNull());
    // The path names an existing directory, so this open fails for another reason than the missing
    // file above. LastFailure must then hold some text.
    EXPECT_TRUE(AAFRESULT_FAILED(AAFFileOpenExistingRead(RtWide(fs::path(path).parent_path()).data(), 0, &none)));
    EXPECT_NE(AAFInterfaces::LastFailure(), "");
}

namespace {

CompoundFile::Entry* RtEntry(CompoundFile::Entry& at, const std::string& name)
{
    // Breadth first over the whole tree: names are unique enough here.
    std::vector<CompoundFile::Entry*> work{&at};
    // The loop goes by index because push_back can move the contents of work. The start entry is
    // tested as well. The pointer returned goes into a children vector and is valid only until
    // that vector is changed.
    for (size_t i = 0; i < work.size(); i++) {
        if (work[i]->name == name)
            return work[i];
        for (CompoundFile::Entry& c : work[i]->children)
            work.push_back(&c);
    }
    return nullptr;
}

// Turns an altered entry tree back into a file image. The container around the damage is written
// normally, so a refusal comes from the object data and not from broken sectors.
std::vector<uint8_t> RtBytesOf(CompoundFile::Entry& root)
{
    std::vector<uint8_t> out;
    std::string reason;
    EXPECT_TRUE(CompoundFile::WriteMemory(root, out, reason, 512)) << reason;
    return out;
}

std::string RtPut(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = AAFTestFile::OutPath(name);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a reader opens the path. An existing file is replaced, which lets a test reuse one name.
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return path;
}

} // namespace

// Walks the file again in a child whose data segment may grow by at most
// 64 MiB: an allocation past that fails there and the child does not exit
// cleanly. Sanitizer builds reserve their shadow memory as data, so the limit
// is only set in plain builds.
bool RtWalksWithin64MiB(const std::string& path)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)path;
    // Here the result says nothing about memory: true just keeps the calling test going in
    // sanitizer builds.
    return true;
#else
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The child starts with the parent's data already mapped, so the limit has to be relative
        // to its present size. VmData gives that size in KiB; the 7 skipped characters are the
        // label "VmData:".
        long dataKiB = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmData:", 0) == 0)
                dataKiB = std::strtol(line.c_str() + 7, nullptr, 10);
        // The exit codes tell the failures apart: 2 for an exception during the walk, 3 for no
        // size found, 4 for a limit that could not be set.
        if (dataKiB < 0)
            _exit(3);
        const rlim_t limit = (rlim_t)dataKiB * 1024 + ((rlim_t)64 << 20);
        const struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_DATA, &rl) != 0)
            _exit(4);
        std::string listing, reason;
        try {
            // The result is ignored on purpose. A refused file is a good outcome here; what counts
            // is that the walk ends without running out of memory or crashing.
            AAFReadWalk::WalkFile(path, listing, nullptr, reason);
        } catch (...) {
            _exit(2);
        }
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent, so the test output is not written twice.
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    // A child killed by a signal has not exited normally, so a crash counts as a failure just like
    // a non-zero code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

TEST(AAFRead, DamagedAndHostileFilesEndCleanly)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        bool opens;           // false: refused with a reason
        const char* inWalk;   // when it opens: text the walk shows
        const char* absent = nullptr; // and text it must not show
    };
    const Case cases[] = {
        {"a directory child pointing back at the root",
         [] {
             RtBuilder b;
             RtConformTool(b);
             std::vector<uint8_t> bytes = b.Bytes(512);
             CompoundFile::Layout layout;
             std::string why;
             EXPECT_TRUE(CompoundFile::Walk(bytes.data(), bytes.size(), layout, why)) << why;
             // Entry 0 is the root, so the search starts at 1. It takes the first storage (type 1)
             // that has children; 0xFFFFFFFF marks an entry without any.
             for (size_t i = 1; i < layout.entries.size(); i++)
                 if (layout.entries[i].type == 1 && layout.entries[i].child != 0xFFFFFFFFu) {
                     // In a 128-byte directory entry the child's number is at 0x4C. Setting it to
                     // 0 names the root, so a reader that follows children without checking would
                     // go round for ever.
                     std::memset(bytes.data() + layout.entries[i].offset + 0x4C, 0, 4);
                     break;
                 }
             return bytes;
         },
         false, nullptr},
        {"a source chain that names itself",
         [] {
             RtBuilder b;
             // The mob's ID exists only once the mob does, so the clip is first made without a
             // source and its SourceID is overwritten afterwards. The composition's clip then
             // leads into the loop, which the walk must cut off after 8 hops.
             const ObjectId self = b.Mob("MasterMob", "Loop");
             b.Slot(self, 1, "", {48000, 1}, b.Clip(10, AAFFile::kNone, 1, 0));
             // Point the slot's clip at its own mob.
             const ObjectId slot = AAFFile::Find(b.f, self, "Slots")->objects[0];
             const ObjectId clip = AAFFile::Find(b.f, slot, "Segment")->objects[0];
             b.Set(clip, "SourceID", AAFFile::BytesMobID(b.IdOf(self)));
             const ObjectId comp = b.Mob("CompositionMob", "C");
             b.Slot(comp, 1, "", {48000, 1}, b.Clip(10, self, 1, 0));
             return b.Bytes(512);
         },
         true, "-> deeper than 8 hops"},
        {"a sequence index declaring 10 million components in a 2 KB stream",
         [] {
             RtBuilder b;
             RtMixingHost(b);
             CompoundFile::Entry root;
             std::string why;
             // BuildRoot gives the file as a tree of entries, so one stream can be changed before
             // the container is written around it.
             EXPECT_TRUE(AAFFile::BuildRoot(b.f, root, why)) << why;
             CompoundFile::Entry* ix =
                 RtEntry(root, AAFObjects::IndexName(AAFObjects::CollectionName("Components", 0x1001)));
             EXPECT_NE(ix, nullptr);
             if (ix) {
                 // The count is in the first four bytes. 2,048 bytes can't hold ten million
                 // entries even at one byte each, so the reader must compare the count with the
                 // stream's size before it trusts it.
                 ix->data.resize(2048);
                 const uint32_t n = 10000000;
                 std::memcpy(ix->data.data(), &n, 4);
             }
             return RtBytesOf(root);
         },
         false, nullptr},
        {"a set holding one mob key twice keeps the first",
         [] {
             RtBuilder b;
             RtConformTool(b);
             b.Mob("CompositionMob", "Second");
             CompoundFile::Entry root;
             std::string why;
             EXPECT_TRUE(AAFFile::BuildRoot(b.f, root, why)) << why;
             CompoundFile::Entry* ix =
                 RtEntry(root, AAFObjects::IndexName(AAFObjects::CollectionName("Mobs", 0x1901)));
             AAFObjects::SetIndex si;
             EXPECT_TRUE(ix && AAFObjects::DecodeSetIndex(ix->data, si, why)) << why;
             // The file has three mobs, so the third index entry is given the first one's key. The
             // reader must keep the earlier entry and drop the later one without refusing the
             // file: the walk still shows "Conformed" and no longer shows "Second".
             if (ix && si.entries.size() >= 3) {
                 // The conform tool's composition takes the source mob's key.
                 si.entries[2].key = si.entries[0].key;
                 AAFObjects::EncodeSetIndex(si, ix->data);
             }
             return RtBytesOf(root);
         },
         true, "composition \"Conformed\"", "Second"},
        {"a weak reference to a definition the file lacks",
         [] {
             RtBuilder b;
             RtConformTool(b);
             const ObjectId comp = b.Mob("CompositionMob", "Orphan");
             const ObjectId clip = b.Clip(5, AAFFile::kNone, 1, 0);
             // No definition with this ID is in the file. The reader must still open it and list
             // the slot as "other", since it cannot tell that the slot is sound.
             b.Weak(clip, "DataDefinition", "{12345678-1234-1234-1234-123456789abc}");
             b.Slot(comp, 1, "", {48000, 1}, clip);
             return b.Bytes(512);
         },
         true, "slot 1 \"\" rate=48000/1 other"},
        {"an essence stream declaring 10 GB",
         [] {
             RtBuilder b;
             // 9,000 bytes is over the 4,096-byte limit below which a compound file keeps streams
             // in its mini stream, so this one has ordinary sectors. The size also serves to find
             // its directory entry below.
             const std::vector<uint8_t> data = RtPattern(9000, 3);
             b.Source("Big", "PCMDescriptor", 100, {}, &data);
             std::vector<uint8_t> bytes = b.Bytes(512);
             CompoundFile::Layout layout;
             std::string why;
             EXPECT_TRUE(CompoundFile::Walk(bytes.data(), bytes.size(), layout, why)) << why;
             for (const CompoundFile::DirEntry& e : layout.entries)
                 if (e.type == 2 && e.size == data.size()) {
                     const uint64_t tenGB = 10ull << 30;
                     // The stream size is the 8-byte field at 0x78 of the entry. 10 GB is
                     // 0x280000000, so a reader that uses just the low four bytes still sees 2
                     // GiB, far more than the file holds.
                     std::memcpy(bytes.data() + e.offset + 0x78, &tenGB, 8);
                 }
             return bytes;
         },
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name takes the case's index in the array, as the descriptions contain spaces.
        // The outcome file written beside it carries the description.
        const std::string path = RtPut(std::string("read-hostile-") + std::to_string(&c - cases) + ".aaf", c.make());
        std::string listing, reason;
        const bool opened = AAFReadWalk::WalkFile(path, listing, nullptr, reason);
        std::ofstream(path + ".outcome.txt") << c.name << "\n" << reason << listing;
        // Run for files that open and for files that are refused, since a refusal could also come
        // after a huge allocation.
        EXPECT_TRUE(RtWalksWithin64MiB(path));
        EXPECT_EQ(opened, c.opens) << reason << "\n" << listing;
        if (c.opens) {
            EXPECT_NE(listing.find(c.inWalk), std::string::npos) << listing;
            if (c.absent) {
                EXPECT_EQ(listing.find(c.absent), std::string::npos) << listing;
            }
        } else {
            // Looking for a space asks for a reason in words, not just a non-empty code.
            EXPECT_NE(reason.find(' '), std::string::npos) << "no reason given";
        }
    }
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);
}

TEST(AAFRead, TenThousandNestedObjectsAreRefusedWithoutFollowingThemAll)
{
    // Below the container: the object reader alone meets the chain, as a
    // file whose storages nest this deep never gets past the container's own
    // bound.
    RtBuilder b;
    RtConformTool(b);
    CompoundFile::Entry root;
    std::string why;
    ASSERT_TRUE(AAFFile::BuildRoot(b.f, root, why)) << why;
    uint8_t groupClass[16];
    AAFStored::AUIDBytes(AUID_AAFOperationGroup, groupClass);
    AAFStored::Writer name;
    // The encoded string is the value of the strong reference. It must equal the name of the child
    // storage, "Deep", for the reader to go on to the next level.
    name.String("Deep");
    CompoundFile::Entry chain;
    // The chain is built from the inside out: round 0 makes the innermost object, which has no
    // reference, and each later round wraps the chain so far in a new parent. Moving it keeps the
    // cost of a round constant; copying would repeat the whole chain each time.
    for (int i = 0; i < 10000; i++) {
        CompoundFile::Entry e;
        e.name = "Deep";
        e.storage = true;
        std::memcpy(e.classId, groupClass, 16);
        std::vector<AAFStored::Property> props;
        if (i > 0)
            props.push_back({0x8FFF, AAFStored::kFormStrongRef, name.out});
        CompoundFile::Entry ps;
        ps.name = "properties";
        ASSERT_TRUE(AAFStored::EncodeProperties(props, ps.data, why)) << why;
        e.children.push_back(std::move(ps));
        if (i > 0)
            e.children.push_back(std::move(chain));
        chain = std::move(e);
    }
    CompoundFile::Entry* header = RtEntry(root, AAFObjects::ReferenceName("Header", 0x0002));
    ASSERT_NE(header, nullptr);
    // The search is breadth first, so it finds the header's own properties before those of objects
    // further down.
    CompoundFile::Entry* ps = RtEntry(*header, "properties");
    std::vector<AAFStored::Property> props;
    ASSERT_TRUE(AAFStored::DecodeProperties(ps->data.data(), ps->data.size(), props, why)) << why;
    // The header needs this reference as well as the child storage, because the chain is reached
    // through the property.
    props.push_back({0x8FFF, AAFStored::kFormStrongRef, name.out});
    ASSERT_TRUE(AAFStored::EncodeProperties(props, ps->data, why)) << why;
    // This must come after the last use of ps, which points into header->children: adding a child
    // can move the vector and leave ps dangling.
    header->children.push_back(std::move(chain));
    AAFFile::File f;
    std::vector<std::string> notes;
    // FromEntry is called on the tree directly. It must fail with a message about depth rather
    // than recurse through 10,000 levels and exhaust the stack.
    EXPECT_FALSE(AAFRead::FromEntry(root, f, notes, why));
    EXPECT_NE(why.find("deeper"), std::string::npos) << why;
}

TEST(AAFRead, AFileCutAtEverySectorIsRefusedOrReadWithoutFault)
{
    RtBuilder b;
    RtMixingHost(b);
    const std::vector<uint8_t> whole = b.Bytes(512);
    int refused = 0;
    // Cuts run from the empty file up to the last sector boundary before the end; the whole file
    // is not among them.
    for (size_t cut = 0; cut < whole.size(); cut += 512) {
        SCOPED_TRACE(cut);
        const std::string path =
            RtPut("read-cut.aaf", std::vector<uint8_t>(whole.begin(), whole.begin() + (long)cut));
        std::string listing, reason;
        if (!AAFReadWalk::WalkFile(path, listing, nullptr, reason)) {
            refused++;
            EXPECT_NE(reason, "");
        }
    }
    // Every cut loses sectors the directory or a chain still names.
    EXPECT_EQ(refused, (int)((whole.size() + 511) / 512));
    EXPECT_EQ(AAFInterfaces::OpenFiles(), 0u);
}

TEST(AAFRead, RealFilesFromOtherProgramsWalkWithoutError)
{
    const char* dir = std::getenv("TW_REAL_AAF_DIR");
    if (!dir || !*dir)
        GTEST_SKIP() << "TW_REAL_AAF_DIR is not set: no folder of AAFs written by other programs to read";
    std::ofstream counts(AAFTestFile::OutPath("real-aaf-counts.txt"));
    int files = 0;
    // With an error code the directory walk does not throw. An unreadable folder ends the loop,
    // and the count of files checked at the end then fails if none was reached.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string ext = it->path().extension().string();
        // The cast matters: tolower is undefined for negative values, which a plain char can have
        // in non-ASCII names.
        for (char& ch : ext)
            ch = (char)std::tolower((unsigned char)ch);
        if (!it->is_regular_file() || ext != ".aaf")
            continue;
        SCOPED_TRACE(it->path().string());
        files++;
        std::string listing, reason;
        AAFReadWalk::Counts n;
        EXPECT_TRUE(AAFReadWalk::WalkFile(it->path().string(), listing, &n, reason, false)) << reason;
        counts << it->path().filename().string() << " compositions=" << n.compositions << " slots=" << n.slots
               << " clips=" << n.clips << "\n";
        std::ofstream(AAFTestFile::OutPath("real-" + it->path().filename().string() + ".read-listing.txt"))
            << listing;
    }
    // Once a folder has been named, finding nothing in it is a failure, so a wrong path can't pass
    // as a clean run.
    EXPECT_GT(files, 0) << "no .aaf file under " << dir;
}

TEST(AAFRead, TwoHundredMegabytesOfEmbeddedEssenceStayOnDisk)
{
    // The essence is written by a fresh builder, released before the read
    // starts so only the read's own memory is measured.
    const size_t bytes = 200u << 20;
    AAFStored::MobID id;
    std::string path;
    {
        RtBuilder b;
        std::vector<uint8_t> data(bytes);
        // One byte in each 4,096 carries the low byte of its block number, and the rest stay zero:
        // the byte at 8192 is 2. That is enough to spot misplaced data without generating 200 MB
        // of pattern.
        for (size_t i = 0; i < bytes; i += 4096)
            data[i] = (uint8_t)(i >> 12);
        id = b.IdOf(b.Source("Long", "PCMDescriptor", 100, {}, &data));
        path = b.Write(AAFTestFile::OutPath("read-200mb.aaf"), 512);
    }
    // Both counters are needed: glibc serves large blocks by mmap and counts them in hblkhd, so
    // uordblks alone would miss a buffer holding the whole essence.
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return (int64_t)(m.uordblks + m.hblkhd);
    };
    // Allocated before the starting value is taken, so the test's own 1 MiB buffer is not counted
    // against the reader.
    std::vector<uint8_t> piece(1 << 20);
    const int64_t start = heap();
    int64_t peak = start;
    IAAFFile file;
    ASSERT_EQ(AAFFileOpenExistingRead(RtWide(path).data(), 0, &file), AAFRESULT_SUCCESS)
        << AAFInterfaces::LastFailure();
    // Measured right after the open, because a reader that loaded the whole file would show it
    // here, before the first essence read.
    peak = std::max(peak, heap());
    IAAFHeader header;
    ASSERT_EQ(file.GetHeader(&header), AAFRESULT_SUCCESS);
    IAAFEssenceData ed;
    ASSERT_EQ(header.LookupEssenceData(id, &ed), AAFRESULT_SUCCESS);
    aafLength_t size = 0;
    ASSERT_EQ(ed.GetSize(&size), AAFRESULT_SUCCESS);
    EXPECT_EQ(size, (aafLength_t)bytes);
    uint64_t total = 0;
    bool same = true;
    aafUInt32 got = 0;
    while (AAFRESULT_SUCCEEDED(ed.Read((aafUInt32)piece.size(), piece.data(), &got)) && got > 0) {
        // Starts at the first marked byte within this piece, whatever the position. With total =
        // 5000 the remainder is 904, so i = 3192 and total + i = 8192. The outer % 4096 turns a
        // full 4096 into 0 when total is already on a boundary.
        for (size_t i = (4096 - total % 4096) % 4096; i < got; i += 4096)
            same = same && piece[i] == (uint8_t)((total + i) >> 12);
        total += got;
        peak = std::max(peak, heap());
    }
    EXPECT_EQ(total, (uint64_t)bytes);
    EXPECT_TRUE(same);
    // The bound of 16 MiB leaves room for the object tree and buffers but is far below the 200 MB
    // of essence.
    EXPECT_LT(peak - start, (int64_t)16 << 20) << "heap grew by " << (peak - start) << " bytes";
    file.Close();
    // Unlike the smaller outputs, which stay for inspection, this file is deleted because of its
    // size.
    fs::remove(path);
}
