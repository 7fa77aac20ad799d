// Alloy casting: one layer of low, mid, high and shape parts for a Spot,
// Bloom or Contour event with alloy set, and the picks, regions, name and
// seed the alloy edits share.
#include "casting/AlloyCast.h"

#include "casting/CastPass.h"
#include "casting/CastRandom.h"
#include "casting/SourceAnalysis.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "library/UCS.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"
#include "platform/NumText.h"
#include "platform/Seams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

namespace {

// The event's weight at curve position x (0..255), offset added, 0..1.
float WeightAt(const SyncEvent& ev, float x) { return CastClamp01(CurveAt(ev.weight, x) + ev.weightOffset); }

// Unlike WeightAt this is not clamped, so it can exceed 1; AlloyRegionOf rescales its target by
// the peak for that reason.
float IntensityAt(const SyncEvent& ev, float x) { return CurveAt(ev.intensity, x) * ev.intensityScale; }

bool IsNameSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// Leading separators are skipped, so "__Big-Hit" gives "Big"; an empty text or one made of
// separators alone gives "Sound", so the result is never empty.
std::string FirstWord(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && IsNameSeparator(text[i]))
        i++;
    size_t j = i;
    while (j < text.size() && !IsNameSeparator(text[j]))
        j++;
    return j > i ? text.substr(i, j - i) : std::string("Sound");
}

// Changes ASCII letters only and leaves other bytes as they are, whatever the locale.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

UsedSegment SegmentOf(const AudioFileInfo& f, float offset, float length, float time)
{
    UsedSegment s;
    s.identity = MultiMonoAssembly::SetIdentity(f.path);
    s.offset = offset;
    s.length = length;
    s.time = time;
    s.groupKey = f.mmGroup;
    return s;
}

} // namespace

// With no tokens, the names "Big_Boom" and "Deep-Rumble" and the number 1 give "DSGNMisc_Big Deep
// Designed_01".
std::string BuildAlloyCName(const std::vector<KeywordToken>& tokens, const std::string& first,
                            const std::string& second, int number)
{
    std::string category = "DSGNMisc";
    if (!tokens.empty()) {
        // Starting at 0 with a strict comparison below, a row without any match cannot replace the
        // default, and of equal rows the earlier one wins.
        int best = 0;
        for (int r = 0; r < kUCSCategoryCount; r++) {
            const UCSCategory& row = kUCSCategories[r];
            int score = 0;
            for (const KeywordToken& t : tokens) {
                // Tokens of kind 2 count neither here nor in the description, so a list of nothing
                // else is named like an empty one.
                if (t.kind == 2)
                    continue;
                const std::string text = Lower(t.text);
                std::string_view words = row.keywords;
                // Walks the row's words between the bars. A token scores on each word that
                // contains it or is contained in it: "metal" against "metal|metallic" earns 2 + 2
                // = 4, or 6 when its kind is 1.
                for (;;) {
                    const size_t bar = words.find('|');
                    const std::string_view kw = words.substr(0, bar);
                    if (text.find(kw) != std::string::npos || kw.find(text) != std::string_view::npos)
                        score += t.kind == 1 ? 3 : 2;
                    if (bar == std::string_view::npos)
                        break;
                    words.remove_prefix(bar + 1);
                }
            }
            if (score > best) {
                best = score;
                category = row.code;
            }
        }
    }
    std::string description;
    for (const KeywordToken& t : tokens) {
        if (t.kind == 2)
            continue;
        std::string word = t.text;
        if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
            word[0] = (char)(word[0] - 'a' + 'A');
        if (!description.empty())
            description += ' ';
        description += word;
    }
    if (description.empty()) {
        description = FirstWord(first);
        if (!second.empty()) {
            const std::string w = FirstWord(second);
            // Two names opening with the same word contribute it once: "Boom_01" and "Boom_02"
            // give "Boom Designed".
            if (w != description)
                description += " " + w;
        }
        description += " Designed";
    }
    return category + "_" + description + Num::CFormat("_%02d", number);
}

// Each point is clamped before averaging, so a large offset saturates: points half at 0.5 and half
// at 0.9 with offset 0.2 average 0.7 and 1.0, giving 0.85 and not 0.9.
float Engine::AlloyEventWeight(const SyncEvent& ev)
{
    float sum = 0.0f;
    for (int i = 0; i < 256; i++)
        sum += WeightAt(ev, (float)i / 255.0f * 255.0f);
    return sum / 256.0f;
}

