/*
 * Explains how a library file stands to the last cast of one event. MakeCastReasons walks the
 * result blocks once to turn the event's layers into entries keyed by set identity, then walks
 * those entries to work out how far each searched layer's weight window reached. CastReasonFor
 * reads only that snapshot and gives the first reason that holds: the file plays in a layer, it
 * matches the words less well than the files cast, or its weight lies outside the windows. One
 * snapshot can therefore answer for many files without going back to the engine.
 */
#include "casting/CastReasons.h"

#include "casting/CastMath.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "library/UCS.h"
#include "library/UCSSynonyms.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The shapes whose layers the branches choose by the event's words and then
// by weight: Spot, Bloom and Contour without alloy, and Fill.
bool ChosenByWordsAndWeight(const SyncEvent& ev)
{
    if (ev.shape == ShapeType::Fill)
        return true;
    return !ev.alloy && (ev.shape == ShapeType::Spot || ev.shape == ShapeType::Bloom || ev.shape == ShapeType::Contour);
}

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

} // namespace

CastReasons MakeCastReasons(const Engine& e, LibraryState& lib, int eventIdx)
{
    CastReasons r;
    // eventIdx in the result stays -1 until the index has passed this check, and CastReasonFor
    // returns an empty note for a negative one.
    if (eventIdx < 0 || (size_t)eventIdx >= e.events.size())
        return r;
    const SyncEvent& ev = e.events[(size_t)eventIdx];
    r.eventIdx = eventIdx;
    r.tokens = TokenizeKeywords(ev.keywords);
    r.words = HasPositiveWord(r.tokens);
    r.judged = ChosenByWordsAndWeight(ev);
    r.weightAny = ev.weightAny;

    int number = 0;
    for (const ResultBlock& b : e.results) {
        if (b.eventIdx != eventIdx)
            continue;
        // Counted before the file path is looked at, so a block without a file uses up a number
        // even though it adds no entry.
        number++;
        CastReasons::Layer layer;
        layer.number = number;
        layer.support = b.support;
        layer.pinned = !b.filepath.empty() &&
                       std::find(ev.pinnedFiles.begin(), ev.pinnedFiles.end(), b.filepath) != ev.pinnedFiles.end();
        // Only layers found by words and weight may shape castTier and reach. A support, pinned,
        // sketch, alloy or scatter layer got its file another way and would skew both.
        layer.searched = r.judged && !layer.support && !layer.pinned && !b.sketch && !b.filepath.empty() &&
                         b.procMode != ProcMode::Alloy && b.procMode != ProcMode::Scatter;
        // The same mapping as the centre in KeepClosestToWeight, and the two must stay equal: a
        // block weight of 0.7 looks for files near 0.66.
        layer.wants = 0.8f * CastClamp01(b.weight) + 0.1f;
        layer.took = CastClamp01(b.srcW);
        // One block can play several files, so each path gets its own copy of the entry, all under
        // the same layer number.
        auto add = [&](const std::string& path, bool searched) {
            if (path.empty())
                return;
            CastReasons::Layer l = layer;
            l.identity = MultiMonoAssembly::SetIdentity(path);
            l.searched = searched;
            r.layers.push_back(std::move(l));
        };
        add(b.filepath, layer.searched);
        if (b.procMode == ProcMode::Alloy) {
            add(b.alloyMid().filepath, false);
            add(b.alloyHigh().filepath, false);
            add(b.alloyEnv().filepath, false);
        }
        for (const ScatterSource& s : b.scatterSources())
            add(s.filepath, false);
        if (layer.searched && r.words)
            if (const AudioFileInfo* f = lib.FindFileInfo(b.filepath)) {
                const KeywordMatch m = MatchKeywords(KeywordFields{f->name, f->path, f->description, f->keywords},
                                                     r.tokens);
                // castTier keeps the best tier of the searched files and stays -1 when none is
                // found in the library with a value of 0 or more, which turns the word reasons
                // off.
                if (m.value >= 0.0f)
                    r.castTier = std::max(r.castTier, (int)m.tier);
            }
    }
    // Every file the searched layers took stood among the candidates the
    // narrowing measured (the same tier): the nearest of them to a layer's
    // wanted weight bounds how far its window reached.
    for (CastReasons::Layer& l : r.layers) {
        if (!l.searched)
            continue;
        // 1.0 is above any possible distance, since wants lies in 0.1 to 0.9 and took in 0 to 1.
        // With wants 0.50 and files taken at 0.62 and 0.56, nearest is 0.06 and reach 0.11, so a
        // file at 0.58 was within the window and one at 0.70 was not.
        float nearest = 1.0f;
        for (const CastReasons::Layer& o : r.layers)
            if (o.searched)
                nearest = std::min(nearest, std::fabs(o.took - l.wants));
        l.reach = nearest + 0.05f;
    }
    return r;
}

CastReasonNote CastReasonFor(const CastReasons& reasons, const AudioFileInfo& file)
{
    CastReasonNote note;
    if (reasons.eventIdx < 0)
        return note;
    const std::string id = MultiMonoAssembly::SetIdentity(file.path);
    // The first entry with this identity decides, so a file played by several layers is reported
    // with the earliest one.
    for (const CastReasons::Layer& l : reasons.layers) {
        if (l.identity != id)
            continue;
        note.used = true;
        if (l.support)
            note.text = "support layer (weight and character)";
        else if (l.pinned)
            note.text = "pinned, layer " + std::to_string(l.number);
        else
            note.text = "used, layer " + std::to_string(l.number);
        return note;
    }
    if (!reasons.judged)
        return note;

    // Fewer of the words than the files cast: the first word it has only as
    // a synonym, else the first it lacks.
    const KeywordFields fields{file.name, file.path, file.description, file.keywords};
    if (reasons.words && reasons.castTier >= 0) {
        const KeywordMatch m = MatchKeywords(fields, reasons.tokens);
        // A file with a negative match value skips the word reasons and goes on to the weight
        // test.
        if (m.value >= 0.0f && (int)m.tier < reasons.castTier) {
            for (const KeywordToken& t : reasons.tokens)
                if (t.kind != 2 && IsLongToken(t) && KeywordDegree(fields, t) == kDegreeSynonym) {
                    const UCSSynonyms syn = UCS::synonymsIn(file.name, file.keywords);
                    note.text = "matches " + Quoted(t.text) + " only as a UCS synonym of " +
                                std::string(syn.row ? syn.row->catID : "its category");
                    return note;
                }
            for (const KeywordToken& t : reasons.tokens)
                if (t.kind != 2 && IsLongToken(t) && KeywordDegree(fields, t) == kDegreeNone) {
                    note.text = "does not match " + Quoted(t.text);
                    return note;
                }
        }
    }

    // Weight: beyond the reach of every searched layer, named by the nearest.
    if (reasons.weightAny)
        return note;
    const float w = CastClamp01(file.weight);
    const CastReasons::Layer* nearest = nullptr;
    for (const CastReasons::Layer& l : reasons.layers) {
        if (!l.searched)
            continue;
        // Being within reach of a single searched layer is enough to say nothing, because weight
        // then does not explain why the file was passed over.
        if (std::fabs(w - l.wants) <= l.reach)
            return note;
        if (!nearest || std::fabs(w - l.wants) < std::fabs(w - nearest->wants))
            nearest = &l;
    }
    // Stays null when no layer was searched, and the note is then empty.
    if (nearest) {
        char text[64];
        std::snprintf(text, sizeof(text), "Weight %.2f, layer wants %.2f", w, nearest->wants);
        note.text = text;
    }
    return note;
}
