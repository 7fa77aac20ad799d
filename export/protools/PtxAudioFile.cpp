/*
 * Adds a mono 24-bit WAV to a session as one more file together with a clip that covers it whole.
 * The WAV's header supplies format, length and UMID, and the session's file and clip lists are
 * parsed into pointers and offsets. A matching file and clip, from the session or a parts file,
 * are then copied as raw bytes and patched field by field, with each field checked against its
 * expected value first. All changes are collected as splices measured on the untouched session and
 * applied in one go, so nothing may alter the session between parsing and splicing. A session
 * without files also gets its folder chain and, if its volume table is empty, a volume entry that
 * the index must then list.
 */
#include "export/protools/PtxAudioFile.h"

#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSampleRate.h"
#include "export/protools/PtxSplices.h"
#include "platform/FileOps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Ptx {

constexpr size_t kWavPiece = 64 * 1024;
// One byte over 1 MiB, so after 16 full pieces (1048576 bytes) the loop still reads a seventeenth.
// The buffer's upper bound, this minus one plus a piece, leaves exactly that much room.
constexpr size_t kWavHeld = 1048577; // read on while fewer bytes than this are held
constexpr uint32_t kNodeNameLimit = 256;

// The first four bytes decide whether a UMID read from a WAV counts; all sixteen begin a UMID made
// here.
static const uint8_t kUmidLabel[16] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05,
                                       0x01, 0x01, 0x0F, 0x10, 0x13, 0x00, 0x00, 0x00};
// Trailer of an audio file's node entry: the letters of WAVE in reverse order.
static const uint8_t kEvaw[4] = {'E', 'V', 'A', 'W'};

// Takes the low byte of a generator output and draws again while it equals kMarker, so an ID built
// from these bytes cannot contain that value. The number of outputs used therefore varies from
// call to call.
uint8_t IdByte(std::mt19937& rng)
{
    uint32_t v = rng();
    while ((v & 0xFF) == kMarker)
        v = rng();
    return (uint8_t)v;
}

// Walks the RIFF chunks within the bytes held and stops at the data chunk, so fmt and bext count
// only when they come before it. The flags opened and isWav are separate so that a caller can tell
// an unreadable file from one of another format.
WavHead ReadWavHead(const std::string& path)
{
    WavHead h;
    FileOps::File f;
    // Non-blocking and regular files only, so a FIFO cannot stall the export.
    if (!FileOps::Open(f, path, O_RDONLY | O_NONBLOCK))
        return h;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FileOps::Close(f);
        return h;
    }
    h.opened = true;
    // At most the first 1 MiB and one piece, and never more than the file's
    // size, so a short file costs its size.
    std::vector<uint8_t> b((size_t)std::min<uint64_t>((uint64_t)st.st_size, kWavHeld - 1 + kWavPiece));
    size_t held = 0;
    while (held < kWavHeld && held < b.size()) {
        const int64_t r = FileOps::Read(f, b.data() + held, std::min(kWavPiece, b.size() - held));
        // End of file and a read error are treated alike: the header is judged on the bytes that
        // did arrive.
        if (r <= 0)
            break;
        held += (size_t)r;
    }
    b.resize(held);
    FileOps::Close(f);

    const size_t n = b.size();
    // At least 44 bytes are required, which a 12-byte RIFF header, a 24-byte fmt chunk and an
    // 8-byte data header add up to.
    if (n <= 43 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return h;
    h.isWav = true;
    // 64 bits wide, because a chunk size near 4 GiB would wrap a 32-bit position and send the walk
    // backwards.
    uint64_t pos = 12;
    while (pos + 8 <= n) {
        const uint32_t size = Get32(b, (size_t)pos + 4);
        const uint8_t* tag = b.data() + pos;
        // Offsets count from the chunk's tag, so its 8-byte header is included. With fmt at byte
        // 12, channels are read at 22, the rate at 24 and the bits at 34.
        if (std::memcmp(tag, "fmt ", 4) == 0 && pos + 24 <= n) {
            h.channels = Get16(b, (size_t)pos + 10);
            h.rate = Get32(b, (size_t)pos + 12);
            h.bits = Get16(b, (size_t)pos + 22);
        } else if (std::memcmp(tag, "bext", 4) == 0 && pos + 388 <= n && size >= 380) {
            // The UMID lies 348 bytes into the bext data, hence 356 from the tag. Its first 32
            // bytes are taken, so the chunk must hold at least 348 + 32 = 380.
            std::memcpy(h.umid, b.data() + pos + 356, 32);
            h.hasUmid = true;
        } else if (std::memcmp(tag, "data", 4) == 0) {
            h.hasData = true;
            h.dataAt = (uint32_t)(pos + 8);
            const uint32_t frameBytes = (uint32_t)(h.bits / 8) * h.channels;
            // Needs the fmt values already read. For 24-bit mono a frame is 3 bytes, so a size of
            // 144000 gives 48000 frames. The two conditions keep the divisor from being zero, and
            // the count is then 0.
            h.frames = h.channels != 0 && h.bits >= 8 ? size / frameBytes : 0;
            break;
        }
        // RIFF chunks are padded to even length without the pad being counted in the size: a size
        // of 15 moves on by 8 + 15 + 1 = 24.
        pos += 8 + (uint64_t)size + (size & 1);
    }
    // A UMID counts only when it has the basic UMID's first bytes.
    if (h.hasUmid && std::memcmp(h.umid, kUmidLabel, 4) != 0)
        h.hasUmid = false;
    return h;
}

