/*
 * Joins a set of mono speaker files into one multichannel WAV on disk, or into interleaved samples
 * in memory. FileForSet looks for a known result and otherwise calls Assemble, which writes a
 * temporary file, its channel mask and a sidecar listing the members, then renames the file into
 * place. MembersOf reads that sidecar back, and the identity functions use it to lead from an
 * assembled file to its first member. Output folder and known results live in the shared registry
 * under its mutex; SetOutputDir has to supply a folder before FileForSet can build anything.
 */
#include "library/MultiMonoAssembly.h"
#include "model/SoundFile.h"

#include "dsp/Downmix.h"
#include "library/MultiMono.h"
#include "platform/Files.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace MultiMonoAssembly {

// Sample data above this many bytes is written as RF64. Plain WAV stores its sizes in 32 bits, at
// most 4294967295, so the limit leaves room below that for headers.
double g_largeFileBytes = 3.8e9;

void SetOutputDir(const std::string& dir)
{
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.outputDir = dir;
}

std::string OutputDir()
{
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.outputDir;
}

// 0 stands for a role without a speaker bit; Assemble refuses such a member.
static uint32_t MaskBit(int role)
{
    return (role >= 0 && role < Downmix::kSpeakerRoleCount) ? Downmix::kRoleWaveBit[role] : 0;
}

// Hashes path, role, size and modification time of each member into 16 hex digits, so an edited
// member leads to a new folder name. The order of members counts, which is why Assemble sorts them
// first. A file that cannot be examined enters with size 0 and time -1.
std::string KeyOf(const std::vector<Member>& members)
{
    uint64_t h = 0x14650fb0739d0383ull;
    auto add = [&h](const void* data, size_t n) {
        const unsigned char* p = (const unsigned char*)data;
        for (size_t i = 0; i < n; i++) {
            h ^= p[i];
            h *= 0x100000001b3ull;
        }
    };
    // Separates the fields, so that 1 followed by 23 and 12 followed by 3 do not hash alike. The
    // byte 0xFF does not occur in UTF-8 text.
    const unsigned char sep = 0xFF;
    char num[32];
    for (const Member& m : members) {
        struct stat st = {};
        const bool ok = ::stat(m.path.c_str(), &st) == 0;
        add(m.path.data(), m.path.size());
        add(&sep, 1);
        int n = std::snprintf(num, sizeof(num), "%d", m.role);
        add(num, (size_t)n);
        add(&sep, 1);
        n = std::snprintf(num, sizeof(num), "%" PRIu64, ok ? (uint64_t)st.st_size : (uint64_t)0);
        add(num, (size_t)n);
        add(&sep, 1);
        const int64_t ns = ok ? (int64_t)st.st_mtim.tv_sec * 1000000000ll + (int64_t)st.st_mtim.tv_nsec : -1;
        n = std::snprintf(num, sizeof(num), "%" PRId64, ns);
        add(num, (size_t)n);
        add(&sep, 1);
    }
    char out[17];
    std::snprintf(out, sizeof(out), "%016llx", (unsigned long long)h);
    return out;
}

std::string SidecarOf(const std::string& path) { return path + ".members"; }

// A WAV with a channel mask stores its channels in ascending order of the mask bits. Role numbers
// need not follow that order, so SortByRole is no substitute here.
void SortForFile(std::vector<Member>& members)
{
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return MaskBit(a.role) < MaskBit(b.role); });
}

