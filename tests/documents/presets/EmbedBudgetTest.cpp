// The element caps, the iXML chunk budget and the inflate bound of the
// embedded recipe and manifest.
#include "documents/presets/EmbeddedManifest.h"

#include "model/TextCodecs.h"
#include "tests/documents/presets/EmbedFixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

// A scatter layer of `hits` hits with scattered values, so deflate cannot
// shrink them much.
ResultBlock ScatterLayer(int hits)
{
    ResultBlock b;
    b.procMode = ProcMode::Scatter;
    // One source and one slice are enough to make a scatter layer. Its bulk lies in the hits, so
    // the same layer written without them comes out far smaller.
    b.scatterParts.Edit().sources = {{"/sfx/g.wav", "", "g"}};
    b.scatterParts.Edit().slices = {{0, 0.0f, 0.25f, 0.5f}};
    b.scatterParts.Edit().sliceLen = 0.25f;
    // The fixed seed makes the hits, and so the element sizes, repeat from run to run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < hits; i++) {
        ScatterHit h;
        h.time = u(rng) * 10.0f;
        h.sliceStart = u(rng);
        h.sliceLen = u(rng);
        h.gain = u(rng);
        h.rate = 0.5f + u(rng);
        h.pan = u(rng) - 0.5f;
        h.panEnd = u(rng) - 0.5f;
        h.depth = u(rng) * 20.0f;
        h.lateral = u(rng);
        h.lateralEnd = u(rng);
        h.height = u(rng);
        h.densityDuck = u(rng);
        b.scatterParts.Edit().hits.push_back(h);
    }
    return b;
}

// An event pinning `count` files with random names of 48 characters.
SyncEvent ManyNames(int count)
{
    // The alphabet has exactly 64 characters, so each one drawn carries 6 random bits. A name of
    // 48 characters holds 36 random bytes, and 30000 such names hold 1,080,000, which no deflate
    // level can pack into less. As Base64 that is 1,440,000 characters.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937 rng(11);
    SyncEvent ev;
    ev.pinned = true;
    for (int i = 0; i < count; i++) {
        std::string name(48, ' ');
        for (char& c : name)
            c = kAlphabet[rng() % 64];
        ev.pinnedFiles.push_back(name + ".wav");
    }
    return ev;
}