// Zero stands for an unreadable file, a file that is not a WAV, a missing data chunk and empty
// audio alike.
uint32_t WavFrameCount(const std::string& path)
{
    const WavHead h = ReadWavHead(path);
    return h.isWav && h.hasData ? h.frames : 0;
}

// When several top-level blocks share the type, the last one wins; nullptr when there is none.
static const Block* AfLastTop(const File& f, uint16_t ct)
{
    const Block* last = nullptr;
    for (const Block& b : f.blocks)
        if (b.contentType == ct)
            last = &b;
    return last;
}

static bool AfFail(File& f, const std::string& why)
{
    f.error = why;
    return false;
}

// Fills out with pointers into f's block tree and offsets into its bytes, so the result goes stale
// as soon as f is changed. The stored counts must agree with the child blocks found, since
// AddAudioFileImpl later writes count plus one. On failure why holds the reason and out may be
// partly filled.
bool ReadFiles(const File& f, Files& out, std::string& why)
{
    out = Files();
    out.fileList = AfLastTop(f, kFileList);
    out.clipList = AfLastTop(f, kClipList);
    if (!out.fileList || !out.clipList) {
        why = "no file or clip list";
        return false;
    }
    const std::vector<uint8_t>& b = f.bytes;
    for (const Block& c : out.fileList->children) {
        if (c.contentType == kFileDescriptor)
            out.descriptors.push_back(&c);
        else if (c.contentType == kFileNodes && !out.nodeList)
            out.nodeList = &c;
    }
    // The count sits after the 7-byte block header and the 2-byte content type, at offset 9, so
    // the block must reach offset 13 before it can be read.
    if (out.fileList->End() < (uint64_t)out.fileList->offset + 13 || !out.nodeList ||
        Get32(b, out.fileList->offset + 9) != out.descriptors.size()) {
        why = "file list counts disagree";
        return false;
    }
    out.count = Get32(b, out.fileList->offset + 9);

    const Block& nl = *out.nodeList;
    const uint64_t end = nl.End();
    // Set ahead of the checks so that each early return below carries it; it is replaced or
    // cleared further down.
    why = "file node list runs past its block";
    if (end < (uint64_t)nl.offset + 13)
        return false;
    const uint32_t entries = Get32(b, nl.offset + 9);
    uint64_t pos = (uint64_t)nl.offset + 13;
    // Each entry takes at least 13 bytes, so the block's end bounds the loop.
    for (uint32_t i = 0; i < entries; i++) {
        if (pos + 9 > end)
            return false;
        // An entry is a kind byte, a u32 parent, a u32 name length, the name and a 4-byte trailer.
        // The name "Kick.wav" makes 13 + 8 = 21 bytes.
        const uint32_t nameLen = Get32(b, (size_t)pos + 5);
        if (nameLen >= kNodeNameLimit || pos + 13 + nameLen > end)
            return false;
        Files::Node n;
        n.pos = (uint32_t)pos;
        n.len = 13 + nameLen;
        n.kind = b[(size_t)pos];
        n.parent = Get32(b, (size_t)pos + 1);
        n.name.assign((const char*)b.data() + pos + 9, nameLen);
        out.nodes.push_back(std::move(n));
        pos += 13 + nameLen;
    }
    // Bytes from here to the block's end belong to no entry; a rebuilt node list carries them over
    // unchanged.
    out.nodesEnd = (uint32_t)pos;

    for (const Block& c : out.clipList->children)
        if (c.contentType == kClipBlock)
            out.clips.push_back(&c);
    if (out.clipList->End() < (uint64_t)out.clipList->offset + 13 ||
        Get32(b, out.clipList->offset + 9) != out.clips.size()) {
        why = "clip list count disagrees";
        return false;
    }
    why.clear();
    return true;
}