static uint32_t ReadLE32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Walks the chunks to "fmt " and overwrites the speaker mask in place, leaving the file's length
// as it is. False when the file is no WAV, has no extensible format chunk or cannot be written.
bool PatchChannelMask(const std::string& path, uint32_t mask)
{
    if (!Files::IsRegularFile(path))
        return false;
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f)
        return false;
    bool ok = false;
    unsigned char head[12];
    if (std::fread(head, 1, 12, f) == 12 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
        std::memcmp(head + 8, "WAVE", 4) == 0) {
        long pos = 12;
        // The bound ends the walk in a damaged file, for instance one with a long run of empty
        // chunks.
        for (int i = 0; i < 64; i++) {
            unsigned char ch[8];
            if (std::fseek(f, pos, SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8)
                break;
            const uint32_t size = ReadLE32(ch + 4);
            if (std::memcmp(ch, "fmt ", 4) != 0) {
                // Chunks start at even offsets, so an odd size has a padding byte: size 27
                // advances by 8 + 27 + 1 = 36.
                pos += 8 + (long)size + (long)(size & 1);
                continue;
            }
            unsigned char body[24];
            // The mask occupies bytes 20 to 23 of the chunk body, so 24 bytes must be there.
            if (size < 24 || std::fread(body, 1, 24, f) != 24)
                break;
            // FE FF is the extensible format tag 0xFFFE in little-endian order. Byte 16 holds the
            // size of the extension, which needs at least 22 bytes.
            if (body[0] != 0xFE || body[1] != 0xFF || body[16] < 22)
                break;
            const unsigned char le[4] = {(unsigned char)mask, (unsigned char)(mask >> 8), (unsigned char)(mask >> 16),
                                         (unsigned char)(mask >> 24)};
            // 8 bytes of chunk header plus 20 bytes of body lead to the mask. The seek is also
            // required by C between reading and writing on one stream.
            if (std::fseek(f, pos + 28, SEEK_SET) == 0 && std::fwrite(le, 1, 4, f) == 4)
                ok = true;
            break;
        }
    }
    // Buffered bytes may reach the disk only here, so a failed close cancels the success.
    if (std::fclose(f) != 0)
        ok = false;
    return ok;
}

// Overloads let CopyBlocks pick the libsndfile call by sample type. Reads count single samples,
// which equal frames because the members are mono; writes count whole frames.
static sf_count_t ReadBlock(SNDFILE* sf, int* buf, sf_count_t n) { return sf_read_int(sf, buf, n); }
static sf_count_t ReadBlock(SNDFILE* sf, double* buf, sf_count_t n) { return sf_read_double(sf, buf, n); }
static sf_count_t WriteBlock(SNDFILE* sf, const int* buf, sf_count_t n) { return sf_writef_int(sf, buf, n); }
static sf_count_t WriteBlock(SNDFILE* sf, const double* buf, sf_count_t n) { return sf_writef_double(sf, buf, n); }

// Interleaves the mono members into out, 65536 frames at a time; the error
// text, empty on success.
template <class T>
static std::string CopyBlocks(const std::vector<SNDFILE*>& in, SNDFILE* out, sf_count_t frames,
                              const std::atomic<bool>* cancel)
{
    constexpr sf_count_t kBlock = 65536;
    const size_t channels = in.size();
    std::vector<T> one((size_t)kBlock);
    std::vector<T> inter((size_t)kBlock * channels);
    for (sf_count_t done = 0; done < frames;) {
        // Looked at once per block; a null cancel means the copy cannot be interrupted.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return "cancelled";
        const sf_count_t n = std::min(kBlock, frames - done);
        for (size_t c = 0; c < channels; c++) {
            // The members were checked to have equal length, so a short read is an error and not
            // the end of the data.
            if (ReadBlock(in[c], one.data(), n) != n)
                return "a member could not be read";
            // With two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 = 7.
            for (sf_count_t i = 0; i < n; i++)
                inter[(size_t)i * channels + c] = one[(size_t)i];
        }
        if (WriteBlock(out, inter.data(), n) != n)
            return "the disk refused the write";
        done += n;
    }
    return std::string();
}

// Keeps the name a single path component: Door/Close becomes Door_Close.
static std::string SafeName(const std::string& name)
{
    std::string n = name.empty() ? std::string("Multichannel") : name;
    for (char& c : n)
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    // A name of dots alone would leave the folder.
    if (n == "." || n == "..")
        n = "Multichannel";
    return n;
}

