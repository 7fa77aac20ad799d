/*
 * Builds the reconform plan by running the stages one after another over a single ReconformRun,
 * which carries each stage's results to the next; the finished plan is then moved out of it. The
 * run therefore has to be started before anything else touches it. Track formats depend only on
 * the session's clips and tracks, not on the traced prints.
 */
#include "conform/reconform/ReconformPlan.h"

#include "conform/reconform/ReconformNames.h"
#include "conform/reconform/ReconformRun.h"

#include <algorithm>
#include <utility>

int32_t ReconformChannelFormat(int32_t channels)
{
    if (channels >= 8)
        return 3;
    if (channels >= 6)
        return 2;
    if (channels >= 2)
        return 1;
    return 0;
}

void ReconformFillTrackFormats(const AafImportSession& session, ReconformPlan& plan)
{
    plan.generatedTracks = session.generatedTracks;
    plan.trackFormats.clear();
    // Highest channel per track name in one pass, not one pass per track.
    std::map<std::string, int32_t> highest;
    for (const AafImportClip& c : session.clips) {
        int32_t& h = highest.try_emplace(c.trackName, 0).first->second;
        h = std::max(h, std::max<int32_t>(c.channel, 0));
    }
    for (const std::string& track : session.tracks) {
        if (session.generatedTracks.count(track))
            continue;
        auto h = highest.find(track);
        // Channels count from zero, so a highest channel of 5 means 6 channels and format 2; a
        // track without clips counts as mono. Adding in 64 bits keeps INT32_MAX from overflowing,
        // and capping at 8 loses nothing because every larger count has the same format.
        const int64_t channels = h == highest.end() ? 1 : (int64_t)h->second + 1;
        const int32_t format = ReconformChannelFormat((int32_t)std::min<int64_t>(channels, 8));
        std::vector<std::pair<int32_t, int32_t>>& pairs = plan.trackFormats[ReconformTrackBaseName(track)];
        auto p = std::find_if(pairs.begin(), pairs.end(), [&](const auto& q) { return q.first == format; });
        if (p == pairs.end())
            pairs.push_back({format, 1});
        else
            p->second++;
    }
}

ReconformPlan BuildReconformPlan(const AafImportSession& session, const ReconformSessionLoader& loader)
{
    ReconformRun run;
    ReconformStartRun(run, session, loader);
    ReconformFillTrackFormats(session, run.plan);
    ReconformTraceProvenance(run);
    ReconformMatchPrintClips(run);
    ReconformAttachHostPieces(run);
    // Edge-measured moves wait for the host pieces: they widen a clip's span.
    ReconformFinishMoves(run);
    ReconformAddPrintItems(run);
    ReconformAddClipItems(run);
    return std::move(run.plan);
}
