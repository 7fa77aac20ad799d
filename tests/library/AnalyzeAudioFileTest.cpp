/*
 * Writes small audio files with a known signal or known chunks, runs AnalyzeAudioFile on them and
 * compares the record it fills with values worked out from the input or reported by sox, ffprobe
 * and mediainfo. Fixture puts its WAV files in one directory shared by the whole run, so file
 * names must stay distinct between tests; WriteSndfile covers formats that need libsndfile. The
 * tests go from refused inputs and format fields through embedded text to the measured signal,
 * then to corrupt samples and concurrent use. A failed analysis can still leave metadata in the
 * record, so the tests check the return value and the fields separately.
 */
#include "library/AnalyzeAudioFile.h"
#include "library/ChannelInterpretation.h"
#include "library/LibraryState.h"
#include "library/LibrarySummary.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kTwoPi = 6.283185307179586;

// The directory is made on the first call and remembered in a function-local static, so later
// calls add to it. The check has no lock: call this from the test's own thread, as the threaded
// test does by building its files before it starts workers.
std::string Fixture(const std::string& name, const WavFixture::Spec& spec)
{
    static std::string s_dir;
    if (s_dir.empty())
        s_dir = TestEnv::MakeScratchDir("analyze");
    return WavFixture::WriteChecked(s_dir + "/" + name, spec);
}

// Writes float samples through libsndfile in any format it can write.
std::string WriteSndfile(const std::string& name, int format, int channels, int rate,
                         const std::vector<float>& interleaved)
{
    const std::string path = TestEnv::MakeScratchDir("sf") + "/" + name;
    SF_INFO info;
    // Clears the fields that are not set below, so sf_open sees no leftover stack contents.
    memset(&info, 0, sizeof(info));
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // last open error. A fatal ASSERT cannot be used in a function that returns a value, hence the
    // separate test and return below.
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (!sf)
        return path;
    // The count is in frames, not samples: 9600 interleaved stereo samples are 4800 frames. The
    // file must be closed before it is analysed, because closing completes the header.
    sf_writef_float(sf, interleaved.data(), (sf_count_t)(interleaved.size() / channels));
    sf_close(sf);
    return path;
}

// Value after a "key" line in sox stats output.
double SoxStat(const std::string& stats, const std::string& key)
{
    // The first occurrence of the key counts, and strtod skips the blanks between it and the
    // number. A missing key gives NAN, which fails any EXPECT_NEAR it reaches instead of passing
    // unnoticed.
    const size_t at = stats.find(key);
    if (at == std::string::npos)
        return NAN;
    return strtod(stats.c_str() + at + key.size(), nullptr);
}

// Exact equality without tolerance, since the same file must give the same numbers on any thread.
// A NaN in a float compared with == makes a record differ even from itself, while bandEnergy is
// compared as bytes. The fields mmGroup, mmRole and interpret are not compared, and a field added
// to AudioFileInfo is covered only once it is listed here.
bool SameRecord(const AudioFileInfo& a, const AudioFileInfo& b)
{
    return a.path == b.path && a.name == b.name && a.description == b.description &&
           a.keywords == b.keywords && a.fileId == b.fileId && a.contentHash == b.contentHash &&
           a.fileSize == b.fileSize && a.mtime == b.mtime && a.duration == b.duration &&
           a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitDepth == b.bitDepth &&
           a.layoutClass == b.layoutClass && memcmp(a.bandEnergy, b.bandEnergy, sizeof(a.bandEnergy)) == 0 &&
           a.centroid == b.centroid && a.highRatio == b.highRatio && a.weight == b.weight &&
           a.dynamicsDb == b.dynamicsDb && a.peakPos == b.peakPos && a.zeroCross == b.zeroCross &&
           a.crestDb == b.crestDb && a.rmsDb == b.rmsDb && a.timeCentroid == b.timeCentroid &&
           a.flux == b.flux && a.pitchHz == b.pitchHz && a.midiNote == b.midiNote &&
           a.pitchCents == b.pitchCents && a.pitchConfidence == b.pitchConfidence &&
           a.flatness == b.flatness && a.harmonicity == b.harmonicity &&
           a.inharmonicity == b.inharmonicity && a.onsetPos == b.onsetPos && a.attackTime == b.attackTime;
}

// The measured fields of a fresh record.
void ExpectMeasuredDefaults(const AudioFileInfo& a)
{
    // The expected values come from a default-constructed record, so a changed default in the type
    // needs no change here. Only bandEnergy is held to a literal zero.
    const AudioFileInfo d;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a.bandEnergy[i], 0.0f);
    EXPECT_EQ(a.centroid, d.centroid);
    EXPECT_EQ(a.weight, d.weight);
    EXPECT_EQ(a.rmsDb, d.rmsDb);
    EXPECT_EQ(a.crestDb, d.crestDb);
    EXPECT_EQ(a.timeCentroid, d.timeCentroid);
    EXPECT_EQ(a.zeroCross, d.zeroCross);
    EXPECT_EQ(a.midiNote, d.midiNote);
    EXPECT_EQ(a.pitchConfidence, d.pitchConfidence);
    EXPECT_EQ(a.attackTime, d.attackTime);
}

} // namespace

// -- Opening and format --------------------------------------------------------