// Returns the path of the finished file, or an empty string with the reason in error. Nothing
// appears under the final name until the last step, and failures after the temporary file was
// opened remove it.
std::string Assemble(std::vector<Member> members, const std::string& dir, const std::string& name,
                     std::string& error, const std::atomic<bool>* cancel)
{
    error.clear();
    // Sorting comes before KeyOf, so the caller's order does not change the key, and the sidecar
    // lists members in channel order.
    SortForFile(members);
    uint32_t mask = 0;
    for (const Member& m : members) {
        // Two members with the same bit would claim one speaker, so a repeated bit is refused like
        // a role without one.
        const uint32_t bit = MaskBit(m.role);
        if (bit == 0 || (mask & bit)) {
            error = "not a speaker layout";
            return std::string();
        }
        mask |= bit;
    }
    if (members.size() < 2 || members.size() > 16) {
        error = "not a multichannel set";
        return std::string();
    }
    const std::string folder = dir + "/" + KeyOf(members);
    const std::string target = folder + "/" + SafeName(name) + ".wav";

    std::vector<SNDFILE*> in;
    auto closeAll = [&in]() {
        for (SNDFILE* sf : in)
            sf_close(sf);
        in.clear();
    };
    SF_INFO first = {};
    for (const Member& m : members) {
        SF_INFO info;
        SNDFILE* sf = OpenSoundFile(m.path, info);
        if (!sf) {
            closeAll();
            error = "could not open " + Files::BaseName(m.path);
            return std::string();
        }
        // Stored before the checks below, so closeAll also closes this handle when one of them
        // fails.
        in.push_back(sf);
        if (info.channels != 1) {
            closeAll();
            error = "a member is not mono";
            return std::string();
        }
        // Compares the exact frame counts from the files, where grouping worked with rounded float
        // durations.
        if (in.size() == 1)
            first = info;
        else if (info.samplerate != first.samplerate || info.frames != first.frames) {
            closeAll();
            error = "the members differ in rate or length";
            return std::string();
        }
    }
    if (first.frames <= 0 || first.samplerate <= 0) {
        closeAll();
        error = "empty";
        return std::string();
    }
    const int channels = (int)members.size();

    // Reuse an earlier file of the same content state.
    {
        SF_INFO info;
        SNDFILE* old = OpenSoundFile(target, info);
        if (old) {
            sf_close(old);
            // The sidecar must exist too: without it MembersOf could not name the members of the
            // reused file.
            if (info.channels == channels && info.frames == first.frames && info.samplerate == first.samplerate &&
                Files::IsRegularFile(SidecarOf(target))) {
                closeAll();
                return target;
            }
        }
    }

    if (!Files::MakeDirs(folder)) {
        closeAll();
        error = "could not create the folder";
        return std::string();
    }

    // The first member's sample format decides the output; the others are converted while copying.
    // Encodings outside this list become 24-bit PCM. bytes serves only the size estimate below.
    int subtype = first.format & SF_FORMAT_SUBMASK;
    int bytes = 3;
    switch (subtype) {
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: subtype = SF_FORMAT_PCM_24; bytes = 3; break;
    }
    // Six channels of 24-bit audio at 48000 Hz take 864000 bytes a second, so 3.8e9 bytes are
    // passed after about 73 minutes. Doubles keep the product from overflowing.
    const bool rf64 = (double)channels * (double)first.frames * (double)bytes > g_largeFileBytes;
    SF_INFO outInfo = {};
    outInfo.samplerate = first.samplerate;
    outInfo.channels = channels;
    // WAVEX is the WAV variant with the extensible format chunk that PatchChannelMask looks for.
    outInfo.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAVEX) | subtype;
    const std::string part = target + ".part";
    SNDFILE* out = sf_open(part.c_str(), SFM_WRITE, &outInfo);
    if (!out) {
        closeAll();
        ::unlink(part.c_str());
        error = "could not write the file";
        return std::string();
    }

    // Integer output is copied as left-justified ints, which libsndfile moves
    // between PCM widths without loss; its normalised doubles are scaled by
    // 1/0x8000 on reading and 0x7FFF on writing and would change every sample.
    const bool asInt = subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
    if (asInt)
        error = CopyBlocks<int>(in, out, first.frames, cancel);
    else
        error = CopyBlocks<double>(in, out, first.frames, cancel);
    // The samples are flushed to disk before the rename can make them visible under the final
    // name.
    if (error.empty())
        sf_write_sync(out);
    const int closeErr = sf_close(out);
    closeAll();
    if (error.empty() && closeErr != 0)
        error = "could not write the file";
    if (!error.empty()) {
        ::unlink(part.c_str());
        return std::string();
    }

    // An unpatched mask ends the assembly for a plain WAV, while an RF64 file is kept without the
    // patch.
    if (!PatchChannelMask(part, mask) && !rf64) {
        ::unlink(part.c_str());
        error = "could not write the file";
        return std::string();
    }

    // Written before the rename, so a file with the final name already has its member list.
    FILE* side = std::fopen(SidecarOf(target).c_str(), "wb");
    bool sideOk = side != nullptr;
    if (side) {
        // The path comes last because MembersOf splits at the first two tabs only, so a tab inside
        // a path survives.
        for (const Member& m : members)
            std::fprintf(side, "%d\t%s\t%s\n", m.role, m.fileId.c_str(), m.path.c_str());
        sideOk = std::fflush(side) == 0 && !std::ferror(side);
        if (sideOk)
            Files::SyncFd(fileno(side));
        if (std::fclose(side) != 0)
            sideOk = false;
    }
    if (!sideOk) {
        ::unlink(part.c_str());
        error = "could not write the file";
        return std::string();
    }
    // Both names are in one folder, so the rename swaps the file in as a whole and no reader meets
    // a half-written one.
    if (std::rename(part.c_str(), target.c_str()) != 0) {
        ::unlink(part.c_str());
        error = "could not write the file";
        return std::string();
    }
    // Makes the new directory entry itself durable; syncing the file alone does not cover its
    // name.
    Files::SyncDir(folder);
    return target;
}