// Spreads the low and high targets at least 0.1 away from w, short of the ends of the range, and
// further when the curve itself swings more. With w 0.5 a flat curve gives 0.4, 0.5, 0.6; one
// whose 10th and 55th sorted samples are 0.2 and 0.85 gives 0.2, 0.5, 0.85.
void Engine::AlloyRoleWeightsFor(const SyncEvent& ev, float w, float out[3])
{
    float low = CastClamp01(w - 0.1f), high = CastClamp01(w + 0.1f);
    float q[64];
    for (int i = 0; i < 64; i++)
        q[i] = WeightAt(ev, (float)i / 63.0f * 255.0f);
    std::sort(q, q + 64); // clamped weights: never NaN
    out[0] = CastClamp01(std::min(low, q[9]));
    out[1] = w;
    out[2] = CastClamp01(std::max(high, q[54]));
}

namespace {

// Engine::AlloyPick over either form of the session's used segments: the
// pass hands its indexed list, the part edits a plain one.
template <class Session>
const AudioFileInfo* PickAlloyPart(Engine& e, const std::vector<const AudioFileInfo*>& pool, const SyncEvent& ev,
                                   const std::vector<KeywordToken>& tokens, float targetWeight,
                                   const std::vector<UsedSegment>& eventUsed, const Session& sessionUsed, float time,
                                   uint32_t& seed, const std::string& excludePath)
{
    std::vector<FileCandidate> list =
        e.FindCandidates(pool, targetWeight, ev.duration, ev.shape, tokens, 16, 0.5f, nullptr, -1.0f, 0);
    // Files are compared by set identity and not by path. An empty excludePath leaves this empty
    // and switches the exclusion off.
    const std::string exclude = excludePath.empty() ? std::string() : MultiMonoAssembly::SetIdentity(excludePath);
    for (FileCandidate& c : list) {
        c.score *= SegmentReusePenalty(c.file->path, eventUsed, sessionUsed, time, c.file->mmGroup);
        if (!exclude.empty() && MultiMonoAssembly::SetIdentity(c.file->path) == exclude)
            c.score = 0.0f;
    }
    // The negated test also drops NaN scores, which would otherwise spoil the sort and the total.
    list.erase(std::remove_if(list.begin(), list.end(), [](const FileCandidate& c) { return !(c.score > 0.0f); }),
               list.end());
    if (list.empty())
        return nullptr;
    SortCandidates(list);
    double total = 0.0;
    for (const FileCandidate& c : list)
        total += c.score;
    // Draws a file with a chance proportional to its score: with scores 3 and 1, a draw of 0.5
    // gives goal 2 and the first file, 0.8 gives 3.2 and the second. An empty list has returned
    // earlier, without using up a draw.
    const double goal = (double)CastRandom(seed) * total;
    double run = 0.0;
    for (const FileCandidate& c : list) {
        run += c.score;
        if (run >= goal)
            return c.file;
    }
    // Reached only when no running sum meets the goal; a list with candidates thus still yields a
    // file.
    return list[0].file;
}

} // namespace

const AudioFileInfo* Engine::AlloyPick(const std::vector<const AudioFileInfo*>& pool, const SyncEvent& ev,
                                       const std::vector<KeywordToken>& tokens, float targetWeight, int role,
                                       const std::vector<UsedSegment>& eventUsed,
                                       const std::vector<UsedSegment>& sessionUsed, float time, uint32_t& seed,
                                       const std::string& excludePath)
{
    (void)role; // every part is chosen the same way; the role only names it
    return PickAlloyPart(*this, pool, ev, tokens, targetWeight, eventUsed, sessionUsed, time, seed, excludePath);
}