TEST(AnalyzeAudioFile, UnreadableInputsLeaveTheRecordUntouched)
{
    const std::string dir = TestEnv::MakeScratchDir("bad");
    // The explicit length of 20 is needed because the size field holds NUL bytes, which would end
    // a plain C string after five characters. The header announces 16 bytes after itself while 12
    // follow, and none of them is a format chunk.
    TestEnv::WriteBytes(dir + "/garbage.wav", std::string("RIFF\x10\0\0\0WAVEjunkjunk", 20));
    WavFixture::Spec empty;
    // A WAV with a header but no frames, which has to be refused like a damaged one.
    empty.frames = 0;
    const std::string emptyWav = Fixture("empty.wav", empty);
    std::string truncated = WavFixture::Build(WavFixture::Spec());
    // Thirty bytes are fewer than the 44 of the plain PCM WAV header, so the file ends before any
    // sample data.
    truncated.resize(30);
    TestEnv::WriteBytes(dir + "/truncated.wav", truncated);
    const std::string fifo = dir + "/fifo.wav";
    // A blocking open of a FIFO for reading waits until a writer appears, and none does here. An
    // analyser that got as far as such an open would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& p : {dir + "/missing.wav", dir + "/garbage.wav", emptyWav,
                                 dir + "/truncated.wav", dir, fifo, std::string()}) {
        AudioFileInfo info;
        // Set beforehand so that a record left alone can be told from one that was cleared; an
        // empty description would look the same in both cases.
        info.description = "kept";
        AnalysisScratch scratch;
        EXPECT_FALSE(AnalyzeAudioFile(p, info, &scratch)) << p;
        EXPECT_TRUE(info.path.empty()) << p;
        EXPECT_EQ(info.description, "kept");
        EXPECT_EQ(info.channels, 0);
        EXPECT_EQ(info.mtime, 0);
    }
}

