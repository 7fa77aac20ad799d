#pragma once
// The Pro Tools session beside an AAF export, over the same essence files
// and clip table. Export job's thread only.
// Stand-in: the session writer is not built yet: BuildPTXFile writes
// nothing, sets note to "the Pro Tools session writer is not built yet" and
// returns false.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"
#include "export/protools/PTXSessionOptions.h"

#include <cstdint>
#include <string>
#include <vector>

// Writes path (which must not exist) from the shipped templates. False with
// a one-line reason in note.
bool BuildPTXFile(const std::string& path, const PTXSessionOptions& options, const std::vector<std::string>& files,
                  const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                  const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                  const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames,
                  const std::vector<int32_t>& trackBuses, const std::vector<std::string>& busNames, int32_t sampleRate,
                  const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                  const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                  const std::vector<AAFMarker>& markers, const AAFMultichannelPlan& plan, int64_t start, float fps,
                  bool dropFrame, std::string& note);
