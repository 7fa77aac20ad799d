/*
 * Reads one composition of an AAF into a flat list of tracks and clips with their media.
 * WalkSegment carries position, length and gain down through sequences and operations, and the
 * source clips it reaches are followed along their mob chain to a source mob, whose media is
 * looked for on disk or written out of the AAF. One ResolveCtx serves the whole read, so clips
 * sharing a source share the result. The start timecode is added only after every slot is read,
 * since its slot may follow the audio. Problems become session messages, and interface handles are
 * released by hand.
 */
#include "conform/reconform/AAFSession.h"
#include "platform/Utf8.h"

#include "export/aaf/AAFInterfaces.h"
#include "export/aaf/AAFModel.h"
#include "export/aaf/AAFRead.h"
#include "model/SoundFile.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace AAFSession {

namespace {

// Set only after a successful load, so a failed one is tried again on the next read.
std::atomic<bool> s_sdkLoaded{false};

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 characters pass through
// untouched.
char AsLower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view t)
{
    std::string out(t);
    for (char& c : out)
        c = AsLower(c);
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (AsLower(text[i]) != AsLower(prefix[i]))
            return false;
    return true;
}

// -1 marks a character that is no hex digit, which lets UriToPath leave a malformed escape as it
// stands.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// State of one whole read. The first three maps are keyed by MobIdentity and also hold sources
// whose media was not found, as an empty path, so neither the search nor its message is repeated
// for each clip. The index maps a lower-case file name to a path and is filled on the first need.
struct ResolveCtx {
    IAAFHeader header;
    std::string aafFolder;
    std::string mediaFolder;
    AafImportSession* session = nullptr;
    std::map<std::string, std::string> pathOf, sourceNameOf, clipNameOf, index;
    bool indexBuilt = false;
    bool networkWarned = false;
};

// State of one audio track's walk. depth bounds the recursion, and nextGroup numbers the channel
// groups whose clips belong together.
struct WalkCtx {
    int depth = 0;
    ResolveCtx* rc = nullptr;
    int32_t trackIndex = 0;
    std::string trackName;
    double rate = 48000.0;
    int64_t nextGroup = 0;
    // Each said once per track.
    bool toldOverflow = false, toldNegative = false, toldOffsets = false;
};

// A track whose positions would pass int64's range is read up to there:
// wrapped positions would put clips anywhere.
void TellOverflow(WalkCtx& ctx)
{
    if (ctx.toldOverflow)
        return;
    ctx.toldOverflow = true;
    ctx.rc->session->messages.push_back("track \"" + ctx.trackName +
                                        "\": its lengths add past the largest position an AAF can hold - the rest "
                                        "of the track is not read");
}

void TellOffsets(WalkCtx& ctx)
{
    if (ctx.toldOffsets)
        return;
    ctx.toldOffsets = true;
    ctx.rc->session->messages.push_back("track \"" + ctx.trackName +
                                        "\": a clip's offsets into its source add past the largest an AAF can "
                                        "hold - the clip is not read");
}

void TellNegative(WalkCtx& ctx)
{
    if (ctx.toldNegative)
        return;
    ctx.toldNegative = true;
    ctx.rc->session->messages.push_back("track \"" + ctx.trackName +
                                        "\": a part with a negative length - not read");
}

// Reads the name of a mob or a slot, which offer the same two calls. A failure, an empty name or a
// length above 16 MiB gives an empty string, so a damaged length can't cause a huge allocation.
template <class View> std::string ReadName(const View& v)
{
    aafUInt32 bytes = 0;
    if (AAFRESULT_FAILED(v.GetNameBufLen(&bytes)) || bytes == 0 || bytes > (1u << 24))
        return "";
    // The size is rounded up and one more character is added that GetName is never told of, so a
    // zero ends the text. With 4-byte characters, 10 bytes become 12, which makes 3 characters
    // offered and 4 allocated.
    std::vector<aafCharacter> w((bytes / 4 * 4 + 4) / sizeof(aafCharacter) + 1, 0);
    if (AAFRESULT_FAILED(v.GetName(w.data(), (aafUInt32)((w.size() - 1) * sizeof(aafCharacter)))))
        return "";
    size_t n = 0;
    while (n < w.size() && w[n] != 0)
        n++;
    return WideToUtf8(w.data(), n);
}

// Takes the same steps as ReadName, with the same limit and the same spare zero, for a locator's
// path.
std::string LocatorText(const IAAFLocator& l)
{
    aafUInt32 bytes = 0;
    if (AAFRESULT_FAILED(l.GetPathBufLen(&bytes)) || bytes == 0 || bytes > (1u << 24))
        return "";
    std::vector<aafCharacter> w((bytes / 4 * 4 + 4) / sizeof(aafCharacter) + 1, 0);
    if (AAFRESULT_FAILED(l.GetPath(w.data(), (aafUInt32)((w.size() - 1) * sizeof(aafCharacter)))))
        return "";
    size_t n = 0;
    while (n < w.size() && w[n] != 0)
        n++;
    return WideToUtf8(w.data(), n);
}

// Packs the ID into 32 bytes in a fixed order and writes them as 64 hex digits, which serve as a
// map key. WriteEmbedded uses the first 16 digits as a file name when the source has none.
std::string MobIdentity(const aafMobID_t& id)
{
    uint8_t b[32];
    std::memcpy(b, id.label, 12);
    b[12] = id.length;
    b[13] = id.instanceHigh;
    b[14] = id.instanceMid;
    b[15] = id.instanceLow;
    AAFStored::AUIDBytes(id.material, b + 16);
    std::string out;
    char h[3];
    for (uint8_t v : b) {
        std::snprintf(h, sizeof h, "%02x", v);
        out += h;
    }
    return out;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Searches depth first through nested sequences and returns the first source clip, or a null one.
// Other kinds of segment aren't entered. The caller owns the returned clip and must release it;
// the handles opened on the way are released here. The depth limit stops the recursion on absurdly
// nested input.
IAAFSourceClip FirstSourceClip(const IAAFSegment& seg, int depth)
{
    IAAFSourceClip clip;
    if (depth >= 65)
        return clip;
    if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&clip)))
        return clip;
    IAAFSequence seq;
    if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&seq))) {
        aafUInt32 n = 0;
        seq.CountComponents(&n);
        for (aafUInt32 i = 0; i < n; i++) {
            IAAFComponent c;
            IAAFSegment s;
            if (AAFRESULT_FAILED(seq.GetComponentAt(i, &c)))
                continue;
            if (AAFRESULT_FAILED(c.QueryInterface(&s))) {
                c.Release();
                continue;
            }
            IAAFSourceClip found = FirstSourceClip(s, depth + 1);
            s.Release();
            c.Release();
            if (!found.IsNull()) {
                seq.Release();
                return found;
            }
        }
        seq.Release();
    }
    return clip;
}

// Gain operations: the mono one and the stereo one.
const aafUID_t kAsStereoAudioGain = AAFModel::Id("{9d2ea895-0968-11d3-8a38-0050040ef7d2}");

aafUID_t OperationOf(const IAAFOperationGroup& group)
{
    aafUID_t def{};
    IAAFOperationDef od;
    IAAFDefObject dobj;
    if (AAFRESULT_SUCCEEDED(group.GetOperationDefinition(&od))) {
        if (AAFRESULT_SUCCEEDED(od.QueryInterface(&dobj)))
            dobj.GetAUID(&def);
        dobj.Release();
        od.Release();
    }
    return def;
}

