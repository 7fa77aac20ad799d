#include "audio/CachedAudio.h"

int64_t CachedAudio::SampleBytes() const
{
    int64_t n = (int64_t)left.capacity() + (int64_t)right.capacity() + (int64_t)tailLeft.capacity() +
                (int64_t)tailRight.capacity();
    for (const auto& ch : nativeChannels)
        n += (int64_t)ch.capacity();
    return n * (int64_t)sizeof(float);
}

bool CachedAudio::EQPrepare(int64_t frame, int glide)
{
    if (eqStates.size() < (size_t)kEQChannels)
        return false;
    const bool continues = frame == eqNextFrame;
    if (eqTargetGen != eqAppliedGen) {
        if (continues)
            eqRun.Retarget(eqTarget, glide);
        else
            eqRun.Jump(eqTarget);
        eqAppliedGen = eqTargetGen;
    }
    if (!eqRun.Gliding() && eqRun.current.IsIdentity()) {
        eqActive = false;
        return false;
    }
    // A jump or a fresh start must not carry old filter memory.
    if (!continues || !eqActive)
        for (DeconEQ::SvfState& s : eqStates)
            s.Clear();
    eqActive = true;
    return true;
}

float CachedAudio::AutomationGainAt(float time, bool flag) const
{
    // Unity until the render cache's automation walk lands here.
    (void)time;
    (void)flag;
    return 1.0f;
}