// Covers the mapping directly on the function and then through files libsndfile wrote. Linear PCM
// and float subtypes give their stored width; the compressed ones give 16, even where the name
// carries another number, such as SF_FORMAT_ALAC_24.
TEST(AnalyzeAudioFile, BitDepthTable)
{
    struct Case { int sub; int bits; };
    const Case cases[] = {
        {SF_FORMAT_PCM_S8, 8}, {SF_FORMAT_PCM_16, 16}, {SF_FORMAT_PCM_24, 24}, {SF_FORMAT_PCM_32, 32},
        {SF_FORMAT_PCM_U8, 8}, {SF_FORMAT_FLOAT, 32}, {SF_FORMAT_DOUBLE, 64},
        {SF_FORMAT_ULAW, 16}, {SF_FORMAT_ALAW, 16}, {SF_FORMAT_IMA_ADPCM, 16}, {SF_FORMAT_MS_ADPCM, 16},
        {SF_FORMAT_GSM610, 16}, {SF_FORMAT_VOX_ADPCM, 16}, {SF_FORMAT_NMS_ADPCM_16, 16},
        {SF_FORMAT_NMS_ADPCM_24, 16}, {SF_FORMAT_NMS_ADPCM_32, 16}, {SF_FORMAT_G721_32, 16},
        {SF_FORMAT_G723_24, 16}, {SF_FORMAT_G723_40, 16}, {SF_FORMAT_DWVW_12, 16},
        {SF_FORMAT_DWVW_16, 16}, {SF_FORMAT_DWVW_24, 16}, {SF_FORMAT_DWVW_N, 16},
        {SF_FORMAT_DPCM_8, 16}, {SF_FORMAT_DPCM_16, 16}, {SF_FORMAT_VORBIS, 16}, {SF_FORMAT_OPUS, 16},
        {SF_FORMAT_ALAC_16, 16}, {SF_FORMAT_ALAC_20, 16}, {SF_FORMAT_ALAC_24, 16},
        {SF_FORMAT_ALAC_32, 16}, {SF_FORMAT_MPEG_LAYER_I, 16}, {SF_FORMAT_MPEG_LAYER_II, 16},
        {SF_FORMAT_MPEG_LAYER_III, 16}, {0, 16},
    };
    for (const Case& c : cases) {
        // The zero entry stands for a format without a subtype, which falls back to 16.
        EXPECT_EQ(BitDepthOfFormat(c.sub), c.bits) << std::hex << c.sub;
        // libsndfile keeps the container type in other bits of the same integer, so adding
        // SF_FORMAT_WAV must not change the answer. Without masking, no full format would match a
        // table entry.
        EXPECT_EQ(BitDepthOfFormat(SF_FORMAT_WAV | c.sub), c.bits) << std::hex << c.sub;
    }

    // Real files: the table is applied to what libsndfile reports.
    std::vector<float> tone(4800);
    // 4800 samples at 48 kHz last 0.1 s, which is the duration expected of every format below.
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = 0.5f * (float)std::sin(kTwoPi * 440.0 * i / 48000.0);
    struct FileCase { const char* name; int format; int bits; };
    const FileCase files[] = {
        {"d64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 64},
        {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
        {"p24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
        {"v.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 16},
    };
    for (const FileCase& f : files) {
        const std::string path = WriteSndfile(f.name, f.format, 1, 48000, tone);
        AudioFileInfo info;
        EXPECT_TRUE(AnalyzeAudioFile(path, info, nullptr)) << f.name;
        EXPECT_EQ(info.bitDepth, f.bits) << f.name;
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.sampleRate, 48000.0f);
        EXPECT_NEAR(info.duration, 0.1f, 0.002f) << f.name; // Vorbis may pad a little
    }
}

TEST(AnalyzeAudioFile, FormatNameIdentityAndLayoutClass)
{
    struct Case {
        const char* name; int channels; uint32_t mask; bool ambi; int32_t layoutClass;
    };
    // A class of -1 means the file says nothing usable and the channel count decides; 0 means it
    // does say something, but no class fits. The mask 0x3F sets six speaker bits and 0x63F eight.
    // Clearing the LFE bit 0x8 from the latter leaves seven, to match the seven channels.
    const Case cases[] = {
        {"mono.wav", 1, 0, false, -1},
        {"stereo.wav", 2, 0, false, -1},
        {"stereo-mask.wav", 2, 0x3, false, -1},   // the map is not consulted below 3 channels
        {"six-nomap.wav", 6, 0, false, -1},       // roles by count, not from the file
        {"five-one.wav", 6, 0x3F, false, 6},
        {"seven.wav", 7, 0x63F & ~0x8u, false, 0}, // 7 channels with a map: no class
        {"seven-one.wav", 8, 0x63F, false, 7},
        {"ambix.wav", 4, 0, true, 10},
    };
    for (const Case& c : cases) {
        WavFixture::Spec spec;
        spec.channels = c.channels;
        spec.channelMask = c.mask;
        spec.ambisonicSubformat = c.ambi;
        // A speaker mask and the ambisonic subformat exist only in the extensible WAV header, so
        // these cases change container. The others keep the fixture's default.
        if (c.mask || c.ambi)
            spec.container = WavFixture::Container::WavEx;
        spec.frames = 4096;
        spec.gen = WavFixture::Sine(500.0, 48000.0, 0.25);
        const std::string path = Fixture(c.name, spec);
        AudioFileInfo info;
        EXPECT_TRUE(AnalyzeAudioFile(path, info, nullptr)) << c.name;
        EXPECT_EQ(info.layoutClass, c.layoutClass) << c.name;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.path, path);
        EXPECT_EQ(info.bitDepth, 16);
        EXPECT_FLOAT_EQ(info.duration, 4096.0f / 48000.0f);
        // Read from the file system separately, so size and time are checked against an
        // independent source. The record keeps whole seconds, so the nanosecond part is left out
        // of the comparison.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(info.mtime, (int64_t)st.st_mtim.tv_sec);
        EXPECT_EQ(info.fileSize, (uint64_t)st.st_size);
        EXPECT_NE(info.contentHash, 0u);
        // The identity is text: exactly 16 characters, all of them lower-case hex digits. The
        // search below returns npos only when no other character occurs.
        EXPECT_EQ(info.fileId.size(), 16u) << c.name;
        EXPECT_EQ(info.fileId.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(info.mmGroup, 0u); // never written here
        EXPECT_EQ(info.mmRole, -1);
        EXPECT_EQ(info.interpret, 0);
    }

    WavFixture::Spec spec;
    spec.gen = WavFixture::Sine(500.0, 48000.0, 0.25);
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("rain.on.roof.wav", spec), info, nullptr));
    EXPECT_EQ(info.name, "rain.on.roof"); // only the last extension goes
}

// The record, the layout name, the library summary and the playback reading
// must agree on what the file's iXML tracks say, so a first-order export whose
// tracks carry only FUNCTION texts is never listed as quad and played as one.
TEST(AnalyzeAudioFile, IXMLTracksGiveTheSameLayoutToRecordSummaryAndPlayback)
{
    struct Case {
        const char* file; int channels; std::vector<std::string> names, functions;
        int32_t layoutClass; const char* layoutName; const char* summary; bool ambi, discrete;
    };
    const Case cases[] = {
        {"foa-functions.wav", 4, {}, {"ACN0-FOA", "ACN1-FOA", "ACN2-FOA", "ACN3-FOA"}, 10, "ambisonic", "1 ambisonic",
         true, false},
        // Bare component numbers, as some recorders write them.
        {"acn-functions.wav", 4, {}, {"ACN0", "ACN1", "ACN2", "ACN3"}, 10, "ambisonic", "1 ambisonic", true, false},
        {"wxyz-names.wav", 4, {"W", "X", "Y", "Z"}, {}, 10, "ambisonic", "1 ambisonic", true, false},
        // Stems, not speakers: independent tracks, whatever the count suggests.
        {"stems.wav", 6, {"Dialog", "Music", "Effects", "Foley", "Ambience", "Extra"}, {}, 0, "6ch", "1 multi", false,
         true},
        {"film-51.wav", 6, {}, {"L-5.1", "C-5.1", "R-5.1", "Ls-5.1", "Rs-5.1", "LFE-5.1"}, 6, "5.1", "1 5.1", false,
         false},
        // No tracks: the count decides, and the record says so.
        {"quad.wav", 4, {}, {}, -1, "quad", "1 quad", false, false},
    };
    for (const Case& c : cases) {
        WavFixture::Spec spec;
        spec.channels = c.channels;
        spec.container = WavFixture::Container::WavEx; // mask 0, as such exports write
        spec.frames = 4096;
        spec.gen = WavFixture::Sine(500.0, 48000.0, 0.25);
        // With neither list filled no iXML chunk is added at all, which is the quad case. A list
        // that is filled needs one entry per channel, because the loop indexes it by channel.
        if (!c.names.empty() || !c.functions.empty()) {
            std::string x = "<?xml version=\"1.0\"?><BWFXML><TRACK_LIST>";
            for (int i = 0; i < c.channels; ++i) {
                // CHANNEL_INDEX counts from 1, so loop index 0 describes channel 1.
                x += "<TRACK><CHANNEL_INDEX>" + std::to_string(i + 1) + "</CHANNEL_INDEX>";
                if (!c.names.empty())
                    x += "<NAME>" + c.names[(size_t)i] + "</NAME>";
                if (!c.functions.empty())
                    x += "<FUNCTION>" + c.functions[(size_t)i] + "</FUNCTION>";
                x += "</TRACK>";
            }
            spec.chunks.push_back({"iXML", x + "</TRACK_LIST></BWFXML>"});
        }
        const std::string path = Fixture(c.file, spec);

        AudioFileInfo info;
        ASSERT_TRUE(AnalyzeAudioFile(path, info, nullptr)) << c.file;
        EXPECT_EQ(info.layoutClass, c.layoutClass) << c.file;

        // The record is put in a library before the map is refreshed, and only then is the layout
        // name asked for by path. Building the summary from the same entry makes both texts depend
        // on what the analysis stored.
        LibraryState st;
        st.libraries.resize(1);
        st.libraries[0].files.push_back(info);
        st.RefreshInterpretMap();
        EXPECT_EQ(st.LayoutNameForPath(path), c.layoutName) << c.file;
        BuildLayoutSummary(st.libraries[0]);
        EXPECT_EQ(st.libraries[0].layoutSummary, c.summary) << c.file;

        SNDFILE* sf = nullptr;
        SF_INFO sfi{};
        sf = sf_open(path.c_str(), SFM_READ, &sfi);
        ASSERT_NE(sf, nullptr) << c.file;
        // Takes the open handle as well as the path, so the file is closed only after the layout
        // has been resolved.
        const Downmix::Layout played = Downmix::ResolvePath(sf, path, sfi.channels);
        sf_close(sf);
        EXPECT_EQ(played.ambisonic, c.ambi) << c.file;
        EXPECT_EQ(played.discrete, c.discrete) << c.file;
        // Playback has to settle on a class even when the record leaves it to the count. The only
        // -1 case here has 4 channels, hence quad; a count-only case with another number of
        // channels would need its own expected class.
        EXPECT_EQ((int32_t)Downmix::ClassOfLayout(played, c.channels),
                  c.layoutClass == -1 ? (int32_t)Downmix::kClassQuad : c.layoutClass) << c.file;
    }
}

// -- Embedded metadata ---------------------------------------------------------

namespace {

// One file to build, given as its chunks, and the exact description and keywords the record must
// hold afterwards.
struct MetaCase {
    const char* file;
    std::string bext;  // description; empty: no bext chunk
    // This flag alone decides whether the chunk is written. One case sets it with an empty bext
    // text, to get a chunk whose description is blank.
    bool hasBext;
    std::vector<std::pair<std::string, std::string>> info;
    std::string ixml;
    const char* description;
    const char* keywords;
};

} // namespace

TEST(AnalyzeAudioFile, EmbeddedTextIsMergedInOrder)
{
    // In the ixml.wav case the RIFF comment "take 3" comes first, then the decoded and trimmed
    // Description. Notes repeats "take 3", which is already contained and adds nothing. Keywords,
    // Category, SubCategory and CatID follow in that order, and WOOD is still added after "door
    // wood".
    const std::string ixmlBody =
        "<?xml version=\"1.0\"?><BWFXML><USER><Description>Door slam &amp; rattle  \n</Description>"
        "<Notes>take 3</Notes><Keywords>door wood</Keywords><Category>DOORS</Category>"
        "<SubCategory>WOOD</SubCategory><CatID>DOORWood</CatID></USER></BWFXML>";
    const MetaCase cases[] = {
        // bext wins as description (taken unchanged, trailing blank included); a comment
        // it already contains is not added again; INFO fields become keywords in order.
        {"bext-comment-contained.wav", "Heavy door slam ", true,
         {{"INAM", "Slam"}, {"ICMT", "door slam"}, {"IART", "Foley Co"}, {"IPRD", "Doors Vol 1"}, {"IGNR", "SFX"}},
         "", "Heavy door slam ", "Slam Foley Co Doors Vol 1 SFX"},
        {"bext-comment-new.wav", "Heavy door", true, {{"ICMT", "recorded indoors\r\n"}},
         "", "Heavy door recorded indoors", ""},
        // No bext, empty comment: the title is the description and a keyword.
        {"title-only.wav", "", false, {{"INAM", "Creaky gate"}, {"IGNR", "Foley"}},
         "", "Creaky gate", "Creaky gate Foley"},
        // iXML fields merge after the RIFF strings; entities are decoded and the
        // trailing white space of each value dropped.
        {"ixml.wav", "", false, {{"ICMT", "take 3"}},
         ixmlBody, "take 3 Door slam & rattle", "door wood DOORS WOOD DOORWood"},
        // An empty bext description leaves room for the title.
        {"empty-bext.wav", "", true, {{"INAM", "Wind"}}, "", "Wind", "Wind"},
    };
    for (const MetaCase& c : cases) {
        WavFixture::Spec spec;
        spec.gen = WavFixture::Sine(300.0, 48000.0, 0.3);
        // The originator text appears in none of the expected strings, so a reader that picked it
        // up would fail every case that has this chunk.
        if (c.hasBext)
            spec.chunks.push_back({"bext", WavFixture::Bext(c.bext, "Originator"), false});
        if (!c.info.empty())
            spec.chunks.push_back({"LIST", WavFixture::InfoList(c.info), false});
        if (!c.ixml.empty())
            spec.chunks.push_back({"iXML", c.ixml, true});
        const std::string path = Fixture(c.file, spec);
        AudioFileInfo info;
        EXPECT_TRUE(AnalyzeAudioFile(path, info, nullptr)) << c.file;
        // Compared exactly, so a stray blank or line end fails. In bext-comment-new.wav the
        // comment loses its CR and LF and is joined to "Heavy door" by a single blank.
        EXPECT_EQ(info.description, c.description) << c.file;
        EXPECT_EQ(info.keywords, c.keywords) << c.file;
    }
}

TEST(AnalyzeAudioFile, EmbeddedTextMatchesFfprobeAndMediainfo)
{
    // ffprobe is required for this test, while mediainfo only adds a further check when it is
    // installed.
    if (!TestShell::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    WavFixture::Spec spec;
    spec.gen = WavFixture::Sine(300.0, 48000.0, 0.3);
    spec.chunks.push_back({"bext", WavFixture::Bext("Glass shatter, close", "Recorder"), false});
    spec.chunks.push_back({"LIST", WavFixture::InfoList({{"INAM", "Shatter"}, {"IART", "Field Rec"}, {"IGNR", "Glass"}}), false});
    const std::string path = Fixture("oracle.wav", spec);
    AudioFileInfo info;
    ASSERT_TRUE(AnalyzeAudioFile(path, info, nullptr));

    // FFmpeg reports the bext description as the comment tag.
    const std::string probe = TestShell::Run("ffprobe -v error -show_entries format_tags=comment,title,artist,genre "
                                              "-of default=noprint_wrappers=1 '" + path + "'");
    // An empty answer means the tool gave nothing to compare with, so the test stops here instead
    // of reporting every tag as wrong.
    ASSERT_FALSE(probe.empty());
    // ffprobe prints one TAG:name=value per line. The line feed at the end of the search text pins
    // the end of the value, so extra text after the description would not match.
    EXPECT_NE(probe.find("TAG:comment=" + info.description + "\n"), std::string::npos) << probe;
    EXPECT_EQ(info.keywords, "Shatter Field Rec Glass");
    EXPECT_NE(probe.find("TAG:title=Shatter\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:artist=Field Rec\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:genre=Glass\n"), std::string::npos) << probe;

    if (TestShell::HaveTool("mediainfo")) {
        // The template puts the three fields on one line with bars between them, so the whole
        // output can be compared at once.
        const std::string mi = TestShell::Run("mediainfo --Inform='General;%Track%|%Genre%|%Description%' '" + path + "'");
        EXPECT_EQ(mi, "Shatter|Glass|" + info.description + "\n");
    }
}

TEST(AnalyzeAudioFile, UcsCatIdAtTheStartOfTheName)
{
    struct Case { const char* file; bool adds; };
    // The id must be followed by a separator or by the end of the name: a hyphen, an underscore
    // and a blank are accepted, while the "ing" in AIRBlowing makes it another word.
    const Case cases[] = {
        {"AIRBlow-Gentle breeze.wav", true},
        {"airblow_gentle.wav", true},       // lower case matches
        {"AIRBlow.wav", true},              // no separator: the whole name
        {"AIRBlow Gentle.wav", true},
        {"DSGNBoom_Big hit.wav", false},    // designed rows add nothing
        {"AIRBlowing-Gentle.wav", false},
        {"AI-short.wav", false},
    };
    WavFixture::Spec spec;
    spec.gen = WavFixture::Sine(300.0, 48000.0, 0.3);
    spec.chunks.push_back({"LIST", WavFixture::InfoList({{"INAM", "Breeze"}}), false});
    for (const Case& c : cases) {
        AudioFileInfo info;
        EXPECT_TRUE(AnalyzeAudioFile(Fixture(c.file, spec), info, nullptr)) << c.file;
        if (c.adds) {
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test. The title comes before the added words, and the double blank is
            // part of the expected text.
            EXPECT_EQ(info.keywords.rfind("Breeze air blow  air blow aerate aerosol ", 0), 0u) << info.keywords;
            // Looks for a word beyond the checked prefix, so a list cut off after its first few
            // words would not pass.
            EXPECT_NE(info.keywords.find(" whiff"), std::string::npos) << info.keywords;
            EXPECT_NE(info.keywords.back(), ' ');
        } else {
            EXPECT_EQ(info.keywords, "Breeze") << c.file;
        }
    }
}

// -- Signal analysis -----------------------------------------------------------

TEST(AnalyzeAudioFile, DigitalSilence)
{
    // Silence offers no level to take a logarithm of and no energy to divide by, so the checks pin
    // fixed results: -100 dB for the level, the middle value 0.5 for weight, centroid and
    // timeCentroid, and -1 for no note.
    WavFixture::Spec spec;
    spec.frames = 48000;
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("silence.wav", spec), info, nullptr));
    EXPECT_EQ(info.rmsDb, -100.0f);
    EXPECT_EQ(info.crestDb, 0.0f);
    EXPECT_EQ(info.dynamicsDb, 0.0f);
    for (float b : info.bandEnergy)
        EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(info.weight, 0.5f);
    EXPECT_EQ(info.centroid, 0.5f);
    EXPECT_EQ(info.highRatio, 0.0f);
    EXPECT_EQ(info.timeCentroid, 0.5f);
    EXPECT_EQ(info.peakPos, 0.0f);
    EXPECT_EQ(info.zeroCross, 0.0f);
    EXPECT_EQ(info.pitchHz, 0.0f);
    EXPECT_EQ(info.midiNote, -1);
    EXPECT_EQ(info.attackTime, 0.0f);
    EXPECT_EQ(info.onsetPos, 0.0f);
}

