#pragma once
// The one routine that reads a sound file into its AudioFileInfo: format,
// embedded metadata (bext, RIFF strings, iXML, UCS CatID of the name), identity,
// channel layout class, then the signal analysis of its first 30 seconds.
#include "library/AudioFileInfo.h"

#include <memory>
#include <string>

struct AnalysisBuffers;

// What one analysing thread reuses from file to file: the 2048-point real-FFT
// plan (made on first use), the analysis window and the working buffers. Each
// thread owns its own; it is never shared.
struct AnalysisScratch {
    AnalysisScratch();
    ~AnalysisScratch();
    AnalysisScratch(const AnalysisScratch&) = delete;
    AnalysisScratch& operator=(const AnalysisScratch&) = delete;

    std::unique_ptr<AnalysisBuffers> buffers;
};

// Fills info from the file at path. Callers pass a fresh record (texts are merged
// into what it holds) and their thread's scratch, or null for a one-off call.
// True when the record holds a complete analysis. An unopenable or empty file
// leaves the record untouched; a file too short to analyse (under 2048 frames)
// returns false with the metadata filled and the measured fields at their
// defaults. Never throws on its own.
bool AnalyzeAudioFile(const std::string& path, AudioFileInfo& info, AnalysisScratch* scratch);

// The words of the UCS CatID the name starts with merged into the keywords,
// as the analysis merges them: the category, the subcategory, then the
// synonyms (none for designed sounds).
void AddUcsFromName(AudioFileInfo& info);

// bitDepth of a libsndfile format word: PCM and float sizes, 16 for everything
// else (compressed formats included).
int BitDepthOfFormat(int format);

// Analysis constants shared with the tests and benchmarks.
constexpr int kAnalysisFft = 2048;
constexpr float kAnalysisMaxSeconds = 30.0f;
