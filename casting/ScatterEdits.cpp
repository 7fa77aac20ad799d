// Scatter source edits: a new source for one scatter layer, more or fewer
// source sounds for an event, and a source set back from a layer's history.
// Each ends by re-simulating the event over its scatter layers.
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

using Pool = std::vector<const AudioFileInfo*>;

// When the event's keywords match nothing in the pool, its sources are
// chosen without them rather than not at all.
std::vector<KeywordToken> ScatterTokens(Engine& e, const Pool& pool, const SyncEvent& ev)
{
    // A list holding nothing but kind 2 tokens or one-character words skips the mask test below
    // and comes back unchanged.
    std::vector<KeywordToken> tokens = TokenizeKeywords(ev.keywords);
    for (const KeywordToken& t : tokens) {
        if (t.kind == 2 || t.text.size() < 2)
            continue;
        const std::vector<float>& mask = e.EnsureKwMask(pool, tokens);
        if (!std::any_of(mask.begin(), mask.end(), [](float v) { return v > 0.0f; })) {
            tokens.clear();
            // The cached mask was built for the tokens just dropped, so it is marked stale before
            // a later call can reuse it.
            e.kwMaskValid = false;
        }
        // One look at the mask covers the whole token list. Stopping here is also required,
        // because the clear above invalidates the loop's iterators.
        break;
    }
    return tokens;
}

bool Excluded(const std::vector<std::string>& paths, const std::string& p)
{
    return std::find(paths.begin(), paths.end(), p) != paths.end();
}

// Scored candidates for a scatter source near weight w, none of the excluded
// paths nor of the words the event's keywords exclude, in candidate order.
std::vector<FileCandidate> ScatterCandidates(Engine& e, const Pool& pool, const std::vector<KeywordToken>& tokens,
                                             float w, const std::vector<std::string>& excluded, const SyncEvent& ev)
{
    // Tokenized again because ScatterTokens may have emptied `tokens`. The full list still reaches
    // the search, so the event's excluded words count even when its wanted words match nothing.
    const std::vector<KeywordToken> query = TokenizeKeywords(ev.keywords);
    std::vector<FileCandidate> c =
        e.FindCandidates(pool, w, 0.3f, ShapeType::Scatter, tokens, 64, 0.5f, nullptr, -1.0f, 0, &query);
    // Written as not greater than zero so that a NaN score is dropped along with zero and negative
    // ones.
    c.erase(std::remove_if(c.begin(), c.end(),
                           [&](const FileCandidate& x) { return !(x.score > 0.0f) || Excluded(excluded, x.file->path); }),
            c.end());
    SortCandidates(c);
    return c;
}

// Points a block at one new file and drops the slices, which belonged to the old one. Hits stay as
// they are, so callers re-simulate afterwards, and a copied lane has its hits cleared separately.
void SetSource(ResultBlock& b, const AudioFileInfo& f)
{
    b.filepath = f.path;
    b.fileId = f.fileId;
    b.name = f.name;
    b.srcW = CastClamp01(f.weight);
    b.weight = b.srcW;
    ReCastBandShares(b, f);
    b.muted = false;
    ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
    sc.sources = {ScatterSource{f.path, f.fileId, f.name}};
    sc.slices.clear();
}

} // namespace

// Redraws the sound of one layer. Every false return comes before the block is touched, so a
// failed call leaves its source and history as they were.
bool Engine::ReCastScatterLayer(int blockIndex, const LibraryState& library)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (blockIndex < 0 || (size_t)blockIndex >= results.size())
        return false;
    const int eventIndex = std::as_const(results)[(size_t)blockIndex].eventIdx;
    if (eventIndex < 0 || (size_t)eventIndex >= events.size())
        return false;
    const SyncEvent& ev = events[(size_t)eventIndex];
    castWeightAny = ev.weightAny;
    const Pool pool = EventFilePool(*this, library, ev);
    if (pool.empty())
        return false;
    const std::vector<KeywordToken> tokens = ScatterTokens(*this, pool, ev);

    // Never a sound another lane of the event already plays.
    // Reads go through the const view: undo then compares only what changes.
    const TrackedVector<ResultBlock, LayerList>& all = results;
    // A scatter layer's own sources go into this list too, so the redraw cannot hand back the path
    // it already plays.
    std::vector<std::string> excluded;
    for (const ResultBlock& r : all)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter)
            for (const ScatterSource& s : r.scatterSources())
                excluded.push_back(s.filepath);
    const ResultBlock& cur = all[(size_t)blockIndex];
    // A negative srcW falls back to the block's own weight.
    const float w = cur.srcW >= 0.0f ? cur.srcW : cur.weight;
    const std::vector<FileCandidate> c = ScatterCandidates(*this, pool, tokens, w, excluded, ev);
    if (c.empty())
        return false;
    // The upper 16 bits of the seed become a draw from 0 to 1, for example 0x80000000 gives 32768
    // / 65535, about 0.5.
    const uint32_t seed = ReCastSeed(*this, cur);
    const AudioFileInfo& f = *c[DrawAmongFirst(c, 8, (float)(seed >> 16) / 65535.0f, false)].file;

    ResultBlock& b = results[(size_t)blockIndex];
    // History is pushed before SetSource overwrites the block, otherwise the saved entry would
    // already hold the new file.
    b.PushHistory();
    SetSource(b, f);
    ReSimulateScatter(eventIndex);
    resultsGen++;
    return true;
}