TEST(AnalyzeAudioFile, SteadySine1k)
{
    const WavFixture::Spec spec = WavFixture::FloatSpec(1, 48000, 48000, WavFixture::Sine(1000.0, 48000.0, 0.5));
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("sine1k.wav", spec), info, nullptr));
    EXPECT_NEAR(info.pitchHz, 1000.0f, 0.5f);
    // 69 + 12 x log2(1000 / 440) = 83.213, so the nearest note is 83 and the rest is 21.3 cents.
    EXPECT_EQ(info.midiNote, 83);
    EXPECT_NEAR(info.pitchCents, 21.3f, 0.5f);
    EXPECT_GT(info.pitchConfidence, 0.9f);
    // A 1 kHz sine crosses zero 2000 times a second, or 0.0417 times per sample; the stored value
    // is four times that, about 0.167.
    EXPECT_NEAR(info.zeroCross, 4.0f * 2000.0f / 48000.0f, 0.001f);
    // The RMS of a sine with peak 0.5 is 0.5 / 1.414 = 0.354, or -9.03 dB. Peak over RMS is 1.414,
    // which gives the 3.01 dB of crest below.
    EXPECT_NEAR(info.rmsDb, -9.03f, 0.01f);
    EXPECT_NEAR(info.crestDb, 3.01f, 0.01f);
    EXPECT_EQ(info.dynamicsDb, info.crestDb);
    EXPECT_EQ(info.bandEnergy[2], 1.0f); // 750-2000 Hz
    EXPECT_LT(info.bandEnergy[0] + info.bandEnergy[1] + info.bandEnergy[3] + info.bandEnergy[4], 0.05f);
    EXPECT_NEAR(info.weight, 0.5f, 0.01f);
    // The position of the tone on a logarithmic scale: 1.90309 is log10(8000 / 100), so 100 Hz
    // maps to 0 and 8 kHz to 1. For 1 kHz the factors 0.5 and 2 cancel and leave 1 / 1.90309 =
    // 0.525.
    EXPECT_NEAR(info.centroid, 0.5f * (float)((std::log10(1000.0) - 2.0) / 1.90309 * 2.0), 0.05f);
    EXPECT_LT(info.highRatio, 0.05f);
    EXPECT_NEAR(info.timeCentroid, 0.5f, 0.01f);
    EXPECT_LT(info.flux, 0.01f);
    EXPECT_LT(info.flatness, 0.1f);
    EXPECT_GT(info.harmonicity, 0.8f);
    EXPECT_LT(info.inharmonicity, 0.01f);
    EXPECT_EQ(info.onsetPos, 0.0f);
}