static std::string KeyText(const std::vector<Member>& members)
{
    std::string key;
    for (const Member& m : members) {
        key += m.path;
        key += '\n';
    }
    return key;
}

static bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Looks up the set, takes the assembly lock and looks again, because another thread may have built
// the same file during the wait. Members in a different order form a different key.
std::string FileForSet(const std::vector<Member>& members, std::string& error)
{
    const std::string key = KeyText(members);
    Registry& reg = Reg();
    // The registry mutex is held just for the copy of the path, not for the disk access after it.
    // A recorded file that has been deleted counts as not found and is built anew.
    auto lookup = [&]() {
        std::string found;
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            auto it = reg.assembledByKey.find(key);
            if (it != reg.assembledByKey.end())
                found = it->second;
        }
        return (!found.empty() && PathExists(found)) ? found : std::string();
    };
    std::string path = lookup();
    if (!path.empty())
        return path;

    // Lets one assembly run at a time. The registry mutex is taken inside this one and must not be
    // held on entry, since lookup and OutputDir lock it themselves.
    static std::mutex s_assembling;
    std::lock_guard<std::mutex> one(s_assembling);
    path = lookup();
    if (!path.empty())
        return path;
    const std::string dir = OutputDir();
    if (dir.empty() || members.empty()) {
        error = "no folder for it";
        return std::string();
    }
    std::string stem;
    try {
        stem = std::filesystem::path(members[0].path).stem().string();
    } catch (...) {
    }
    std::string base;
    // Door.L is assembled as Door; a stem without a role suffix is used whole.
    const std::string name = MultiMono::ParseRole(stem, base) >= 0 ? base : stem;
    path = Assemble(members, dir, name, error, nullptr);
    if (!path.empty()) {
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.assembledByKey[key] = path;
    }
    return path;
}

// Gives the members in the sidecar's order, which is the channel order of the file. Lists are
// cached by path, and a sidecar that cannot be read gives an empty list.
std::vector<Member> MembersOf(const std::string& assembledPath)
{
    static std::mutex s_mx;
    static std::map<std::string, std::vector<Member>> s_cache;
    {
        std::lock_guard<std::mutex> lock(s_mx);
        auto it = s_cache.find(assembledPath);
        if (it != s_cache.end())
            return it->second;
    }
    std::vector<Member> members;
    std::string text;
    if (Files::ReadFile(SidecarOf(assembledPath), text, 16u << 20)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // A last line without a line feed still counts; pos then passes the end and stops the
            // loop.
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            const size_t t1 = line.find('\t');
            // In "0", tab, "id", tab, "/fx/Door.L.wav" the tabs are at 1 and 4: the id is the 2
            // characters from 2, the path starts at 5. A line with fewer than two tabs is skipped.
            const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
            if (t2 == std::string::npos)
                continue;
            const std::string f1 = line.substr(0, t1);
            char* stop = nullptr;
            errno = 0;
            const long role = std::strtol(f1.c_str(), &stop, 10);
            // Refuses text without leading digits and numbers that do not fit the 32-bit role.
            if (stop == f1.c_str() || errno != 0 || role < INT32_MIN || role > INT32_MAX)
                continue;
            Member m;
            m.role = (int32_t)role;
            m.fileId = line.substr(t1 + 1, t2 - t1 - 1);
            m.path = line.substr(t2 + 1);
            if (!m.path.empty() && m.path.back() == '\r')
                m.path.pop_back();
            if (!m.path.empty())
                members.push_back(std::move(m));
        }
    }
    std::lock_guard<std::mutex> lock(s_mx);
    // Bounds the memory: once more than 4096 lists are held, the next insertion starts from an
    // empty cache.
    if (s_cache.size() > 4096)
        s_cache.clear();
    s_cache[assembledPath] = members;
    return members;
}

