#include "conform/reconform/ReconformRun.h"

#include "conform/reconform/ReconformNames.h"
#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "platform/Files.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Two events or layers closer than this are one (half a millisecond).
constexpr double kProvenanceSameTime = 0.0005;

std::string ProvenanceIXML(const std::string& path)
{
    SoundFileReader file(path);
    return file.sf ? ReadIXMLChunk(file.sf) : std::string();
}

bool ProvenanceIsNetworkPath(const std::string& p)
{
    return p.rfind("//", 0) == 0 || p.rfind("\\\\", 0) == 0;
}

bool ProvenanceIsPrintSession(const ReconformProvenance& p) { return p.aafExport && !p.printId.empty(); }

// The milliseconds of a key ending in "-t" and six or more digits, or -1.
double ProvenanceKeyMilliseconds(const std::string& key)
{
    size_t i = key.size();
    while (i > 0 && key[i - 1] >= '0' && key[i - 1] <= '9')
        i--;
    const size_t digits = key.size() - i;
    if (digits < 6 || i < 2 || key[i - 2] != '-' || key[i - 1] != 't')
        return -1.0;
    double ms = 0.0;
    for (size_t k = i; k < key.size(); k++)
        ms = ms * 10.0 + (key[k] - '0');
    return ms;
}

void ProvenanceIndexDelivery(const AafImportSession& session, ReconformDelivery& delivery)
{
    delivery.found = true;
    delivery.startSeconds = session.startSeconds;
    for (const AafImportClip& c : session.clips) {
        const std::string key = DeliveredClipKey(c.clipName);
        if (!key.empty())
            delivery.clips.try_emplace(key + "\n" + ReconformLegLabel(c.clipName, key), c);
    }
}

} // namespace

std::string ReturnedClipKey(const AafImportClip& clip)
{
    std::string key = clip.path;
    key.push_back('\0');
    key += clip.clipName;
    return key;
}

const ReconformProvenance* ReconformProvenanceOf(const ReconformRun& run, const AafImportClip& clip)
{
    auto it = run.provenance.find(ReturnedClipKey(clip));
    return it == run.provenance.end() ? nullptr : &it->second;
}

int64_t ReconformSamples(double seconds, double rate) { return Num::RoundToInt<int64_t>(seconds * rate); }

void ReconformStartRun(ReconformRun& run, const AafImportSession& session, const ReconformSessionLoader& loader)
{
    run.session = &session;
    run.loader = &loader;
    run.plan.sessionStart = session.startSeconds;
    run.audio.notes = &run.plan.warnings;
    const size_t n = session.clips.size();
    run.primary.assign(n, 0);
    run.clipClass.assign(n, kReconformPlainClip);
    run.used.assign(n, 0);
    std::map<int64_t, int32_t> firstOfGroup;
    for (size_t i = 0; i < n; i++) {
        const int64_t g = session.clips[i].group;
        run.primary[i] = g >= 0 ? firstOfGroup.try_emplace(g, (int32_t)i).first->second : (int32_t)i;
    }
}

void ReconformReadProvenance(ReconformRun& run)
{
    for (const AafImportClip& clip : run.session->clips) {
        if (clip.path.empty() && clip.clipName.empty())
            continue;
        if (ReconformIsHostPiece(clip.clipName))
            continue;
        const std::string key = ReturnedClipKey(clip);
        if (run.provenance.count(key))
            continue;
        ReconformProvenance p;
        if (!clip.path.empty()) {
            const std::string ixml = ProvenanceIXML(clip.path);
            std::vector<SyncEvent> recipe;
            const bool recipeOk =
                ixml.find("<TARNWELL_RECIPE>") != std::string::npos && ParseRecipeFromIXML(ixml, recipe);
            RenderManifest file;
            const bool fileOk = ixml.find("<TARNWELL_MANIFEST") != std::string::npos &&
                                ParseManifestFromIXML(ixml, file) && !file.events.empty();
            RenderManifest ledger;
            const bool ledgerOk = LedgerManifestForFile(clip.path, ledger, clip.clipName) && !ledger.events.empty();
            // The ledger knows the whole editor session a clip file was
            // delivered in; the file's own manifest knows only its print.
            if (ledgerOk && (!fileOk || ledger.operation == "export_aaf")) {
                ReconformFromLedger(p, ledger);
                p.foundWithoutToken = !fileOk && ExtractPrintTokenFromName(Files::BaseName(clip.path)).empty();
            } else if (fileOk) {
                p.source = 0;
                p.events = std::move(file.events);
                p.results = std::move(file.results);
                // A start no float holds is none.
                p.t0 = std::fabs(Num::Finite(file.t0)) <= FLT_MAX ? (float)Num::Finite(file.t0) : 0.0f;
                p.printId = file.printId;
                p.fileManifest = true;
            } else if (recipeOk) {
                p.source = 1;
                p.events = std::move(recipe);
            }
        } else {
            RenderManifest ledger;
            if (LedgerManifestForFile(std::string(), ledger, clip.clipName) && !ledger.events.empty()) {
                ReconformFromLedger(p, ledger);
                p.foundWithoutToken = true;
            } else {
                p.source = 3;
            }
        }
        run.provenance.emplace(key, std::move(p));
    }
}