TEST(AnalyzeAudioFile, ShortFilesAndTheFirstFullHop)
{
    WavFixture::Spec spec;
    spec.gen = WavFixture::Sine(1000.0, 48000.0, 0.5);
    spec.chunks.push_back({"LIST", WavFixture::InfoList({{"INAM", "Blip"}}), false});

    // Shorter than one hop: metadata read, analysis fails, measures untouched.
    spec.frames = 2047;
    AudioFileInfo shortInfo;
    // False does not mean an untouched record here: the file opened, so its text, channel count
    // and identity are filled. Callers that need measured values must look at the return value.
    EXPECT_FALSE(AnalyzeAudioFile(Fixture("short.wav", spec), shortInfo, nullptr));
    EXPECT_EQ(shortInfo.description, "Blip");
    EXPECT_EQ(shortInfo.channels, 1);
    EXPECT_EQ(shortInfo.fileId.size(), 16u);
    ExpectMeasuredDefaults(shortInfo);

    // Exactly one hop: no flux, no pitch frame, no onset position.
    spec.frames = 2048;
    AudioFileInfo one;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("onehop.wav", spec), one, nullptr));
    // 2048 frames hold 42.67 cycles of the tone, so the partial cycle can move the level slightly
    // off the value for whole cycles; the tolerance is 0.02 dB, against 0.01 in the one-second
    // test.
    EXPECT_NEAR(one.rmsDb, -9.03f, 0.02f);
    EXPECT_EQ(one.flux, 0.0f);
    EXPECT_EQ(one.pitchConfidence, 0.0f);
    EXPECT_EQ(one.midiNote, -1);
    EXPECT_EQ(one.onsetPos, 0.0f);
    EXPECT_EQ(one.bandEnergy[2], 1.0f);
}

