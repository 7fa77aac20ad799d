// libFuzzer harness for the reconform's own read of a returned AAF: the bytes
// become a file in a scratch folder, read by ReadAAFSession into a scratch
// media folder, as an import does. Media is kept where locators lead (beside
// the AAF, in "Audio Files/" and "Media/", two folders down for the media
// search by name, and a text file named like a WAV), so locator resolution,
// the media search, the mob chain cap and the embedded-essence writer all
// run. An input that is a compound file is read as it is (seed it with
// tests/fuzz/corpus/aaf/). Any other input picks, by its first byte, one
// stream of a small built-in session and replaces its bytes with the rest,
// so mutations reach the objects rather than the container's checks.
//
// What every read must hold: clips on tracks it lists; embedded essence only
// as regular files directly in the media folder, no ".part" left behind, and
// nothing written beside the AAF; a second read of the same file takes the
// files the first one wrote rather than writing them again.
#include "conform/reconform/AAFSession.h"
#include "export/aaf/CompoundFile.h"
#include "tests/support/AAFFixtureBuilder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using AAFFixture::Builder;
using AAFFile::ObjectId;

struct FsScratch {
    std::string root, aafFolder, aaf, media;
    std::set<std::string> beside; // every entry below aafFolder before any read
};

// A mono 16-bit WAV of n samples.
std::string FsWav(int n)
{
    std::string b = "RIFF....WAVEfmt ";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            b += (char)(v >> (8 * i));
    };
    auto u16 = [&](uint16_t v) {
        b += (char)v;
        b += (char)(v >> 8);
    };
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    b += "data";
    u32((uint32_t)n * 2);
    for (int i = 0; i < n; i++)
        u16((uint16_t)(i * 97));
    const uint32_t riff = (uint32_t)b.size() - 8;
    for (int i = 0; i < 4; i++)
        b[4 + i] = (char)(riff >> (8 * i));
    return b;
}

