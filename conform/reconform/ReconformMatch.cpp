// The audio half of the planning run: where each print clip's audio now lies
// in its delivered file, and where the mixing host's own pieces belong.
#include "conform/reconform/AudioMatch.h"
#include "conform/reconform/HostPieces.h"
#include "conform/reconform/ReconformRun.h"

#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

int64_t RmAt(int64_t count, double clipRate, int64_t rate) { return AudioMatch::ToCompareRate(count, clipRate, rate); }

HostPieces::Audio RmAudio(const ReconformPcm* pcm)
{
    if (!pcm)
        return {};
    return {pcm->samples.data(), (int64_t)pcm->samples.size()};
}

} // namespace

namespace {

// One print clip to compare, set up on the run's thread.
struct RmMatchJob {
    Anchor* anchor = nullptr;
    const std::string* deliveredPath = nullptr;
    AudioMatch::Clip clip;
    AudioMatch::Samples r, d;
    int64_t samples = 0;
};

void RmMatchOne(RmMatchJob& job, AudioMatch::Workspace& space)
{
    const AudioMatch::Outcome o = AudioMatch::MatchClip(job.clip, job.r, job.d, &space);
    Anchor& a = *job.anchor;
    a.kind = o.kind;
    a.found = o.found;
    a.score = o.score;
    a.move = o.move;
    a.deliveredZero = o.deliveredZero;
    a.returnedZero = o.returnedZero;
    a.lag = o.lag;
    a.usedEnd = o.usedEnd;
    a.deliveredOffset = o.deliveredOffset;
    if (o.found)
        a.deliveredPath = *job.deliveredPath;
    if (o.noteSet)
        a.note = o.note;
}

// Print clips compared per batch of the match step.
constexpr size_t kRmBatch = 64;

// Clips are matched two at a time, each thread with plans of its own
// (print clips mostly share one length, so one set of plans serves a
// thread's clips). Windows past kParallelSamples are matched one at a
// time, so two of the largest never hold memory together. Every clip's
// result is its own: the same at any thread count.
void RmMatchJobs(std::vector<RmMatchJob>& jobs)
{
    std::vector<size_t> shared, alone;
    for (size_t i = 0; i < jobs.size(); i++)
        (jobs[i].samples <= AudioMatch::kParallelSamples ? shared : alone).push_back(i);
    const size_t threads = std::min<size_t>({AudioMatch::kMatchThreads,
                                             std::max<size_t>(1, Seams::HardwareThreads()), shared.size()});
    if (threads > 0) {
        std::vector<std::exception_ptr> failed(threads);
        ForkJoin(threads, [&](size_t k) {
            try {
                AudioMatch::Workspace space;
                for (size_t q = k; q < shared.size(); q += threads)
                    RmMatchOne(jobs[shared[q]], space);
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
        for (const std::exception_ptr& e : failed) {
            if (e)
                std::rethrow_exception(e);
        }
    }
    AudioMatch::Workspace space;
    for (size_t i : alone)
        RmMatchOne(jobs[i], space);
}

} // namespace

void ReconformMatchPrintClips(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    std::vector<int32_t> order;
    for (const auto& [index, pc] : run.printClips)
        if (pc.compare && !pc.returnedPath.empty() && run.anchors.count(index))
            order.push_back(index);

    // A few clips at a time: their audio is read, matched and let go before
    // the next ones are read, so a return of thousands of files holds only a
    // batch of them.
    for (size_t from = 0; from < order.size(); from += kRmBatch) {
        std::vector<RmMatchJob> jobs;
        std::vector<std::string> read;
        for (size_t q = from; q < order.size() && q < from + kRmBatch; q++) {
            const int32_t index = order[q];
            const ReconformPrintClip& pc = run.printClips.at(index);
            const ReconformPcm* returned = run.audio.Get(pc.returnedPath);
            const ReconformPcm* delivered = run.audio.Get(pc.delivered.path);
            read.push_back(pc.returnedPath);
            read.push_back(pc.delivered.path);
            Anchor& anchor = run.anchors.at(index);
            // The headers promised audio; a file the budget refuses (or that
            // reads short) is placed by its edges, and says why.
            if (!returned || !delivered || returned->rate != delivered->rate) {
                if (anchor.note.rfind("(linked", 0) != 0)
                    anchor.note = !returned    ? "no audio for it"
                                  : !delivered ? "the delivered file is gone"
                                               : "the sample rates differ";
                continue;
            }
            RmMatchJob job;
            job.anchor = &anchor;
            job.deliveredPath = &pc.delivered.path;
            const int64_t rate = anchor.rate;
            const AafImportClip& clip = clips[(size_t)index];
            AudioMatch::Clip& c = job.clip;
            c.rate = rate;
            c.sessionZero = ReconformSamples(run.plan.sessionStart, (double)rate);
            c.clipStart = AudioMatch::SubClamped(RmAt(clip.start, clip.rate, rate), c.sessionZero);
            c.clipLen = RmAt(clip.length, clip.rate, rate);
            c.deliveredSrc = RmAt(pc.delivered.sourceOffset, pc.delivered.rate, rate);
            // A clip whose session named no offset, standing on its delivered
            // file, is taken to play it from where the delivered clip did (its
            // head untrimmed, as a clip measured from its edges is); its stand-in
            // 0 would put it the delivered clip's handle late.
            c.clipSrc = pc.playsDeliveredOffset ? c.deliveredSrc : RmAt(clip.sourceOffset, clip.rate, rate);
            c.deliveredLen = RmAt(pc.delivered.length, pc.delivered.rate, rate);
            c.printPos = anchor.printPos;
            job.r = {returned->samples.data(), (int64_t)returned->samples.size()};
            job.d = {delivered->samples.data(), (int64_t)delivered->samples.size()};
            job.samples = AudioMatch::CorrelationSamples(c, job.r.count, job.d.count);
            jobs.push_back(job);
        }
        RmMatchJobs(jobs);
        for (const std::string& path : read)
            run.audio.Forget(path);
    }
}

namespace {

// One returned clip as the host-piece step sees it at rate r: its file's
// audio (when at r) and its place on the timeline from the session's zero.
struct RmPlaced {
    const ReconformPcm* pcm = nullptr;
    int64_t start = 0, end = 0, src = 0;
    int64_t FilePos() const { return AudioMatch::SubClamped(start, src); }
};

RmPlaced RmPlace(ReconformRun& run, int32_t index, int64_t rate)
{
    const AafImportClip& c = run.session->clips[(size_t)index];
    RmPlaced p;
    const ReconformPcm* pcm = run.audio.Get(c.path);
    if (pcm && (int64_t)pcm->rate == rate)
        p.pcm = pcm;
    p.start = RmAt(c.start, c.rate, rate);
    p.end = AudioMatch::AddClamped(p.start, RmAt(c.length, c.rate, rate));
    p.src = RmAt(c.sourceOffset, c.rate, rate);
    return p;
}

// The neighbour's reference over a piece: its own file, or where that gives
// nothing its delivered file through its anchor.
std::vector<int32_t> RmReference(ReconformRun& run, int32_t neighbour, int64_t pieceCount, int64_t piecePos,
                                 int64_t rate, bool delivered)
{
    if (!delivered) {
        const RmPlaced n = RmPlace(run, neighbour, rate);
        if (!n.pcm)
            return {};
        return HostPieces::OwnReference(pieceCount, piecePos, RmAudio(n.pcm), n.FilePos());
    }
    auto at = run.anchors.find(neighbour);
    if (at == run.anchors.end() || at->second.rate != rate || at->second.deliveredPath.empty())
        return {};
    const Anchor& a = at->second;
    const ReconformPcm* pcm = run.audio.Get(a.deliveredPath);
    if (!pcm)
        return {};
    HostPieces::Located l;
    l.kind = a.kind;
    l.found = a.found;
    l.score = a.score;
    l.deliveredZero = a.deliveredZero;
    l.returnedZero = a.returnedZero;
    l.lag = a.lag;
    l.usedEnd = a.usedEnd;
    return HostPieces::DeliveredReference(pieceCount, piecePos, l, RmAudio(pcm));
}

int RmVerdict(ReconformRun& run, int32_t neighbour, HostPieces::Audio piece, int64_t piecePos, int64_t rate)
{
    if (!piece.data)
        return -1;
    int v = HostPieces::Verdict(piece, RmReference(run, neighbour, piece.count, piecePos, rate, false));
    if (v == -1)
        v = HostPieces::Verdict(piece, RmReference(run, neighbour, piece.count, piecePos, rate, true));
    return v;
}

std::vector<int32_t> RmMixReference(ReconformRun& run, int32_t neighbour, int64_t pieceCount, int64_t piecePos,
                                    int64_t rate)
{
    std::vector<int32_t> ref = RmReference(run, neighbour, pieceCount, piecePos, rate, false);
    if (ref.empty())
        ref = RmReference(run, neighbour, pieceCount, piecePos, rate, true);
    return ref;
}

void RmMarkGroupUsed(ReconformRun& run, int32_t primary)
{
    for (size_t j = 0; j < run.primary.size(); j++) {
        if (run.primary[j] == primary)
            run.used[j] = 1;
    }
}

// Decides one piece: attached to before or after, or kept with its line.
void RmJudgePiece(ReconformRun& run, int32_t piece, int32_t before, int32_t after)
{
    const AafImportClip& pc = run.session->clips[(size_t)piece];
    const ReconformPcm* pcm = run.audio.Get(pc.path);
    const int64_t rate = pcm ? (int64_t)pcm->rate : 0;
    const HostPieces::Audio audio = RmAudio(pcm);
    const int64_t piecePos =
        pcm ? AudioMatch::SubClamped(RmAt(pc.start, pc.rate, rate), RmAt(pc.sourceOffset, pc.rate, rate)) : 0;

    int vBefore = -1, vAfter = -1;
    if (before >= 0) {
        vBefore = RmVerdict(run, before, audio, piecePos, rate);
        if (vBefore == 1) {
            run.attachments[before].push_back(piece);
            return;
        }
    }
    if (after >= 0) {
        vAfter = RmVerdict(run, after, audio, piecePos, rate);
        if (vAfter == 1) {
            run.attachments[after].push_back(piece);
            return;
        }
    }
    int mix = 0;
    if (before >= 0 && after >= 0 && run.clipClass[(size_t)before] == kReconformPrintClip &&
        run.clipClass[(size_t)after] == kReconformPrintClip && pcm) {
        const std::vector<int32_t> a = RmMixReference(run, before, audio.count, piecePos, rate);
        const std::vector<int32_t> b = RmMixReference(run, after, audio.count, piecePos, rate);
        const HostPieces::Mix m = HostPieces::MixTest(audio, a, b);
        if (m.checked && m.isMix) {
            run.attachments[before].push_back(piece);
            return;
        }
        mix = m.checked ? 1 : 2;
    }
    const double startSeconds = pc.rate > 0.0 ? (double)pc.start / pc.rate : 0.0;
    run.plan.report.push_back(HostPieces::KeptLine(pc.clipName, startSeconds, pc.trackName,
                                                   HostPieces::VerdictText(vBefore, before >= 0),
                                                   HostPieces::VerdictText(vAfter, after >= 0), mix));
}

// An ordinary clip grown over its pieces, with the fades the host rendered.
void RmGrowClip(ReconformRun& run, int32_t index, const std::vector<int32_t>& pieces)
{
    const AafImportClip& c = run.session->clips[(size_t)index];
    const ReconformPcm* pcm = run.audio.Get(c.path);
    if (!pcm || pcm->rate == 0)
        return;
    const int64_t r = pcm->rate;
    const RmPlaced clip = RmPlace(run, index, r);
    int64_t earliest = clip.start, latest = clip.end;
    std::vector<HostPieces::PieceAt> head, tail;
    for (int32_t p : pieces) {
        const RmPlaced pp = RmPlace(run, p, r);
        if (!pp.pcm)
            continue;
        const HostPieces::PieceAt at{RmAudio(pp.pcm), pp.FilePos()};
        (pp.start < clip.start ? head : tail).push_back(at);
        int64_t first = 0, end = 0;
        if (!HostPieces::AudibleSpan(at.audio, first, end))
            continue;
        if (pp.start < clip.start)
            earliest = std::min(earliest, AudioMatch::AddClamped(at.pos, first));
        if (pp.start >= clip.end)
            latest = std::max(latest, AudioMatch::AddClamped(at.pos, end));
    }
    const int64_t filePos = clip.FilePos();
    if ((__int128)earliest - filePos < 0 || (__int128)latest - filePos > (__int128)pcm->samples.size() ||
        earliest >= latest) {
        run.plan.report.push_back(HostPieces::NotCoveredLine(c.clipName));
        return;
    }
    const double rate = (double)r;
    Merge m;
    m.start = (double)earliest / rate - run.plan.sessionStart;
    m.essenceOffset = (double)(earliest - filePos) / rate;
    m.length = (double)(latest - earliest) / rate;
    const int64_t fadeIn = HostPieces::FadeLength(head, RmAudio(pcm), filePos, true, earliest, latest);
    const int64_t fadeOut = HostPieces::FadeLength(tail, RmAudio(pcm), filePos, false, earliest, latest);
    m.fadeIn = fadeIn < 0 ? -1.0f : (float)((double)fadeIn / rate);
    m.fadeOut = fadeOut < 0 ? -1.0f : (float)((double)fadeOut / rate);
    m.pieces = (int32_t)pieces.size();
    run.merges[index] = m;
    for (int32_t p : pieces)
        RmMarkGroupUsed(run, p);
    run.plan.piecesAttached += (int32_t)pieces.size();
}

} // namespace

void ReconformAttachHostPieces(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    // Primaries per track in start order; equal starts keep clip order.
    std::map<int32_t, std::vector<int32_t>> tracks;
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.primary[i] == (int32_t)i)
            tracks[clips[i].trackIndex].push_back((int32_t)i);
    }
    for (auto& [track, order] : tracks) {
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return clips[(size_t)a].start < clips[(size_t)b].start; });
        size_t runFrom = 0;
        for (size_t k = 1; k <= order.size(); k++) {
            const bool abuts = k < order.size() && (__int128)clips[(size_t)order[k - 1]].start +
                                                           clips[(size_t)order[k - 1]].length ==
                                                       (__int128)clips[(size_t)order[k]].start;
            if (abuts)
                continue;
            // One run: order[runFrom .. k).
            for (size_t q = runFrom; q < k; q++) {
                const int32_t piece = order[q];
                if (run.clipClass[(size_t)piece] != kReconformHostPiece)
                    continue;
                int32_t before = -1, after = -1;
                for (size_t b = q; b-- > runFrom;) {
                    if (run.clipClass[(size_t)order[b]] != kReconformHostPiece) {
                        before = order[b];
                        break;
                    }
                }
                for (size_t a = q + 1; a < k; a++) {
                    if (run.clipClass[(size_t)order[a]] != kReconformHostPiece) {
                        after = order[a];
                        break;
                    }
                }
                RmJudgePiece(run, piece, before, after);
                // Each piece reads its neighbours afresh: a return of thousands
                // of pieces never holds all their files.
                run.audio.ForgetAll();
            }
            runFrom = k;
        }
    }

    for (const auto& [index, pieces] : run.attachments) {
        const int32_t cls = run.clipClass[(size_t)index];
        if (cls == kReconformPrintClip || cls == kReconformReverbStem) {
            // The print's events are made again from its provenance.
            for (int32_t p : pieces)
                RmMarkGroupUsed(run, p);
            run.plan.piecesAttached += (int32_t)pieces.size();
            continue;
        }
        RmGrowClip(run, index, pieces);
        run.audio.ForgetAll();
    }
}
