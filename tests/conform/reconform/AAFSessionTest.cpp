// Reading AAFs returned from a mix into the returned-session record: the
// fixtures are built below the AAF facade, in the shapes mixing hosts write,
// with their media beside them, embedded or out of reach.
#include "conform/reconform/AAFSession.h"

#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFInterfaces.h"
#include "export/aaf/AAFRead.h"
#include "tests/support/AAFFixtureBuilder.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <malloc.h>
#include <sys/mount.h>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using AAFFile::File;
using AAFFile::ObjectId;

namespace {

using AAFFixture::kGainOp;
using AAFFixture::kDissolveOp;
using AAFFixture::kCombinerOp;
using AAFFixture::kLegacySound;
using AAFFixture::kAcmeClip;
using AAFFixture::kAcmeSequence;
using AAFFixture::Str;
using RaBuilder = AAFFixture::Builder;

void RaTouch(const std::string& path, const std::string& bytes)
{
    ASSERT_TRUE(TestEnv::WriteBytes(path, bytes));
}

// A short WAV that opens as audio, as media the reader takes must.
void RaTouch(const std::string& path)
{
    WavFixture::Spec spec;
    spec.frames = 16;
    ASSERT_TRUE(TestEnv::WriteBytes(path, WavFixture::Build(spec)));
}

const AafImportClip* RaClip(const AafImportSession& s, const std::string& clipName, int32_t channel = -1)
{
    for (const AafImportClip& c : s.clips)
        if (c.clipName == clipName && c.channel == channel)
            return &c;
    return nullptr;
}

// A mixing host's return: fades as transitions, nested gain groups, a stereo
// combiner with a gain on one input, a 5.1 combiner on an unnamed second
// track, a drop-frame timecode track after one at 0, media beside the AAF,
// in "Audio Files" and two folders deeper.
TEST(AAFSession, ReadsTracksClipsGainsGroupsAndMedia)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf mix \xC3\xA9");
    RaTouch(dir + "/Crowd.L.wav");
    RaTouch(dir + "/Audio Files/Crowd.R.wav");
    RaTouch(dir + "/deep/er/Amb\xC3\xAF.C.wav");

    RaBuilder b;
    auto src = [&](const std::string& name, const std::string& locator) {
        return b.Source(name, "WAVEDescriptor", 48000, {b.Locator(locator)});
    };
    const ObjectId l = b.Master("Crowd L", src("Crowd.L", "file:///Volumes/Mix/Crowd.L.wav"), 48000);
    const ObjectId r = b.Master("Crowd R", src("Crowd.R", "Crowd.R.wav"), 48000);
    const ObjectId stereo = b.Operation(kCombinerOp, "Audio Channel Combiner", 1000,
                                        {b.Gain(b.Clip(1000, l, 1, 10), 1, 2), b.Clip(1000, r, 1, 10)});
    const ObjectId comp = b.Mob("CompositionMob", "Mix");
    b.Slot(comp, 1, "TC0", {25, 1}, b.Timecode(1000, 0, 25, false));
    b.Slot(comp, 2, "Dialog", {48000, 1},
           b.Sequence({b.Fade(12), b.Gain(b.Gain(b.Clip(500, l, 1, 0), 3, 4), 1, 2), b.Fade(12), stereo,
                       b.Filler(40)}));
    b.Slot(comp, 3, "TC1", {30000, 1001}, b.Timecode(1000, 107892, 30, true));
    std::vector<ObjectId> six;
    for (int ch = 0; ch < 6; ch++)
        six.push_back(b.Clip(2000, b.Master("Amb " + std::to_string(ch), src("Amb\xC3\xAF.C", "file:///x/Amb%C3%AF.C.wav"), 48000), 1, 0));
    b.Slot(comp, 4, "", {48000, 1}, b.Sequence({b.Filler(100), b.Operation(kCombinerOp, "Audio Channel Combiner", 2000, six)}));
    const std::string path = b.Write(dir + "/Mix.aaf");

    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
    EXPECT_EQ(s.path, path);
    EXPECT_EQ(s.name, "Mix");
    EXPECT_DOUBLE_EQ(s.startSeconds, 107892 * 1001.0 / 30000.0);
    EXPECT_EQ(s.tracks, (std::vector<std::string>{"Dialog", "Track 2"}));
    EXPECT_EQ(s.generatedTracks, (std::set<std::string>{"Track 2"}));
    ASSERT_EQ(s.clips.size(), 9u);