bool IsGainParameter(const IAAFParameter& p)
{
    aafUID_t id{};
    IAAFParameterDef pd;
    IAAFDefObject dobj;
    bool got = false;
    if (AAFRESULT_SUCCEEDED(p.GetParameterDefinition(&pd))) {
        got = AAFRESULT_SUCCEEDED(pd.QueryInterface(&dobj)) && AAFRESULT_SUCCEEDED(dobj.GetAUID(&id));
        dobj.Release();
        pd.Release();
    }
    return got && (id == kAAFParameterDef_Amplitude || id == kAAFParameterDef_Level);
}

// A gain operation's constant amplitude or level; 1.0 for any other
// operation or parameter (a pan or a speed is no gain).
double ReadConstantGain(const IAAFOperationGroup& group)
{
    // Stays 1.0 when the gain varies over time or can't be read, so the clip is kept at its level.
    // If several gain parameters are constant, the last one read counts.
    double gain = 1.0;
    const aafUID_t op = OperationOf(group);
    if (op != kAAFOperationDef_MonoAudioGain && op != kAsStereoAudioGain)
        return gain;
    IEnumAAFParameters params;
    if (AAFRESULT_FAILED(group.GetParameters(&params)))
        return gain;
    IAAFParameter p;
    while (AAFRESULT_SUCCEEDED(params.NextOne(&p))) {
        IAAFConstantValue cv;
        aafUInt32 n = 0;
        if (IsGainParameter(p) && AAFRESULT_SUCCEEDED(p.QueryInterface(&cv)) &&
            AAFRESULT_SUCCEEDED(cv.GetValueBufLen(&n)) && n >= 8 && n <= 64) {
            // The size test above keeps the value inside this buffer.
            uint8_t b[64] = {};
            aafUInt32 got = 0;
            if (AAFRESULT_SUCCEEDED(cv.GetValue(n, b, &got)) && got >= 8) {
                // The value is a rational of two little-endian 32-bit integers, put together byte
                // by byte: 01 00 00 00 02 00 00 00 is 1/2, a gain of 0.5. A zero denominator is
                // passed over.
                const int32_t num = (int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
                const int32_t den = (int32_t)(b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24);
                if (den != 0)
                    gain = (double)num / (double)den;
            }
        }
        cv.Release();
        p.Release();
    }
    params.Release();
    return gain;
}

bool IsTakenFile(const std::string& p) { return !p.empty() && Files::IsRegularFile(p); }

// Media is a file that opens as audio: a locator may name any file on the
// machine, and a text file taken for a clip's audio would be "matched".
bool OpensAsAudio(const std::string& p)
{
    SoundFileReader file(p);
    return file.sf && file.info.channels > 0 && file.info.samplerate > 0;
}

// The first taken file that opens as audio; notAudio keeps the first that
// did not.
bool TakeMedia(const std::string& p, std::string& notAudio)
{
    if (!IsTakenFile(p))
        return false;
    if (OpensAsAudio(p))
        return true;
    if (notAudio.empty())
        notAudio = p;
    return false;
}

void BuildIndex(ResolveCtx& rc)
{
    // Set before the work, so a missing folder or a search stopped at the limit isn't tried again
    // for the next clip.
    rc.indexBuilt = true;
    if (rc.aafFolder.empty())
        return;
    std::error_code ec;
    // Symbolic links to folders are not followed: a loop would never end and
    // a link may lead anywhere on the machine.
    fs::recursive_directory_iterator it(rc.aafFolder, fs::directory_options::skip_permission_denied, ec);
    size_t visited = 0;
    // An error while stepping ends the search, and what was indexed up to then stays in use.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++visited > kMaxIndexEntries) {
            char m[200];
            std::snprintf(m, sizeof m, "media search beside the AAF stopped after %zu entries - some media may not be found",
                          kMaxIndexEntries);
            rc.session->messages.push_back(m);
            return;
        }
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec)
            continue;
        if (fs::is_directory(st)) {
            // Entries directly in the AAF's folder have depth 0. A folder at the limit is seen but
            // not entered.
            if (it.depth() >= kMaxIndexDepth)
                it.disable_recursion_pending();
            continue;
        }
        const std::string p = it->path().string();
        const std::string ext = Files::ExtensionLower(p);
        if (ext != "wav" && ext != "aif" && ext != "aiff" && ext != "bwf")
            continue;
        if (!Files::IsRegularFile(p))
            continue;
        // emplace keeps the first path found for a name, so a second file of the same name
        // elsewhere in the tree is ignored.
        rc.index.emplace(LowerBase(p), p);
    }
}

bool EnoughSpace(const std::string& folder, uint64_t bytes)
{
    struct statvfs v;
    if (statvfs(folder.c_str(), &v) != 0)
        return true; // unknown: the write itself reports a full disk
    // Asks for 1 MiB more than the file needs, so that the disk isn't filled to its last block.
    return (uint64_t)v.f_bavail * (uint64_t)v.f_frsize >= bytes + (1u << 20);
}

bool WriteAll(int fd, const void* data, size_t n)
{
    const uint8_t* p = (const uint8_t*)data;
    // write may take fewer bytes than it was given, so the rest is offered again until nothing is
    // left.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// WAV headers are little-endian whatever the machine's own order is, so the bytes are placed one
// at a time: 44 becomes 2C 00 00 00.
void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Reads n bytes at the file's position; false on a short read or a failure.
bool ReadFully(int fd, uint8_t* out, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, out, n);
        if (r <= 0)
            return false;
        out += r;
        n -= (size_t)r;
    }
    return true;
}

// Whether the file at path holds head and then the whole essence stream, byte
// for byte: a later read of the same AAF takes what an earlier one wrote
// instead of writing it again under another name.
bool HoldsEssence(const std::string& path, const std::vector<uint8_t>& head, const IAAFEssenceData& data,
                  uint64_t dataLen, std::vector<uint8_t>& piece)
{
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
    // pipe. The type and size are then taken from the open descriptor, so they belong to the very
    // file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == head.size() + dataLen;
    std::vector<uint8_t> mine;
    if (same) {
        // The buffer has to hold the header as well as a piece, whichever is larger.
        mine.resize(std::max<size_t>(head.size(), kEssencePieceBytes));
        same = ReadFully(fd, mine.data(), head.size()) && std::memcmp(mine.data(), head.data(), head.size()) == 0 &&
               AAFRESULT_SUCCEEDED(data.SetPosition(0));
    }
    // Compares piece by piece and stops at the first difference. A read that yields nothing counts
    // as a difference, since the loop would otherwise not end. Both the stream's position and the
    // contents of piece are changed here, so the caller must set the position again before
    // writing.
    for (uint64_t done = 0; same && done < dataLen;) {
        aafUInt32 got = 0;
        const aafUInt32 want = (aafUInt32)std::min<uint64_t>(kEssencePieceBytes, dataLen - done);
        same = AAFRESULT_SUCCEEDED(data.Read(want, piece.data(), &got)) && got > 0 && ReadFully(fd, mine.data(), got) &&
               std::memcmp(mine.data(), piece.data(), got) == 0;
        done += got;
    }
    ::close(fd);
    return same;
}

