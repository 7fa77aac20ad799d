// Seeds for the fuzz harnesses that read what comes back from outside: AAFs
// (the export job's own session, the AAF writer over a mix's clips, and the
// shapes other programs write, embedded essence and a mob chain past the
// reader's cap among them, in both sector sizes), EDLs and session texts,
// each made by the program's own writers. The seeds and the committed corpus
// (tests/fuzz/corpus/) must read deep: a seed that no longer reads starts a
// run at the container's checks.
#include "conform/EdlConform.h"
#include "conform/reconform/AAFSession.h"
#include "conform/reconform/ProToolsSessionInfo.h"

#include "support/CutDescription.h"
#include "support/ExportedReturn.h"
#include "support/ReturnedAudio.h"
#include "support/ReturnedSession.h"
#include "tests/support/AAFFixtureBuilder.h"
#include "tests/support/FuzzSeeds.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using AAFFixture::Builder;
using AAFFile::ObjectId;
using CutFixture::Dissolve;
using CutFixture::Retime;
using CutFixture::Seg;

// The files the harness keeps beside the AAF it reads, where these seeds'
// locators lead: beside it, under "Audio Files/" and "Media/", and deeper.
const char* const kMediaNames[] = {"Take 1.wav", "Audio Files/Take 2.wav", "Media/Take 3.wav", "deep/er/Take 4.wav"};

// The shapes other programs write, in two files so each stays small: on
// one, embedded raw PCM and a WAVE descriptor's kept header, a network
// locator and a chain of ten masters; on the other, legacy sound and
// classes of their own, a gain group and fades, a timecode track.
std::vector<uint8_t> FsEmbedded(uint32_t sectorBytes)
{
    Builder b;
    const std::vector<uint8_t> pcm(288, 5), wav(192, 6);
    const ObjectId s2 = b.Source("Take 2", "PCMDescriptor", 4800, {b.Locator("Take 2.wav")});
    const ObjectId s3 = b.Source("Embedded", "PCMDescriptor", 96, {}, &pcm, 1);
    const ObjectId s4 = b.Source("Kept header", "WAVEDescriptor", 64, {}, &wav);
    const ObjectId s5 = b.Source("Away", "PCMDescriptor", 100, {b.Locator("file://server/share/Take%203.wav")});
    ObjectId deep = b.Master("Chain 0", s2, 4800);
    for (int i = 1; i < 10; i++)
        deep = b.Master("Chain " + std::to_string(i), deep, 4800);
    const ObjectId comp = b.Mob("CompositionMob", "Embedded");
    b.Slot(comp, 1, "FX 1", {48000, 1},
           b.Sequence({b.Clip(96, b.Master("Embedded", s3, 96), 1, 0), b.Clip(64, s4, 1, 0), b.Clip(100, s5, 1, 0),
                       b.Clip(600, deep, 1, 0), b.Clip(800, b.Master("Take 2", s2, 4800), 1, 10)}));
    return b.Bytes(sectorBytes);
}

std::vector<uint8_t> FsOperations(uint32_t sectorBytes)
{
    Builder b;
    const ObjectId s1 = b.Source("Take 1", "PCMDescriptor", 4800, {b.Locator("file:///elsewhere/Take%201.wav")});
    const ObjectId m1 = b.Master("Take 1", s1, 4800);
    const ObjectId comp = b.Mob("CompositionMob", "Operations");
    b.Slot(comp, 1, "TC", {25, 1}, b.Timecode(1000, 90000, 25, false));
    b.Slot(comp, 2, "FX 1", {48000, 1},
           b.Sequence({b.Gain(b.Clip(1000, m1, 1, 100), 1, 2), b.Filler(200), b.Clip(800, m1, 1, 0, "AcmeSourceClip"),
                       b.Fade(100), b.Clip(600, m1, 1, 1000)},
                      "AcmeSequence"));
    b.Slot(comp, 3, "", {48000, 1},
           b.Sequence({b.Clip(96, m1, 1, 0, "SourceClip", AAFFixture::kLegacySound)}, "Sequence",
                      AAFFixture::kLegacySound));
    return b.Bytes(sectorBytes);
}

std::string FsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// What a harness that reads AAFs can start from: the session reader reads
// the file and finds clips on its tracks.
void FsExpectAafReadsDeep(const std::string& path, const std::string& media)
{
    SCOPED_TRACE(path);
    AafImportSession s;
    const bool read = ReadAAFSession(path, media, s);
    std::string said;
    for (const std::string& m : s.messages)
        said += "\n  " + m;
    ASSERT_TRUE(read) << said;
    EXPECT_FALSE(s.tracks.empty()) << said;
    EXPECT_GE(s.clips.size(), 1u) << said;
    // Small, as small as the writer makes them: about 100 KB is its floor,
    // the container's directory of the meta-dictionary alone.
    EXPECT_LT(fs::file_size(path), 160u * 1024u) << "a seed stays small";
}

void FsExpectEdlReadsDeep(const std::string& path)
{
    SCOPED_TRACE(path);
    const std::string bytes = TestEnv::ReadBytes(path);
    ASSERT_GT(bytes.size(), 1u);
    // The harness reads the rate from the first byte.
    static const int kRates[] = {24, 25, 30, 60, 23, 1, 0, 120};
    EdlConform::Edl edl;
    std::string error;
    ASSERT_TRUE(EdlConform::Parse(bytes.substr(1), kRates[(uint8_t)bytes[0] & 7], edl, error)) << error;
    EXPECT_GE(edl.events.size(), 3u);
}

void FsExpectSessionTextReadsDeep(const std::string& path)
{
    SCOPED_TRACE(path);
    AafImportSession s;
    EXPECT_TRUE(SessionInfoText::ReadText(TestEnv::ReadBytes(path), s));
    EXPECT_GE(s.tracks.size(), 2u);
    EXPECT_GE(s.clips.size(), 3u);
}

} // namespace