    // Positions count from the composition's start, which lies at the start
    // timecode: the clips land on the timeline from timecode zero.
    const int64_t at = std::llround(107892 * 48000.0 * 1001.0 / 30000.0);
    // A 12-unit fade before the clip: it starts 12 units early.
    const AafImportClip* first = RaClip(s, "Crowd L");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->start, at - 12);
    EXPECT_EQ(first->length, 500);
    EXPECT_DOUBLE_EQ(first->gain, 0.375);
    EXPECT_EQ(first->sourceName, "Crowd.L");
    EXPECT_EQ(first->path, dir + "/Crowd.L.wav");
    EXPECT_FALSE(first->embedded);
    EXPECT_DOUBLE_EQ(first->rate, 48000.0);

    const AafImportClip* left = RaClip(s, "Crowd L", 0);
    const AafImportClip* right = RaClip(s, "Crowd R", 1);
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->start, at + 476);
    EXPECT_EQ(left->sourceOffset, 10);
    EXPECT_DOUBLE_EQ(left->gain, 0.5);
    EXPECT_DOUBLE_EQ(right->gain, 1.0);
    EXPECT_EQ(left->group, int64_t(1) << 32);
    EXPECT_EQ(right->group, left->group);
    EXPECT_EQ(right->path, dir + "/Audio Files/Crowd.R.wav");

    for (int ch = 0; ch < 6; ch++) {
        const AafImportClip* c = RaClip(s, "Amb " + std::to_string(ch), ch);
        ASSERT_NE(c, nullptr) << ch;
        EXPECT_EQ(c->trackIndex, 1);
        EXPECT_EQ(c->trackName, "Track 2");
        EXPECT_EQ(c->start, at + 100);
        EXPECT_EQ(c->group, int64_t(2) << 32);
        EXPECT_EQ(c->path, dir + "/deep/er/Amb\xC3\xAF.C.wav");
    }
    for (const std::string& m : s.messages)
        ADD_FAILURE() << "unexpected message: " << m;
}