bool Engine::SetScatterSoundCount(int eventIndex, int count, const LibraryState& library)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (eventIndex < 0 || (size_t)eventIndex >= events.size() || results.empty())
        return false;
    // Requests outside 1 to 12 are pulled to the nearest end, so 0 means one sound and the last
    // lane is not removed.
    count = std::clamp(count, 1, 12);
    const SyncEvent& ev = events[(size_t)eventIndex];
    const TrackedVector<ResultBlock, LayerList>& all = results;
    std::vector<size_t> lanes;
    for (size_t i = 0; i < all.size(); i++) {
        const ResultBlock& r = all[i];
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter && !r.scatterSources().empty())
            lanes.push_back(i);
    }
    // `lanes` holds indices into results, ordered by lane number; equal lane numbers keep their
    // result order.
    std::stable_sort(lanes.begin(), lanes.end(),
                     [&](size_t a, size_t b) { return all[a].scatterLane() < all[b].scatterLane(); });
    const int n = (int)lanes.size();
    if (n == 0 || count == n)
        return false;

    if (count < n) {
        // From the top lane down; lanes playing a pinned file stay.
        std::vector<size_t> gone;
        // With five lanes, a target of three and the top lane pinned, the top stays and the next
        // two go. If too many lanes are pinned, more than `count` remain.
        for (int k = n - 1; k >= 0 && n - (int)gone.size() > count; k--) {
            const std::string& p = all[lanes[(size_t)k]].filepath;
            if (std::find(ev.pinnedFiles.begin(), ev.pinnedFiles.end(), p) == ev.pinnedFiles.end())
                gone.push_back(lanes[(size_t)k]);
        }
        if (gone.empty())
            return false;
        std::sort(gone.begin(), gone.end());
        // Erasing from the highest index down keeps the smaller indices still waiting in `gone`
        // correct.
        for (size_t k = gone.size(); k-- > 0;)
            results.erase(results.begin() + (std::ptrdiff_t)gone[k]);
        resultCount.store((int32_t)results.size());
        ReSimulateScatter(eventIndex);
        resultsGen++;
        return true;
    }

    castWeightAny = ev.weightAny;
    const Pool pool = EventFilePool(*this, library, ev);
    if (pool.empty())
        return false;
    const std::vector<KeywordToken> tokens = ScatterTokens(*this, pool, ev);
    const size_t top = lanes.back();
    // A copy rather than a reference, since the inserts below can move the blocks of results.
    const ResultBlock tmpl = all[top];
    int lane = tmpl.scatterLane();
    std::vector<std::string> excluded;
    for (size_t i : lanes)
        excluded.push_back(all[i].filepath);

    float m = 0.0f;
    for (float w : ev.weight)
        m += CastClamp01(w + ev.weightOffset);
    // Starts 0.06 under the average of the clamped, offset weights. j counts on from the existing
    // lanes: with an average of 0.5 and two lanes present, the targets run 0.56, 0.62, then wrap
    // to 0.44.
    m = m / 256.0f - 0.06f;
    renderCount++;
    // The render counter is mixed in so that two calls within the same second start from different
    // values.
    uint32_t h = Seams::CalendarSeconds32() ^ (renderCount * 2654435761u);

    int added = 0;
    for (int j = n; j < count; j++) {
        // The new sounds step upwards in weight from just below the mean.
        const float target = CastClamp01(m + (float)(j % 4) * 0.06f);
        const std::vector<FileCandidate> c = ScatterCandidates(*this, pool, tokens, target, excluded, ev);
        // Running out of candidates ends the loop but keeps the sounds added so far, so fewer than
        // `count` may result.
        if (c.empty())
            break;
        // The draw uses the upper 16 bits because the low bits of this kind of generator repeat
        // after short cycles.
        const uint32_t next = h * 1103515245u + 12345u;
        const size_t pick = c.size() == 1 ? 0 : DrawAmongFirst(c, 6, (float)(next >> 16) / 65535.0f, true);
        h = next;
        const AudioFileInfo& f = *c[pick].file;

        ResultBlock b = tmpl;
        // The copy needs its own identity: a fresh uid, an empty history and unit volume, or it
        // would share the template's undo trail.
        b.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
        b.history.clear();
        b.historyPos = -1;
        b.userVolume = 1.0f;
        b.scatterParts.Edit().lane = ++lane;
        b.track = tmpl.track + (j - n) + 1;
        SetSource(b, f);
        // These hits were copied from the template and belong to its sound.
        b.scatterParts.Edit().hits.clear();
        excluded.push_back(f.path);
        // New lanes sit directly behind the template in the order they were made: with `top` at 6
        // they land at 7, 8 and 9.
        results.insert(results.begin() + (std::ptrdiff_t)(top + (size_t)added + 1), std::move(b));
        added++;
    }
    if (added == 0)
        return false;
    resultCount.store((int32_t)results.size());
    ReSimulateScatter(eventIndex);
    resultsGen++;
    return true;
}

// For callers that have already changed the block's file: the source list is rebuilt from its
// path, id and name, then the event is simulated again.
void Engine::ScatterLayerFileChanged(int blockIndex)
{
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (blockIndex < 0 || (size_t)blockIndex >= results.size() ||
        std::as_const(results)[(size_t)blockIndex].procMode != ProcMode::Scatter)
        return;
    ResultBlock& b = results[(size_t)blockIndex];
    std::string name = b.name;
    if (name.empty()) {
        // Accepts both separators, so "hits/low.wav" gives "low.wav", and a path without one is
        // used whole. The derived name goes to the source and leaves the block's name empty.
        const size_t k = b.filepath.find_last_of("/\\");
        name = k == std::string::npos ? b.filepath : b.filepath.substr(k + 1);
    }
    ResultBlock::ScatterParts& sc = b.scatterParts.Edit();
    sc.sources = {ScatterSource{b.filepath, b.fileId, name}};
    sc.slices.clear();
    ReSimulateScatter(b.eventIdx);
}
