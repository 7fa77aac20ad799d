#pragma once
// The composition of an AAF export: the clips on their tracks over the
// master mobs, and the marker slot.
// Stand-in: makes no composition and writes no markers; the writer saves
// the file without a composition, as it does when one cannot be made.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFContext.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"

#include <cstdint>
#include <string>
#include <vector>

// The composition as IAAFMob with one reference for the caller; null when
// it could not be made. mobIDs holds each row's master mob ID; fadeIns and
// fadeOuts may be empty and plan null.
IAAFMob BuildCompositionMob(const AAFContext& context, const std::vector<aafMobID_t>& mobIDs,
                            const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                            const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                            const std::vector<std::string>& trackNames, int32_t sampleRate,
                            const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                            const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                            const AAFMultichannelPlan* plan, float fps, float start, bool dropFrame);

// Appends the marker slot to composition; nothing when markers is empty.
void AddMarkersToComposition(const AAFContext& context, IAAFMob composition, const std::vector<AAFMarker>& markers,
                             int32_t sampleRate);