TEST(AAFSession, LocatorsToPaths)
{
    using namespace AAFSession;
    EXPECT_EQ(UriToPath("file:///Volumes/Media/a%20b.wav"), "/Volumes/Media/a b.wav");
    EXPECT_EQ(UriToPath("FILE://localhost/x.wav"), "/x.wav");
    EXPECT_EQ(UriToPath("file://C:/x.wav"), "C:/x.wav");
    EXPECT_EQ(UriToPath("file://server/share/x.wav"), "/server/share/x.wav");
    EXPECT_EQ(UriToPath("Audio Files/a%2"), "Audio Files/a%2");
    EXPECT_EQ(UriToPath("%C3%A9%zz"), "\xC3\xA9%zz");
    struct Case {
        const char* locator;
        bool network;
    };
    const Case cases[] = {{"file:///Volumes/a.wav", false}, {"file://localhost/x.wav", false},
                          {"file://C:/x.wav", false},       {"file://c%3a/x.wav", false},
                          {"file://server/share/x.wav", true}, {"file://s/x.wav", true},
                          {"smb://nas/x.wav", true},          {"//nas/x.wav", true},
                          {"\\\\nas\\x.wav", true},           {"/net/nas/x.wav", true},
                          {"Audio Files/x.wav", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsNetworkLocation(c.locator, UriToPath(c.locator)), c.network) << c.locator;
    EXPECT_EQ(LowerBase("/A/B/Take ONE.WAV"), "take one.wav");
    EXPECT_TRUE(HasPrintToken("Rain ~TW0123abcd"));
    EXPECT_FALSE(HasPrintToken("Rain ~tw0123ABCD"));
    EXPECT_FALSE(HasPrintToken("Rain ~TW0123ABCU"));
    EXPECT_FALSE(HasPrintToken("Rain ~TW0123"));
    // Characters past the Basic Multilingual Plane both ways, and a lone
    // surrogate as U+FFFD.
    const std::wstring wide = Utf8ToWide("a\xF0\x9F\x8C\xA7\xC3\xA9");
    EXPECT_EQ(wide, (std::wstring{L'a', (wchar_t)0x1F327, (wchar_t)0xE9}));
    EXPECT_EQ(WideToUtf8(wide.data(), wide.size()), "a\xF0\x9F\x8C\xA7\xC3\xA9");
    const wchar_t pair[] = {(wchar_t)0xD83C, (wchar_t)0xDF27, (wchar_t)0xD800, L'x'};
    EXPECT_EQ(WideToUtf8(pair, 4), "\xF0\x9F\x8C\xA7\xEF\xBF\xBDx");
}

// Embedded essence: written once per source mob, never over a file that is
// there, never outside the media folder whatever the mob is called.
TEST(AAFSession, EmbeddedEssenceIsWrittenOnceInsideTheMediaFolder)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf emb");
    const std::string media = dir + "/Reconform Media";
    RaTouch(media + "/Take 1.wav", "already here");
    std::vector<uint8_t> pcm(6000);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};

    RaBuilder b;
    const std::string names[] = {"Take 1", "..", ".", std::string(300, 'n'), "a/../../b\x01:c\\d", "Whole"};
    std::vector<ObjectId> parts;
    for (const std::string& n : names) {
        const ObjectId src = b.Source(n, "PCMDescriptor", 1000, {}, n == "Whole" ? &wav : &pcm, 1);
        const ObjectId m = b.Master("M " + n.substr(0, 8), src, 1000);
        parts.push_back(b.Clip(100, m, 1, 0));
        if (n == "Take 1")
            parts.push_back(b.Clip(100, m, 1, 50));
    }
    const ObjectId comp = b.Mob("CompositionMob", "Emb");
    b.Slot(comp, 1, "A", {48000, 1}, b.Sequence(parts));
    const std::string path = b.Write(dir + "/Emb.aaf");

    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(path, media, s));
    ASSERT_EQ(s.clips.size(), 7u);
    EXPECT_EQ(s.clips[0].path, media + "/Take 1_1.wav");
    EXPECT_TRUE(s.clips[0].embedded);
    EXPECT_EQ(s.clips[1].path, s.clips[0].path);
    EXPECT_FALSE(s.clips[1].embedded);
    EXPECT_EQ(s.clips[1].sourceOffset, 50);
    EXPECT_EQ(TestEnv::ReadBytes(media + "/Take 1.wav"), "already here");
    // Raw PCM gets a canonical header from the sound descriptor.
    const std::string written = TestEnv::ReadBytes(s.clips[0].path);
    ASSERT_EQ(written.size(), 44 + pcm.size());
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    EXPECT_EQ(written.substr(36, 4), "data");
    EXPECT_EQ(0, std::memcmp(written.data() + 44, pcm.data(), pcm.size()));
    EXPECT_EQ((uint8_t)written[22], 1); // channels
    // A whole WAV is written as it stands.
    EXPECT_EQ(TestEnv::ReadBytes(s.clips[6].path), std::string(wav.begin(), wav.end()));

    const fs::path mediaPath = fs::canonical(media);
    for (size_t i = 2; i < s.clips.size(); i++) {
        const AafImportClip& c = s.clips[i];
        SCOPED_TRACE(c.sourceName);
        ASSERT_FALSE(c.path.empty());
        EXPECT_TRUE(c.embedded);
        EXPECT_EQ(fs::canonical(c.path).parent_path(), mediaPath);
        EXPECT_LE(fs::path(c.path).filename().string().size(), 200u);
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(media)) {
        EXPECT_EQ(e.path().extension(), ".wav") << e.path();
        files++;
    }
    // ".." and "." both fall back to the mob identity's first digits and
    // hold the same bytes: one file serves both.
    EXPECT_EQ(s.clips[2].path, s.clips[3].path);
    EXPECT_EQ(files, 6); // five written and the one that was there
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(),
                         "embedded \"Take 1\": no RIFF summary - wrapped raw PCM from the sound descriptor"),
              1);
}