// A new file for the essence at temp. Only this reader writes ".part" files
// in the media folder: one left there by a run that was killed while writing
// is stale, and is taken away rather than blocking every later write.
int OpenEssenceTemp(const std::string& temp)
{
    // O_EXCL makes the open fail if anything has this name, so existing data is never written over
    // in place.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        // lstat looks at a link itself and not at its target, and unlink then removes only the
        // link. A folder of this name is left alone and the open stays failed.
        if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(temp.c_str()) == 0)
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    return fd;
}

// The canonical header's format from the sound descriptor (2 channels of 24
// bits at 48 kHz where it says nothing). Every value is checked before it
// divides or multiplies: a hostile rate of -2147483648/-1 would trap the
// whole program. False with the message said.
bool CanonicalFormat(ResolveCtx& rc, const IAAFEssenceDescriptor& d, const std::string& sourceName,
                     uint32_t& channels, uint32_t& bits, uint32_t& rate)
{
    channels = 2;
    bits = 24;
    rate = 48000;
    IAAFSoundDescriptor sound;
    if (AAFRESULT_FAILED(d.QueryInterface(&sound)))
        return true;
    aafUInt32 v = 0;
    if (AAFRESULT_SUCCEEDED(sound.GetChannelCount(&v)))
        channels = v;
    if (AAFRESULT_SUCCEEDED(sound.GetQuantizationBits(&v)))
        bits = v;
    aafRational_t r;
    const bool haveRate = AAFRESULT_SUCCEEDED(sound.GetAudioSamplingRate(&r));
    sound.Release();
    AafImportSession& s = *rc.session;
    if (haveRate && r.denominator != 0) {
        // Divided in 64 bits and rounded down: 48000000/1001 becomes 47952. A rate of 1/2 or one
        // with a negative part becomes 0 and is refused. A zero denominator never gets here and
        // keeps the 48000 set above.
        const int64_t whole = r.numerator > 0 && r.denominator > 0 ? (int64_t)r.numerator / r.denominator : 0;
        if (whole < 1) {
            s.messages.push_back("embedded " + Quoted(sourceName) + ": its sound descriptor gives a sample rate of " +
                                 std::to_string(r.numerator) + "/" + std::to_string(r.denominator) + " - skipped");
            return false;
        }
        rate = (uint32_t)whole;
    }
    const bool bitsOk = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // The bytes of one sample over all channels go into a 16-bit header field. At 24 bits that
    // allows 65535 / 3 = 21845 channels.
    if (!bitsOk || channels < 1 || (uint64_t)channels * (bits / 8) > UINT16_MAX) {
        s.messages.push_back("embedded " + Quoted(sourceName) + ": its sound descriptor gives " +
                             std::to_string(channels) + " channel(s) of " + std::to_string(bits) + " bits - skipped");
        return false;
    }
    // Bytes per second go into a 32-bit field: 48000 x 2 channels x 3 bytes is 288000. The product
    // is formed in 64 bits so that the test itself can't wrap.
    if ((uint64_t)rate * channels * (bits / 8) > UINT32_MAX) {
        s.messages.push_back("embedded " + Quoted(sourceName) + ": its sound descriptor gives a sample rate of " +
                             std::to_string(rate) + " - skipped");
        return false;
    }
    return true;
}

// Writes a source mob's embedded essence as a WAV in the media folder,
// streamed in pieces through a temporary file that is renamed only once
// complete, so a full disk or a failed read leaves no partial WAV. A file
// of the name already holding the same bytes is taken as it is.
std::string WriteEmbedded(ResolveCtx& rc, const IAAFSourceMob& sm, const IAAFMob& mob, const std::string& identity,
                          const std::string& sourceName)
{
    AafImportSession& s = *rc.session;
    aafMobID_t id;
    if (AAFRESULT_FAILED(mob.GetMobID(&id)))
        return "";
    IAAFEssenceData data;
    if (AAFRESULT_FAILED(rc.header.LookupEssenceData(id, &data))) {
        s.messages.push_back("no essence data for embedded mob " + Quoted(sourceName));
        return "";
    }
    aafLength_t size = 0;
    if (AAFRESULT_FAILED(data.GetSize(&size)) || size < 1 || size > (aafLength_t)1 << 40) {
        s.messages.push_back("embedded essence stream for " + Quoted(sourceName) + " has an invalid size - skipped");
        data.Release();
        return "";
    }
    if (AAFRESULT_FAILED(data.SetPosition(0))) {
        s.messages.push_back("embedded essence for " + Quoted(sourceName) + " read empty");
        data.Release();
        return "";
    }
    // The first piece is read only to see whether the stream is already a WAV, which takes 12
    // bytes. The position goes back to 0 before the copy.
    std::vector<uint8_t> piece(kEssencePieceBytes);
    aafUInt32 got = 0;
    if (AAFRESULT_FAILED(data.Read((aafUInt32)std::min<uint64_t>(kEssencePieceBytes, (uint64_t)size), piece.data(), &got)) ||
        got == 0) {
        s.messages.push_back("embedded essence for " + Quoted(sourceName) + " read empty");
        data.Release();
        return "";
    }

    Files::MakeDirs(rc.mediaFolder);
    // What goes before the essence: nothing when it is a whole WAV already,
    // else the descriptor's kept header, else a canonical one.
    std::vector<uint8_t> head;
    const bool isWav = got > 11 && std::memcmp(piece.data(), "RIFF", 4) == 0 && std::memcmp(piece.data() + 8, "WAVE", 4) == 0;
    const uint64_t dataLen = (uint64_t)size;
    if (!isWav) {
        IAAFEssenceDescriptor d;
        IAAFWAVEDescriptor wave;
        aafUInt32 n = 0;
        const bool haveDescriptor = AAFRESULT_SUCCEEDED(sm.GetEssenceDescriptor(&d));
        if (haveDescriptor && AAFRESULT_SUCCEEDED(d.QueryInterface(&wave)) &&
            AAFRESULT_SUCCEEDED(wave.GetSummaryBufferSize(&n)) && n > 12 && n <= (1u << 20)) {
            std::vector<uint8_t> sum(n);
            if (AAFRESULT_SUCCEEDED(wave.GetSummary(n, sum.data())) && std::memcmp(sum.data(), "RIFF", 4) == 0) {
                // The kept header has its lengths set to the real ones, because the essence now
                // follows it: a 44-byte header before 1000 bytes gives a RIFF length of 1036. The
                // second length is set only when the header ends on a data chunk's name and
                // length.
                PutLE32(sum.data() + 4, (uint32_t)(n + dataLen - 8));
                if (std::memcmp(sum.data() + n - 8, "data", 4) == 0)
                    PutLE32(sum.data() + n - 4, (uint32_t)dataLen);
                head = std::move(sum);
            }
        }
        wave.Release();
        if (head.empty()) {
            uint32_t channels = 2, bits = 24, rate = 48000;
            if (haveDescriptor && !CanonicalFormat(rc, d, sourceName, channels, bits, rate)) {
                d.Release();
                data.Release();
                return "";
            }
            // The plain 44-byte PCM header. For 2 channels of 24 bits at 48000 Hz the block is 6
            // bytes and the byte rate 288000. CanonicalFormat has checked that both fit their
            // fields.
            head.assign(44, 0);
            const uint16_t align = (uint16_t)(channels * (bits / 8));
            std::memcpy(head.data(), "RIFF", 4);
            PutLE32(head.data() + 4, (uint32_t)(dataLen + 36));
            std::memcpy(head.data() + 8, "WAVEfmt ", 8);
            PutLE32(head.data() + 16, 16);
            PutLE16(head.data() + 20, 1);
            PutLE16(head.data() + 22, (uint16_t)channels);
            PutLE32(head.data() + 24, rate);
            PutLE32(head.data() + 28, rate * align);
            PutLE16(head.data() + 32, align);
            PutLE16(head.data() + 34, (uint16_t)bits);
            std::memcpy(head.data() + 36, "data", 4);
            PutLE32(head.data() + 40, (uint32_t)dataLen);
            s.messages.push_back("embedded " + Quoted(sourceName) +
                                 ": no RIFF summary - wrapped raw PCM from the sound descriptor");
        }
        d.Release();
    }

    const std::string name = EmbeddedFileName(sourceName, identity.substr(0, 16));
    // The name from EmbeddedFileName ends in ".wav", so four characters can be cut for the
    // numbered variants.
    const std::string stem = name.substr(0, name.size() - 4);
    std::string target;
    // Tries name.wav, name_1.wav and so on. The first free name becomes the target, unless a file
    // met before it already holds the same bytes and is returned instead. symlink_status treats a
    // dangling link as taken, so nothing is written through it.
    for (int n = 0; n <= kMaxNameSuffix; n++) {
        const std::string candidate = Files::Join(rc.mediaFolder, n == 0 ? name : stem + "_" + std::to_string(n) + ".wav");
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(candidate, ec);
        if (!fs::exists(st)) {
            target = candidate;
            break;
        }
        if (fs::is_regular_file(st) && HoldsEssence(candidate, head, data, dataLen, piece)) {
            data.Release();
            return candidate;
        }
    }
    const std::string unwritten = "embedded " + Quoted(sourceName) + " could not be written to the media folder - skipped";
    if (target.empty()) {
        s.messages.push_back(unwritten);
        data.Release();
        return "";
    }
    if (!EnoughSpace(rc.mediaFolder, head.size() + dataLen)) {
        s.messages.push_back("not enough free space to write embedded " + Quoted(sourceName) + " - skipped");
        data.Release();
        return "";
    }
    const std::string temp = target + ".part";
    const int fd = OpenEssenceTemp(temp);
    // The look at the first piece and any comparison in HoldsEssence have moved the stream, so it
    // is set back before the copy.
    if (fd < 0 || AAFRESULT_FAILED(data.SetPosition(0))) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
        }
        s.messages.push_back(unwritten);
        data.Release();
        return "";
    }
    bool ok = WriteAll(fd, head.data(), head.size());
    uint64_t done = 0;
    while (ok && done < dataLen) {
        got = 0;
        if (AAFRESULT_FAILED(data.Read((aafUInt32)std::min<uint64_t>(kEssencePieceBytes, dataLen - done), piece.data(), &got)) ||
            got == 0)
            break;
        ok = WriteAll(fd, piece.data(), got);
        done += got;
    }
    data.Release();
    if (ok && done < dataLen && head.size() == 44 && !isWav) {
        // A short stream: keep the canonical header true to what was read.
        uint8_t b[4];
        // With 600 bytes read, 636 goes to offset 4 and 600 to offset 40, where the 44-byte header
        // keeps its two lengths.
        PutLE32(b, (uint32_t)(done + 36));
        ok = ::pwrite(fd, b, 4, 4) == 4;
        PutLE32(b, (uint32_t)done);
        ok = ok && ::pwrite(fd, b, 4, 40) == 4;
    }
    // close comes first in the expression so that it runs even after a failed write. Its own
    // result counts too, because some file systems report a write error only then.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        s.messages.push_back(unwritten);
        return "";
    }
    return target;
}