int FileIndexOf(const File& session, const std::string& name)
{
    const std::vector<uint8_t>& b = session.bytes;
    for (const Block& fl : session.blocks) {
        if (fl.contentType != kFileList)
            continue;
        const Block* nl = nullptr;
        for (const Block& c : fl.children)
            if (c.contentType == kFileNodes) {
                nl = &c;
                break;
            }
        if (!nl)
            continue;
        const uint64_t end = nl->End();
        if (end < (uint64_t)nl->offset + 13)
            return -1;
        const uint32_t entries = Get32(b, nl->offset + 9);
        uint64_t pos = (uint64_t)nl->offset + 13;
        int audio = 0;
        for (uint32_t i = 0; i < entries; i++) {
            if (pos + 9 > end)
                break;
            const uint32_t nameLen = Get32(b, (size_t)pos + 5);
            if (nameLen >= kNodeNameLimit || pos + 13 + nameLen > end)
                break;
            if (b[(size_t)pos] == 2) {
                if (nameLen == name.size() && std::memcmp(b.data() + pos + 9, name.data(), nameLen) == 0)
                    return audio;
                audio++;
            }
            pos += 13 + nameLen;
        }
        return -1;
    }
    return -1;
}

// Takes the 16 bytes just before nameEnd as the clip's ID and replaces both places where they
// occur, so the two copies stay equal. Any number of matches other than two is refused before a
// random byte is drawn. The length does not change, so offsets into the clip remain good.
bool RenewClipId(std::vector<uint8_t>& clip, size_t nameEnd, std::mt19937& rng)
{
    if (nameEnd < 16 || nameEnd > clip.size())
        return false;
    uint8_t oldId[16], newId[16];
    std::memcpy(oldId, clip.data() + nameEnd - 16, 16);
    std::vector<size_t> idAt;
    for (size_t i = 0; i + 16 <= clip.size(); i++)
        if (std::memcmp(clip.data() + i, oldId, 16) == 0)
            idAt.push_back(i);
    if (idAt.size() != 2)
        return false;
    for (int i = 0; i < 16; i++)
        newId[i] = IdByte(rng);
    for (size_t at : idAt)
        std::memcpy(clip.data() + at, newId, 16);
    return true;
}

// Reads a u16 that starts 13 bytes before each clip's end. With a size of 15 that is offset 9, the
// first byte after the content type, hence the lower limit. No clips gives 0, so numbering then
// starts at 1.
uint32_t LargestClipObject(const File& f, const std::vector<const Block*>& clips)
{
    uint32_t largest = 0;
    for (const Block* c : clips) {
        if (c->size < 15) // the number would sit in the header
            continue;
        const uint32_t v = Get16(f.bytes, (size_t)(c->End() - 13));
        if (v > largest)
            largest = v;
    }
    return largest;
}

