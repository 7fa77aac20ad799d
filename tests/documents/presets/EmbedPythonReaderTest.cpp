// A delivered file's recipe and manifest as an outside reader sees them: a
// standard-library Python script walks the RIFF chunks, parses the iXML with
// xml.etree, decodes both elements and inflates the manifest with zlib.
#include "documents/presets/EmbeddedManifest.h"

#include "model/FileResolver.h"
#include "model/TextCodecs.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

namespace {

// Arguments: the file, the number of events, the number of layers, t0, and the file ids of the
// recipe and of the manifest, each joined by commas. On success it prints "ok" and whether the
// iXML chunk lies before ("inline") or after the audio data. A failed assert ends Python with a
// nonzero status and a traceback. Chunks are walked with their pad byte, so a wrongly padded odd
// chunk would throw off what follows it.
const char* kEmbedReaderScript = R"PY(
import base64, json, re, struct, sys, zlib
import xml.etree.ElementTree as ET

path, n_events, n_results, t0 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
recipe_ids, manifest_ids = sys.argv[5].split(','), sys.argv[6].split(',')
data = open(path, 'rb').read()
assert data[:4] == b'RIFF' and data[8:12] == b'WAVE', 'not a WAV file'
pos, found, data_at = 12, [], None
while pos + 8 <= len(data):
    cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
    if cid == b'data':
        data_at = pos
    if cid == b'iXML':
        found.append((pos, data[pos + 8:pos + 8 + size]))
    pos += 8 + size + (size & 1)
assert len(found) == 1, 'expected one iXML chunk'
where = 'after' if found[0][0] > data_at else 'inline'
root = ET.fromstring(found[0][1].rstrip(b'\0'))
assert root.tag == 'BWFXML'

def check_refs(doc, ids):
    refs = doc['fileRefs']
    got = [r['id'] for r in refs]
    assert got == sorted(got), 'ids not sorted'
    assert got == sorted(ids), 'ids %r, expected %r' % (got, sorted(ids))
    for r in refs:
        assert isinstance(r['hash'], str) and re.fullmatch('[0-9a-f]{16}', r['hash']), r
        assert isinstance(r['size'], str) and r['size'].isdigit(), r
        assert isinstance(r['path'], str) and r['path'] and '/' not in r['path'] and '\\' not in r['path'], r

recipe = json.loads(base64.b64decode(root.find('TARNWELL_RECIPE').text, validate=True))
assert recipe['tw_recipe_version'] == 1 and recipe['app'] == 'Tarnwell' and isinstance(recipe['app_version'], str)
assert len(recipe['events']) == n_events
check_refs(recipe, recipe_ids)

element = root.find('TARNWELL_MANIFEST')
assert element.get('enc') == 'deflate'
payload = base64.b64decode(element.text, validate=True)
assert payload[:2] == b'\x78\xda', 'not a zlib stream at level 9'
manifest = json.loads(zlib.decompress(payload))
assert manifest['tw_manifest_version'] == 1 and manifest['app'] == 'Tarnwell'
assert manifest['printId'] == 'TWP-1'
assert abs(manifest['t0'] - t0) < 1e-6
assert len(manifest['events']) == n_events and len(manifest['results']) == n_results
check_refs(manifest, manifest_ids)
print('ok', where)
)PY";

// Writes a tenth of a second of stereo audio with the iXML chunk in front of it. libsndfile takes
// custom chunks only before the first audio is written, so sf_set_chunk must stay ahead of
// sf_writef_float.
bool WriteWithSndfile(const std::string& path, const std::string& ixml)
{
    SF_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    SF_CHUNK_INFO chunk;
    std::memset(&chunk, 0, sizeof(chunk));
    std::memcpy(chunk.id, "iXML", 4);
    chunk.id_size = 4;
    chunk.datalen = (unsigned)ixml.size();
    // The chunk wants a pointer to writable bytes, so it gets a copy of the const text.
    std::string bytes = ixml;
    chunk.data = bytes.data();
    const bool set = sf_set_chunk(f, &chunk) == SF_ERR_NO_ERROR;
    std::vector<float> audio(4800 * 2, 0.25f);
    sf_writef_float(f, audio.data(), 4800);
    sf_close(f);
    return set;
}

std::string ReadBack(const std::string& path)
{
    SF_INFO info;
    // libsndfile expects the format field to be zero when opening a file to read, and fills the
    // struct in itself.
    std::memset(&info, 0, sizeof(info));
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    const std::string ixml = ReadIXMLChunk(f);
    if (f)
        sf_close(f);
    return ixml;
}

// The set gives the ids sorted and without duplicates, and the script compares them as a sorted
// list. The result goes into the command line unquoted, so it must be neither empty nor contain
// blanks.
std::string Joined(const std::set<std::string>& ids)
{
    std::string out;
    for (const std::string& id : ids)
        out += (out.empty() ? "" : ",") + id;
    return out;
}

} // namespace