// Tries each locator in turn: the place it names, then its file name in a few folders beside the
// AAF, then the index. triedLocators tells the caller that there was something to look for, so a
// source without locators gives no message about missing media.
std::string LocateExternal(ResolveCtx& rc, const IAAFEssenceDescriptor& d, bool& triedLocators, std::string& notAudio)
{
    aafUInt32 count = 0;
    IEnumAAFLocators locs;
    if (AAFRESULT_FAILED(d.CountLocators(&count)) || count == 0 || AAFRESULT_FAILED(d.GetLocators(&locs)))
        return "";
    std::string found;
    IAAFLocator l;
    while (found.empty() && AAFRESULT_SUCCEEDED(locs.NextOne(&l))) {
        triedLocators = true;
        const std::string text = LocatorText(l);
        l.Release();
        const std::string path = UriToPath(text);
        if (IsNetworkLocation(text, path)) {
            // Said once per read. The location isn't opened, but its file name is still looked for
            // beside the AAF below.
            if (!rc.networkWarned) {
                rc.networkWarned = true;
                rc.session->messages.push_back(
                    "media locators point at a network location - not followed; media looked for beside the AAF only");
            }
        } else {
            std::string p = path;
            if (!p.empty() && p[0] != '/')
                p = rc.aafFolder.empty() ? "" : rc.aafFolder + "/" + p;
            if (TakeMedia(p, notAudio))
                found = p;
        }
        if (!found.empty())
            break;
        std::string base = path;
        // Cut at both kinds of slash, because a locator may hold a Windows path.
        const size_t slash = base.find_last_of("/\\");
        if (slash != std::string::npos)
            base = base.substr(slash + 1);
        if (base.empty() || base == "." || base == "..")
            continue;
        if (!rc.aafFolder.empty()) {
            for (const char* sub : {"", "Audio Files/", "AAF Media/", "Media/"}) {
                const std::string p = rc.aafFolder + "/" + sub + base;
                if (TakeMedia(p, notAudio)) {
                    found = p;
                    break;
                }
            }
        }
        if (found.empty()) {
            // Walking the whole folder tree is the slowest step, so it waits until the likely
            // places have failed.
            if (!rc.indexBuilt)
                BuildIndex(rc);
            const auto it = rc.index.find(LowerBase(base));
            if (it != rc.index.end() && TakeMedia(it->second, notAudio))
                found = it->second;
        }
    }
    locs.Release();
    return found;
}

