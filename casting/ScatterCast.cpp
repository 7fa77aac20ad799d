// Scatter casting: the files a scatter cloud may play (the event's pinned
// files, then library files around its mean weight), one scatter layer per
// file with that file's slices, a fresh seed, and one simulation for all.
#include "casting/CastPass.h"

#include "audio/generators/ScatterSim.h"
#include "audio/generators/ScatterSlices.h"
#include "casting/CastRandom.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/SoundFile.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace {

using Pool = std::vector<const AudioFileInfo*>;

// Records made for pinned files outside the pool, kept until the next
// Scatter event cast on this thread. A deque: sources point into it.
thread_local std::deque<AudioFileInfo> s_pinInfos;

bool IsSource(const std::vector<const AudioFileInfo*>& sources, const AudioFileInfo* f)
{
    for (const AudioFileInfo* s : sources)
        if (s == f || s->path == f->path)
            return true;
    return false;
}

std::string LastComponent(const std::string& path)
{
    const size_t k = path.find_last_of("/\\");
    return k == std::string::npos ? path : path.substr(k + 1);
}

// A pinned file that is not in the pool, read from its header; a member of an
// assembled set takes the member's analysis. Null when it does not open.
const AudioFileInfo* PinnedOutsidePool(const Pool& pool, const std::string& path, const std::string& id, float W)
{
    const AudioFileInfo* member = nullptr;
    for (const MultiMonoAssembly::Member& m : MultiMonoAssembly::MembersOf(path)) {
        for (const AudioFileInfo* f : pool)
            if ((!m.fileId.empty() && f->fileId == m.fileId) || f->path == m.path) {
                member = f;
                break;
            }
        if (member)
            break;
    }
    SoundFileReader sf(path);
    if (!sf.sf || sf.info.samplerate < 1)
        return nullptr;
    AudioFileInfo rec;
    if (member) {
        rec = *member;
        rec.mmGroup = 0;
        rec.mmRole = -1;
    } else {
        rec.weight = W;
    }
    rec.path = path;
    rec.fileId = id;
    rec.name = LastComponent(path);
    rec.duration = (float)((double)sf.info.frames / (double)sf.info.samplerate);
    rec.channels = sf.info.channels;
    s_pinInfos.push_back(std::move(rec));
    return &s_pinInfos.back();
}

// The seed mix after its first xor.
uint32_t MixSeed(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

} // namespace