// Locators that lead nowhere safe: not used, and the read neither blocks nor
// loops; missing media is named once per clip, the network once per read.
TEST(AAFSession, HostileAndMissingMedia)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf hostile");
    ASSERT_EQ(mkfifo((dir + "/pipe.wav").c_str(), 0600), 0);
    fs::create_directories(dir + "/loop/a");
    fs::create_directory_symlink("..", dir + "/loop/a/up");
    RaBuilder b;
    const char* locators[] = {"file:///dev/zero", "pipe.wav", "file://server/share/gone.wav",
                              "file://other/share/gone2.wav", "nowhere.wav"};
    std::vector<ObjectId> parts;
    for (const char* loc : locators)
        parts.push_back(b.Clip(10, b.Source(loc, "WAVEDescriptor", 100, {b.Locator(loc)}), 1, 0));
    const ObjectId comp = b.Mob("CompositionMob", "Hostile");
    b.Slot(comp, 1, "A", {48000, 1}, b.Sequence(parts));
    const std::string path = b.Write(dir + "/Hostile.aaf");

    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
    ASSERT_EQ(s.clips.size(), 5u);
    for (const AafImportClip& c : s.clips) {
        EXPECT_TRUE(c.path.empty()) << c.sourceName << " -> " << c.path;
        EXPECT_EQ(c.length, 10);
    }
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(),
                         "media locators point at a network location - not followed; media looked for beside the AAF only"),
              1);
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(),
                         "external media for \"pipe.wav\" not found near its locator path or the AAF"),
              1);
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(), "no essence data for embedded mob \"nowhere.wav\""), 1);
}

TEST(AAFSession, FilesThatDoNotOpen)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf bad");
    RaTouch(dir + "/text.aaf", "SESSION NAME:\tnot an AAF\n");
    for (const std::string& p : {dir + "/text.aaf", dir + "/missing.aaf", dir}) {
        AafImportSession s;
        EXPECT_FALSE(ReadAAFSession(p, dir + "/media", s));
        EXPECT_EQ(s.messages, (std::vector<std::string>{"could not open AAF: " + p}));
        EXPECT_TRUE(s.tracks.empty());
    }
    // A file without a composition: false, and the reason.
    RaBuilder b;
    b.Source("Lonely", "WAVEDescriptor", 100, {});
    const std::string none = b.Write(dir + "/none.aaf");
    AafImportSession s;
    EXPECT_FALSE(ReadAAFSession(none, dir + "/media", s));
    EXPECT_EQ(s.messages, (std::vector<std::string>{"the AAF holds no composition - nothing to read"}));
}

// The SDK that will not load: the reader says so and reads nothing; the next
// read tries again. Each test runs in a process of its own, so the loaded
// flag is fresh unless the binary runs whole.
TEST(AAFSession, AnSdkThatWillNotLoad)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf load");
    RaBuilder b;
    const ObjectId comp = b.Mob("CompositionMob", "C");
    b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Filler(10)}));
    const std::string path = b.Write(dir + "/c.aaf");
    AAFInterfaces::g_loadResultHook = (AAFRESULT)0x80004005u;
    AafImportSession s;
    const bool read = ReadAAFSession(path, dir + "/media", s);
    AAFInterfaces::g_loadResultHook = 0;
    if (read)
        GTEST_SKIP() << "the SDK was loaded by an earlier test in this process";
    EXPECT_EQ(s.messages, (std::vector<std::string>{"AAFLoad failed - SDK unavailable"}));
    EXPECT_TRUE(s.tracks.empty());
    AafImportSession again;
    EXPECT_TRUE(ReadAAFSession(path, dir + "/media", again));
    EXPECT_EQ(again.tracks, (std::vector<std::string>{"A"}));
}

// A folder tree past the index's cap: the search stops there and says so,
// and the file named by the locator is simply not found.
TEST(AAFSession, TheFolderIndexStopsAtItsCap)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf cap");
    const size_t total = AAFSession::kMaxIndexEntries + AAFSession::kMaxIndexEntries / 2;
    char name[64];
    for (size_t folder = 0; folder * 1000 < total; folder++) {
        std::snprintf(name, sizeof name, "%s/f%04zu", dir.c_str(), folder);
        ASSERT_EQ(::mkdir(name, 0700), 0);
        for (size_t i = 0; i < 1000; i++) {
            std::snprintf(name, sizeof name, "%s/f%04zu/%zu.wav", dir.c_str(), folder, i);
            const int fd = ::open(name, O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    RaBuilder b;
    const ObjectId comp = b.Mob("CompositionMob", "C");
    b.Slot(comp, 1, "A", {48000, 1},
           b.Sequence({b.Clip(10, b.Source("gone", "WAVEDescriptor", 100, {b.Locator("gone.wav")}), 1, 0)}));
    const std::string path = b.Write(dir + "/c.aaf");
    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
    ASSERT_EQ(s.clips.size(), 1u);
    EXPECT_TRUE(s.clips[0].path.empty());
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(),
                         "media search beside the AAF stopped after 200000 entries - some media may not be found"),
              1);
}