// The name record of a clip: its first child of that type.
static const Block* AfNameRecord(const Block& clip)
{
    for (const Block& c : clip.children)
        if (c.contentType == kClipName)
            return &c;
    return nullptr;
}

// Cuts at the last dot: "Kick.01.wav" becomes "Kick.01". A name such as ".wav" leaves an empty
// string, which AddAudioFileImpl refuses.
static std::string AfClipNameOf(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

// The pointers lead into the blocks of from, which may be the session or the parts file, and their
// offsets apply to that file's bytes alone. The fileIndex is likewise the zero-based position in
// that file's list.
struct AfDonor {
    const File* from = nullptr;
    const Block* descriptor = nullptr;
    const Block* clip = nullptr;
    const Block* nameRecord = nullptr;
    uint32_t fileIndex = 0;
};

// Picks the first audio file whose descriptor shows a listed rate, one channel and 24 bits, and
// which has a clip named like the file without its extension. The rate need not be the session's,
// because AddAudioFileImpl overwrites it.
static bool AfFindDonor(const File& f, const Files& files, AfDonor& d)
{
    const std::vector<uint8_t>& b = f.bytes;
    uint32_t index = 0;
    for (const Files::Node& n : files.nodes) {
        if (n.kind != 2)
            continue;
        if (index >= files.descriptors.size())
            return false;
        const Block* desc = files.descriptors[index];
        // Advanced before any skip, so a rejected file still uses up its descriptor and later
        // pairs stay aligned.
        const uint32_t k = index++;
        if (desc->End() - desc->offset < kDescriptorMin)
            continue;
        const uint32_t rate = Get32(b, desc->offset + 22);
        if (!(rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000) || b[desc->offset + 26] != 1 ||
            b[desc->offset + 27] != 24)
            continue;
        const std::string clipName = AfClipNameOf(n.name);
        for (const Block* c : files.clips) {
            const Block* nr = AfNameRecord(*c);
            if (!nr || nr->End() < (uint64_t)nr->offset + 13)
                continue;
            const uint32_t len = Get32(b, nr->offset + 9);
            // Bounds the length before the name and the zero byte after it are compared.
            if (len > 255 || (uint64_t)nr->offset + 13 + len + 1 > nr->End())
                continue;
            if (len != clipName.size() || std::memcmp(b.data() + nr->offset + 13, clipName.data(), len) != 0 ||
                b[nr->offset + 13 + len] != 0)
                continue;
            d.from = &f;
            d.descriptor = desc;
            d.clip = c;
            d.nameRecord = nr;
            d.fileIndex = k;
            return true;
        }
    }
    return false;
}

static void AfLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

// Writes an entry in the layout ReadFiles parses, 13 bytes plus the name.
static void AfEntry(std::vector<uint8_t>& out, uint8_t kind, uint32_t parent, const std::string& name,
                    const uint8_t trailer[4])
{
    out.push_back(kind);
    AfLe32(out, parent);
    AfLe32(out, (uint32_t)name.size());
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), trailer, trailer + 4);
}

// Runs the work under Atomically, since the steps after the splices can still fail. The generator
// is not part of the session, so bytes drawn before a failure stay used; clipIndex is set only on
// success.
bool AddAudioFile(File& session, const std::string& path, std::mt19937& rng, uint32_t& clipIndex, std::string* note,
                  const File* parts, const Location* location, bool makeUmid, const std::string* readFrom)
{
    return Atomically(session, [&] {
        return AddAudioFileImpl(session, path, rng, clipIndex, note, parts, location, makeUmid, readFrom);
    });
}

