#include "export/aaf/AAFComposition.h"

IAAFMob BuildCompositionMob(const AAFContext& context, const std::vector<aafMobID_t>& mobIDs,
                            const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                            const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                            const std::vector<std::string>& trackNames, int32_t sampleRate,
                            const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                            const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                            const AAFMultichannelPlan* plan, float fps, float start, bool dropFrame)
{
    (void)context, (void)mobIDs, (void)starts, (void)lengths, (void)sourceOffsets, (void)tracks, (void)trackNames;
    (void)sampleRate, (void)fadeIns, (void)fadeOuts, (void)automation, (void)gains, (void)plan, (void)fps, (void)start;
    (void)dropFrame;
    return IAAFMob();
}

void AddMarkersToComposition(const AAFContext& context, IAAFMob composition, const std::vector<AAFMarker>& markers,
                             int32_t sampleRate)
{
    (void)context, (void)composition, (void)markers, (void)sampleRate;
}
