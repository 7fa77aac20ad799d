/*
 * Chooses a gain for each written file so that its peak stays under full scale, and brings a set
 * of files to one shared gain afterwards. Between BeginWavComponentSet and FinishWavComponentSet
 * the writers' gains collect in a per-thread run; finishing finds the lowest and rescales the
 * files written louder. Rescaling streams a 24-bit WAVE file through a temporary copy and renames
 * it over the original. Role and run are thread-local, so begin, writes and finish belong on the
 * same thread.
 */
#include "export/NeverClip.h"

#include "export/ExportCleanup.h"
#include "export/ExportRunJournal.h"
#include "export/ExportWriteFailures.h"
#include "platform/FileOps.h"
#include "platform/Files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

static thread_local int32_t t_liftRole = 0;
static thread_local ExportLiftRun t_liftRun;
std::atomic<int> g_exportClipsLowered{0};
std::string g_exportLiftNote;

int32_t& LiftRoleForThisThread() { return t_liftRole; }
ExportLiftRun& LiftRunForThisThread() { return t_liftRun; }

float ExportFileLift(const std::string& path, float peak)
{
    if (t_liftRole == 0)
        return 1.0f;
    float gain = 1.0f;
    // A peak of 1.25 gives 0.8913 / 1.25 = 0.713. A peak of exactly 1.0 does not clip and keeps
    // gain 1, as does a non-finite one.
    if (std::isfinite(peak) && peak > 1.0f)
        gain = kLiftTargetPeak / peak;
    // Files at gain 1 are recorded too, since another file of the set may later pull them down.
    if (t_liftRole == 1) {
        t_liftRun.files.push_back({path, gain});
        return gain;
    }
    if (gain < 1.0f)
        t_liftRun.lowered++;
    return gain;
}

// Clears what an earlier set left behind if it was never finished.
void BeginWavComponentSet()
{
    t_liftRun.open = false;
    t_liftRun.files.clear();
    t_liftRun.lowered = 0;
    t_liftRun.open = true;
}

void ExportLiftNoteAdd(const std::string& text)
{
    if (!g_exportLiftNote.empty())
        g_exportLiftNote += ", ";
    g_exportLiftNote += text;
}

bool FinishWavComponentSet()
{
    if (!t_liftRun.open)
        return true;
    bool result = true;
    // After a cancel the files are left at their own gains and only the run is reset; the result
    // is still true.
    if (!g_exportCancel.load()) {
        bool ok = true;
        const float common = ExportLiftUnify(t_liftRun.files, ok);
        g_exportClipsLowered.fetch_add(t_liftRun.lowered);
        // A common gain of 0.713 is noted as 2.9 dB lower. The note is added only if every rescale
        // succeeded.
        if (ok && common < 1.0f) {
            char note[96];
            std::snprintf(note, sizeof(note), "stems and tracks written %.1f dB lower so none clips",
                          -20.0 * std::log10((double)common));
            ExportLiftNoteAdd(note);
        } else if (!ok) {
            NoteExportFailReason("a stem could not be written below full scale");
            result = false;
        }
    }
    t_liftRun.open = false;
    t_liftRun.files.clear();
    t_liftRun.lowered = 0;
    return result;
}

// Finds the lowest gain and scales each louder file by the ratio to its own, because that file
// already carries its own gain. With 0.9 and 0.713 the first file is scaled by 0.792 and the
// second is left alone.
float ExportLiftUnify(const std::vector<std::pair<std::string, float>>& pairs, bool& ok)
{
    std::map<std::string, float> gains;
    for (const auto& p : pairs) {
        if (g_exportRun && g_exportRun->removed.count(p.first))
            continue;
        // A path recorded twice keeps its last gain, the one its present content was written with.
        gains[p.first] = p.second;
    }
    float common = 1.0f;
    for (const auto& e : gains)
        if (!std::isnan(e.second) && e.second < common)
            common = e.second;
    if (common >= 1.0f)
        return 1.0f;
    for (const auto& e : gains) {
        // Files at the common gain are skipped, with a margin for rounding. A NaN gain passes on
        // purpose: its ratio is NaN too, which sets ok to false below.
        if (!(e.second > (double)common * kLiftTolerance) && !std::isnan(e.second))
            continue;
        // A file still under its writer's transaction lives at its temporary name.
        std::string target = ExportPartialPath(e.first);
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            target = e.first;
            if (stat(target.c_str(), &st) != 0)
                continue;
        }
        const double g = (double)common / (double)e.second;
        if (g > 0.0 && g < 1.0) {
            if (!ExportRescaleWav(target, g)) {
                printf("[Export] could not bring a file to its gain - %s\n", e.first.c_str());
                ok = false;
            }
        } else if (g != 1.0) {
            ok = false;
        }
    }
    return common;
}

// [SECTION] rescale through a copy