TEST(EmbedPythonReader, BothElementsReadOutsideTheProgram)
{
    if (!TestShell::HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    // Ids of this test only: the resolver is shared by the whole process.
    SyncEvent spot;
    // With the start at 10 this event is expected back at 1.0, which the last check of the test
    // relies on.
    spot.time = 11.0f;
    spot.pinned = true;
    spot.pinnedFiles = {"/lib/Doors/slam.wav", "C:\\lib\\Doors\\latch.wav"};
    spot.pinnedFileIds = {"7a00000000000002", "7a00000000000001"};
    SyncEvent clip;
    clip.time = 12.0f;
    clip.shape = ShapeType::Clip;
    clip.pinned = true;
    CopyText(clip.pinnedFile, "/bounces/take.wav");
    clip.pinnedFileId = "7a00000000000003";
    SyncEvent nested;
    nested.pinned = true;
    nested.pinnedFiles = {"/lib/Metal/ring.wav"};
    nested.pinnedFileIds = {"7a00000000000004"};
    clip.bounceSource = {nested};
    ResultBlock a, b, c;
    a.eventIdx = 0;
    a.filepath = "/lib/Doors/slam.wav";
    // The same id as the first pinned file of spot: a file used by both an event and a layer may
    // be listed only once.
    a.fileId = "7a00000000000002";
    b.eventIdx = 1;
    b.filepath = "/lib/Wood/creak.wav";
    b.fileId = "7a00000000000005";
    c.eventIdx = 1;
    c.procMode = ProcMode::Scatter;
    c.scatterParts.Edit().sources = {{"/lib/Gravel/g.wav", "7a00000000000006", "g"}};
    const std::vector<SyncEvent> events = {spot, clip};
    const LayerList results = {a, b, c};
    std::set<std::string> recipeIds;
    CollectEventFileIds(events, recipeIds);
    // The manifest refers to the files of its events and also to those of its layers. The two ids
    // added below occur only in layers, one as a layer's own file and one as a scatter source.
    std::set<std::string> manifestIds = recipeIds;
    for (const char* id : {"7a00000000000005", "7a00000000000006"})
        manifestIds.insert(id);
    // The script demands a hash, a size and a path for each reference. An id the resolver does not
    // know would be written with an empty path and neither of the others, so all of them are
    // registered first. The folders in these paths must not reach the file, which the script
    // checks too.
    for (const std::string& id : manifestIds)
        GetFileResolver().RegisterKnown(FileRef{id, "/lib/Stored/" + id + ".wav", 0x1234abcdull, 96000});

    std::string host = kMinimalIXML;
    // The recipe goes in by hand before the closing tag. The injection then adds the manifest
    // behind it, as both belong in the same chunk.
    host.insert(host.rfind("</BWFXML>"), "  " + BuildRecipeElement(events) + "\n");
    std::string ixml = InjectManifestIntoIXML(host, events, results, 10.0, "TWP-1", {});
    ixml += ' '; // an odd size, so the chunk gets its pad byte
    // The injection hands the host back unchanged when it adds nothing, so this is checked before
    // any file is written.
    ASSERT_NE(ixml.find("<TARNWELL_MANIFEST"), std::string::npos);

    const std::string dir = TestEnv::MakeScratchDir("embed-python");
    const std::string script = dir + "/read_embedded.py";
    ASSERT_TRUE(TestEnv::WriteBytes(script, kEmbedReaderScript));
    const std::string inlinePath = dir + "/inline.wav";
    ASSERT_TRUE(WriteWithSndfile(inlinePath, ixml));
    WavFixture::Spec spec = WavFixture::FloatSpec(2, 48000, 4800, WavFixture::Sine(440, 48000));
    // The same text as in the other file, this time behind the audio data. libsndfile wrote the
    // first file and the fixture writes this one.
    spec.chunks = {{"iXML", ixml, true}};
    const std::string afterPath = WavFixture::WriteChecked(dir + "/after.wav", spec);

    for (const auto& [path, where] : {std::pair{inlinePath, "inline"}, std::pair{afterPath, "after"}}) {
        // The start value is not a success, so a run that never sets the status fails.
        int status = -1;
        // 2, 3 and 10 stand for the two events, the three layers and the start. Error output is
        // merged in, so a traceback shows up in the failure message.
        const std::string out = TestShell::Run(TestShell::Python() + " '" + script + "' '" + path + "' 2 3 10 " + Joined(recipeIds) +
                                                   " " + Joined(manifestIds) + " 2>&1",
                                               &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, std::string("ok ") + where + "\n");
    }

    // And the program's own reader through libsndfile.
    const std::string back = ReadBack(inlinePath);
    std::vector<SyncEvent> recipe;
    ASSERT_TRUE(ParseRecipeFromIXML(back, recipe));
    EXPECT_EQ(recipe.size(), 2u);
    RenderManifest m;
    ASSERT_TRUE(ParseManifestFromIXML(back, m));
    EXPECT_EQ(m.results.size(), 3u);
    // The manifest keeps times relative to its start: 11 - 10 = 1.
    EXPECT_EQ(m.events[0].time, 1.0f);
}