TEST(AnalyzeAudioFile, LfeIsLeftOutAndTheOthersAveraged)
{
    // 5.1 (L R C LFE Ls Rs): a tone on L and a loud rumble on the LFE. The mix
    // sees L / 5 only.
    WavFixture::Spec spec = WavFixture::FloatSpec(6, 48000, 48000, [](int64_t f, int c) -> float {
        // Channel indices count from 0, so 0 is L and 3 is the LFE.
        if (c == 0) return (float)(0.5 * std::sin(kTwoPi * 1000.0 * f / 48000.0));
        if (c == 3) return (float)(0.9 * std::sin(kTwoPi * 40.0 * f / 48000.0));
        return 0.0f;
    });
    spec.channelMask = 0x3F;
    spec.container = WavFixture::Container::WavEx;
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("lfe.wav", spec), info, nullptr));
    EXPECT_EQ(info.layoutClass, 6);
    // Five channels remain without the LFE, so L enters the mix at 0.5 / 5 = 0.1, which is -23.01
    // dB RMS. If the LFE were mixed in and the sum divided by six, the level would be about -18.3
    // dB.
    EXPECT_NEAR(info.rmsDb, (float)(20.0 * std::log10(0.1 / std::sqrt(2.0))), 0.01f);
    EXPECT_EQ(info.bandEnergy[2], 1.0f);
    EXPECT_LT(info.bandEnergy[0], 0.01f); // no rumble
    EXPECT_NEAR(info.pitchHz, 1000.0f, 0.5f);

    // The same audio as an unmapped 6-channel WAV: roles come from the count in
    // SMPTE order, so channel 4 is still the LFE and stays out.
    spec.channelMask = 0;
    spec.container = WavFixture::Container::Wav;
    AudioFileInfo plain;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("lfe-plain.wav", spec), plain, nullptr));
    EXPECT_EQ(plain.layoutClass, -1);
    // Exact equality, because the same channels must be mixed with the same factor whether the
    // roles come from the mask or from the count.
    EXPECT_EQ(plain.rmsDb, info.rmsDb);

    // Seven unmapped channels have no roles: every channel takes part.
    spec.channels = 7;
    AudioFileInfo seven;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("seven-plain.wav", spec), seven, nullptr));
    // The generator is unchanged, so index 3 still carries the rumble. With 0.9 against 0.5 it
    // outweighs the tone once it takes part, and the lowest band shows it.
    EXPECT_GT(seven.bandEnergy[0], 0.5f);
}