// False when the clip is refused: its offsets along the chain add past
// int64's range. Any other break keeps the clip without its media.
bool ResolveClipEssence(WalkCtx& ctx, const IAAFSourceClip& first, AafImportClip& clip)
{
    ResolveCtx& rc = *ctx.rc;
    AafImportSession& s = *rc.session;
    IAAFSourceClip sc = first;
    // Each turn follows one reference to its mob and adds that reference's start to the offset: a
    // clip starting 1000 into a mob whose own clip starts 48000 into the source ends at 49000. The
    // chain ends at a source mob.
    for (int hop = 1;; hop++) {
        aafSourceRef_t ref;
        IAAFMob mob;
        const bool haveRef = AAFRESULT_SUCCEEDED(sc.GetSourceReference(&ref));
        if (haveRef && __builtin_add_overflow(clip.sourceOffset, ref.startTime, &clip.sourceOffset)) {
            if (hop > 1)
                sc.Release();
            TellOffsets(ctx);
            return false;
        }
        const bool resolved = haveRef && AAFRESULT_SUCCEEDED(sc.ResolveRef(&mob));
        // The first clip belongs to the walk; those met along the chain are ours.
        if (hop > 1)
            sc.Release();
        if (!resolved) {
            s.messages.push_back("a clip references a mob outside this file - essence unresolved");
            return true;
        }
        IAAFSourceMob sm;
        if (AAFRESULT_SUCCEEDED(mob.QueryInterface(&sm))) {
            aafMobID_t id;
            // A source whose ID can't be read has no key, so it is resolved again for each clip.
            const std::string identity = AAFRESULT_SUCCEEDED(mob.GetMobID(&id)) ? MobIdentity(id) : std::string();
            const auto cached = identity.empty() ? rc.pathOf.end() : rc.pathOf.find(identity);
            if (cached != rc.pathOf.end()) {
                clip.path = cached->second;
                clip.sourceName = rc.sourceNameOf[identity];
                if (clip.clipName.empty())
                    clip.clipName = rc.clipNameOf[identity];
            } else {
                clip.sourceName = ReadName(mob);
                IAAFEssenceDescriptor d;
                if (AAFRESULT_SUCCEEDED(sm.GetEssenceDescriptor(&d))) {
                    bool tried = false;
                    std::string notAudio;
                    clip.path = LocateExternal(rc, d, tried, notAudio);
                    if (tried && clip.path.empty() && !notAudio.empty())
                        s.messages.push_back("external media for " + Quoted(clip.sourceName) + ": " + notAudio +
                                             " is not an audio file - not used");
                    else if (tried && clip.path.empty())
                        s.messages.push_back("external media for " + Quoted(clip.sourceName) +
                                             " not found near its locator path or the AAF");
                    d.Release();
                    // Embedded essence is written out only when no outside file was found.
                    if (clip.path.empty()) {
                        clip.path = WriteEmbedded(rc, sm, mob, identity.empty() ? std::string(16, '0') : identity,
                                                  clip.sourceName);
                        clip.embedded = !clip.path.empty();
                    }
                }
                if (!identity.empty()) {
                    rc.pathOf[identity] = clip.path;
                    rc.sourceNameOf[identity] = clip.sourceName;
                    if (!clip.clipName.empty())
                        rc.clipNameOf[identity] = clip.clipName;
                }
            }
            sm.Release();
            mob.Release();
            return true;
        }
        const std::string name = ReadName(mob);
        // The first name met along the chain stays, except that a later one with a print token
        // replaces it.
        if (!name.empty() && (clip.clipName.empty() || HasPrintToken(name)))
            clip.clipName = name;
        IAAFMobSlot slot;
        if (AAFRESULT_FAILED(mob.LookupSlot(ref.sourceSlotID, &slot))) {
            s.messages.push_back("mob chain broke at a missing slot");
            mob.Release();
            return true;
        }
        IAAFSegment seg;
        IAAFSourceClip next;
        if (AAFRESULT_SUCCEEDED(slot.GetSegment(&seg))) {
            next = FirstSourceClip(seg, 0);
            seg.Release();
        }
        slot.Release();
        mob.Release();
        // FirstSourceClip gives null for a slot that couldn't be read and for one without a source
        // clip, and both end the chain here.
        if (next.IsNull()) {
            s.messages.push_back("mob chain ended without a source clip");
            return true;
        }
        // Bounds a chain that leads back to itself. Eight mobs are looked at before it is given
        // up, and the clip is kept without media.
        if (hop >= 8) {
            next.Release();
            s.messages.push_back("mob chain deeper than 8 hops - gave up");
            return true;
        }
        // The handle passes to sc, which the next turn releases once it has resolved the
        // reference.
        sc = next;
    }
}

// Checks the range before the costly search for media. A clip whose media isn't found is still
// added, with an empty path. Channel and group are -1 for a clip that isn't part of a channel
// group.
void EmitClip(WalkCtx& ctx, const IAAFSourceClip& sc, int64_t position, int64_t length, double gain, int32_t channel,
              int64_t group)
{
    int64_t end = 0;
    if (length < 0) {
        TellNegative(ctx);
        return;
    }
    if (__builtin_add_overflow(position, length, &end)) {
        TellOverflow(ctx);
        return;
    }
    AafImportClip clip;
    clip.trackIndex = ctx.trackIndex;
    clip.trackName = ctx.trackName;
    clip.rate = ctx.rate;
    clip.start = position;
    clip.length = length;
    clip.gain = gain;
    clip.channel = channel;
    clip.group = group;
    if (ResolveClipEssence(ctx, sc, clip))
        ctx.rc->session->clips.push_back(std::move(clip));
}

void WalkSegment(WalkCtx& ctx, const IAAFSegment& seg, int64_t position, int64_t length, double gain)
{
    const int before = ctx.depth++;
    // Lowers the depth on every way out, including the early return just below.
    struct Lower {
        int& d;
        ~Lower() { d--; }
    } lower{ctx.depth};
    if (before > 63)
        return;
    IAAFSequence seq;
    IAAFOperationGroup op;
    IAAFSourceClip sc;
    if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&seq))) {
        aafUInt32 n = 0;
        seq.CountComponents(&n);
        int64_t pos = position;
        bool stop = false;
        for (aafUInt32 i = 0; i < n && !stop; i++) {
            IAAFComponent c;
            if (AAFRESULT_FAILED(seq.GetComponentAt(i, &c)))
                continue;
            aafLength_t l = 0;
            c.GetLength(&l);
            IAAFTransition tr;
            IAAFSegment s;
            // Where the next component starts. It stays at pos for a component with a negative
            // length or of an unknown kind.
            int64_t next = pos;
            if (l < 0) {
                TellNegative(ctx);
            } else if (AAFRESULT_SUCCEEDED(c.QueryInterface(&tr))) {
                // A transition overlaps its neighbours, so the position moves back by its length.
                // After a clip of 1000, a transition of 200 puts the next clip at 800.
                stop = __builtin_sub_overflow(pos, l, &next);
                tr.Release();
            } else if (AAFRESULT_SUCCEEDED(c.QueryInterface(&s))) {
                // Filler passes this way too: the call below finds nothing to read in it, but its
                // length still moves the position. On overflow the component isn't walked and the
                // sequence ends.
                stop = __builtin_add_overflow(pos, l, &next);
                if (!stop)
                    WalkSegment(ctx, s, pos, l, gain);
                s.Release();
            }
            if (stop)
                TellOverflow(ctx);
            else
                pos = next;
            c.Release();
        }
        seq.Release();
    } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&op))) {
        // Without a usable length from the outside, the operation's own length is taken.
        if (length <= 0) {
            IAAFComponent c;
            aafLength_t l = 0;
            if (AAFRESULT_SUCCEEDED(op.QueryInterface(&c)) && AAFRESULT_SUCCEEDED(c.GetLength(&l)))
                length = l;
            c.Release();
        }
        // An operation counts as two levels, so chains of nested operations reach the limit sooner
        // than nested sequences.
        const int inner = ctx.depth++;
        struct Lower2 {
            int& d;
            ~Lower2() { d--; }
        } lower2{ctx.depth};
        if (inner <= 63) {
            const aafUID_t def = OperationOf(op);
            aafInt32 inputs = 0;
            op.CountSourceSegments(&inputs);
            if (def != AAFRead::kOperationDefAudioChannelCombiner) {
                // Gains multiply on the way down: 0.5 around 0.5 gives 0.25. Each input starts at
                // the operation's own position, as the inputs lie over each other in time.
                const double g = gain * ReadConstantGain(op);
                for (aafInt32 i = 0; i < inputs; i++) {
                    IAAFSegment s;
                    if (AAFRESULT_SUCCEEDED(op.GetInputSegmentAt(i, &s))) {
                        WalkSegment(ctx, s, position, length, g);
                        s.Release();
                    }
                }
            } else {
                // Each input of a combiner is one channel of the same sound. For stereo, two clips
                // leave with channels 0 and 1 and one group number, and the channel stays the
                // input's index even when an earlier input is unreadable.
                const int64_t group = ctx.nextGroup++;
                for (aafInt32 i = 0; i < inputs; i++) {
                    IAAFSegment s;
                    if (AAFRESULT_FAILED(op.GetInputSegmentAt(i, &s)))
                        continue;
                    IAAFSourceClip clip;
                    double g = gain;
                    IAAFOperationGroup inner;
                    // A channel may be wrapped in an operation of its own. Its first input is
                    // searched for the clip, and its constant gain is multiplied in.
                    if (AAFRESULT_SUCCEEDED(s.QueryInterface(&inner))) {
                        IAAFSegment first;
                        if (AAFRESULT_SUCCEEDED(inner.GetInputSegmentAt(0, &first))) {
                            clip = FirstSourceClip(first, 0);
                            first.Release();
                        }
                        g = ReadConstantGain(inner) * gain;
                        inner.Release();
                    } else {
                        clip = FirstSourceClip(s, 0);
                    }
                    if (!clip.IsNull()) {
                        EmitClip(ctx, clip, position, length, g, (int32_t)i, group);
                        clip.Release();
                    }
                    s.Release();
                }
            }
        }
        op.Release();
    } else if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&sc))) {
        if (length <= 0) {
            IAAFComponent c;
            aafLength_t l = 0;
            if (AAFRESULT_SUCCEEDED(sc.QueryInterface(&c)) && AAFRESULT_SUCCEEDED(c.GetLength(&l)))
                length = l;
            c.Release();
        }
        EmitClip(ctx, sc, position, length, gain, -1, -1);
        sc.Release();
    }
}