void ReconformMergeByToken(ReconformRun& run)
{
    std::map<std::string, ReconformProvenance> merged;
    std::map<std::string, std::vector<std::string>> keysOf;
    for (const AafImportClip& clip : run.session->clips) {
        const std::string key = ReturnedClipKey(clip);
        auto pit = run.provenance.find(key);
        if (pit == run.provenance.end() || !pit->second.fileManifest)
            continue;
        const std::string token = ExtractPrintTokenFromName(clip.clipName);
        if (token.empty() || DeliveredClipKey(clip.clipName).empty())
            continue;
        std::vector<std::string>& keys = keysOf[token];
        // A key met again holds the same provenance: merging it twice adds nothing.
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        auto [mit, fresh] = merged.try_emplace(token);
        ReconformProvenance& m = mit->second;
        if (fresh) {
            m.source = 0;
            m.aafExport = true;
            m.fileManifest = true;
            m.printId = "file:" + token;
            m.outputPath = run.session->path;
        }
        const ReconformProvenance& p = pit->second;
        for (size_t k = 0; k < p.events.size(); k++) {
            SyncEvent e = p.events[k];
            e.time += p.t0;
            int32_t at = -1;
            for (size_t j = 0; j < m.events.size() && at < 0; j++) {
                const SyncEvent& o = m.events[j];
                if (o.shape == e.shape && std::fabs((double)o.time - e.time) < kProvenanceSameTime &&
                    std::fabs((double)o.duration - e.duration) < kProvenanceSameTime)
                    at = (int32_t)j;
            }
            if (at < 0) {
                at = (int32_t)m.events.size();
                m.events.push_back(e);
            }
            for (const ResultBlock& r : p.results) {
                if (r.eventIdx != (int32_t)k)
                    continue;
                bool same = false;
                for (size_t j = 0; j < m.results.size() && !same; j++)
                    same = m.results[j].filepath == r.filepath &&
                           std::fabs((double)m.results[j].startTime - r.startTime) < kProvenanceSameTime;
                if (!same) {
                    m.results.push_back(r);
                    m.results.back().eventIdx = at;
                }
            }
        }
    }
    for (const auto& [token, keys] : keysOf)
        for (const std::string& key : keys)
            run.provenance[key] = merged[token];
}

void ReconformClassifyClips(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    bool anyPrintSession = false;
    for (const auto& [key, p] : run.provenance)
        anyPrintSession = anyPrintSession || ProvenanceIsPrintSession(p);
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.primary[i] != (int32_t)i)
            continue;
        const std::string& name = clips[i].clipName;
        const ReconformProvenance* p = ReconformProvenanceOf(run, clips[i]);
        int32_t cls = kReconformPlainClip;
        if (ReconformIsHostPiece(name))
            cls = kReconformHostPiece;
        else if (p && ProvenanceIsPrintSession(*p))
            cls = ReconformIsReverbStemName(name) ? kReconformReverbStem : kReconformPrintClip;
        else if (anyPrintSession && ReconformIsReverbStemName(name))
            cls = kReconformReverbStem;
        run.clipClass[i] = cls;
        if (cls != kReconformReverbStem)
            continue;
        run.plan.reverbStemsSkipped++;
        for (size_t j = i; j < clips.size(); j++)
            if (run.primary[j] == (int32_t)i)
                run.used[j] = 1;
    }
}

std::string ReconformFindInTree(const std::string& folder, const std::string& fileName, int depth, size_t cap,
                                bool* capped)
{
    if (capped)
        *capped = false;
    std::error_code ec;
    // Links to folders are not followed: a loop would never end and a link
    // may lead anywhere on the machine.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    size_t visited = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++visited > cap) {
            if (capped)
                *capped = true;
            return {};
        }
        if (it->path().filename().native() == fileName)
            return it->path().string();
        std::error_code sec;
        if (it.depth() >= depth && it->is_directory(sec))
            it.disable_recursion_pending();
    }
    return {};
}