bool IsAssembledPath(const std::string& path)
{
    const std::string dir = OutputDir();
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0;
}

// Represents an assembled file by its first member, the one with the lowest mask bit. Other paths,
// and assembled ones without a member list, come back unchanged.
std::string IdentityPath(const std::string& path)
{
    if (!IsAssembledPath(path))
        return path;
    std::vector<Member> members = MembersOf(path);
    return members.empty() ? path : members[0].path;
}

std::string SetIdentity(const std::string& path)
{
    if (IsAssembledPath(path))
        return IdentityPath(path);
    std::vector<Member> set = SetOf(path);
    return set.empty() ? path : set[0].path;
}

// Puts each assembled file where the first of its members stands in paths and drops the other
// members. With Rain, Door.L and Door.R and the last two assembled as Door, the result is Rain,
// Door. Members of a set with an empty assembled path stay as they are.
std::vector<std::string> LandSets(const std::vector<std::string>& paths,
                                  const std::vector<std::pair<std::vector<Member>, std::string>>& sets)
{
    std::map<std::string, std::string> repl;
    for (const auto& [members, assembled] : sets) {
        if (assembled.empty())
            continue;
        bool placed = false;
        for (const std::string& p : paths) {
            for (const Member& m : members) {
                // A path already claimed by an earlier set is not replaced again.
                if (p != m.path || repl.count(p))
                    continue;
                repl[p] = placed ? std::string() : assembled;
                placed = true;
            }
        }
    }
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
        auto it = repl.find(p);
        if (it == repl.end())
            out.push_back(p);
        else if (!it->second.empty())
            out.push_back(it->second);
    }
    return out;
}

// Reads a stretch of the set straight into memory and returns the number of frames. Unlike
// Assemble it accepts members of different length and stops at the shortest; differing rates or a
// member that is not mono give 0.
int64_t ReadSetInterleaved(const std::vector<Member>& members, double startSeconds, int64_t frames,
                           std::vector<float>& out, int& sampleRate)
{
    out.clear();
    sampleRate = 0;
    const size_t count = members.size();
    if (frames <= 0 || count < 1 || count > 16)
        return 0;
    std::vector<SNDFILE*> in;
    auto closeAll = [&in]() {
        for (SNDFILE* sf : in)
            sf_close(sf);
    };
    sf_count_t usable = 0;
    for (const Member& m : members) {
        SF_INFO info;
        SNDFILE* sf = OpenSoundFile(m.path, info);
        if (!sf) {
            closeAll();
            return 0;
        }
        in.push_back(sf);
        if (info.channels != 1 || info.samplerate <= 0 || info.frames < 1) {
            closeAll();
            return 0;
        }
        if (in.size() == 1) {
            sampleRate = info.samplerate;
            usable = info.frames;
        } else if (info.samplerate != sampleRate) {
            closeAll();
            return 0;
        }
        usable = std::min(usable, info.frames);
    }
    double s = startSeconds * (double)sampleRate;
    // Written as a negation so that NaN becomes 0 along with negative starts.
    if (!(s > 0.0))
        s = 0.0;
    // Tested before the cast, because converting a double too large for the integer type is
    // undefined.
    if (s >= (double)usable) {
        closeAll();
        return 0;
    }
    const sf_count_t start = (sf_count_t)s;
    // With 120000 usable frames, a start at 1.5 s of 48000 Hz is frame 72000, so a request for
    // 96000 frames gets 48000.
    sf_count_t n = std::min<sf_count_t>(usable - start, frames);
    out.assign((size_t)n * count, 0.0f);
    std::vector<float> one((size_t)n);
    for (size_t m = 0; m < count; m++) {
        sf_count_t got = 0;
        if (sf_seek(in[m], start, SEEK_SET) >= 0)
            got = sf_read_float(in[m], one.data(), n);
        if (got < 0)
            got = 0;
        for (sf_count_t f = 0; f < got; f++)
            out[(size_t)f * count + m] = one[(size_t)f];
        // A short read lowers n for the members after it too. The final resize then cuts the tail
        // where some channel has no data; a failed seek leaves 0 frames.
        n = std::min(n, got);
    }
    out.resize((size_t)n * count);
    closeAll();
    return n;
}

} // namespace MultiMonoAssembly
