#pragma once
// Shared by the audio-file, sub-clip and marker tests: WAV headers written
// byte by byte (the audio is left out, only the sizes claim it), identifier
// bytes drawn as the format's rule says, and a session with two files.
#include "tests/export/protools/PtxTestTrees.h"
#include "tests/support/PtxBuilder.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace PtxTest {

struct WavSpec {
    uint16_t channels = 1;
    uint32_t rate = 48000;
    uint16_t bits = 24;
    uint32_t dataSize = 3 * 1000; // declared; only payload bytes follow it
    uint32_t payload = 30;
    bool bext = true;
    uint32_t bextSize = 602;
    PtxBuild::Bytes umid = PtxBuild::Umid(7);
    uint32_t junk = 0; // a JUNK chunk of this size before the data when not 0
    bool fmtAfterData = false;
};

inline void KitLe(PtxBuild::Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

inline void KitChunk(PtxBuild::Bytes& b, const char* tag, const PtxBuild::Bytes& data, uint32_t claimed)
{
    b.insert(b.end(), tag, tag + 4);
    KitLe(b, claimed, 4);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() == claimed && (claimed & 1))
        b.push_back(0);
}

inline PtxBuild::Bytes WavBytes(const WavSpec& w)
{
    PtxBuild::Bytes fmt;
    KitLe(fmt, 1, 2);
    KitLe(fmt, w.channels, 2);
    KitLe(fmt, w.rate, 4);
    KitLe(fmt, (uint64_t)w.rate * w.channels * (w.bits / 8), 4);
    KitLe(fmt, w.channels * (w.bits / 8), 2);
    KitLe(fmt, w.bits, 2);
    PtxBuild::Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    if (!w.fmtAfterData)
        KitChunk(b, "fmt ", fmt, 16);
    if (w.bext) {
        PtxBuild::Bytes bext(w.bextSize, 0x20);
        for (size_t i = 0; i < w.umid.size() && 348 + i < bext.size(); i++)
            bext[348 + i] = w.umid[i];
        KitChunk(b, "bext", bext, w.bextSize);
    }
    if (w.junk)
        KitChunk(b, "JUNK", PtxBuild::Bytes(w.junk, 0), w.junk);
    KitChunk(b, "data", PtxBuild::Bytes(w.payload, 0x11), w.dataSize);
    if (w.fmtAfterData)
        KitChunk(b, "fmt ", fmt, 16);
    const uint32_t riff = (uint32_t)(b.size() - 8);
    for (int i = 0; i < 4; i++)
        b[4 + (size_t)i] = (uint8_t)(riff >> (8 * i));
    return b;
}

// Where the audio of a WAV from WavBytes starts.
inline uint32_t WavDataAt(const WavSpec& w)
{
    uint32_t at = 12 + (w.fmtAfterData ? 0 : 24);
    if (w.bext)
        at += 8 + w.bextSize + (w.bextSize & 1);
    if (w.junk)
        at += 8 + w.junk + (w.junk & 1);
    return at + 8;
}

// One identifier byte by the rule: the next output's low byte, drawn again
// while it is the block marker.
inline uint8_t KitIdByte(std::mt19937& rng)
{
    for (;;) {
        const uint32_t v = rng();
        if ((v & 0xFF) != 0x5A)
            return (uint8_t)(v & 0xFF);
    }
}

inline PtxBuild::Bytes KitIds(std::mt19937& rng, int n = 16)
{
    PtxBuild::Bytes b;
    for (int i = 0; i < n; i++)
        b.push_back(KitIdByte(rng));
    return b;
}

// "a.wav" and "b.wav" in "Audio Files", in "ana" in "Users" on "Studio HD",
// their whole-file clips with object numbers 1 and 5, one volume entry.
inline PtxBuild::MediaDesc TwoFiles()
{
    using namespace PtxBuild;
    MediaDesc d;
    FileSpec a;
    a.ordinal = 1;
    a.frames = 1000;
    a.umid = Umid(1);
    FileSpec b;
    b.ordinal = 2;
    b.frames = 2000;
    b.umid = Umid(2);
    d.files = {a, b};
    d.nodes = {FolderNode("Audio Files", 5), AudioNode("a.wav", 0), AudioNode("b.wav", 0),
               VolumeNode("Studio HD", 0xC1A2B3C4), FolderNode("Users", 3), FolderNode("ana", 4)};
    ClipSpec ca;
    ca.name = "a";
    ca.fileIndex = 0;
    ca.length = 1000;
    ca.id = Bytes(16, 0x74);
    ca.object = 1;
    ClipSpec cb = ca;
    cb.name = "b";
    cb.fileIndex = 1;
    cb.length = 2000;
    cb.id = Bytes(16, 0x75);
    cb.object = 5;
    d.clips = {ca, cb};
    d.volumes = {VolumeEntry("Studio HD", 0xC1A2B3C4, "/")};
    return d;
}

inline PtxBuild::Bytes KitJoin(PtxBuild::Bytes a, const PtxBuild::Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string KitUntouched(const Ptx::File& f, const PtxBuild::Built& b)
{
    if (f.bytes != b.plain)
        return "bytes changed";
    return TreeDiff(f.blocks, b.tree);
}

} // namespace PtxTest