const ReconformDelivery* ReconformDeliveryFor(ReconformRun& run, const ReconformProvenance& provenance)
{
    auto [it, fresh] = run.deliveries.try_emplace(provenance.printId);
    ReconformDelivery& delivery = it->second;
    if (!fresh)
        return delivery.found ? &delivery : nullptr;

    const AafImportSession& session = *run.session;
    const std::string& out = provenance.outputPath;
    std::error_code ec;
    std::string path;
    if (!out.empty() && !ProvenanceIsNetworkPath(out) && fs::exists(fs::symlink_status(out, ec)))
        path = out;
    const std::string name = Files::BaseName(out);
    if (path.empty() && !session.path.empty() && !name.empty()) {
        const std::string here = Files::DirName(session.path);
        const std::string folders[2] = {here, Files::DirName(here)};
        bool warned = false;
        for (int f = 0; f < 2; f++) {
            const std::string& folder = folders[f];
            // "/" and "." are their own parents.
            if (folder.empty() || (f == 1 && folder == folders[0]) || !Files::IsDirectory(folder))
                continue;
            const std::string beside = Files::Join(folder, name);
            if (fs::exists(fs::symlink_status(beside, ec))) {
                path = beside;
                break;
            }
            bool capped = false;
            path = ReconformFindInTree(folder, name, kReconformDeliveryWalkDepth, run.walkCap, &capped);
            if (capped && !warned) {
                run.plan.warnings.push_back("the search for the original delivery stopped after " +
                                            std::to_string(run.walkCap) + " entries in \"" + folder + "\"");
                warned = true;
            }
            if (!path.empty())
                break;
        }
    }

    if (path.empty()) {
        run.plan.warnings.push_back("the original delivery was not found (" + (out.empty() ? "no path recorded" : out) +
                                    ") - moves measured from clip edges");
        return nullptr;
    }
    if (!session.path.empty() && fs::equivalent(path, session.path, ec)) {
        ProvenanceIndexDelivery(session, delivery);
        return &delivery;
    }
    AafImportSession read;
    if (*run.loader && (*run.loader)(path, read)) {
        ProvenanceIndexDelivery(read, delivery);
        return &delivery;
    }
    run.plan.warnings.push_back("the original delivery could not be read (" + path +
                                ") - moves measured from clip edges");
    return nullptr;
}

void ReconformLocatePrintClips(ReconformRun& run)
{
    const std::vector<AafImportClip>& clips = run.session->clips;
    for (size_t i = 0; i < clips.size(); i++) {
        if (run.primary[i] != (int32_t)i || run.clipClass[i] != kReconformPrintClip)
            continue;
        const AafImportClip& clip = clips[i];
        const ReconformProvenance* p = ReconformProvenanceOf(run, clip);
        if (!p)
            continue;
        Anchor a;
        ReconformPrintClip pc;
        const ReconformPcm* returned = run.audio.Get(clip.path);
        if (returned && returned->rate > 0)
            a.rate = (int32_t)std::min<uint32_t>(returned->rate, INT32_MAX);
        else
            a.rate = clip.rate >= 8000.0 ? Num::ClampToInt<int32_t>(std::round(clip.rate), 8000, INT32_MAX) : 48000;
        pc.clipKey = DeliveredClipKey(clip.clipName);
        pc.legLabel = ReconformLegLabel(clip.clipName, pc.clipKey);

        const ReconformDelivery* delivery = ReconformDeliveryFor(run, *p);
        if (delivery && !pc.clipKey.empty()) {
            auto d = delivery->clips.find(pc.clipKey + "\n" + pc.legLabel);
            if (d == delivery->clips.end()) {
                const std::string prefix = pc.clipKey + "\n";
                d = delivery->clips.lower_bound(prefix);
                if (d != delivery->clips.end() && d->first.compare(0, prefix.size(), prefix) != 0)
                    d = delivery->clips.end();
            }
            if (d != delivery->clips.end()) {
                pc.hasDelivered = true;
                pc.delivered = d->second;
            }
        }

        const ReconformPcm* delivered = pc.hasDelivered ? run.audio.Get(pc.delivered.path) : nullptr;
        pc.returnedAudio = returned;
        pc.deliveredAudio = delivered;
        if (!pc.hasDelivered) {
            a.note = "its delivered clip is not in the original delivery";
        } else {
            if (!returned && delivered) {
                a.note = "(linked to the delivered file) ";
                pc.returnedAudio = delivered;
                pc.linked = true;
                pc.playsDeliveredOffset = !clip.sourceOffsetKnown;
                // The samples compared are the delivered file's: counted at
                // the session's own rate they would land elsewhere in it.
                if (delivered->rate > 0)
                    a.rate = (int32_t)std::min<uint32_t>(delivered->rate, INT32_MAX);
            }
            if (!pc.returnedAudio)
                a.note = "no audio for it";
            else if (!delivered)
                a.note = "the delivered file is gone";
            else if (pc.returnedAudio->rate != delivered->rate)
                a.note = "the sample rates differ";
            else
                pc.compare = true;
        }

        const double printOffset = delivery ? delivery->startSeconds : 0.0;
        if (pc.hasDelivered) {
            const double start = pc.delivered.rate > 0.0
                                     ? (double)pc.delivered.start * a.rate / pc.delivered.rate
                                     : (double)pc.delivered.start;
            a.printPos = Num::RoundToInt<int64_t>(start) - ReconformSamples(printOffset, a.rate);
        } else {
            const double ms = ProvenanceKeyMilliseconds(pc.clipKey);
            if (ms >= 0.0)
                a.printPos = Num::RoundToInt<int64_t>(ms * a.rate / 1000.0);
        }
        run.anchors[(int32_t)i] = a;
        run.printClips[(int32_t)i] = std::move(pc);
    }
}

void ReconformTraceProvenance(ReconformRun& run)
{
    ReconformReadProvenance(run);
    ReconformMergeByToken(run);
    ReconformClassifyClips(run);
    ReconformLocatePrintClips(run);
}
