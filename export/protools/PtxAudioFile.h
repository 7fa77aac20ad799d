#pragma once
// The export's mono essence files as the session's audio files: a descriptor
// and a file node per file in the file list, and the file's whole-file clip in
// the clip list. Every structure is a copy of a donor already in the session or
// in the parts template, rewritten field by field; only the file node entries
// and a volume entry's body are built outright.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxLocation.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Ptx {

constexpr uint16_t kFileList = 0x1004;
constexpr uint16_t kFileDescriptor = 0x1003;
constexpr uint16_t kFileNodes = 0x103A;
constexpr uint16_t kClipList = 0x262A;
constexpr uint16_t kClipBlock = 0x2629;
constexpr uint16_t kClipName = 0x2628;
constexpr uint16_t kVolumeTable = 0x0F3D;
constexpr uint16_t kVolumeEntryType = 0x0F3C;
constexpr uint32_t kDescriptorMin = 306; // bytes from the marker to the end
constexpr uint32_t kClipObjectMarker = 42;

// Never the block marker, so no identifier can be read as a block.
uint8_t IdByte(std::mt19937& rng);

// What the first 1 MiB (plus one 64 KiB piece) of a WAV says; the audio itself
// is never read.
struct WavHead {
    bool opened = false;
    bool isWav = false;
    bool hasData = false;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint32_t dataAt = 0; // first byte of the audio in the file
    uint32_t frames = 0;
    bool hasUmid = false;
    uint8_t umid[32] = {};
};
WavHead ReadWavHead(const std::string& path);
// 0 when the file cannot be opened, is not a WAV or has no usable data chunk.
uint32_t WavFrameCount(const std::string& path);

// The session's file and clip lists as AddAudioFile reads them.
struct Files {
    struct Node {
        uint32_t pos = 0; // of the entry's kind byte
        uint32_t len = 0; // 13 plus the name
        uint8_t kind = 0; // 0 volume, 1 folder, 2 audio file
        uint32_t parent = 0;
        std::string name;
    };
    const Block* fileList = nullptr;
    const Block* nodeList = nullptr;
    std::vector<const Block*> descriptors;
    std::vector<Node> nodes;
    uint32_t count = 0;    // the file list's count
    uint32_t nodesEnd = 0; // just after the last entry
    const Block* clipList = nullptr;
    std::vector<const Block*> clips;
};
bool ReadFiles(const File& f, Files& out, std::string& why);

// The index of the audio-file entry named name (with its extension, no
// folder), or -1.
int FileIndexOf(const File& session, const std::string& name);

// All or nothing (under Atomically). parts is searched for donors after the
// session; location is needed only for the session's first file. makeUmid
// accepts a file without a UMID in its bext and gives it a new one. The
// session names the file by path; readFrom, when given, is where its bytes
// are read now (an export's essence lies under a temporary name until the
// delivery is kept).
bool AddAudioFile(File& session, const std::string& path, std::mt19937& rng, uint32_t& clipIndex,
                  std::string* note = nullptr, const File* parts = nullptr, const Location* location = nullptr,
                  bool makeUmid = false, const std::string* readFrom = nullptr);
bool AddAudioFileImpl(File& session, const std::string& path, std::mt19937& rng, uint32_t& clipIndex,
                      std::string* note, const File* parts, const Location* location, bool makeUmid,
                      const std::string* readFrom = nullptr);

// The largest object number among the clips (the u16 13 bytes before each
// clip's end), 0 when there are none.
uint32_t LargestClipObject(const File& f, const std::vector<const Block*>& clips);

// A copied clip record carries its donor's 16-byte ID (the 16 bytes before
// nameEnd) in exactly two places: both take one fresh ID. False, with the
// record unchanged, when the ID is not found exactly twice.
bool RenewClipId(std::vector<uint8_t>& clip, size_t nameEnd, std::mt19937& rng);

} // namespace Ptx
