// The identity of a scatter mix. Mixes are matched by it after undo and redo
// and in the scatter audio cache, so the bytes and their order are fixed.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/KeyHash.h"

#include "model/ResultBlock.h"

uint64_t AudioMixerState::ScatterMixKey(const ResultBlock& r, int rate, bool stereo, int frames, ScaleType scale,
                                        int root)
{
    Fnv64 f;
    f.Int32(rate);
    f.Int32(stereo ? 1 : 0);
    f.Int32(frames);
    f.Int32((int32_t)scale);
    f.Int32(root);
    f.Int32(r.scatterAttack());
    for (const ScatterSource& s : r.scatterSources()) {
        f.Bytes(s.filepath.data(), s.filepath.size());
        f.Byte('|');
    }
    for (const ScatterHit& h : r.scatterHits()) {
        f.Float(h.time);
        f.Float(h.sliceStart);
        f.Float(h.sliceLen);
        f.Float(h.gain);
        f.Float(h.rate);
        f.Float(h.pan);
        f.Float(h.panEnd < -1.5f ? h.pan : h.panEnd);
        f.Float(h.depth);
        f.Float(h.lateral);
        f.Float(h.lateralEnd);
        f.Float(h.height);
        f.Byte((uint8_t)(h.source & 0xFF));
        f.Byte((uint8_t)(h.source >> 8));
    }
    return f.h;
}
