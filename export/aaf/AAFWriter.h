#pragma once
// The AAF file of an export: every essence file described as a file source
// mob behind a master mob, the composition over those, the markers. The
// essence stays outside the file; each source mob locates its WAV by its
// absolute URL.
// Runs on the export job's thread.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFContext.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One mob chain per row, each clip at the start of its own file: for tables
// whose files hold exactly the clip.
bool BuildAAFFile(const std::string& path, const std::vector<std::string>& files,
                  const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                  const std::vector<int64_t>& lengths, const std::vector<int64_t>& fileLengths,
                  const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames, int32_t sampleRate,
                  const std::vector<AAFMarker>& markers, const std::vector<AAFClipAutomation>& automation,
                  const std::vector<float>& gains, const AAFMultichannelPlan* plan, float fps, float start,
                  bool dropFrame);

// One mob chain per distinct essence path (named by its first row), the
// clips placed at their source offsets with their fades: for essence with
// handles and fills exported as virtual.
bool BuildAAFFileWithHandles(const std::string& path, const std::vector<std::string>& files,
                             const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                             const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                             const std::vector<int64_t>& fileLengths, const std::vector<int32_t>& tracks,
                             const std::vector<std::string>& trackNames, int32_t sampleRate,
                             const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                             const std::vector<AAFMarker>& markers, const std::vector<AAFClipAutomation>& automation,
                             const std::vector<float>& gains, const AAFMultichannelPlan* plan, float fps, float start,
                             bool dropFrame);

// The file source mob and master mob of one essence file, added to the
// header. Gives back the master mob's ID and one reference to it. False
// when either mob cannot be made.
bool CreateMobChain(IAAFHeader header, IAAFDictionary dictionary, IAAFDataDef soundDef, const std::string& essencePath,
                    const std::string& name, int64_t length, int32_t sampleRate, aafMobID_t* mobID,
                    IAAFMob* masterMob);

// The 44-byte header of a mono 24-bit PCM WAV of length frames. The data
// size stops at 0xFFFFFFFF and the RIFF size too (the export refuses such
// essence before it gets here).
std::array<uint8_t, 44> AAFWaveSummary(int64_t length, int32_t sampleRate);

// The absolute file URL of the essence ("file:///abs/path"), where a
// receiver on this machine or a mounted share finds it: a relative path is
// taken from the working folder, and every byte but letters, digits and
// "-._~/" is percent-encoded. Receivers elsewhere relink by the file name.
std::string AAFLocatorURL(const std::string& essencePath);