// A 200 MB embedded source goes to disk in pieces: the heap, sampled from
// another thread while the read runs, never holds much of it.
TEST(AAFSession, EmbeddedEssenceStreamsToItsFile)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf big");
    const size_t bytes = 200u << 20;
    std::string path;
    {
        RaBuilder b;
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; i += 4096)
            data[i] = (uint8_t)(i >> 12);
        const ObjectId src = b.Source("Long", "PCMDescriptor", 100, {}, &data, 2);
        const ObjectId comp = b.Mob("CompositionMob", "Big");
        b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, src, 1, 0)}));
        path = b.Write(dir + "/big.aaf");
    }
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return (int64_t)(m.uordblks + m.hblkhd);
    };
    const int64_t start = heap();
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{start};
    std::thread sampler([&] {
        while (!done.load()) {
            const int64_t h = heap();
            if (h > peak.load())
                peak.store(h);
            std::this_thread::yield();
        }
    });
    AafImportSession s;
    const bool ok = ReadAAFSession(path, dir + "/media", s);
    done.store(true);
    sampler.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(s.clips.size(), 1u);
    ASSERT_TRUE(s.clips[0].embedded);
    EXPECT_EQ(fs::file_size(s.clips[0].path), 44 + bytes);
    EXPECT_LT(peak.load() - start, (int64_t)16 << 20) << "heap grew by " << (peak.load() - start) << " bytes";
    std::ifstream in(s.clips[0].path, std::ios::binary);
    in.seekg(44 + 4096 * 1000);
    EXPECT_EQ(in.get(), (int)(uint8_t)1000);
    fs::remove(path);
    fs::remove(s.clips[0].path);
}

// A media folder on a disk too small for the essence: no WAV, partial or
// whole, is left, and the read says why.
TEST(AAFSession, AFullDiskLeavesNoPartialWav)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf full");
    const std::string media = dir + "/small";
    fs::create_directories(media);
    if (::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small tmpfs could not be mounted here: " << std::strerror(errno);
    std::vector<uint8_t> data(3u << 20, 0x11);
    RaBuilder b;
    const ObjectId src = b.Source("Too Big", "PCMDescriptor", 100, {}, &data, 2);
    const ObjectId comp = b.Mob("CompositionMob", "Full");
    b.Slot(comp, 1, "A", {48000, 1}, b.Sequence({b.Clip(100, src, 1, 0)}));
    const std::string path = b.Write(dir + "/full.aaf");
    AafImportSession s;
    const bool ok = ReadAAFSession(path, media, s);
    size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(media))
        left++;
    ::umount(media.c_str());
    ASSERT_TRUE(ok);
    ASSERT_EQ(s.clips.size(), 1u);
    EXPECT_TRUE(s.clips[0].path.empty());
    EXPECT_FALSE(s.clips[0].embedded);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(),
                         "not enough free space to write embedded \"Too Big\" - skipped"),
              1);
}