TEST(FuzzSeeds, TheWritersSeedsReadDeep)
{
    const std::string dir = TestEnv::MakeScratchDir("seeds");
    const std::string work = dir + "/work", seeds = dir + "/seeds";

    // The export job's own delivery of a session, mono and stereo.
    std::vector<std::string> aafs;
    for (const bool stereo : {false, true}) {
        const ReturnedSession::Exported e =
            ReturnedSession::Export(work + (stereo ? "/stereo" : "/mono"), stereo ? 12 : 11, {1.0}, 0.25, 3600.0,
                                    stereo);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        aafs.push_back(FuzzSeeds::Put(seeds, "aaf", stereo ? "export_stereo.aaf" : "export_mono.aaf",
                                      TestEnv::ReadBytes(e.sessionPath)));
    }

    // A mix's clips over files where the harness keeps its media, through
    // the AAF writer.
    AafImportSession mix;
    mix.name = "Mix";
    mix.tracks = {"DX", "FX 1", "Foley"};
    for (int k = 0; k < 4; k++) {
        AafImportClip c;
        c.trackIndex = k % 3;
        c.trackName = mix.tracks[(size_t)c.trackIndex];
        c.path = work + "/mix/" + kMediaNames[k];
        c.clipName = fs::path(c.path).stem().string() + (k == 2 ? ".dup" : "");
        fs::create_directories(fs::path(c.path).parent_path());
        ASSERT_TRUE(ReturnedAudio::Write(c.path, ReturnedAudio::Bursts(4800, 70 + (uint64_t)k, 960, 240)));
        c.start = 48000 + 12000 * k;
        c.length = 2400;
        c.sourceOffset = 600 * k;
        c.gain = k == 1 ? 0.5 : 1.0;
        mix.clips.push_back(c);
    }
    ASSERT_TRUE(ReturnedSession::WriteAAF(work + "/mix/Mix.aaf", mix));
    aafs.push_back(FuzzSeeds::Put(seeds, "aaf", "mix.aaf", TestEnv::ReadBytes(work + "/mix/Mix.aaf")));
    aafs.push_back(FuzzSeeds::Put(seeds, "aaf", "embedded.aaf", FsText(FsEmbedded(512))));
    aafs.push_back(FuzzSeeds::Put(seeds, "aaf", "operations.aaf", FsText(FsOperations(512))));
    aafs.push_back(FuzzSeeds::Put(seeds, "aaf", "operations_4096.aaf", FsText(FsOperations(4096))));
    for (const std::string& p : aafs)
        FsExpectAafReadsDeep(p, work + "/media");

    // EDLs behind the harness's rate byte: cuts, a dissolve, a wipe, a
    // retimed shot, drop frame, comments and sound events.
    CutFixture::Cut plain{{Seg(1, 0, 48), Seg(2, 10, 58), Seg(3, 0, 30), Seg(1, 60, 90)}};
    CutFixture::Cut mixed{{Seg(1, 0, 48), Dissolve(2, 0, 48, 12), Retime(3, 0, 24, 48), Seg(4, 5, 29)}};
    CutFixture::Cut drop = plain;
    drop.fps = {30000, 1001};
    drop.dropFrame = true;
    CutFixture::EdlOptions wipe;
    wipe.transition = "W001";
    wipe.moreComments = true;
    wipe.soundEvents = true;
    wipe.effectLines = true;
    const std::vector<std::pair<std::string, std::string>> edls = {
        {"cuts.edl", CutFixture::EdlText(plain)},
        {"dissolve_speed.edl", CutFixture::EdlText(mixed)},
        {"wipe_comments.edl", CutFixture::EdlText(mixed, wipe)},
        {"drop_frame.edl", CutFixture::EdlText(drop)},
    };
    for (const auto& [name, text] : edls) {
        // 24 fps (the harness's rate 0), drop frame at 30 (its rate 2).
        const char rate = name == "drop_frame.edl" ? '\x02' : '\x00';
        FsExpectEdlReadsDeep(FuzzSeeds::Put(seeds, "edl", name, std::string(1, rate) + text));
    }

    // Session texts as a mix's session-info export writes them.
    AafImportSession text = mix;
    text.clips.push_back(mix.clips[0]);
    text.clips.back().start += 48000;
    text.clips.back().clipName = "Take 1.L";
    FsExpectSessionTextReadsDeep(FuzzSeeds::Put(seeds, "session_info", "mix_24.txt", ReturnedSession::SessionText(text)));
    FsExpectSessionTextReadsDeep(FuzzSeeds::Put(seeds, "session_info", "mix_25.txt", ReturnedSession::SessionText(text, 25)));
}

TEST(FuzzSeeds, TheCommittedSeedsReadDeep)
{
    const std::string media = TestEnv::MakeScratchDir("seed media");
    struct Kind {
        const char* name;
        void (*check)(const std::string& path, const std::string& media);
    };
    const Kind kinds[] = {
        {"aaf", [](const std::string& p, const std::string& m) { FsExpectAafReadsDeep(p, m); }},
        {"edl", [](const std::string& p, const std::string&) { FsExpectEdlReadsDeep(p); }},
        {"session_info", [](const std::string& p, const std::string&) { FsExpectSessionTextReadsDeep(p); }},
    };
    for (const Kind& k : kinds) {
        const std::vector<std::string> files = FuzzSeeds::In(FuzzSeeds::CommittedDir(k.name));
        EXPECT_FALSE(files.empty()) << "no committed " << k.name << " seeds in " << FuzzSeeds::CommittedDir(k.name);
        for (const std::string& f : files)
            k.check(f, media);
    }
}