// Runs fn and returns what it printed to stdout. GoogleTest keeps one stdout capture at a time, so
// fn must not start another.
std::string Captured(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The length test has to come first: with a shorter text the subtraction would wrap, and
    // compare would throw for a position past the end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A host of exactly `size` bytes: the BWFXML frame around a comment.
std::string HostOfSize(size_t size)
{
    const std::string head = "<BWFXML>\n  <NOTE>";
    const std::string tail = "</NOTE>\n</BWFXML>\n";
    // The frame takes 17 bytes in front and 18 behind, so size must be at least 35 or the
    // subtraction wraps. A size of 100 gives 65 letters.
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

std::string Inserted(const std::string& host, const std::string& element)
{
    // Spells out the layout expected of InjectManifestIntoIXML: two spaces, the element and a
    // newline in front of the last closing tag. The host must contain that tag, as substr throws
    // when rfind finds nothing.
    const size_t at = host.rfind("</BWFXML>");
    return host.substr(0, at) + "  " + element + "\n" + host.substr(at);
}

// A zlib stream of exactly payloadBytes that inflates to zeroBytes zeros
// and a little more: deflated zeros, then stored blocks of zeros to pad it.
std::vector<uint8_t> ZlibBomb(size_t payloadBytes, size_t zeroBytes, size_t* inflated)
{
    // The two header bytes zlib writes at level 9. Header and checksum are written by hand here
    // because the deflater below runs in raw mode.
    std::vector<uint8_t> out = {0x78, 0xDA};
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    // Negative window bits ask for raw deflate with a 32 KiB window, without zlib's own header and
    // trailer.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The zeros also feed the checksum of the padding below, so this buffer must hold at least
    // 65535 bytes, the longest stored block.
    std::vector<uint8_t> zeros(1 << 20, 0), buffer(1 << 16);
    uLong adler = adler32(0, nullptr, 0);
    for (size_t done = 0; done < zeroBytes;) {
        const size_t n = std::min(zeros.size(), zeroBytes - done);
        done += n;
        adler = adler32(adler, zeros.data(), (uInt)n);
        z.next_in = zeros.data();
        z.avail_in = (uInt)n;
        // A sync flush ends the last piece on a byte boundary without marking a final block. Both
        // matter: the stored blocks below are appended as whole bytes, and after Z_FINISH an
        // inflater would stop before reaching them.
        const int flush = done == zeroBytes ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        // A full output buffer means deflate may have more to give, so it is called again until
        // some room is left over.
        do {
            z.next_out = buffer.data();
            z.avail_out = (uInt)buffer.size();
            deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    // The stream never saw Z_FINISH, so deflateEnd reports it as ended early. The state is freed
    // all the same, and the result is not needed.
    deflateEnd(&z);
    size_t padded = 0;
    // Each stored block costs 5 bytes besides its data; the closing empty
    // block and the Adler-32 take 9.
    while (out.size() + 9 < payloadBytes) {
        // What is left for one stored block once the closing 9 bytes are set aside. With less than
        // 5 not even an empty block fits and the stream would end up to 4 bytes short, which is
        // why the caller checks the size.
        const size_t room = payloadBytes - 9 - out.size();
        if (room < 5)
            break;
        const size_t len = std::min<size_t>(room - 5, 65535);
        // A stored block that is not the last: a zero byte, the length with its low byte first,
        // then the complement of the length. An inflater rejects the block if the two do not
        // match.
        out.insert(out.end(), {0x00, (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)~len, (uint8_t)(~len >> 8)});
        out.insert(out.end(), len, 0);
        // The Adler-32 covers the inflated bytes, so the padding zeros count as much as the
        // deflated ones.
        adler = adler32(adler, zeros.data(), (uInt)len);
        padded += len;
    }
    // An empty stored block with the final bit set ends the deflate data.
    out.insert(out.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
    // The zlib trailer stores the checksum with its high byte first, unlike the block lengths
    // above.
    out.insert(out.end(), {(uint8_t)(adler >> 24), (uint8_t)(adler >> 16), (uint8_t)(adler >> 8), (uint8_t)adler});
    *inflated = zeroBytes + padded;
    return out;
}

// A line of /proc/self/status in KiB; -1 when missing.
long StatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(key);
    // The key includes its colon, as in "VmRSS:", so no longer field name can match. strtol skips
    // the blanks before the number and stops at the unit.
    while (std::fgets(line, sizeof(line), f))
        if (std::strncmp(line, key, n) == 0)
            value = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return value;
}

} // namespace

TEST(EmbedBudget, RecipeCapIsNineHundredThousandCharacters)
{
    SyncEvent ev;
    ev.pinned = true;
    ev.pinnedFiles = {"x.wav"};
    // Measured with the short name in place, so that the difference to 675,000 is the number of
    // letters to add. Each plain letter adds one byte to the JSON, and the recipe is not
    // compressed.
    const size_t base = EmbedFixtures::RecipeDocument(BuildRecipeElement({ev})).size();
    // 675,000 document bytes are exactly 900,000 Base64 characters.
    ev.pinnedFiles[0] = std::string(675000 - base, 'n') + "x.wav";
    const std::string at = BuildRecipeElement({ev});
    // Base64 turns 3 bytes into 4 characters: 675,000 / 3 * 4 = 900,000, with no padding. The cap
    // is therefore met exactly and still allowed.
    ASSERT_EQ(at.size(), 900000 + std::strlen("<TARNWELL_RECIPE></TARNWELL_RECIPE>"));
    // One byte more takes the Base64 text past the cap (to 900,004: it grows
    // by whole groups of four).
    ev.pinnedFiles[0] = "n" + ev.pinnedFiles[0];
    // A start value other than "" shows that the empty result really came from the builder.
    std::string over = "unset";
    EXPECT_EQ(Captured([&] { over = BuildRecipeElement({ev}); }),
              "[Recipe] blob too large to embed (900004 b64 bytes, 1 events) - skipping\n");
    EXPECT_EQ(over, "");
}

TEST(EmbedBudget, ManifestDropsTheScatterHitsBeforeItself)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    // Each hit carries twelve random floats, so 30000 of them stay over the cap even when
    // deflated.
    const ResultBlock layer = ScatterLayer(30000);
    std::string element;
    const std::string out = Captured([&] { element = BuildManifestElement({ev}, {layer}, 0.0, "", {}, true); });
    EXPECT_NE(out.find(" b64 bytes with the Scatter hits - writing it without them\n"), std::string::npos) << out;
    ASSERT_FALSE(element.empty());
    // The 64 characters leave room for the tags, which take 53 with the deflate attribute.
    EXPECT_LE(element.size(), kEmbedElementCap + 64);
    // Checked in the decoded document: the list of hits is gone while the layer and its sources
    // are still there.
    const std::string doc = EmbedFixtures::ManifestDocument(element);
    EXPECT_EQ(doc.find("scatterHits"), std::string::npos);
    EXPECT_NE(doc.find("scatterSources"), std::string::npos);

    // Without hits to give up the manifest goes, and says so.
    const SyncEvent named = ManyNames(30000);
    // A manifest without any layer is empty anyway, so one plain layer is needed for the empty
    // result to come from the cap.
    ResultBlock plain;
    std::string none = "unset";
    const std::string line = Captured([&] { none = BuildManifestElement({named}, {plain}, 0.0, "", {}, true); });
    EXPECT_EQ(none, "");
    EXPECT_NE(line.find("[Manifest] too large to embed ("), std::string::npos) << line;
    EXPECT_NE(line.find(" JSON, enc=deflate, 1 blocks) - skipping; the recipe still travels\n"), std::string::npos);
}

TEST(EmbedBudget, InjectPlacesTheManifestBeforeTheLastClosingTag)
{
    SyncEvent ev;
    ResultBlock r;
    // The expected texts below contain this element byte for byte, so the injection must be called
    // with the same events, layers, start and print id.
    const std::string m = BuildManifestElement({ev}, {r}, 0.0, "p", {}, true);
    ASSERT_FALSE(m.empty());
    struct Case { std::string host; std::string expected; };
    // An empty host gets the minimal iXML, whose last 10 characters are the closing tag and its
    // newline. With two roots the last closing tag is the one used. A host whose closing tag is
    // misspelled has no place for the element and comes back unchanged.
    const Case cases[] = {
        {"", std::string(kMinimalIXML).substr(0, std::strlen(kMinimalIXML) - 10) + "  " + m + "\n</BWFXML>\n"},
        {"<BWFXML><A/></BWFXML>\n", "<BWFXML><A/>  " + m + "\n</BWFXML>\n"},
        {"<BWFXML></BWFXML>\n<BWFXML>x</BWFXML>", "<BWFXML></BWFXML>\n<BWFXML>x  " + m + "\n</BWFXML>"},
        {"<BWFXML><A/></BWFXM>\n", "<BWFXML><A/></BWFXM>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InjectManifestIntoIXML(c.host, {ev}, {r}, 0.0, "p", {}), c.expected) << c.host;
    // The first case takes its expectation from kMinimalIXML itself and would follow any change to
    // it, so the text is written out here.
    EXPECT_EQ(std::string(kMinimalIXML), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n"
                                         "  <IXML_VERSION>1.5</IXML_VERSION>\n  <PROJECT>Tarnwell</PROJECT>\n</BWFXML>\n");
}

// Over the chunk budget: the scatter hits go, then the recipe, then the manifest.
TEST(EmbedBudget, ChunkBudgetOrderOfSacrifice)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    const LayerList layers = {ScatterLayer(6000)};
    const std::string full = BuildManifestElement({ev}, layers, 0.0, "", {}, true);
    const std::string lean = BuildManifestElement({ev}, layers, 0.0, "", {}, false);
    ASSERT_LT(lean.size(), full.size());
    // The full element has to pass its own cap, or the hits would already be dropped there and the
    // chunk budget would not be what is tested.
    ASSERT_LE(full.size(), kEmbedElementCap);

    // With the hits the chunk is one byte over; without them it fits.
    {
        // The budget check counts host + element + 4. This host makes that the budget + 1, and the
        // host 4 bytes below the limit less the element, further down, meets it exactly.
        const std::string host = HostOfSize(kIXMLChunkBudget - full.size() - 4 + 1);
        std::string out;
        const std::string line = Captured([&] { out = InjectManifestIntoIXML(host, {ev}, layers, 0.0, "", {}); });
        EXPECT_EQ(out, Inserted(host, lean));
        // The message gives host + element without the 4 extra bytes: budget + 1 - 4 is budget -
        // 3.
        EXPECT_NE(line.find("[Manifest] the whole chunk would be " + std::to_string(kIXMLChunkBudget - 3) +
                            " bytes with the Scatter hits - writing them out\n"),
                  std::string::npos)
            << line;
        // Exactly at the budget the hits stay.
        const std::string fits = HostOfSize(kIXMLChunkBudget - full.size() - 4);
        EXPECT_EQ(InjectManifestIntoIXML(fits, {ev}, layers, 0.0, "", {}), Inserted(fits, full));
    }

    // The recipe's line goes whole; the rest of the host stays byte for byte.
    SyncEvent plainEvent;
    ResultBlock plain;
    const std::string m = BuildManifestElement({plainEvent}, {plain}, 0.0, "", {}, true);
    // The indent and the CRLF belong to the line that must disappear. It is 100,039 bytes long: 2
    // + 17 + 100,000 + 18 + 2.
    const std::string recipeLine = "  <TARNWELL_RECIPE>" + std::string(100000, 'A') + "</TARNWELL_RECIPE>\r\n";
    const std::string head = "<BWFXML>\r\n  <IXML_VERSION>1.5</IXML_VERSION>\r\n";
    const std::string tail = "\r\n</BWFXML>\r\n";
    // The length of the note line that brings the host to 50 bytes over the budget once the
    // manifest is added. Its indent and tags take 15 of them, hence pad - 15 below. Dropping the
    // recipe line frees far more than the 50 needed.
    const size_t pad = kIXMLChunkBudget - m.size() - 4 + 50 - head.size() - recipeLine.size() - tail.size();
    const std::string note = "  <NOTE>" + std::string(pad - 15, 'n') + "</NOTE>";
    const std::string host = head + recipeLine + note + tail;
    ASSERT_EQ(host.size() + m.size() + 4, kIXMLChunkBudget + 50);
    std::string out;
    std::string line = Captured([&] { out = InjectManifestIntoIXML(host, {plainEvent}, {plain}, 0.0, "", {}); });
    // Neither the line before the recipe nor the one after it may lose its line ending or gain a
    // blank line.
    EXPECT_EQ(out, Inserted(head + note + tail, m));
    // The limit is written out as 950000 instead of being taken from kIXMLChunkBudget, so a
    // changed budget shows up here.
    EXPECT_PRED2(EndsWith, line, "[Manifest] dropping the recipe to fit the manifest (" + std::to_string(host.size()) + " + " +
                        std::to_string(m.size()) + " > 950000) - the manifest carries the same events\n");

    // Without a recipe to give up the host comes back as it was.
    const std::string big = HostOfSize(kIXMLChunkBudget - m.size() - 4 + 1);
    line = Captured([&] { out = InjectManifestIntoIXML(big, {plainEvent}, {plain}, 0.0, "", {}); });
    EXPECT_EQ(out, big);
    EXPECT_PRED2(EndsWith, line, "[Manifest] will not fit the iXML budget even alone (" + std::to_string(m.size()) +
                        " b64) - skipping; " + std::to_string(big.size()) + "-byte host kept intact\n");
    // Nor when the recipe is too small to make room.
    const std::string small = head + "  <TARNWELL_RECIPE>AA</TARNWELL_RECIPE>\r\n" +
                              HostOfSize(kIXMLChunkBudget - m.size() + 50).substr(head.size());
    EXPECT_EQ(InjectManifestIntoIXML(small, {plainEvent}, {plain}, 0.0, "", {}), small);
}

// A small payload that would inflate past the cap is refused after four
// tries, never holding more than one buffer of at most 32 MiB.
TEST(EmbedBudget, InflateBombIsRefusedWithinTheCap)
{
    size_t inflated = 0;
    // 40 MiB of zeros lie well past the 32 MiB cap, while the payload is exactly 100,000 bytes so
    // that the buffer sizes below are round numbers.
    const std::vector<uint8_t> bomb = ZlibBomb(100000, 40u << 20, &inflated);
    ASSERT_EQ(bomb.size(), 100000u);
    ASSERT_GT(inflated, kInflateCap);

    std::vector<size_t> tried;
    std::string doc;
    std::string line = Captured([&] { EXPECT_FALSE(InflateManifestPayload(bomb, doc, &tried)); });
    // The first buffer is 16 times the payload, 1,600,000 bytes, and each further one is four
    // times the last. The fourth would be 102,400,000 and is cut to the cap of 33,554,432. When
    // that overflows too, there is no further try.
    EXPECT_EQ(tried, (std::vector<size_t>{1600000, 6400000, 25600000, 33554432}));
    EXPECT_EQ(line, "[Manifest] payload inflates past 32 MB - refused (audit S6)\n");
    EXPECT_TRUE(doc.empty());

    const std::string element = "<TARNWELL_MANIFEST enc=\"deflate\">" + Base64Encode(bomb.data(), bomb.size()) +
                                "</TARNWELL_MANIFEST>";
    // Writing 5 to clear_refs makes Linux reset the process's peak resident size, so that VmHWM
    // speaks of this parse and not of earlier tests.
    bool resetPeak = false;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        resetPeak = std::fputs("5", f) >= 0;
        // The write is buffered and may reach the kernel only on closing, so the result of fclose
        // counts as well.
        resetPeak = std::fclose(f) == 0 && resetPeak;
    }
    const long before = StatusKiB("VmRSS:");
    RenderManifest m;
    line = Captured([&] { EXPECT_FALSE(ParseManifestFromIXML(element, m)); });
    EXPECT_EQ(line, "[Manifest] payload inflates past 32 MB - refused (audit S6)\n");
    const long peak = StatusKiB("VmHWM:");
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    resetPeak = false; // the sanitizers' allocators keep freed memory
#endif
    // Without the reset, or where /proc gives no figures, the peak says nothing about this parse
    // and the check is left out.
    if (resetPeak && before > 0 && peak > 0) {
        // One buffer of 32 MiB and some 8 MiB for the rest fit under this limit. Keeping the third
        // buffer of 25,600,000 bytes beside the fourth would come to about 56 MiB and fail.
        EXPECT_LT(peak - before, 40L * 1024) << "peak grew by " << (peak - before) << " KiB";
    }
}

TEST(EmbedBudget, InflateSmallPayloadsStartAtTheMinimumBuffer)
{
    const std::string doc = "{ \"results\": [ {} ] }";
    // compress2 takes the room available in len and leaves the packed length there, hence the
    // resize afterwards.
    uLongf len = compressBound((uLong)doc.size());
    std::vector<uint8_t> packed(len);
    ASSERT_EQ(compress2(packed.data(), &len, (const Bytef*)doc.data(), (uLong)doc.size(), 9), Z_OK);
    packed.resize(len);
    // zlib itself writes the two bytes that ZlibBomb puts in by hand.
    EXPECT_EQ(packed[0], 0x78);
    EXPECT_EQ(packed[1], 0xDA);
    std::vector<size_t> tried;
    std::string out;
    ASSERT_TRUE(InflateManifestPayload(packed, out, &tried));
    EXPECT_EQ(out, doc);
    // Sixteen times so short a payload would be a few hundred bytes, so the minimum applies and
    // the first try is enough. The braces make a list of one size; parentheses would make that
    // many zeros.
    EXPECT_EQ(tried, std::vector<size_t>{kInflateMinBuffer});
}

// A few hundred kilobytes of empty objects would ask for gigabytes of events
// and layers: refused before any is made.
TEST(EmbedBudget, EmptyObjectFloodsAreRefused)
{
    // The first object takes 2 characters and each later one 3, so n objects end at character 3n -
    // 1. The shorter lists below are cut from this text at such a point, never inside an object.
    std::string results;
    for (int i = 0; i < 200000; i++)
        results += i ? ",{}" : "{}";
    const std::string doc = "{ \"results\": [" + results + "] }";
    RenderManifest m;
    // The line printed gives the counts found in the JSON, and the empty results show that nothing
    // was built from them.
    std::string line = Captured([&] { EXPECT_FALSE(ParseManifestFromIXML(EmbedFixtures::RawManifestElement(doc), m)); });
    EXPECT_EQ(line, "[Manifest] 0 events and 200000 layers in " + std::to_string(doc.size()) + " JSON bytes - refused\n");
    EXPECT_TRUE(m.results.empty());

    const std::string recipe = "{ \"events\": [" + results.substr(0, 110000 * 3 - 1) + "] }";
    std::vector<SyncEvent> events;
    line = Captured([&] {
        EXPECT_FALSE(ParseRecipeFromIXML("<TARNWELL_RECIPE>" + Base64Encode(recipe.data(), recipe.size()) +
                                             "</TARNWELL_RECIPE>",
                                         events));
    });
    EXPECT_EQ(line, "[Recipe] 110000 events and 0 layers in " + std::to_string(recipe.size()) +
                        " JSON bytes - refused\n");
    EXPECT_TRUE(events.empty());

    // Nested inside one event, bounce sources and kept layers count too.
    const std::string nested = "{ \"events\": [ { \"alloy\": true, \"preAlloy\": [" + results.substr(0, 100000 * 3 - 1) +
                               "], \"bounceSource\": [ { \"bounceSource\": [" + results.substr(0, 60000 * 3 - 1) +
                               "] } ] } ], \"results\": [ {} ] }";
    line = Captured([&] { EXPECT_FALSE(ParseManifestFromIXML(EmbedFixtures::RawManifestElement(nested), m)); });
    EXPECT_EQ(line, "[Manifest] 60002 events and 100001 layers in " + std::to_string(nested.size()) +
                        " JSON bytes - refused\n");
}