// The start timecode: the first non-zero one, pulled down when dropped or
// when the slot runs at the fractional rate of its frames per second.
TEST(AAFSession, StartTimecodeAtEachRate)
{
    struct Case {
        AAFStored::Rational editRate;
        uint16_t fps;
        bool drop;
        int64_t start;
        double seconds;
    };
    const Case cases[] = {
        {{24000, 1001}, 24, false, 86400, 86400 * 1001.0 / 24000.0},
        {{24, 1}, 24, false, 86400, 3600.0},
        {{25, 1}, 25, false, 90000, 3600.0},
        {{30000, 1001}, 30, true, 107892, 107892 * 1001.0 / 30000.0},
        {{30000, 1001}, 30, false, 108000, 108000 * 1001.0 / 30000.0},
        {{30, 1}, 30, false, 108000, 3600.0},
        {{48000, 1}, 30, false, 108000, 3600.0}, // an audio-rate slot is never pulled down
        {{60000, 1001}, 60, true, 215784, 215784 * 1001.0 / 60000.0},
        {{120, 1}, 120, false, 432000, 3600.0},
    };
    const std::string dir = TestEnv::MakeScratchDir("aaf tc");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        RaBuilder b;
        const ObjectId comp = b.Mob("CompositionMob", "TC");
        b.Slot(comp, 1, "TC0", {25, 1}, b.Timecode(100, 0, 25, false)); // at 0: a later one still counts
        b.Slot(comp, 2, "TC1", c.editRate, b.Sequence({b.Timecode(100, c.start, c.fps, c.drop)}, "Sequence",
                                                      AAFModel::kDataDefTimecode));
        b.Slot(comp, 3, "TC2", {25, 1}, b.Timecode(100, 250, 25, false)); // after the first: ignored
        const std::string path = b.Write(dir + "/tc" + std::to_string(n++) + ".aaf");
        AafImportSession s;
        ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
        EXPECT_DOUBLE_EQ(s.startSeconds, c.seconds);
        EXPECT_TRUE(s.tracks.empty());
    }
}

// Where a clip lands: its position from the composition's start plus the
// start timecode in the track's units, as every program writes it. Only a
// file this program wrote before counting so (the timecode slot at the audio
// rate, every track with clips opening on a filler of the whole start) keeps
// its positions, which already count from timecode zero.
TEST(AAFSession, ClipsLandAtTheStartTimecodePlusTheirPosition)
{
    const int64_t hour = 3600LL * 48000;
    struct Case {
        const char* name;
        AAFStored::Rational tcRate;
        int64_t tcStart;
        uint16_t fps;
        bool drop;
        std::vector<int64_t> leading; // per track, the filler before its clip (0: none)
        int64_t shift;                // added to every position
    };
    const Case cases[] = {
        {"24 at the frame rate", {24, 1}, 86400, 24, false, {0, 48000}, hour},
        {"23.976 at the frame rate", {24000, 1001}, 86400, 24, false, {0}, 86400LL * 2 * 1001},
        {"25 at the frame rate", {25, 1}, 90000, 25, false, {0}, hour},
        {"29.97 drop frame", {30000, 1001}, 107892, 30, true, {0},
         std::llround(107892 * 48000.0 * 1001.0 / 30000.0)},
        {"no start timecode", {25, 1}, 0, 25, false, {0}, 0},
        // The old form of this program's files, and what is never taken for it.
        {"old form", {48000, 1}, 86400, 24, false, {hour, hour + 48000}, 0},
        {"old form with a track that opens on its clip", {48000, 1}, 86400, 24, false, {hour, 0}, hour},
        {"an audio-rate timecode with a short filler", {48000, 1}, 86400, 24, false, {hour - 2}, hour},
        {"a frame-rate timecode with a filler of the start", {24, 1}, 86400, 24, false, {hour}, hour},
    };
    const std::string dir = TestEnv::MakeScratchDir("aaf landing");
    RaTouch(dir + "/a.wav");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaBuilder b;
        const ObjectId master = b.Master("A", b.Source("a", "WAVEDescriptor", 4800, {b.Locator("a.wav")}), 4800);
        const ObjectId comp = b.Mob("CompositionMob", "Landing");
        b.Slot(comp, 100, "TC", c.tcRate, b.Timecode(1000, c.tcStart, c.fps, c.drop));
        for (size_t t = 0; t < c.leading.size(); t++) {
            std::vector<ObjectId> parts;
            if (c.leading[t] > 0)
                parts.push_back(b.Filler(c.leading[t]));
            parts.push_back(b.Clip(4800, master, 1, 0));
            b.Slot(comp, (uint32_t)t + 1, "T" + std::to_string(t), {48000, 1}, b.Sequence(parts));
        }
        const std::string path = b.Write(dir + "/landing" + std::to_string(n++) + ".aaf");
        AafImportSession s;
        ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
        ASSERT_EQ(s.clips.size(), c.leading.size());
        for (size_t t = 0; t < c.leading.size(); t++)
            EXPECT_EQ(s.clips[t].start, c.leading[t] + c.shift) << t;
    }
}