// A composition's start timecode as its slot gives it.
struct StartTimecode {
    int64_t frame = 0;
    double fps = 0.0;
    bool pulled = false;    // the frames run at fps x 1000/1001
    double slotRate = 0.0;  // the slot's edit rate, 0 when it has none
};

bool ReadStartTimecode(const IAAFMobSlot& slot, const IAAFSegment& seg, double& seconds, StartTimecode& out)
{
    IAAFTimecode tc;
    IAAFSequence seq;
    // In a sequence the timecode is expected as the first component. Otherwise the segment itself
    // is asked.
    if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&seq))) {
        aafUInt32 n = 0;
        IAAFComponent c;
        if (AAFRESULT_SUCCEEDED(seq.CountComponents(&n)) && n > 0 && AAFRESULT_SUCCEEDED(seq.GetComponentAt(0, &c))) {
            c.QueryInterface(&tc);
            c.Release();
        }
        seq.Release();
    }
    if (tc.IsNull())
        seg.QueryInterface(&tc);
    aafTimecode_t t;
    const bool got = !tc.IsNull() && AAFRESULT_SUCCEEDED(tc.GetTimecode(&t)) && t.fps != 0;
    tc.Release();
    if (!got)
        return false;
    const double f = (double)t.fps;
    bool pulled = t.drop != 0;
    double slotRate = 0.0;
    IAAFTimelineMobSlot tl;
    aafRational_t r;
    if (AAFRESULT_SUCCEEDED(slot.QueryInterface(&tl)) && AAFRESULT_SUCCEEDED(tl.GetEditRate(&r)) &&
        r.numerator > 0 && r.denominator > 0) {
        slotRate = (double)r.numerator / (double)r.denominator;
        // A slot at 23.976 with a nominal rate of 24 is within 0.01 of 24 x 1000/1001 and so
        // counts as pulled. Slot rates of 1000 or more are audio rates and say nothing about this.
        pulled = pulled || (slotRate < 1000.0 && std::fabs(slotRate - f * 1000.0 / 1001.0) < 0.01);
    }
    tl.Release();
    // Frame 86400 at 24 fps lies at 3600 seconds, or at 3603.6 when pulled.
    seconds = pulled ? (double)t.startFrame * 1001.0 / (f * 1000.0) : (double)t.startFrame / f;
    out.frame = t.startFrame;
    out.fps = f;
    out.pulled = pulled;
    out.slotRate = slotRate;
    return true;
}

// The start timecode in units of rate, rounded half away from zero, made as
// the export makes the session start in samples so our own files land to
// the sample.
int64_t StartInUnits(const StartTimecode& tc, double rate)
{
    // All factors are multiplied before a single division. Frame 86400 at a pulled 24 in units of
    // 48000 gives 86400 x 48000 x 1001 / 24000 = 172972800 exactly, as the product is far below
    // 2^53.
    const double nominal = tc.pulled ? 1000.0 * tc.fps : tc.fps;
    const double pull = tc.pulled ? 1001.0 : 1.0;
    return Num::RoundToInt<int64_t>((double)tc.frame * rate * pull / nominal);
}

// The length of the filler a track's sequence opens with; -1 when it opens
// with anything else.
int64_t LeadingFiller(const IAAFSegment& seg)
{
    IAAFSequence seq;
    if (AAFRESULT_FAILED(seg.QueryInterface(&seq)))
        return -1;
    int64_t out = -1;
    aafUInt32 n = 0;
    IAAFComponent c;
    if (AAFRESULT_SUCCEEDED(seq.CountComponents(&n)) && n > 0 && AAFRESULT_SUCCEEDED(seq.GetComponentAt(0, &c))) {
        IAAFFiller filler;
        aafLength_t l = 0;
        if (AAFRESULT_SUCCEEDED(c.QueryInterface(&filler)) && AAFRESULT_SUCCEEDED(c.GetLength(&l)))
            out = l;
        filler.Release();
        c.Release();
    }
    seq.Release();
    return out;
}

// One audio track as read: its clips in the session and how it opens.
struct ReadTrack {
    // A half-open range into session.clips. Tracks are walked one after another, so each one's
    // clips lie side by side.
    size_t firstClip = 0, endClip = 0;
    double rate = 48000.0;
    int64_t leadingFiller = -1;
};

// Files this program wrote before its compositions counted from their start:
// the timecode slot at an audio rate and every track with clips opening on a
// filler of the whole session start. Their positions already count from
// timecode zero. Another program's file never looks so.
bool CountsFromTimecodeZero(const StartTimecode& tc, const std::vector<ReadTrack>& tracks)
{
    if (tc.fps <= 0.0 || tc.frame <= 0 || tc.slotRate < 1000.0)
        return false;
    bool any = false;
    for (const ReadTrack& t : tracks) {
        if (t.endClip == t.firstClip)
            continue;
        // One unit of tolerance covers rounding: for a start of 172800000 a filler of 172799999
        // still counts. A single track with clips that fails the test decides against the whole
        // file.
        if (std::fabs(t.rate - tc.slotRate) > 1e-9 || t.leadingFiller < StartInUnits(tc, t.rate) - 1)
            return false;
        any = true;
    }
    return any;
}