void CastScatter(Engine& e, CastPass& pass, CastEvent& ce)
{
    SyncEvent& ev = *ce.event;
    const Pool& pool = *ce.pool;
    const float W = Scatter::MeanWeight(ev);
    std::vector<const AudioFileInfo*> sources;
    s_pinInfos.clear();

    // Pinned files first, also those outside every library.
    for (size_t k = 0; k < ev.pinnedFiles.size(); k++) {
        const std::string id = k < ev.pinnedFileIds.size() ? ev.pinnedFileIds[k] : std::string();
        const std::string& path = ev.pinnedFiles[k];
        const AudioFileInfo* f = nullptr;
        for (const AudioFileInfo* p : pool)
            if ((!id.empty() && p->fileId == id) || p->path == path) {
                f = p;
                break;
            }
        if (!f)
            f = PinnedOutsidePool(pool, path, id, W);
        if (f && !IsSource(sources, f))
            sources.push_back(f);
    }

    // Library files spread around the mean weight.
    const int wanted = ev.scatterSounds >= 1 ? std::min(ev.scatterSounds, 12) : (ev.pinnedFiles.empty() ? 3 : 0);
    const int extra = wanted - (int)sources.size();
    if (extra > 0 && !pool.empty()) {
        const std::vector<UsedSegment> none;
        for (int j = 0; j < extra; j++) {
            const float d = extra == 1 ? 0.02f : (float)j * 0.18f / (float)(extra - 1) - 0.06f;
            const float target = CastClamp01(W + d);
            std::vector<FileCandidate> c =
                e.FindCandidates(pool, target, 0.3f, ev.shape, ce.tokens, 16, 0.5f, nullptr, -1.0f, 0, &ce.excluded);
            for (FileCandidate& fc : c)
                fc.score *= SegmentReusePenalty(fc.file->path, none, pass.sessionSegments, ce.start,
                                                fc.file->mmGroup);
            c.erase(std::remove_if(c.begin(), c.end(),
                                   [&](const FileCandidate& fc) {
                                       return !(fc.score > 0.0f) || IsSource(sources, fc.file);
                                   }),
                    c.end());
            if (c.empty())
                continue;
            SortCandidates(c);
            const size_t m = std::min<size_t>(c.size(), 6);
            float S = 0.0f;
            for (size_t i = 0; i < m; i++)
                S += c[i].score;
            const float r = CastRandom(pass.seed);
            const AudioFileInfo* pick = c[m - 1].file;
            if (c.size() == 1) {
                pick = c[0].file;
            } else {
                float run = 0.0f;
                for (size_t i = 0; i + 1 < m; i++) {
                    run += c[i].score;
                    if (run >= r * S) {
                        pick = c[i].file;
                        break;
                    }
                }
            }
            sources.push_back(pick);
        }
    }

    // One layer per source; a source too short to slice gives none.
    const int fmt = ev.fmtOverride != 0 ? 1 : 0;
    LayerList blocks;
    for (size_t i = 0; i < sources.size(); i++) {
        const AudioFileInfo& f = *sources[i];
        ResultBlock b = NewCastResult(ce, ProcMode::Scatter);
        ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
        b.startTime = ce.start;
        b.duration = b.sourceDuration = ev.duration;
        b.track = sc.lane = (int32_t)i;
        b.fadeIn = 0.003f;
        b.fadeOut = std::min(0.1f * ev.duration, 0.02f);
        b.filepath = f.path;
        b.fileId = f.fileId;
        b.name = f.name;
        b.weight = b.srcW = CastClamp01(f.weight);
        float sum = 0.0f;
        for (float v : f.bandEnergy)
            sum += v;
        if (sum > 1e-6f)
            for (int k = 0; k < 5; k++)
                b.bands[k] = f.bandEnergy[k] / sum;
        sc.sources.push_back({f.path, f.fileId, f.name});
        ScatterSliceSrc src;
        src.path = f.path;
        src.duration = f.duration;
        src.weight = CastClamp01((f.weight - 0.1f) / 0.8f);
        sc.slices = BuildScatterSlices({src}, ev.scatterLength);
        sc.sliceLen = ev.scatterLength;
        sc.attack = std::clamp(ev.scatterAttack, 0, 2);
        b.fmt = fmt;
        if (!sc.slices.empty())
            blocks.push_back(std::move(b));
    }
    if (blocks.empty()) {
        ResultBlock b = NewCastResult(ce, ProcMode::Scatter);
        b.name = pool.empty() ? "[Sketch] Scatter" : "(no match)";
        b.sketch = true;
        b.startTime = ce.start;
        b.duration = b.sourceDuration = ev.duration;
        b.weight = 0.5f;
        b.fmt = fmt;
        AppendCastResult(e, std::move(b));
        return;
    }

    // A fresh seed per ordinary cast, so a re-cast gives a new cloud; export
    // variations keep the event's seed and vary a copy instead.
    if (pass.salt == 0 || ev.scatterSeed == 0) {
        CastRandom(pass.seed);
        const uint32_t s = pass.seed;
        const uint32_t c = ++e.renderCount;
        const uint32_t x = s ^ ((uint32_t)ce.index * 0x9E3779B9u) ^ (c * 0x85EBCA6Bu);
        ev.scatterSeed = MixSeed(x) | 1u;
    }
    std::vector<ResultBlock*> ptrs;
    for (ResultBlock& b : blocks)
        ptrs.push_back(&b);
    if (pass.salt != 0) {
        SyncEvent varied = ev;
        varied.scatterSeed = MixSeed(ev.scatterSeed ^ ((uint32_t)pass.salt * 0x9E3779B9u)) | 1u;
        Engine::ReSimulateScatterBlocks(varied, ptrs);
    } else {
        Engine::ReSimulateScatterBlocks(ev, ptrs);
    }

    for (const AudioFileInfo* f : sources) {
        UsedSegment s;
        s.identity = MultiMonoAssembly::SetIdentity(f->path);
        s.time = ce.start;
        s.groupKey = f->mmGroup;
        pass.sessionSegments.Add(std::move(s));
    }
    for (ResultBlock& b : blocks)
        AppendCastResult(e, std::move(b));
}