static uint32_t NcLe32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Repeats short reads until n bytes are in; reaching the end of the file earlier counts as
// failure.
static bool NcReadAll(FileOps::File& f, void* data, size_t n)
{
    unsigned char* p = (unsigned char*)data;
    while (n > 0) {
        const int64_t got = FileOps::Read(f, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

// Copies n bytes from the current offset of in to out.
static bool NcCopy(FileOps::File& in, FileOps::File& out, int64_t n, unsigned char* buf, size_t bufSize)
{
    while (n > 0) {
        const size_t k = (size_t)std::min<int64_t>(n, (int64_t)bufSize);
        if (!NcReadAll(in, buf, k) || !FileOps::Write(out, buf, k))
            return false;
        n -= (int64_t)k;
    }
    return true;
}

// Finds the 24-bit samples of a RIFF or RF64 WAVE file: their offset and
// byte count (clipped to the file's end).
static bool NcFindSamples(FileOps::File& f, int64_t fileSize, int64_t& start, int64_t& length)
{
    unsigned char head[12];
    if (fileSize < 13 || FileOps::Seek(f, 0, SEEK_SET) != 0 || !NcReadAll(f, head, 12))
        return false;
    if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    // pcm24 must be settled before the data chunk is met, so a file whose fmt chunk comes later is
    // refused.
    bool pcm24 = false, haveDs64 = false;
    uint64_t ds64Data = 0;
    int64_t pos = 12;
    for (int i = 0; i < kLiftMaxChunkHeaders; i++) {
        unsigned char ch[8];
        if (FileOps::Seek(f, pos, SEEK_SET) != pos || !NcReadAll(f, ch, 8))
            return false;
        const uint32_t size = NcLe32(ch + 4);
        if (std::memcmp(ch, "ds64", 4) == 0) {
            unsigned char b[16];
            if (NcReadAll(f, b, 16)) {
                ds64Data = (uint64_t)NcLe32(b + 8) | ((uint64_t)NcLe32(b + 12) << 32);
                haveDs64 = true;
            }
        } else if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 16) {
            unsigned char b[40];
            if (NcReadAll(f, b, 16)) {
                const int tag = b[0] | (b[1] << 8);
                const int bits = b[14] | (b[15] << 8);
                // Tag 1 is plain PCM. For the extensible tag 0xFFFE the real format stands in the
                // first two bytes of the subformat GUID, at offset 24 of the chunk, and must be 1
                // as well.
                if (tag == 1)
                    pcm24 = bits == 24;
                else if (tag == 0xFFFE)
                    pcm24 = bits == 24 && size >= 40 && NcReadAll(f, b + 16, 24) && b[24] == 1 && b[25] == 0;
                else
                    pcm24 = false;
            }
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!pcm24)
                return false;
            start = pos + 8;
            // RF64 puts 0xFFFFFFFF in the 32-bit size field and keeps the true size in the ds64
            // chunk.
            uint64_t claimed = (size == 0xFFFFFFFFu && haveDs64) ? ds64Data : size;
            const int64_t avail = std::max<int64_t>(fileSize - start, 0);
            length = (int64_t)std::min<uint64_t>(claimed, (uint64_t)avail);
            return true;
        }
        // Chunks are padded to even length: a size of 17 advances by 8 + 17 + 1 = 26.
        pos += 8 + (int64_t)size + (size & 1);
    }
    return false;
}

bool ExportRescaleWav(const std::string& path, double g)
{
    FileOps::File in, out;
    if (!FileOps::Open(in, path, O_RDONLY))
        return false;
    // Named like a writer's temporary, so start-up recovery removes a copy a
    // crash left behind.
    const std::string copy = ExportPartialPath(path + ".rescale");
    auto fail = [&]() {
        FileOps::Close(in);
        if (out.IsOpen()) {
            FileOps::Close(out);
            FileOps::Unlink(copy);
        }
        return false;
    };
    const int64_t size = FileOps::Seek(in, 0, SEEK_END);
    int64_t start = 0, length = 0;
    if (size < 0 || !NcFindSamples(in, size, start, length))
        return fail();
    // Inside a run the copy may lie in a folder the run did not make, where
    // recovery finds only the temporaries its log names.
    if (g_exportRun && !g_exportRun->LogTemp(copy))
        return fail();
    // O_EXCL and O_NOFOLLOW make the open fail if a file or link stands at that name, so the copy
    // is always a new file.
    if (!FileOps::Unlink(copy) || !FileOps::Open(out, copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666))
        return fail();
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kLiftPieceBytes]);
    // The header is copied unchanged; the sizes in it still hold because rescaling keeps the byte
    // count.
    if (FileOps::Seek(in, 0, SEEK_SET) != 0 || !NcCopy(in, out, start, buf.get(), kLiftPieceBytes))
        return fail();
    int64_t left = length - length % 3;
    while (left > 0) {
        // A piece is a multiple of 3 bytes, so no sample is split between two reads.
        const int64_t n = std::min<int64_t>(kLiftPieceBytes, left);
        if (!NcReadAll(in, buf.get(), (size_t)n))
            return fail();
        for (int64_t i = 0; i < n; i += 3) {
            unsigned char* p = buf.get() + i;
            // The three bytes go to the top of the word and the shift back extends the sign: 00 00
            // 80 becomes -8388608, and with g = 0.5 it is stored as 00 00 C0. Nothing saturates
            // here, so g must not exceed 1.
            int32_t s = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
            const int32_t r = (int32_t)std::round((double)s * g);
            p[0] = (unsigned char)r;
            p[1] = (unsigned char)(r >> 8);
            p[2] = (unsigned char)(r >> 16);
        }
        if (!FileOps::Write(out, buf.get(), (size_t)n))
            return fail();
        left -= n;
    }
    // Whatever follows the samples (a partial last sample, appended chunks) as it is.
    const int64_t here = FileOps::Seek(in, 0, SEEK_CUR);
    if (here < 0 || !NcCopy(in, out, size - here, buf.get(), kLiftPieceBytes))
        return fail();
    if (!FileOps::Sync(out))
        return fail();
    const bool inClosed = FileOps::Close(in);
    // The rename comes after sync and close, so path holds either the old file or the complete new
    // one. fail() is not used here, as both files have already been closed.
    if (!FileOps::Close(out) || !inClosed || !FileOps::Rename(copy, path)) {
        FileOps::Unlink(copy);
        return false;
    }
    FileOps::SyncDir(Files::DirName(path));
    return true;
}