void FsPut(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

std::set<std::string> FsList(const std::string& dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(it->path().string());
    return out;
}

const FsScratch& FsFolders()
{
    static const FsScratch s_scratch = [] {
        FsScratch s;
        s.root = "/tmp/fuzz_aaf_session_" + std::to_string(getpid());
        fs::remove_all(s.root);
        s.aafFolder = s.root + "/returned";
        s.aaf = s.aafFolder + "/mix.aaf";
        s.media = s.root + "/media";
        // The names the seeds' and the built-in session's locators give.
        FsPut(s.aafFolder + "/Take 1.wav", FsWav(300));
        FsPut(s.aafFolder + "/Audio Files/Take 2.wav", FsWav(200));
        FsPut(s.aafFolder + "/Media/Take 3.wav", FsWav(100));
        FsPut(s.aafFolder + "/deep/er/Take 4.wav", FsWav(50));
        FsPut(s.aafFolder + "/notes.wav", "not audio\n");
        FsPut(s.aaf, "");
        s.beside = FsList(s.aafFolder);
        std::atexit([] { fs::remove_all("/tmp/fuzz_aaf_session_" + std::to_string(getpid())); });
        return s;
    }();
    return s_scratch;
}

// A returned session's shapes: a timecode track; on "FX 1" a gain group, a
// filler, a fade and clips of media found by locator, beside the AAF and by
// the media search; on "FX 2" embedded essence as raw PCM and as a WAVE
// descriptor's kept header, a text file where a locator leads, and a chain
// of masters deeper than the reader follows.
CompoundFile::Entry FsBuild()
{
    Builder b;
    const ObjectId s1 = b.Source("Take 1", "PCMDescriptor", 300, {b.Locator("file:///nowhere/Take%201.wav")});
    const ObjectId s2 = b.Source("Take 2", "PCMDescriptor", 200, {b.Locator("Take%202.wav")});
    const ObjectId s4 = b.Source("Take 4", "PCMDescriptor", 50, {b.Locator("file://localhost/x/Take%204.wav")});
    const std::vector<uint8_t> pcm(96, 7);
    const ObjectId s3 = b.Source("Embedded", "PCMDescriptor", 32, {}, &pcm, 1);
    std::vector<uint8_t> wav(64, 9);
    const ObjectId s5 = b.Source("Kept header", "WAVEDescriptor", 32, {}, &wav);
    const ObjectId s6 = b.Source("Notes", "PCMDescriptor", 10, {b.Locator("notes.wav")}, &pcm);
    const ObjectId s7 = b.Source("Away", "PCMDescriptor", 10, {b.Locator("file://server/share/Take%203.wav")});
    ObjectId deep = b.Master("Chain 0", s1, 300);
    for (int i = 1; i < 10; i++)
        deep = b.Master("Chain " + std::to_string(i), deep, 300);

    const ObjectId comp = b.Mob("CompositionMob", "Mix");
    b.Slot(comp, 1, "TC", {25, 1}, b.Timecode(1000, 90000, 25, false));
    b.Slot(comp, 2, "FX 1", {48000, 1},
           b.Sequence({b.Gain(b.Clip(100, b.Master("Take 1", s1, 300), 1, 10), 1, 2), b.Filler(20),
                       b.Clip(80, b.Master("Take 2", s2, 200), 1, 0), b.Fade(10),
                       b.Clip(40, b.Master("Take 4", s4, 50), 1, 5)}));
    b.Slot(comp, 3, "FX 2", {48000, 1},
           b.Sequence({b.Clip(32, b.Master("Embedded", s3, 32), 1, 0), b.Clip(32, s5, 1, 0),
                       b.Clip(10, b.Master("Notes", s6, 10), 1, 0), b.Clip(10, s7, 1, 0), b.Clip(50, deep, 1, 0)}));
    CompoundFile::Entry root;
    AAFFile::BuildRoot(b.f, root, b.r);
    return root;
}

void FsStreams(CompoundFile::Entry& e, std::vector<CompoundFile::Entry*>& out)
{
    for (CompoundFile::Entry& c : e.children) {
        if (c.storage)
            FsStreams(c, out);
        else
            out.push_back(&c);
    }
}

bool FsWrite(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void FsCheck(const FsScratch& s, const AafImportSession& read)
{
    for (const AafImportClip& c : read.clips) {
        if (c.trackIndex < 0 || (size_t)c.trackIndex >= read.tracks.size())
            std::abort();
        if (c.embedded && (fs::path(c.path).parent_path() != fs::path(s.media) || !fs::is_regular_file(c.path)))
            std::abort();
    }
    for (const std::string& p : FsList(s.media))
        if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".part") == 0)
            std::abort();
    if (FsList(s.aafFolder) != s.beside)
        std::abort();
}

void FsRead(const FsScratch& s)
{
    fs::remove_all(s.media);
    AafImportSession first;
    ReadAAFSession(s.aaf, s.media, first);
    FsCheck(s, first);
    bool embedded = false;
    for (const AafImportClip& c : first.clips)
        embedded = embedded || c.embedded;
    if (!embedded)
        return;
    const std::set<std::string> written = FsList(s.media);
    AafImportSession again;
    ReadAAFSession(s.aaf, s.media, again);
    FsCheck(s, again);
    if (FsList(s.media) != written || again.clips.size() != first.clips.size())
        std::abort();
    for (size_t i = 0; i < first.clips.size(); i++)
        if (first.clips[i].path != again.clips[i].path)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_started = [] {
        CompoundFile::Startup();
        return true;
    }();
    (void)s_started;
    const FsScratch& s = FsFolders();
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size >= 8 && std::memcmp(data, kMagic, 8) == 0) {
        if (FsWrite(s.aaf, data, size))
            FsRead(s);
        return 0;
    }
    if (size == 0)
        return 0;
    static const CompoundFile::Entry s_base = FsBuild();
    CompoundFile::Entry root = s_base;
    std::vector<CompoundFile::Entry*> streams;
    FsStreams(root, streams);
    if (streams.empty())
        return 0;
    streams[data[0] % streams.size()]->data.assign(data + 1, data + size);
    std::vector<uint8_t> bytes;
    std::string reason;
    if (CompoundFile::WriteMemory(root, bytes, reason) && FsWrite(s.aaf, bytes.data(), bytes.size()))
        FsRead(s);
    return 0;
}