// The names come from path, while readFrom, when given, supplies the bytes, so a WAV can be read
// in one place and entered under another name. The parts file is searched only when the session
// has nothing suitable to copy.
bool AddAudioFileImpl(File& session, const std::string& path, std::mt19937& rng, uint32_t& clipIndex,
                      std::string* note, const File* parts, const Location* location, bool makeUmid,
                      const std::string* readFrom)
{
    // 1. Names.
    const size_t slash = path.find_last_of("/\\");
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string clipName = AfClipNameOf(fileName);
    if (fileName.empty() || fileName.size() > 255 || clipName.empty())
        return AfFail(session, "bad file name");

    // 2, 3. The WAV and what the session needs of it.
    const WavHead wav = ReadWavHead(readFrom ? *readFrom : path);
    if (!wav.opened)
        return AfFail(session, "cannot read " + fileName);
    if (!wav.isWav)
        return AfFail(session, fileName + " is not a WAV");
    if (wav.channels != 1 || wav.bits != 24 || !wav.hasData)
        return AfFail(session, fileName + " must be mono 24-bit");
    if (wav.rate != SessionSampleRate(session))
        return AfFail(session, fileName + " is not at the session's sample rate");
    if (!wav.hasUmid && !makeUmid)
        return AfFail(session, fileName + " has no UMID in bext");
    if (wav.frames == 0)
        return AfFail(session, fileName + " has no audio");

    // 4. The session's lists.
    Files files;
    std::string why;
    if (!ReadFiles(session, files, why))
        return AfFail(session, why);
    // Names are compared without their folder, because FileIndexOf also finds a file by name
    // alone.
    for (const Files::Node& n : files.nodes)
        if (n.kind == 2 && n.name == fileName)
            return AfFail(session, "the session already has " + fileName);

    // 5. Donor.
    AfDonor donor;
    Files partFiles;
    bool found = AfFindDonor(session, files, donor);
    if (!found && parts) {
        std::string partsWhy;
        if (ReadFiles(*parts, partFiles, partsWhy))
            found = AfFindDonor(*parts, partFiles, donor);
    }
    if (!found)
        return AfFail(session, "no mono 24-bit file with a whole-file clip to copy (in the session or its parts)");

    // A reference to the live bytes: offsets taken from it hold until ApplySplices runs, which is
    // why the code up to there only reads the session.
    const std::vector<uint8_t>& sb = session.bytes;
    const Block& nl = *files.nodeList;
    std::vector<uint8_t> nodeBody;
    std::vector<Splice> volumeSplices;
    bool volumeMade = false;
    if (!files.nodes.empty()) {
        // 6. Into the folder that holds the first audio file.
        int first = -1, last = -1;
        for (size_t i = 0; i < files.nodes.size(); i++)
            if (files.nodes[i].kind == 2) {
                if (first < 0)
                    first = (int)i;
                last = (int)i;
            }
        if (first < 0 || files.nodes[(size_t)first].parent >= files.nodes.size() ||
            files.nodes[files.nodes[(size_t)first].parent].name != "Audio Files")
            return AfFail(session, "the session's files are not in its Audio Files folder");
        // Entries after the new one move down by one, and so do parents that name them.
        auto moved = [&](uint32_t parent) {
            return parent != 0xFFFFFFFFu && parent > (uint32_t)last ? parent + 1 : parent;
        };
        AfLe32(nodeBody, (uint32_t)files.nodes.size() + 1);
        for (size_t i = 0; i < files.nodes.size(); i++) {
            const Files::Node& n = files.nodes[i];
            nodeBody.push_back(n.kind);
            AfLe32(nodeBody, moved(n.parent));
            // Skips the kind and parent just written and copies name length, name and trailer as
            // they are.
            nodeBody.insert(nodeBody.end(), sb.begin() + n.pos + 5, sb.begin() + n.pos + n.len);
            if ((int)i == last)
                AfEntry(nodeBody, 2, moved(files.nodes[(size_t)first].parent), fileName, kEvaw);
        }
        nodeBody.insert(nodeBody.end(), sb.begin() + files.nodesEnd, sb.begin() + (long)nl.End());
    } else {
        // 7. The first file: the folder chain from the session's location.
        if (!location)
            return AfFail(session, "the session has no files yet: the first needs the session's location");
        const uint32_t n = (uint32_t)location->folders.size();
        static const uint8_t kZero[4] = {0, 0, 0, 0};
        uint8_t date[4];
        for (int i = 0; i < 4; i++)
            date[i] = (uint8_t)(location->volumeDate >> (8 * i));
        // Three fixed entries plus the folders. For folders Music and Song: 0 is Audio Files with
        // parent 4, 1 the file with parent 0, 2 the volume, 3 Music with parent 2, 4 Song with
        // parent 3. Without folders the parent of Audio Files is n + 2 = 2, the volume itself.
        AfLe32(nodeBody, n + 3);
        AfEntry(nodeBody, 1, n + 2, "Audio Files", kZero);
        AfEntry(nodeBody, 2, 0, fileName, kEvaw);
        AfEntry(nodeBody, 0, 0xFFFFFFFFu, location->volumeName, date);
        for (uint32_t i = 0; i < n; i++)
            AfEntry(nodeBody, 1, i + 2, location->folders[i], kZero);
        nodeBody.insert(nodeBody.end(), sb.begin() + files.nodesEnd, sb.begin() + (long)nl.End());

        const Block* table = AfLastTop(session, kVolumeTable);
        const Block* entry = nullptr;
        const File* entryFrom = nullptr;
        // Keeps the first volume entry met; the session is searched before the parts. Only the
        // three bytes ahead of its size field are copied later, and the rest is built from the
        // location.
        Walk(session.blocks, [&](const Block& b, int) {
            if (!entry && b.contentType == kVolumeEntryType) {
                entry = &b;
                entryFrom = &session;
            }
        });
        if (!entry && parts)
            Walk(parts->blocks, [&](const Block& b, int) {
                if (!entry && b.contentType == kVolumeEntryType) {
                    entry = &b;
                    entryFrom = parts;
                }
            });
        if (!table || !entry)
            return AfFail(session, "no volume table, or none to copy");
        // A table that already has entries is left as it is. An empty one must have size 6, the
        // content type and the count, so that offset 13 is both its end and the place for the new
        // entry.
        if (table->End() < (uint64_t)table->offset + 13 || Get32(sb, table->offset + 9) == 0) {
            if (table->End() < (uint64_t)table->offset + 13 || table->size != 6)
                return AfFail(session, "volume table not as expected");
            std::vector<uint8_t> ve(entryFrom->bytes.begin() + entry->offset,
                                    entryFrom->bytes.begin() + entry->offset + 3);
            std::vector<uint8_t> body = {(uint8_t)(kVolumeEntryType & 0xFF), (uint8_t)(kVolumeEntryType >> 8)};
            AfLe32(body, (uint32_t)location->volumeName.size());
            body.insert(body.end(), location->volumeName.begin(), location->volumeName.end());
            AfLe32(body, location->volumeDate);
            AfLe32(body, (uint32_t)location->mountPath.size());
            body.insert(body.end(), location->mountPath.begin(), location->mountPath.end());
            // The size counts the content type and everything after it, so it can be written only
            // once the body is complete.
            AfLe32(ve, (uint32_t)body.size());
            ve.insert(ve.end(), body.begin(), body.end());
            std::vector<uint8_t> one;
            AfLe32(one, 1);
            volumeSplices.push_back(Splice{table->offset + 9, 4, one, table->offset});
            volumeSplices.push_back(Splice{table->offset + 13, 0, ve, table->offset});
            volumeMade = true;
        }
    }

    // 8. UMID.
    uint8_t umid[32];
    if (wav.hasUmid) {
        std::memcpy(umid, wav.umid, 32);
    } else {
        // The last 16 bytes are random; the first eight of them also serve as the file ID in the
        // descriptor.
        std::memcpy(umid, kUmidLabel, 16);
        for (int i = 16; i < 32; i++)
            umid[i] = IdByte(rng);
    }

    // 9. Descriptor.
    const std::vector<uint8_t>& db = donor.from->bytes;
    std::vector<uint8_t> desc(db.begin() + donor.descriptor->offset, db.begin() + (long)donor.descriptor->End());
    // The descriptor counts files from one and the clip from zero. In a session with 3 files the
    // new descriptor therefore gets 4 and the new clip 3.
    if (Get32(desc, 9) != donor.fileIndex + 1)
        return AfFail(session, "descriptor ordinal not where expected");
    // The file ID at 45 must repeat bytes 16 to 23 of the UMID at 274, that is, the eight bytes at
    // 290. Both are rewritten below from the same UMID, so this relation is kept.
    if (std::memcmp(desc.data() + 45, desc.data() + 274 + 16, 8) != 0 || desc[274] != 0x06 || desc[275] != 0x0A)
        return AfFail(session, "descriptor file ID / UMID not where expected");
    const uint32_t donorLength = Get32(desc, 28);
    if (Get32(desc, 32) != 0 || donorLength == 0)
        return AfFail(session, "descriptor length not where expected");
    Put32(desc, 9, files.count + 1);
    Put32(desc, 22, wav.rate);
    Put32(desc, 28, wav.frames);
    Put32(desc, 32, 0);
    std::memcpy(desc.data() + 45, umid + 16, 8);
    std::memcpy(desc.data() + 274, umid, 32);
    Put32(desc, 110, wav.dataAt);
    // Drawn afresh so that the new descriptor does not repeat the donor's sixteen bytes.
    for (int i = 0; i < 16; i++)
        desc[199 + (size_t)i] = IdByte(rng);

    // 10. Whole-file clip.
    std::vector<uint8_t> clip(db.begin() + donor.clip->offset, db.begin() + (long)donor.clip->End());
    // Positions inside the copied clip rather than in the file, so they also fit a donor from the
    // parts.
    const size_t nr = donor.nameRecord->offset - donor.clip->offset;
    const size_t nrEnd = (size_t)(donor.nameRecord->End() - donor.clip->offset);
    const uint32_t donorNameLen = Get32(clip, nr + 9);
    // The file index is stored twice, right after the name record and 8 bytes before the clip's
    // end; both must match before both are replaced.
    if (nrEnd + 4 > clip.size() || Get32(clip, nrEnd) != donor.fileIndex ||
        Get32(clip, clip.size() - 8) != donor.fileIndex)
        return AfFail(session, "clip file index not where expected");
    // The geometry follows the name: five form bytes, then a length in three bytes, low byte
    // first.
    const size_t geo = nr + 13 + donorNameLen;
    static const uint8_t kWholeForm[5] = {0, 0, 0x30, 0, 0};
    if (geo + 8 > nrEnd || std::memcmp(clip.data() + geo, kWholeForm, 5) != 0)
        return AfFail(session, "clip geometry not the whole-file form");
    // Equal lengths in clip and descriptor show that the donor clip covers its whole file, as the
    // copy is meant to.
    if ((uint32_t)(clip[geo + 5] | clip[geo + 6] << 8 | clip[geo + 7] << 16) != donorLength)
        return AfFail(session, "clip length not where expected");
    // These edits keep the clip's length, so they come before the name is exchanged, while nr,
    // nrEnd and the distances from the end still hold.
    Put32(clip, nrEnd, files.count);
    Put32(clip, clip.size() - 8, files.count);
    if (!RenewClipId(clip, nrEnd, rng))
        return AfFail(session, "clip ID not found twice");
    if (Get32(clip, clip.size() - 21) != kClipObjectMarker)
        return AfFail(session, "clip object number not where expected");
    const uint32_t largest = LargestClipObject(session, files.clips);
    // The number is a u16, so 0xFFFE is the highest value that still has a successor. Counting on
    // from the largest avoids numbers in use, and gaps are not filled.
    if (largest >= 0xFFFF)
        return AfFail(session, "more clips than a Pro Tools session holds");
    const uint32_t object = largest + 1;
    clip[clip.size() - 13] = (uint8_t)object;
    clip[clip.size() - 12] = (uint8_t)(object >> 8);

    // Keeps everything up to the name record's length field; the new length, name and geometry
    // follow.
    std::vector<uint8_t> built(clip.begin(), clip.begin() + (long)nr + 9);
    AfLe32(built, (uint32_t)clipName.size());
    built.insert(built.end(), clipName.begin(), clipName.end());
    // From 16777216 frames on, the length needs a fourth byte, and the form byte changes from 0x30
    // to 0x40 with it. Below that, 48000 frames (0xBB80) are written as 80 BB 00.
    if (wav.frames >= (1u << 24)) {
        built.insert(built.end(), {0, 0, 0x40, 0, 0});
        AfLe32(built, wav.frames);
    } else {
        built.insert(built.end(), {0, 0, 0x30, 0, 0, (uint8_t)wav.frames, (uint8_t)(wav.frames >> 8),
                                   (uint8_t)(wav.frames >> 16)});
    }
    built.insert(built.end(), clip.begin() + (long)geo + 8, clip.end());
    // The change comes from the name and perhaps the fourth length byte: "Kick" to "Snare" with a
    // short length gives 1. The name record lies inside the clip, so both size fields must grow by
    // the same amount.
    const int64_t delta = (int64_t)built.size() - (int64_t)clip.size();
    Put32(built, 3, (uint32_t)((int64_t)Get32(built, 3) + delta));
    Put32(built, nr + 3, (uint32_t)((int64_t)Get32(built, nr + 3) + delta));

    // 11. Splices.
    const uint32_t bytesBefore = (uint32_t)session.bytes.size();
    const uint32_t clipCount = (uint32_t)files.clips.size();
    std::vector<Splice> splices = volumeSplices;
    // Replaces the whole node list from its count to its end, since inserting an entry may also
    // change parents elsewhere in the list.
    splices.push_back(Splice{nl.offset + 9, (uint32_t)(nl.End() - nl.offset - 9), nodeBody, nl.offset});
    std::vector<uint8_t> count;
    AfLe32(count, files.count + 1);
    splices.push_back(Splice{files.fileList->offset + 9, 4, count, files.fileList->offset});
    // Order matters here: descriptors are matched to files by position, so the new one goes after
    // the last, or directly after the node list when there are none.
    const uint32_t descAt =
        files.descriptors.empty() ? (uint32_t)nl.End() : (uint32_t)files.descriptors.back()->End();
    splices.push_back(Splice{descAt, 0, desc, files.fileList->offset});
    count.clear();
    AfLe32(count, clipCount + 1);
    splices.push_back(Splice{files.clipList->offset + 9, 4, count, files.clipList->offset});
    const uint32_t clipAt = files.clips.empty() ? files.clipList->offset + 13 : (uint32_t)files.clips.back()->End();
    splices.push_back(Splice{clipAt, 0, built, files.clipList->offset});
    if (!ApplySplices(session, splices, volumeMade ? 3 : 2))
        return false;

    // 12. The index learns of the new volume entry.
    if (volumeMade) {
        // The index is parsed after the splices because the new entry's offset exists only in the
        // changed layout.
        std::vector<IxRecord> records;
        if (!ParseIndex(session, records))
            return AfFail(session, "the index does not parse");
        uint32_t entryAt = 0;
        Walk(session.blocks, [&](const Block& b, int) {
            if (b.contentType == kVolumeEntryType)
                entryAt = b.offset;
        });
        IxRecord* tableRecord = nullptr;
        int tableRecords = 0;
        for (IxRecord& r : records) {
            int steps = 0;
            for (const IxStep& s : r.steps)
                if (s.contentType == kVolumeTable)
                    steps++;
            // A record qualifies when the volume table occurs exactly once in its steps, and
            // exactly one such record must exist; otherwise the place for the new offset would be
            // ambiguous.
            if (steps == 1) {
                tableRecords++;
                tableRecord = &r;
            }
        }
        // Offset 0 means that the walk met no volume entry.
        if (tableRecords != 1 || entryAt == 0)
            return AfFail(session, "the index has no single volume table list");
        tableRecord->lists.push_back({entryAt});
        if (!ReplaceIndex(session, records))
            return false;
    }

    // 13.
    clipIndex = clipCount;
    if (note) {
        char text[512];
        std::snprintf(text, sizeof text, "added file '%s' (%u frames, audio at byte %u), clip #%u; %zu -> %zu bytes",
                      fileName.c_str(), wav.frames, wav.dataAt, clipCount, (size_t)bytesBefore, session.bytes.size());
        *note = text;
    }
    return true;
}

} // namespace Ptx