// Slides a window of the part's length over the file and keeps the offset whose 16-point energy
// profile is most similar to a target built from the event's curves. Each early return leaves a
// usable result: the duration set and the offset 0.
void Engine::AlloyRegionOf(const SyncEvent& ev, const AudioFileInfo& file, float w, float& offset, float& duration)
{
    duration = std::min(ev.duration, file.duration);
    offset = 0.0f;
    float slack = file.duration - duration;
    if (!(slack > 0.01f))
        return;

    float target[16];
    float top = 0.0f;
    for (int k = 0; k < 16; k++) {
        // Samples the middle of each sixteenth of the curve, from x = 7.97 for k = 0 to 247.03 for
        // k = 15.
        const float x = ((float)k + 0.5f) * 0.0625f * 255.0f;
        const float d = w - WeightAt(ev, x);
        // Intensity counts fully where the curve is near w and less away from it: a distance of
        // 0.5 scales it by exp(-1.25), about 0.29. The 0.05 floor keeps far points from vanishing
        // from the target.
        target[k] = std::max(0.05f, std::exp(-5.0f * d * d)) * IntensityAt(ev, x);
        top = std::max(top, target[k]);
    }
    if (top > 1e-8f)
        for (float& v : target)
            v /= top;

    const std::vector<float> energy = ComputeFileEnergy(file.path);
    if (energy.empty())
        return;
    // The search covers the first 300 seconds at most. Slack is cut to match, so no window runs
    // past L; a part of 300 seconds or more gets slack 0 and stays at offset 0.
    const float L = std::min(file.duration, 300.0f);
    if (file.duration > 300.0f)
        slack = std::max(0.0f, 300.0f - duration);
    // About ten positions per second of slack: 2 s gives 20 positions 0.105 s apart, 30 s is held
    // to 50 positions 0.61 s apart. The minimum of 10 also keeps n - 1 from being zero, and the
    // last position uses all the slack.
    const int n = std::clamp(Num::ToInt<int>(std::trunc(10.0 * slack)), 10, 50);
    const float step = slack / (float)(n - 1);

    double tt = 0.0;
    for (float v : target)
        tt += (double)v * v;
    double best = -1.0;
    for (int j = 0; j < n; j++) {
        const float o = (float)j * step;
        float profile[16];
        ExtractProfile(energy, L, o, duration, profile, 16);
        double dot = 0.0, pp = 0.0;
        for (int k = 0; k < 16; k++) {
            dot += (double)profile[k] * target[k];
            pp += (double)profile[k] * profile[k];
        }
        double sim = 0.0;
        // Cosine similarity compares the shapes and ignores overall loudness. A nearly silent
        // profile or target scores 0 here, which avoids dividing by zero.
        if (pp >= 1e-8 && tt >= 1e-8) {
            sim = dot / (std::sqrt(pp) * std::sqrt(tt));
            sim = std::isnan(sim) ? 0.0 : std::clamp(sim, 0.0, 1.0);
        }
        // Since best starts at -1 the first position is accepted even at similarity 0, and a tie
        // keeps the earlier offset.
        if (sim > best) {
            best = sim;
            offset = o;
        }
    }
}

// Mixes two clocks with a counter, so that calls within one clock tick still differ. The result is
// never 0, which the alloy edits read as "no seed kept": zero is replaced here, and the steps
// after it map only zero to zero.
uint32_t Engine::NewAlloySeed()
{
    static std::atomic<uint32_t> s_counter{0};
    const uint32_t c = s_counter.fetch_add(1, std::memory_order_relaxed) + 1u;
    const uint32_t a = (Seams::CalendarSeconds32() * 0x9E3779B1u) ^ (c * 0x9E37u);
    const uint32_t v = a ^ (uint32_t)Seams::MonoNanos();
    if (v == 0)
        return 1;
    const uint32_t h = (v ^ (v >> 16)) * 0x7FEB352Du;
    return h ^ (h >> 15);
}