// Mob chains: the clip's name by the print-token rule, offsets summed along
// the chain, and each way a chain can break named in a message.
TEST(AAFSession, MobChainsNameClipsAndReportBreaks)
{
    const std::string dir = TestEnv::MakeScratchDir("aaf chain");
    RaTouch(dir + "/Src.wav");
    RaBuilder b;
    const ObjectId src = b.Source("Src", "WAVEDescriptor", 1000, {b.Locator("Src.wav")});
    // Outer named mob, then one carrying a print token deeper down.
    const ObjectId printed = b.Mob("MasterMob", "Rain ~TW0123ABCD");
    b.Slot(printed, 1, "", {48000, 1}, b.Clip(1000, src, 1, 5));
    const ObjectId outer = b.Mob("MasterMob", "Outer");
    b.Slot(outer, 1, "", {48000, 1}, b.Sequence({b.Clip(1000, printed, 1, 7)}));
    const ObjectId plain = b.Mob("MasterMob", "Plain");
    b.Slot(plain, 1, "", {48000, 1}, b.Clip(1000, src, 1, 0));
    const ObjectId wrapper = b.Mob("MasterMob", "Wrapper");
    b.Slot(wrapper, 1, "", {48000, 1}, b.Clip(1000, plain, 1, 0));
    // Eight hops reach the source; nine do not.
    auto chain = [&](int hops) {
        ObjectId at = src;
        for (int i = 1; i < hops; i++) {
            const ObjectId m = b.Mob("MasterMob", "");
            b.Slot(m, 1, "", {48000, 1}, b.Clip(1000, at, 1, 1));
            at = m;
        }
        return at;
    };
    const ObjectId eight = chain(8), nine = chain(9);
    const ObjectId noSlot = b.Mob("MasterMob", "No Slot");
    b.Slot(noSlot, 1, "", {48000, 1}, b.Clip(1000, src, 1, 0));
    const ObjectId noClip = b.Mob("MasterMob", "No Clip");
    b.Slot(noClip, 1, "", {48000, 1}, b.Filler(1000));
    const ObjectId comp = b.Mob("CompositionMob", "Chains");
    b.Slot(comp, 1, "A", {48000, 1},
           b.Sequence({b.Clip(10, outer, 1, 3), b.Clip(10, wrapper, 1, 0), b.Clip(10, eight, 1, 0),
                       b.Clip(10, nine, 1, 0), b.Clip(10, noSlot, 4, 0), b.Clip(10, noClip, 1, 0),
                       b.Clip(10, AAFFile::kNone, 1, 0)}));
    const std::string path = b.Write(dir + "/chains.aaf");

    AafImportSession s;
    ASSERT_TRUE(ReadAAFSession(path, dir + "/media", s));
    ASSERT_EQ(s.clips.size(), 7u);
    EXPECT_EQ(s.clips[0].clipName, "Rain ~TW0123ABCD");
    EXPECT_EQ(s.clips[0].sourceName, "Src");
    EXPECT_EQ(s.clips[0].sourceOffset, 3 + 7 + 5);
    EXPECT_EQ(s.clips[0].path, dir + "/Src.wav");
    EXPECT_EQ(s.clips[1].clipName, "Wrapper");
    EXPECT_EQ(s.clips[1].path, dir + "/Src.wav"); // from the cache
    EXPECT_EQ(s.clips[2].path, dir + "/Src.wav");
    EXPECT_EQ(s.clips[2].sourceOffset, 7);
    for (size_t i = 3; i < 7; i++) {
        EXPECT_TRUE(s.clips[i].path.empty()) << i;
        EXPECT_EQ(s.clips[i].length, 10) << i;
        // The AAF still says where the clip starts in its source.
        EXPECT_TRUE(s.clips[i].sourceOffsetKnown) << i;
    }
    EXPECT_EQ(s.clips[4].clipName, "No Slot");
    EXPECT_EQ(s.messages, (std::vector<std::string>{"mob chain deeper than 8 hops - gave up",
                                                    "mob chain broke at a missing slot",
                                                    "mob chain ended without a source clip",
                                                    "a clip references a mob outside this file - essence unresolved"}));
}

} // namespace