TEST(AnalyzeAudioFile, OnlyTheFirst30SecondsCount)
{
    // 8 kHz keeps the file small. An impulse at 15 s is the peak of the first
    // 30 s; the loud tail after 30 s is never read.
    const int rate = 8000;
    WavFixture::Spec spec;
    spec.rate = rate;
    spec.frames = 40 * rate;
    spec.gen = [rate](int64_t f, int) -> float {
        // Frame 120000 of the 240000 that are analysed. It is a single sample, far above the 0.01
        // tone around it, so it sets the peak without changing the level much.
        if (f == 15 * rate) return 0.5f;
        if (f >= 30 * rate) return (float)(0.9 * std::sin(kTwoPi * 440.0 * f / rate));
        return (float)(0.01 * std::sin(kTwoPi * 440.0 * f / rate));
    };
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("long.wav", spec), info, nullptr));
    // The duration covers the whole file, unlike the measures below.
    EXPECT_FLOAT_EQ(info.duration, 40.0f);
    // Relative to the 30 s analysed, 15 / 30 = 0.5. Dividing by the full duration would give 15 /
    // 40 = 0.375.
    EXPECT_NEAR(info.peakPos, 0.5f, 1e-6f);
    // The tone alone is at -43.01 dB. The impulse adds 0.25 / 240000, about 2 % of the tone's
    // power or 0.09 dB, which the tolerance of 0.1 just takes in.
    EXPECT_NEAR(info.rmsDb, (float)(20.0 * std::log10(0.01 / std::sqrt(2.0))), 0.1f);
    EXPECT_NEAR(info.timeCentroid, 0.5f, 0.01f);
}

TEST(AnalyzeAudioFile, AttackTimeOfSyntheticHits)
{
    // Silence, a linear 4 ms rise of a 2 kHz tone, a slow decay. The 10-90 %
    // rise of a linear ramp is 0.8 x 4 ms, widened a little by the smoothing.
    auto hit = [](double t, double start, double rise) -> double {
        // The envelope is 0 before the start, climbs evenly to 1 over the rise time, then falls as
        // exp(-20 t). It needs about 0.15 s to drop to 5 %, so the spacing of two hits decides
        // whether the second one counts.
        if (t < start) return 0.0;
        const double u = t - start;
        const double env = u < rise ? u / rise : std::exp(-(u - rise) * 20.0);
        return env;
    };
    struct Case { const char* name; bool second; };
    for (const Case c : {Case{"hit1.wav", false}, Case{"hit2.wav", true}}) {
        const WavFixture::Spec spec = WavFixture::FloatSpec(1, 48000, 48000 * 2, [&](int64_t f, int) -> float {
            const double t = f / 48000.0;
            double e = hit(t, 0.25, 0.004);
            // By 1.0 s the first hit has had nearly 0.75 s to fade and is far below 5 %, so this
            // one counts as a new attack.
            if (c.second) e += hit(t, 1.0, 0.040); // slower second hit after a full decay
            return (float)(0.8 * e * std::sin(kTwoPi * 2000.0 * t));
        });
        AudioFileInfo info;
        EXPECT_TRUE(AnalyzeAudioFile(Fixture(c.name, spec), info, nullptr));
        if (!c.second) {
            // 0.8 x 4 ms = 3.2 ms; the bounds of 2 and 6 ms leave room for the smoothing.
            EXPECT_GT(info.attackTime, 0.002f) << c.name;
            EXPECT_LT(info.attackTime, 0.006f) << c.name;
        } else {
            // Two rises: the upper median is the slower one.
            EXPECT_GT(info.attackTime, 0.025f) << c.name;
            // 0.8 x 40 ms = 32 ms. The mean of both rises would be about 17.6 ms and the lower
            // median 3.2 ms, so the bounds accept neither.
            EXPECT_LT(info.attackTime, 0.040f) << c.name;
        }
        // The onset is stored as a fraction of the file, 0.25 s of 2 s = 0.125. It is the same for
        // both files, so it has to come from the first hit, not the slower one.
        EXPECT_NEAR(info.onsetPos, 0.25f / 2.0f, 0.02f) << c.name;
    }

    // A second hit that starts before the first has decayed below 5 % does not
    // count: the median stays the first hit's rise.
    const WavFixture::Spec spec = WavFixture::FloatSpec(1, 48000, 48000, [&](int64_t f, int) -> float {
        const double t = f / 48000.0;
        // The second hit starts 46 ms after the first one's peak, when that is still at
        // exp(-0.92), about 40 %, well above the 5 % mark.
        const double e = hit(t, 0.1, 0.004) + 0.8 * hit(t, 0.15, 0.040);
        return (float)(0.5 * e * std::sin(kTwoPi * 2000.0 * t));
    });
    AudioFileInfo info;
    EXPECT_TRUE(AnalyzeAudioFile(Fixture("hit-overlap.wav", spec), info, nullptr));
    EXPECT_GT(info.attackTime, 0.002f);
    EXPECT_LT(info.attackTime, 0.006f);
}