// The composition that is the edit. Files carry subclips and nested
// sequences as compositions of their own, often before the edit: the one
// marked top level is taken; else the first that no other composition plays;
// else the first. None: a null mob.
IAAFMob ChooseComposition(const IAAFHeader& header)
{
    aafSearchCrit_t crit;
    crit.searchTag = kAAFByMobKind;
    crit.tags.mobKind = kAAFCompMob;
    IEnumAAFMobs mobs;
    std::vector<IAAFMob> comps;
    if (AAFRESULT_SUCCEEDED(header.GetMobs(&crit, &mobs))) {
        IAAFMob m;
        while (AAFRESULT_SUCCEEDED(mobs.NextOne(&m)))
            comps.push_back(m);
    }
    mobs.Release();
    size_t chosen = comps.size();
    std::vector<std::string> ids(comps.size());
    // This loop stops early only when a top-level mob is found, so ids is complete whenever the
    // search below needs it.
    for (size_t i = 0; i < comps.size() && chosen == comps.size(); i++) {
        aafMobID_t id;
        if (AAFRESULT_SUCCEEDED(comps[i].GetMobID(&id)))
            ids[i] = MobIdentity(id);
        IAAFMob2 m2;
        aafUID_t usage;
        if (AAFRESULT_SUCCEEDED(comps[i].QueryInterface(&m2)) && AAFRESULT_SUCCEEDED(m2.GetUsageCode(&usage)) &&
            usage == kAAFUsage_TopLevel)
            chosen = i;
        m2.Release();
    }
    if (chosen == comps.size()) {
        std::set<std::string> played;
        for (size_t i = 0; i < comps.size(); i++) {
            std::vector<aafMobID_t> refs;
            if (AAFRESULT_FAILED(comps[i].GetReferencedMobIDs(&refs)))
                continue;
            for (const aafMobID_t& r : refs) {
                const std::string id = MobIdentity(r);
                // A composition that refers to itself isn't counted as played by another one.
                if (id != ids[i])
                    played.insert(id);
            }
        }
        for (size_t i = 0; i < comps.size() && chosen == comps.size(); i++)
            if (ids[i].empty() || played.count(ids[i]) == 0)
                chosen = i;
    }
    if (chosen == comps.size())
        chosen = 0;
    IAAFMob out;
    // The vector holds a reference to each composition. The chosen one passes to the caller, who
    // releases it, and the others are released here. With no compositions at all, out stays null.
    for (size_t i = 0; i < comps.size(); i++) {
        if (i == chosen)
            out = comps[i];
        else
            comps[i].Release();
    }
    return out;
}

} // namespace

// Looks for "~TW" followed by eight characters of an alphabet without I, L, O and U, in either
// case. "Door ~TW0123ABCD" has a token and "~TW0123ABCO" doesn't. A match that fails leads on to
// the next "~TW" in the name.
bool HasPrintToken(std::string_view name)
{
    static const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    for (size_t at = name.find("~TW"); at != std::string_view::npos; at = name.find("~TW", at + 1)) {
        // Later matches leave even less room, so the search can end here.
        if (name.size() - at < 11)
            return false;
        bool all = true;
        for (size_t i = at + 3; i < at + 11 && all; i++) {
            const char c = (name[i] >= 'a' && name[i] <= 'z') ? (char)(name[i] - 'a' + 'A') : name[i];
            // strchr also finds the string's closing zero, so a zero byte in the name has to be
            // ruled out separately.
            all = std::strchr(kAlphabet, c) != nullptr && c != 0;
        }
        if (all)
            return true;
    }
    return false;
}

std::string UriToPath(std::string_view text)
{
    std::string_view rest = text;
    bool removed = false;
    // The longer prefixes come first, so that "localhost" isn't left behind as a folder name.
    for (std::string_view prefix : {std::string_view("file:///"), std::string_view("file://localhost/"),
                                    std::string_view("file://")}) {
        if (StartsWithNoCase(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            removed = true;
        }
    }
    std::string p(rest);
    if (!p.empty() && p[0] != '/' && p.find(':') == std::string::npos && removed)
        p.insert(p.begin(), '/');
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size(); i++) {
        // "%20" becomes a space. An escape that is cut off or has wrong digits is copied as it
        // stands.
        if (p[i] == '%' && i + 2 < p.size() + 0 && HexValue(p[i + 1]) >= 0 && HexValue(p[i + 2]) >= 0) {
            out += (char)(HexValue(p[i + 1]) * 16 + HexValue(p[i + 2]));
            i += 2;
        } else {
            out += p[i];
        }
    }
    return out;
}

bool IsNetworkLocation(std::string_view locator, std::string_view path)
{
    const std::string low = LowerText(locator);
    if (low.rfind("file://", 0) == 0) {
        const size_t from = 7;
        const size_t slash = low.find('/', from);
        const std::string host = low.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        const bool drive = host.size() >= 2 && host[0] >= 'a' && host[0] <= 'z' &&
                           (host.substr(1) == ":" || host.substr(1) == "%3a");
        if (!host.empty() && host != "localhost" && !drive)
            return true;
    } else if (low.find("://") != std::string::npos) {
        return true;
    }
    // Two leading slashes or backslashes mark a network share, and /net/ is a usual place for
    // automatic mounts.
    if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\'))
        return true;
    return path.rfind("/net/", 0) == 0;
}

// BuildIndex and the lookup both make their key here, which is what lets names match whatever
// their case.
std::string LowerBase(std::string_view path)
{
    const size_t slash = path.find_last_of('/');
    return LowerText(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string EmbeddedFileName(const std::string& sourceName, const std::string& fallback)
{
    std::string name = sourceName;
    if (name == "." || name == ".." || name.empty())
        name = fallback;
    // The extension comes off before the name is shortened and goes on again afterwards, so the
    // cut can't remove it. Only lower-case ".wav" is recognised: "a.WAV" becomes "a.WAV.wav".
    const bool hasExt = name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0;
    if (hasExt)
        name.resize(name.size() - 4);
    // Separators, ":" and control characters replaced and the length cut on a
    // character boundary, so the file stays one entry of the media folder.
    name = Files::SanitizePathComponent(name, kMaxEmbeddedNameBytes - 4);
    return name + ".wav";
}

// Accepts whole code points as well as UTF-16 pairs held in two wide characters: D83D DE00 gives
// 10000 + (3D << 10) + 200 = 1F600 in hex. Half a pair or a value past 10FFFF becomes the
// replacement character FFFD.
std::string WideToUtf8(const wchar_t* text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        uint32_t c = (uint32_t)text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && (uint32_t)text[i + 1] >= 0xDC00 &&
            (uint32_t)text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t)text[i + 1] - 0xDC00);
            i++;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        Utf8Text::Append(out, c);
    }
    return out;
}

// Makes one wide character per code point: C3 A9 gives E9. The length tests keep a sequence cut
// off at the end from being read past it; its bytes become "?" one by one, as do bytes that can't
// begin a sequence.
std::wstring Utf8ToWide(std::string_view t)
{
    std::wstring out;
    for (size_t i = 0; i < t.size();) {
        const uint8_t c = (uint8_t)t[i];
        auto cont = [&](size_t k) { return (uint32_t)((uint8_t)t[i + k] & 0x3F); };
        if (c < 0x80) {
            out += (wchar_t)c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < t.size()) {
            out += (wchar_t)((c & 0x1Fu) << 6 | cont(1));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < t.size()) {
            out += (wchar_t)((c & 0x0Fu) << 12 | cont(1) << 6 | cont(2));
            i += 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < t.size()) {
            out += (wchar_t)((c & 0x07u) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3));
            i += 4;
        } else {
            out += L'?';
            i += 1;
        }
    }
    return out;
}

} // namespace AAFSession