// Picks the shape part first, then low, mid and high. Each choice joins the used list before the
// next pick, so the reuse penalty steers the parts towards different material.
void CastAlloy(Engine& e, CastPass& pass, CastEvent& ce)
{
    SyncEvent& ev = *ce.event;
    // Pinned layers already fill the event, so no result is appended.
    if (ce.pinnedCount >= ce.layerCount)
        return;
    const float W = Engine::AlloyEventWeight(ev);
    ResultBlock b = NewCastResult(ce, ProcMode::Alloy);
    b.startTime = ce.start;
    b.duration = ev.duration;
    b.weight = W;
    b.track = ce.pinnedCount;

    // Without files the event still gets a placeholder, which passes through the format, curve and
    // gain steps below like a real alloy.
    if (ce.pool->empty()) {
        b.name = "[Sketch] Alloy";
        b.sketch = true;
    } else {
        const std::vector<const AudioFileInfo*>& pool = *ce.pool;
        std::vector<UsedSegment> used;
        const std::string none;
        // The region is fitted to the event's mean weight W for every part, even when the file was
        // picked for a lower or higher target.
        auto take = [&](const AudioFileInfo& f, ResultBlock::AlloySource& part, bool toSession) {
            float offset = 0.0f, length = 0.0f;
            Engine::AlloyRegionOf(ev, f, W, offset, length);
            part = {f.path, f.fileId, offset, length, f.name};
            used.push_back(SegmentOf(f, offset, length, ce.start));
            if (toSession)
                pass.sessionSegments.Add(used.back());
        };

        ResultBlock::AlloySources& parts = b.alloySources.Edit();
        // Shape part: the event's chosen shape file when the pool has it.
        const AudioFileInfo* shapeFile = nullptr;
        if (!ev.alloyShapeFile.empty()) {
            for (const AudioFileInfo* f : pool) {
                if ((!ev.alloyShapeId.empty() && f->fileId == ev.alloyShapeId) || f->path == ev.alloyShapeFile) {
                    shapeFile = f;
                    break;
                }
            }
            if (shapeFile) {
                const float length = std::min(ev.duration, shapeFile->duration);
                // NaN or negative offsets become 0, and the offset is then limited so the region
                // stays inside the file: a 3 s file with a 2 s part allows at most 1.
                float offset = std::isnan(ev.alloyShapeOffset) ? 0.0f : std::max(0.0f, ev.alloyShapeOffset);
                offset = std::min(offset, std::max(0.0f, shapeFile->duration - length));
                parts.env = {shapeFile->path, shapeFile->fileId, offset, length, shapeFile->name};
                // The chosen file counts against this event's other parts but, unlike a picked
                // one, is not added to the session's segments.
                used.push_back(SegmentOf(*shapeFile, offset, length, ce.start));
            }
        }
        // Also covers a chosen shape file that the pool does not hold.
        if (!shapeFile) {
            shapeFile =
                PickAlloyPart(e, pool, ev, ce.tokens, W, used, pass.sessionSegments, ce.start, pass.seed, none);
            if (shapeFile)
                take(*shapeFile, parts.env, true);
        }

        float targets[3];
        Engine::AlloyRoleWeightsFor(ev, W, targets);
        // The low part has no slot in alloySources: it lives in the block's own file fields, so it
        // is gathered here and copied over after the loop.
        ResultBlock::AlloySource low;
        ResultBlock::AlloySource* slot[3] = {&low, &parts.mid, &parts.high};
        for (int k = 0; k < 3; k++) {
            const AudioFileInfo* f = PickAlloyPart(e, pool, ev, ce.tokens, targets[k], used, pass.sessionSegments,
                                                   ce.start, pass.seed, none);
            if (f)
                take(*f, *slot[k], true);
        }
        b.filepath = low.filepath;
        b.fileId = low.fileId;
        b.sourceOffset = low.offset;
        b.sourceDuration = low.duration;
        b.name = low.name;

        bool noMatch = false;
        if (b.filepath.empty()) {
            if (b.alloyMid().filepath.empty() && b.alloyHigh().filepath.empty()) {
                b.name = "(no match)";
                noMatch = true;
            } else {
                // The mid part stands in for the low one (empty when only
                // the high part was found).
                b.filepath = b.alloyMid().filepath;
                b.fileId = b.alloyMid().fileId;
                b.sourceOffset = b.alloyMid().offset;
                b.sourceDuration = b.alloyMid().duration;
            }
        }
        if (!noMatch) {
            // The block's source weight follows the shape part, and the tilt is worked out from
            // the event's weight and that one. Without a shape part both weights are W and the
            // tilt is 0.
            b.srcW = shapeFile ? CastClamp01(shapeFile->weight) : W;
            b.alloyTilt = shapeFile ? AlloyTiltOf(W, b.srcW) : 0.0f;
            b.alloySeed = (int32_t)Engine::NewAlloySeed();
            b.name = BuildAlloyCName(ce.tokens, shapeFile ? shapeFile->name : b.name, b.alloyMid().name, 1);
        }
        b.fadeIn = 0.005f;
        // A tenth of the event, at most 50 ms: 0.2 s fades over 0.02 s, anything from 0.5 s up
        // over 0.05 s.
        b.fadeOut = std::min(0.1f * ev.duration, 0.05f);
    }

    b.fmt = CastFormat(ev, b.filepath);
    Engine::FillAlloyCurve(ev, b);
    Engine::ComputeIntensityGain(ev, b);
    AppendCastResult(e, std::move(b));
}
