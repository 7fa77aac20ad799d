#include "export/FoldComp.h"

void RenderFoldComps(FitPlan& plan, const AudioMixerState& mixer, int32_t sampleRate, bool clipGain)
{
    (void)plan;
    (void)mixer;
    (void)sampleRate;
    (void)clipGain;
}
