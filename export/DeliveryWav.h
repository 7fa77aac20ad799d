#pragma once
// Every delivered audio file is written here: 24-bit PCM Broadcast WAV (or
// RF64 past the WAV limit when the run allows it), written by libsndfile onto
// the export transaction's temporary file, then finished by two raw RIFF
// editors where libsndfile cannot: a large iXML chunk appended after the audio
// and a multichannel file rewritten with its channel mask and without "fact".
// Every open, read, write, seek and close goes through FileOps.
#include "dsp/DeconEQ.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// RF64 may be used past the WAV limit (set by the WAV delivery).
extern bool g_exportAllowRF64;

// Milliseconds the writers spent on this thread, for the export's timing
// log: writing a file (peak scan, header, sample conversion, the data and the
// close, less the audio a streamed source renders meanwhile) and finishing a
// written one (size check, header patches, a late iXML chunk, a writer's own
// commit). The export job clears them before each kind.
struct WavWriterTimes {
    double writeMs = 0.0;
    double postWriteMs = 0.0;
};
WavWriterTimes& WavWriterTimesForThisThread();

// EQ applied to the mono essence or clip about to be written.
extern DeconEQ::Settings g_exportClipEQ;
// iXML text of the mono essence or clip about to be written; may be null.
extern const char* g_exportClipRecipeIXML;
// Files whose appended iXML chunk could not be written.
extern std::atomic<int> g_exportIXMLAppendFailed;

// Audio bytes above which a file needs RF64: 1 MiB below 4 GiB leaves room
// for the header chunks. A test lowers it to try RF64 on small files.
inline constexpr uint64_t kWavLimitBytes = 0xFFF00000ull;
extern uint64_t g_wavLimitBytes;
// Texts up to this size are handed to libsndfile before the audio (its header
// allocation refuses more); longer ones are appended after the audio.
inline constexpr size_t kInlineIXMLMax = 0xC000;

bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames, int rate,
                    double start, const char* description, const char* ixml);
// The iXML comes from g_exportClipRecipeIXML.
bool WriteBWFClipMono(const std::string& path, const float* samples, int frames, int rate, double start,
                      const char* description);
// The same with the clip's EQ and iXML given rather than taken from the
// globals, for a clip written on a worker.
bool WriteBWFClipMonoWith(const std::string& path, const float* samples, int frames, int rate, double start,
                          const char* description, const DeconEQ::Settings& eq, const char* ixml);
// isAmbiX and extensible come from the target layout: extensible for every
// layout but 7.1.4, isAmbiX for AmbiX (written as plain WAV, mask 0).
bool WriteBWFMulti(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t mask,
                   int rate, double start, const char* description, bool isAmbiX, bool extensible,
                   const char* ixml);

// One take of a variations export: planar channels written as 16-bit PCM
// dithered from a seed made of the samples (bits 16) or 24-bit PCM, time
// reference 0, with one forward loop over loopFrames frames from 0 when
// loopFrames > 0. extensible: WAVE_FORMAT_EXTENSIBLE with mask stamped and
// no "fact". Past the WAV limit the take is RF64. Written under a temporary
// name and put in place whole, so an earlier take of that name survives a
// failed or interrupted write. The caller keeps samples within [-1, 1].
bool WriteBWFTake(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t mask,
                  bool extensible, int rate, const char* description, const char* ixml, int bits, int64_t loopFrames);
// Test seam: called after every block a writer hands to libsndfile, with
// the frames written so far.
extern void (*g_wavBlockHook)(int64_t framesWritten);
// Multichannel files written on this thread whose channel mask could not be
// put in place (the RF64 stamp or the rewrite failed). Such a file still
// counts as written; a caller that must not ship one without its mask
// compares the count around its write.
int& WavMaskFailuresForThisThread();
// Test seam: when set and true for the path it is given (a writer's
// temporary), FinalizeMultichannelWav fails before it reads anything.
extern bool (*g_wavMaskRewriteFault)(const std::string& path);

// The stereo and multichannel writers for files too large to hold as float
// buffers. fill(first, count, planes) writes frames [first, first + count)
// of every channel into planes[c] (count at most kWavStreamBlock, blocks in
// order); false stops the write, which then leaves no file. The never-clip
// gain is chosen before the first block, so peak is the level the caller
// will deliver: the larger of its true peak (TruePeak::Measure, start
// mirrored) and its largest |sample|. Given the same samples and that peak,
// the file is byte for byte the one the whole-buffer writer makes.
inline constexpr int64_t kWavStreamBlock = 8192;
using WavBlockFill = std::function<bool(int64_t first, int64_t count, float* const* planes)>;
bool WriteBWFStereoStreamed(const std::string& path, int64_t frames, float peak, const WavBlockFill& fill, int rate,
                            double start, const char* description, const char* ixml);
// The mono writer of a delivery track (as WriteBWFClipMono, without its
// clip EQ: the fill hands out the samples as they are to be written).
bool WriteBWFMonoStreamed(const std::string& path, int64_t frames, float peak, const WavBlockFill& fill, int rate,
                          double start, const char* description, const char* ixml);
bool WriteBWFMultiStreamed(const std::string& path, int channels, int64_t frames, float peak,
                           const WavBlockFill& fill, uint32_t mask, int rate, double start, const char* description,
                           bool isAmbiX, bool extensible, const char* ixml);

// Whether the file may be written, and whether as RF64; a refusal notes the
// reason ("<what> exceeds the WAV 4 GB limit").
bool ExportChooseWavContainer(int64_t frames, int channels, const char* what, const std::string& path,
                              bool& useRF64, int sampleBytes = 3);

// Appends an iXML chunk to a finished RIFF or RF64 file and grows its size.
// A failure is logged and counted; the audio stays as written.
void AppendIXMLChunkToWav(const std::string& path, const char* text, size_t length);
// Rewrites a finished RIFF file through a copy beside it (path + ".tmp" with
// the temporaries' suffix) with the channel mask set and no "fact" chunk; on
// failure the file at path is untouched.
bool FinalizeMultichannelWav(const std::string& path, uint32_t mask);
// TPDF-dithered conversion to 16 bits; state is taken by value so the same
// seed always gives the same dither.
void DitherToPCM16(const float* in, int16_t* out, int64_t count, uint64_t state);

// floor(rate * max(start, 0) + 0.0001): the sample the file's first frame sits at.
uint64_t BwfTimeReference(int rate, double start);