TEST(AnalyzeAudioFile, RmsAndCrestMatchSox)
{
    if (!TestShell::HaveTool("sox"))
        GTEST_SKIP() << "sox not installed";
    struct Case { const char* name; int bits; bool isFloat; std::function<float(int64_t, int)> gen; };
    uint32_t seed = 99;
    // Has to hold as many samples as the files have frames, because the noise generator below
    // indexes it by frame number.
    std::vector<float> noise(96000);
    for (float& v : noise) {
        // A fixed seed and unsigned wrap-around give the same noise on every run. The upper 24
        // bits divided by 2 to the 23rd, minus 1, lie in -1 to 1, and the factor scales them to
        // 0.3.
        seed = seed * 1664525u + 1013904223u;
        v = 0.3f * ((float)(seed >> 8) / 8388608.0f - 1.0f);
    }
    // The cases differ in sample format and in level. The quiet sine peaks at only about 98 steps
    // of 16 bits (0.003 x 32768), so rounding to the file format plays a larger part there.
    const Case cases[] = {
        {"sox-sine16.wav", 16, false, WavFixture::Sine(440.0, 48000.0, 0.7)},
        {"sox-noise24.wav", 24, false, [&](int64_t f, int) { return noise[(size_t)f]; }},
        {"sox-hit32f.wav", 32, true, [](int64_t f, int) {
             const double t = f / 48000.0;
             return (float)(0.9 * std::exp(-t * 8.0) * std::sin(kTwoPi * 180.0 * t));
         }},
        {"sox-quiet16.wav", 16, false, WavFixture::Sine(3000.0, 48000.0, 0.003)},
    };
    for (const Case& c : cases) {
        WavFixture::Spec spec;
        spec.frames = 96000;
        spec.bits = c.bits;
        spec.isFloat = c.isFloat;
        spec.gen = c.gen;
        const std::string path = Fixture(c.name, spec);
        AudioFileInfo info;
        ASSERT_TRUE(AnalyzeAudioFile(path, info, nullptr));
        int status = -1;
        // sox prints its statistics on the error stream, so that stream is redirected to be
        // captured; -n means no audio is written.
        const std::string stats = TestShell::Run("sox '" + path + "' -n stats 2>&1", &status);
        ASSERT_EQ(status, 0) << c.name << "\n" << stats;
        const double rms = SoxStat(stats, "RMS lev dB");
        const double pk = SoxStat(stats, "Pk lev dB");
        EXPECT_NEAR(info.rmsDb, rms, 0.05) << c.name << "\n" << stats;
        // Crest in decibels is the peak level minus the RMS level. The line below reaches the same
        // quantity from the plain ratio sox also prints: 1.414 for a sine gives 3.01 dB.
        EXPECT_NEAR(info.crestDb, pk - rms, 0.05) << c.name << "\n" << stats;
        EXPECT_NEAR(info.crestDb, 20.0 * std::log10(SoxStat(stats, "Crest factor")), 0.05) << c.name;
    }
}

TEST(AnalyzeAudioFile, NonFiniteSamplesNeverReachTheRecord)
{
    // Corrupt float files: a tone with infinite samples, with or without NaN.
    for (const bool withNan : {false, true}) {
        const WavFixture::Spec spec = WavFixture::FloatSpec(1, 48000, 20000, [withNan](int64_t f, int) -> float {
            if (withNan && f % 997 == 5) return NAN;
            // The matching frames alternate between odd and even, 7 and then 1506, so infinities
            // of both signs occur and could cancel to NaN in a sum.
            if (f % 1499 == 7) return (f % 2) ? INFINITY : -INFINITY;
            return (float)(0.5 * std::sin(kTwoPi * 440.0 * f / 48000.0));
        });
        AudioFileInfo info;
        // The return value is not checked: the analysis may refuse such a file or accept it, but
        // in both cases the record must hold finite numbers.
        AnalyzeAudioFile(Fixture(withNan ? "nan.wav" : "inf.wav", spec), info, nullptr);
        // A failure message gives the position in this list, so its order is what turns an index
        // back into a field.
        const float values[] = {info.bandEnergy[0], info.bandEnergy[1], info.bandEnergy[2], info.bandEnergy[3],
                                info.bandEnergy[4], info.centroid, info.highRatio, info.weight, info.dynamicsDb,
                                info.peakPos, info.zeroCross, info.crestDb, info.rmsDb, info.timeCentroid,
                                info.flux, info.pitchHz, info.pitchCents, info.pitchConfidence, info.flatness,
                                info.harmonicity, info.inharmonicity, info.onsetPos, info.attackTime};
        for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
            EXPECT_TRUE(std::isfinite(values[i])) << "field " << i << " = " << values[i] << " nan " << withNan;
    }
}

TEST(AnalyzeAudioFile, ScratchReuseAndThreadsGiveTheSameRecord)
{
    std::vector<std::string> paths;
    const double freqs[] = {220.0, 1000.0, 3500.0, 90.0};
    for (int i = 0; i < 4; i++) {
        WavFixture::Spec spec;
        // Channel count, length and pitch vary between the files, so a scratch object sized or
        // filled by one file is used for a different one next, and leftovers would change the
        // result.
        spec.channels = 1 + i % 2;
        spec.frames = 20000 + 3000 * i;
        spec.gen = WavFixture::Sine(freqs[i], 48000.0, 0.2 + 0.1 * i);
        paths.push_back(Fixture("reuse" + std::to_string(i) + ".wav", spec));
    }
    std::vector<AudioFileInfo> expect(paths.size());
    // The reference records are made without a scratch object and before any thread starts, so the
    // comparison also covers the two ways of calling.
    for (size_t i = 0; i < paths.size(); i++)
        ASSERT_TRUE(AnalyzeAudioFile(paths[i], expect[i], nullptr));

    // One counter per worker, and the vector keeps its size while they run, so no lock is needed.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        // The worker number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the threads are joined below.
        workers.emplace_back([&, w] {
            AnalysisScratch scratch;
            for (int round = 0; round < 3; round++)
                for (size_t i = 0; i < paths.size(); i++) {
                    // Each worker starts at a different file: worker 1 takes files 1, 2, 3, 0. The
                    // workers therefore tend to be on different files at the same moment, and each
                    // scratch object meets them in another order.
                    const size_t k = (i + w) % paths.size();
                    AudioFileInfo info;
                    if (!AnalyzeAudioFile(paths[k], info, &scratch) || !SameRecord(info, expect[k]))
                        mismatches[w]++;
                }
        });
    }
    // The counters are read only after all the threads have been joined, which makes their writes
    // visible here.
    for (std::thread& t : workers)
        t.join();
    for (int w = 0; w < 4; w++)
        EXPECT_EQ(mismatches[w], 0) << "worker " << w;
}