bool ReadAAFSession(const std::string& path, const std::string& mediaFolder, AafImportSession& session)
{
    using namespace AAFSession;
    session.path = path;
    if (!s_sdkLoaded.load()) {
        // Another part of the program may have loaded the SDK before, so that answer counts as
        // success. The plugins are registered once, right after the load.
        const AAFRESULT r = AAFLoad(nullptr);
        if (AAFRESULT_FAILED(r) && r != AAFRESULT_ALREADY_LOADED) {
            session.messages.push_back("AAFLoad failed - SDK unavailable");
            return false;
        }
        s_sdkLoaded.store(true);
        IAAFPluginManager pm;
        if (AAFRESULT_SUCCEEDED(AAFGetPluginManager(&pm))) {
            pm.RegisterSharedPlugins();
            pm.Release();
        }
    }
    // The layer reads regular files only; say so plainly rather than with its code.
    if (!Files::IsRegularFile(path)) {
        session.messages.push_back("could not open AAF: " + path);
        return false;
    }
    const std::wstring wide = Utf8ToWide(path);
    IAAFFile file;
    if (AAFRESULT_FAILED(AAFFileOpenExistingRead(wide.c_str(), 0, &file))) {
        session.messages.push_back("could not open AAF: " + path);
        return false;
    }
    IAAFHeader header;
    if (AAFRESULT_FAILED(file.GetHeader(&header))) {
        file.Close();
        return false;
    }
    ResolveCtx rc;
    rc.header = header;
    const size_t slash = path.find_last_of('/');
    // A path without a slash lies in the current folder, and "/a.aaf" lies in the root, where
    // cutting at the slash would leave an empty name.
    rc.aafFolder = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
    rc.mediaFolder = mediaFolder;
    rc.session = &session;

    IAAFMob comp = ChooseComposition(header);
    if (comp.IsNull()) {
        session.messages.push_back("the AAF holds no composition - nothing to read");
        header.Release();
        file.Close();
        return false;
    }
    session.name = ReadName(comp);

    // Positions count from the composition's start; the start timecode says
    // where that lies on the timeline.
    StartTimecode start;
    std::vector<ReadTrack> tracks;
    IEnumAAFMobSlots slots;
    if (AAFRESULT_SUCCEEDED(comp.GetSlots(&slots))) {
        IAAFMobSlot slot;
        int32_t audioCount = 0;
        while (AAFRESULT_SUCCEEDED(slots.NextOne(&slot))) {
            IAAFSegment seg;
            if (AAFRESULT_FAILED(slot.GetSegment(&seg))) {
                slot.Release();
                continue;
            }
            IAAFComponent c;
            IAAFDataDef dd;
            bool sound = false;
            if (AAFRESULT_SUCCEEDED(seg.QueryInterface(&c)) && AAFRESULT_SUCCEEDED(c.GetDataDef(&dd)))
                dd.IsSoundKind(&sound);
            dd.Release();
            if (!sound) {
                double seconds = 0.0;
                StartTimecode tc;
                // The first timecode that isn't zero is taken. One at zero leaves startSeconds at
                // 0.0, so a later slot may still set it.
                if (session.startSeconds == 0.0 && ReadStartTimecode(slot, seg, seconds, tc)) {
                    session.startSeconds = seconds;
                    start = tc;
                }
            } else {
                audioCount++;
                WalkCtx ctx;
                ctx.rc = &rc;
                ctx.trackIndex = (int32_t)session.tracks.size();
                ctx.trackName = ReadName(slot);
                // Made-up names are noted in generatedTracks so that they can be told from names
                // the AAF gave. The number counts audio slots only.
                if (ctx.trackName.empty()) {
                    ctx.trackName = "Track " + std::to_string(audioCount);
                    session.generatedTracks.insert(ctx.trackName);
                }
                IAAFTimelineMobSlot tl;
                aafRational_t r;
                if (AAFRESULT_SUCCEEDED(slot.QueryInterface(&tl)) && AAFRESULT_SUCCEEDED(tl.GetEditRate(&r)) &&
                    r.denominator != 0) {
                    // A rate of none or fewer units a second would divide
                    // every position by nothing further on.
                    if (r.numerator > 0 && r.denominator > 0)
                        ctx.rate = (double)r.numerator / (double)r.denominator;
                    else
                        session.messages.push_back("track \"" + ctx.trackName + "\" gives an edit rate of " +
                                                   std::to_string(r.numerator) + "/" + std::to_string(r.denominator) +
                                                   " - read at 48000 a second");
                }
                tl.Release();
                // Each track numbers its groups from its own multiple of 2^32, 4294967296 for the
                // first and 8589934592 for the second, so groups of different tracks don't share a
                // number.
                ctx.nextGroup = (int64_t)audioCount << 32;
                session.tracks.push_back(ctx.trackName);
                aafLength_t len = 0;
                if (AAFRESULT_FAILED(c.GetLength(&len)))
                    len = 0;
                ReadTrack track;
                // The clip counts before and after the walk bound this track's clips, which the
                // timecode shift below relies on.
                track.firstClip = session.clips.size();
                track.rate = ctx.rate;
                track.leadingFiller = LeadingFiller(seg);
                WalkSegment(ctx, seg, 0, len, 1.0);
                track.endClip = session.clips.size();
                tracks.push_back(track);
            }
            c.Release();
            seg.Release();
            slot.Release();
        }
        slots.Release();
    }
    // Clips count from the composition's start until here. The shift is left out when the
    // positions already hold the start timecode, as it would be counted twice.
    if (start.fps > 0.0 && start.frame != 0 && !CountsFromTimecodeZero(start, tracks)) {
        std::vector<bool> past(session.clips.size(), false);
        for (const ReadTrack& t : tracks) {
            // Worked out per track because tracks may have different edit rates.
            const int64_t by = StartInUnits(start, t.rate);
            bool told = false;
            for (size_t i = t.firstClip; i < t.endClip; i++) {
                AafImportClip& c = session.clips[i];
                int64_t end = 0;
                // A clip is dropped when its new start or its end would overflow. The end is only
                // tested here and isn't stored.
                past[i] = __builtin_add_overflow(c.start, by, &c.start) || __builtin_add_overflow(c.start, c.length, &end);
                if (past[i] && !told) {
                    told = true;
                    session.messages.push_back("track \"" + c.trackName +
                                               "\": clips past the largest position an AAF can hold once the start "
                                               "timecode is added - not read");
                }
            }
        }
        // Closes the holes in place and keeps the order: with clip 1 of 0, 1 and 2 dropped, clip 2
        // moves to place 1. The ranges in tracks no longer fit the list after this.
        size_t kept = 0;
        for (size_t i = 0; i < session.clips.size(); i++) {
            if (past[i])
                continue;
            if (kept != i)
                session.clips[kept] = std::move(session.clips[i]);
            kept++;
        }
        session.clips.resize(kept);
    }
    comp.Release();
    header.Release();
    file.Close();
    return true;
}
