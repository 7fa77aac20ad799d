/*
 * Turns events and rendered layers into base64 JSON elements inside an iXML chunk, and reads those
 * elements back. Writing serialises through JsonWriter, adds file references with bare names,
 * packs the manifest with zlib and gives up the Scatter hits, then the host's recipe, when size
 * limits are passed. Reading finds the element, decodes and parses it, counts its objects against
 * a memory budget, and only then builds events and layers. File references must be registered
 * before paths are resolved, because the documents carry names without folders.
 */
#include "documents/presets/EmbeddedManifest.h"

#include "documents/EventFields.h"
#include "documents/JsonRead.h"
#include "documents/ProjectFile.h"
#include "documents/ShareableFields.h"
#include "model/FileResolver.h"
#include "model/JsonWriter.h"
#include "model/KnownLocations.h"
#include "model/RecipeServices.h"
#include "model/TextCodecs.h"
#include "platform/NumText.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

// [SECTION] writing
// [SECTION] the iXML budget
// [SECTION] reading

const char* const kMinimalIXML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<BWFXML>\n"
                                 "  <IXML_VERSION>1.5</IXML_VERSION>\n"
                                 "  <PROJECT>Tarnwell</PROJECT>\n"
                                 "</BWFXML>\n";

// Written under "app" in both documents. Neither parser below looks at it, so it has no part in
// whether a document is accepted.
static constexpr const char* kEmbedProduct = "Tarnwell";

// [SECTION] writing

void CollectEventFileIds(const std::vector<SyncEvent>& events, std::set<std::string>& ids)
{
    // Walks the whole bounceSource tree, so an id pinned only by a nested event is collected too.
    // Empty ids are left out because they name no file, and the set keeps an id shared by several
    // events once.
    for (const SyncEvent& e : events) {
        if (!e.pinnedFileId.empty())
            ids.insert(e.pinnedFileId);
        for (const std::string& id : e.pinnedFileIds)
            if (!id.empty())
                ids.insert(id);
        CollectEventFileIds(e.bounceSource, ids);
    }
}

// One object per id, as the resolver knows the file now; an unknown id keeps
// its object with an empty path so a reader still sees the reference.
std::string BuildRecipeElement(const std::vector<SyncEvent>& events)
{
    // Embedding can be switched off through the flag, and an empty string tells the caller there
    // is no element. A relaxed load is enough for reading the flag alone; it orders no other data.
    if (!g_embedSourceData.load(std::memory_order_relaxed) || events.empty())
        return std::string();
    JsonWriter w;
    w.BeginObject();
    w.Key("tw_recipe_version");
    w.ValInt(1);
    w.Key("app");
    w.ValStr(kEmbedProduct);
    w.Key("app_version");
    w.ValStr(kAppVersionText);
    w.Key("events");
    w.BeginArray();
    for (const SyncEvent& e : events) {
        w.BeginObject();
        WriteDocumentEvent(w, e, ShareDoc::Recipe);
        w.EndObject();
    }
    w.EndArray();
    std::set<std::string> ids;
    CollectEventFileIds(events, ids);
    WriteFileRefs(w, ids, [](const std::string& path) { return ExportFileName(path); });
    w.EndObject();

    const std::string b64 = Base64Encode(w.out.data(), w.out.size());
    // The limit applies to the encoded text, four characters for every three JSON bytes: 3000
    // bytes become 4000. A recipe over it gives no element instead of a cut one, since part of a
    // JSON document would not parse.
    if (b64.size() > kEmbedElementCap) {
        printf("[Recipe] blob too large to embed (%zu b64 bytes, %d events) - skipping\n", b64.size(),
               (int)events.size());
        return std::string();
    }
    return "<TARNWELL_RECIPE>" + b64 + "</TARNWELL_RECIPE>";
}

// blockEventIdx[k] is the index layers use for the event now at position k. With {4, 7}, a layer
// with eventIdx 7 is kept and renumbered to 1, while one with eventIdx 5 is dropped because its
// event is not listed. An empty list means the indices already match, and the layers are copied
// unchanged. If an index is listed twice, the later position wins.
LayerList RemapBlockEventIdx(const LayerList& results,
                                            const std::vector<int32_t>& blockEventIdx)
{
    if (blockEventIdx.empty())
        return results;
    std::unordered_map<int32_t, int32_t> position;
    for (size_t k = 0; k < blockEventIdx.size(); k++)
        position[blockEventIdx[k]] = (int32_t)k;
    LayerList kept;
    kept.reserve(results.size());
    for (const ResultBlock& b : results) {
        auto it = position.find(b.eventIdx);
        if (it == position.end())
            continue;
        kept.push_back(b);
        kept.back().eventIdx = it->second;
    }
    return kept;
}

// Works on a copy, so the caller's events keep their times. The subtraction is done in double and
// narrowed once; ResolveLegacyClipEventTime repeats this arithmetic to recognise an event whose
// time was 0, so the two must change together. With t0 12.5, time 14 becomes 1.5 and time 0
// becomes -12.5. Nested bounce sources are not shifted.
std::vector<SyncEvent> RebaseEventsToT0(const std::vector<SyncEvent>& events, double t0)
{
    std::vector<SyncEvent> out = events;
    for (SyncEvent& e : out)
        e.time = (float)(e.time - t0);
    return out;
}

// Only the events are shifted to t0; the layers' start times are passed on as they are, and "t0"
// is stored so that a reader can relate the two. The result is empty when embedding is off, no
// layer remains, or the text passes the cap.
std::string BuildManifestElement(const std::vector<SyncEvent>& events, const LayerList& results,
                                 double t0, const std::string& printId, const std::vector<int32_t>& blockEventIdx,
                                 bool includeScatterHits)
{
    if (!g_embedSourceData.load(std::memory_order_relaxed) || results.empty())
        return std::string();
    const LayerList blocks = RemapBlockEventIdx(results, blockEventIdx);
    // Tested again because remapping can drop every layer. ParseManifestFromIXML answers false for
    // a manifest without layers, so none is written.
    if (blocks.empty())
        return std::string();
    // Stays false unless there are hits to write. It is passed as full for each layer below, and
    // it tells the size check whether leaving the hits out can make the document smaller.
    bool withHits = false;
    if (includeScatterHits)
        for (const ResultBlock& b : blocks)
            if (b.procMode == ProcMode::Scatter && !b.scatterHits().empty())
                withHits = true;
    // A start that is not a number would turn every event time into one;
    // such a print counts from 0, as its "t0" says.
    const double start = std::isfinite(t0) ? t0 : 0.0;
    const std::vector<SyncEvent> rebased = RebaseEventsToT0(events, start);

    JsonWriter w;
    w.BeginObject();
    w.Key("tw_manifest_version");
    w.ValInt(1);
    w.Key("app");
    w.ValStr(kEmbedProduct);
    w.Key("app_version");
    w.ValStr(kAppVersionText);
    if (!printId.empty()) {
        w.Key("printId");
        w.ValStr(printId);
    }
    w.Key("t0");
    w.ValFloat(start);
    w.Key("events");
    w.BeginArray();
    for (const SyncEvent& e : rebased) {
        w.BeginObject();
        WriteDocumentEvent(w, e, ShareDoc::Manifest);
        w.EndObject();
    }
    w.EndArray();
    w.Key("results");
    w.BeginArray();
    for (const ResultBlock& b : blocks) {
        w.BeginObject();
        WriteDocumentResult(w, b, ShareDoc::Manifest, withHits);
        w.EndObject();
    }
    w.EndArray();
    // Both passes fill one set, so an id found in a layer, an event and a nested bounce source is
    // still handed over once.
    std::set<std::string> ids = CollectFileIds(blocks, rebased, {});
    CollectEventFileIds(rebased, ids);
    WriteFileRefs(w, ids, [](const std::string& path) { return ExportFileName(path); });
    w.EndObject();
    // The writer opens with a line break; this document opens on its brace
    // and closes with one.
    std::string doc = w.out.substr(w.out.empty() || w.out[0] != '\n' ? 0 : 1);
    doc += '\n';

    const char* codec = "deflate";
    std::string b64;
    // compressBound gives the most room the packed data can need, so compress2 does not run out of
    // it. packedLen goes in as the capacity and comes out as the bytes used, which is why the
    // encoder takes packedLen and not packed.size().
    uLongf packedLen = compressBound((uLong)doc.size());
    std::vector<Bytef> packed(packedLen);
    if (compress2(packed.data(), &packedLen, (const Bytef*)doc.data(), (uLong)doc.size(), 9) != Z_OK) {
        puts("[Manifest] deflate failed - falling back to raw");
        codec = "raw";
        b64 = Base64Encode(doc.data(), doc.size());
    } else {
        b64 = Base64Encode(packed.data(), packedLen);
    }
    // Assigning an empty vector gives the memory back before the element is put together; clear()
    // would keep the capacity.
    packed = std::vector<Bytef>();

    if (b64.size() > kEmbedElementCap) {
        // There is at most one retry: the second call passes false, so withHits stays false there
        // and an oversized result ends in the empty string below. It starts from the original
        // arguments because blocks is already renumbered, and remapping it again would pick wrong
        // events or drop layers.
        if (withHits) {
            printf("[Manifest] %zu b64 bytes with the Scatter hits - writing it without them\n", b64.size());
            return BuildManifestElement(events, results, t0, printId, blockEventIdx, false);
        }
        printf("[Manifest] too large to embed (%zu b64 bytes from %zu JSON, enc=%s, %d blocks) - skipping; the recipe "
               "still travels\n",
               b64.size(), doc.size(), codec, (int)blocks.size());
        return std::string();
    }
    if (b64.empty())
        return std::string();
    printf("[Manifest] %d block(s), %zu JSON -> %zu b64 (enc=%s)\n", (int)blocks.size(), doc.size(), b64.size(),
           codec);
    return std::string("<TARNWELL_MANIFEST enc=\"") + codec + "\">" + b64 + "</TARNWELL_MANIFEST>";
}

// [SECTION] the iXML budget

// text with "  ", the element and a line feed inserted at pos.
static std::string EmbInsertAt(const std::string& text, size_t pos, const std::string& element)
{
    // The extra 3 are the two spaces and the line feed, so the string is allocated once. Callers
    // budget 4 for them. pos must not lie past the end of text, or append throws.
    std::string out;
    out.reserve(text.size() + element.size() + 3);
    out.append(text, 0, pos);
    out += "  ";
    out += element;
    out += '\n';
    out.append(text, pos, std::string::npos);
    return out;
}

// Each way of not placing the manifest returns hostIXML as it came, its recipe included. The
// attempts go from the least loss to the greatest: the whole manifest, the manifest without
// Scatter hits, the recipe removed, no manifest.
std::string InjectManifestIntoIXML(const std::string& hostIXML, const std::vector<SyncEvent>& events,
                                   const LayerList& results, double t0, const std::string& printId,
                                   const std::vector<int32_t>& blockEventIdx)
{
    std::string m = BuildManifestElement(events, results, t0, printId, blockEventIdx, true);
    if (m.empty())
        return hostIXML;
    // An empty host is replaced by kMinimalIXML further down, so an allowance is used for its size
    // in this first estimate. The later tests measure the real text.
    const size_t h = hostIXML.empty() ? kEmptyHostAllowance : hostIXML.size();
    if (h + m.size() + 4 > kIXMLChunkBudget) {
        std::string lean = BuildManifestElement(events, results, t0, printId, blockEventIdx, false);
        // When the layers hold no hits, both builds have the same length and the first is kept. An
        // empty lean result must not replace a manifest that exists.
        if (!lean.empty() && lean.size() < m.size()) {
            printf("[Manifest] the whole chunk would be %zu bytes with the Scatter hits - writing them out\n",
                   h + m.size());
            m = std::move(lean);
        }
    }
    const std::string doc = hostIXML.empty() ? std::string(kMinimalIXML) : hostIXML;
    // Taking the last closing tag makes the element the last child of the root, even if the same
    // text occurs earlier. Without the tag there is no place to insert it.
    const size_t close = doc.rfind("</BWFXML>");
    if (close == std::string::npos)
        return hostIXML;
    if (doc.size() + m.size() + 4 <= kIXMLChunkBudget)
        return EmbInsertAt(doc, close, m);

    // The manifest holds the recipe's events too, so the recipe is the one to go.
    std::string rest = doc;
    // The closing tag is searched from open onwards, so one standing earlier cannot give a
    // reversed range. If either tag is missing, rest stays the full text and the size test below
    // turns the manifest down.
    const size_t open = doc.find("<TARNWELL_RECIPE>");
    const size_t shut = open == std::string::npos ? std::string::npos : doc.find("</TARNWELL_RECIPE>", open);
    if (open != std::string::npos && shut != std::string::npos) {
        // The indentation before the element and the line breaks after it go too, which undoes
        // what EmbInsertAt adds and leaves no blank line behind.
        size_t from = open;
        while (from > 0 && (doc[from - 1] == ' ' || doc[from - 1] == '\t'))
            from--;
        size_t to = shut + std::string_view("</TARNWELL_RECIPE>").size();
        while (to < doc.size() && (doc[to] == '\r' || doc[to] == '\n'))
            to++;
        rest.erase(from, to - from);
    }
    if (rest.size() + m.size() + 4 > kIXMLChunkBudget) {
        printf("[Manifest] will not fit the iXML budget even alone (%zu b64) - skipping; %zu-byte host kept intact\n",
               m.size(), rest.size());
        return hostIXML;
    }
    printf("[Manifest] dropping the recipe to fit the manifest (%zu + %zu > %zu) - the manifest carries the same "
           "events\n",
           doc.size(), m.size(), kIXMLChunkBudget);
    // Erasing the recipe moves what follows it, so close no longer fits: with 500 bytes removed
    // before it, a tag at 900 is now at 400.
    const size_t restClose = rest.rfind("</BWFXML>");
    if (restClose == std::string::npos)
        return hostIXML;
    return EmbInsertAt(rest, restClose, m);
}

// [SECTION] reading

static bool EmbIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Nothing is copied: the result points into the caller's text and is valid only while that text
// lives. Content of nothing but white space comes out empty, which the parsers treat as a missing
// element.
static std::string_view EmbTrim(std::string_view s)
{
    while (!s.empty() && EmbIsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && EmbIsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// The recipe element's content, trimmed; empty when there is none.
static std::string_view EmbFindRecipe(std::string_view ixml)
{
    if (ixml.size() < 23)
        return std::string_view();
    constexpr std::string_view kOpen = "<TARNWELL_RECIPE>";
    const size_t open = ixml.find(kOpen);
    if (open == std::string_view::npos)
        return std::string_view();
    const size_t from = open + kOpen.size();
    // Searching from behind the opening tag pairs it with the first closing tag that follows, so
    // of several recipes the first is read.
    const size_t shut = ixml.find("</TARNWELL_RECIPE>", from);
    if (shut == std::string_view::npos)
        return std::string_view();
    return EmbTrim(ixml.substr(from, shut - from));
}

// The manifest element's content, trimmed, and its codec ("raw" without an
// enc attribute); empty content when there is none.
static std::string_view EmbFindManifest(std::string_view ixml, std::string& codec)
{
    codec = "raw";
    if (ixml.size() < 24)
        return std::string_view();
    const size_t open = ixml.find("<TARNWELL_MANIFEST");
    if (open == std::string_view::npos)
        return std::string_view();
    const size_t gt = ixml.find('>', open);
    if (gt == std::string_view::npos)
        return std::string_view();
    // The search for enc is held to the opening tag, so the same characters in later text cannot
    // set the codec. The 5 steps over enc, the equals sign and the quote; a value without its
    // closing quote leaves the codec at "raw".
    const std::string_view tag = ixml.substr(open, gt - open);
    const size_t enc = tag.find("enc=\"");
    if (enc != std::string_view::npos) {
        const size_t from = enc + 5;
        const size_t quote = tag.find('"', from);
        if (quote != std::string_view::npos)
            codec = std::string(tag.substr(from, quote - from));
    }
    const size_t shut = ixml.find("</TARNWELL_MANIFEST>", gt + 1);
    if (shut == std::string_view::npos)
        return std::string_view();
    return EmbTrim(ixml.substr(gt + 1, shut - gt - 1));
}

// Makes the files a document names known to the resolver, which must happen before the paths of
// its events are resolved. An entry without an id is skipped because nothing could refer to it.
// The path is cut to its file name, so folders from the writing machine are not carried in.
void RegisterExportedFileRefs(const JsonValue& fileRefs)
{
    if (!fileRefs.IsArray())
        return;
    FileResolver& resolver = GetFileResolver();
    for (const JsonValue& e : fileRefs.items) {
        FileRef ref;
        ref.id = JsonRead::Text(e, "id");
        if (ref.id.empty())
            continue;
        const std::string& hash = JsonRead::Text(e, "hash");
        // Hash and size travel as text, so all 64 bits survive where a double keeps only 53. The
        // hash is base 16, so "1f" gives 31; the size is base 10. A missing value becomes 0, as
        // does text without a leading number.
        ref.hash = hash.empty() ? 0 : (uint64_t)strtoull(hash.c_str(), nullptr, 16);
        const std::string& size = JsonRead::Text(e, "size");
        ref.size = size.empty() ? 0 : (uint64_t)strtoull(size.c_str(), nullptr, 10);
        ref.path = ExportFileName(JsonRead::Text(e, "path"));
        resolver.RegisterKnown(ref);
    }
}

// Each event and layer read takes kilobytes, while "{}" takes two bytes. The
// most a document of real objects within the inflate cap can hold stays
// well inside kEmbedReadBudget; a small payload of empty objects asking for
// more is refused rather than exhausting memory.
// A layer read may fill its curves and alloy parts too, kept beside it.
constexpr size_t kEmbLayerBytes = sizeof(ResultBlock) + sizeof(ResultBlock::AlloySources) +
                                  decltype(ResultBlock::fillGain)::Bytes() +
                                  decltype(ResultBlock::deconGain)::Bytes() + decltype(ResultBlock::intGain)::Bytes() +
                                  decltype(ResultBlock::alloyW)::Bytes() + decltype(ResultBlock::densityGain)::Bytes() +
                                  decltype(ResultBlock::heroGain)::Bytes();

// Each count is first held to what the budget alone allows, so neither product can overflow before
// the sum is tested. With a budget of 100, events of 10 and layers of 20, 6 events and 2 layers
// make exactly 100 and pass; 6 and 3 make 120 and are refused, though each count passes alone.
static bool EmbCountsFit(size_t events, size_t results)
{
    return events <= kEmbedReadBudget / sizeof(SyncEvent) && results <= kEmbedReadBudget / kEmbLayerBytes &&
           events * sizeof(SyncEvent) + results * kEmbLayerBytes <= kEmbedReadBudget;
}

// Events with their nested bounce sources, and the layers kept inside them.
static void EmbCountObjects(const JsonValue& events, size_t& eventCount, size_t& resultCount)
{
    // Anything but an array counts as nothing. The counters are added to and not reset, which lets
    // the manifest reader start with its top-level layers already counted.
    if (!events.IsArray())
        return;
    for (const JsonValue& e : events.items) {
        eventCount++;
        const JsonValue& kept = e["preAlloy"];
        if (kept.IsArray())
            resultCount += kept.items.size();
        EmbCountObjects(e["bounceSource"], eventCount, resultCount);
    }
}

// Events are appended, and both the path step and the answer at the end cover the whole vector.
// Pass an empty one to learn whether this recipe held any events.
bool ParseRecipeFromIXML(std::string_view ixml, std::vector<SyncEvent>& events)
{
    const std::string_view content = EmbFindRecipe(ixml);
    if (content.empty())
        return false;
    const std::vector<uint8_t> bytes = Base64Decode(content);
    if (bytes.empty())
        return false;
    const JsonValue doc = ParseJsonDocument(std::string(bytes.begin(), bytes.end()));
    if (!doc.IsObject())
        return false;
    const JsonValue& list = doc["events"];
    size_t eventCount = 0, keptCount = 0;
    EmbCountObjects(list, eventCount, keptCount);
    // This comes before the first SyncEvent is built and before any reference is registered, so a
    // refused recipe leaves both the caller's vector and the resolver as they were.
    if (!EmbCountsFit(eventCount, keptCount)) {
        printf("[Recipe] %zu events and %zu layers in %zu JSON bytes - refused\n", eventCount, keptCount,
               bytes.size());
        return false;
    }
    RegisterExportedFileRefs(doc["fileRefs"]);
    if (!list.IsArray())
        return false;
    // Paths are read as bare names, whatever the file holds: they are found
    // again through their ids, never taken as places to look.
    const PathMap bare = DocumentPathMap(ShareDoc::Recipe);
    for (const JsonValue& item : list.items) {
        SyncEvent e;
        ReadEventFields(e, item, bare, false, kNoShapeLimit);
        events.push_back(std::move(e));
    }
    for (SyncEvent& e : events)
        ResolveExportedEventPaths(e);
    return !events.empty();
}

// document is emptied and its memory released first, so it is empty after a failure. tried, when
// given, receives each buffer size in the order used.
bool InflateManifestPayload(const std::vector<uint8_t>& payload, std::string& document, std::vector<size_t>* tried)
{
    std::string().swap(document);
    // The first guess is sixteen times the payload: 100000 bytes ask for 1600000, within the
    // limits. Comparing against the cap divided by 16 keeps the multiplication from overflowing.
    size_t size = payload.size() > kInflateCap / 16 ? kInflateCap : payload.size() * 16;
    if (size < kInflateMinBuffer)
        size = kInflateMinBuffer;
    for (;;) {
        if (tried)
            tried->push_back(size);
        // A mapping of its own per try: unmapped before the next one, so a
        // refused payload never holds more than one buffer, and only the
        // pages inflated into become resident. (Heap buffers of these sizes
        // stay resident after they are freed once malloc's mmap threshold
        // has grown past them.)
        void* buffer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) {
            puts("[Manifest] inflate failed - payload unreadable");
            return false;
        }
        // Set anew on each round, because uncompress reads it as the room available and overwrites
        // it with the length produced.
        uLongf outLen = (uLongf)size;
        const int rc = uncompress((Bytef*)buffer, &outLen, payload.data(), (uLong)payload.size());
        // The copy has to be made before munmap takes the buffer away. outLen cuts it to the
        // inflated bytes, without the unused rest of the mapping.
        if (rc == Z_OK)
            document.assign((const char*)buffer, outLen);
        munmap(buffer, size);
        if (rc == Z_OK)
            return true;
        // Z_BUF_ERROR is zlib's answer when the output does not fit, so a larger buffer may help;
        // the other errors end the loop. Steps of four stop exactly at the cap: with a cap of 100,
        // a size of 10 goes to 40 and then to 100, and a payload that still does not fit is
        // refused.
        if (rc == Z_BUF_ERROR && size < kInflateCap) {
            size = size > kInflateCap / 4 ? kInflateCap : size * 4;
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            printf("[Manifest] payload inflates past %zu MB - refused (audit S6)\n", kInflateCap / (1024 * 1024));
            return false;
        }
        puts("[Manifest] inflate failed - payload unreadable");
        return false;
    }
}

// Settles layers marked legacyTransient from the event they belong to. The mark is cleared before
// any test, so a second call changes nothing. A layer whose eventIdx is out of range, or whose
// event is not a plain Spot without alloy and pinned files, keeps the syncTransient it was read
// with.
void ResolveLegacyTransients(const std::vector<SyncEvent>& events, LayerList& results)
{
    for (ResultBlock& b : results) {
        if (!b.legacyTransient)
            continue;
        b.legacyTransient = false;
        if (b.eventIdx < 0 || (size_t)b.eventIdx >= events.size())
            continue;
        const SyncEvent& e = events[(size_t)b.eventIdx];
        if (e.shape == ShapeType::Spot && !e.alloy && e.pinnedFiles.empty())
            b.syncTransient = true;
    }
}

void ResolveLegacyClipEventTime(RenderManifest& manifest)
{
    // Written as a negated comparison so that a t0 that is not a number also leaves here. With
    // several events, or with t0 at 0, nothing is changed.
    if (manifest.events.size() != 1 || !(manifest.t0 > 0.0))
        return;
    SyncEvent& e = manifest.events.front();
    // An exact float comparison works because RebaseEventsToT0 computes time 0 the same way: with
    // t0 12.5 both sides are -12.5.
    if (e.time != (float)(0.0 - manifest.t0))
        return;
    // At 0 the event would end before any of its layers begins: it is the
    // stand-in time, not a place.
    const double end = (double)e.duration - (double)e.syncOffset;
    bool any = false;
    for (const ResultBlock& r : manifest.results) {
        if (r.eventIdx != 0)
            continue;
        // Layer starts are not shifted by t0, so they compare with an event lying at 0. With
        // duration 2 and syncOffset 0.5 the end is 1.5: a layer at 12.5 lies past it, while a
        // single one at 1.2 shows that 0 can be the real time and leaves the event alone. The
        // 0.001 keeps a layer beginning right at the end from counting as past it.
        if (!((double)r.startTime > end + 0.001))
            return;
        any = true;
    }
    // Without a layer of its own the event gives no evidence and keeps its time. Otherwise time
    // minus syncOffset becomes 0, so the event begins at t0.
    if (any)
        e.time = e.syncOffset;
}

// The manifest is not touched until the payload is decoded, parsed and counted, so the failures
// before that leave it as it was. Events and layers are appended, so pass a fresh one. A document
// with events but no layers fills the events and still answers false.
bool ParseManifestFromIXML(std::string_view ixml, RenderManifest& manifest)
{
    std::string codec;
    const std::string_view content = EmbFindManifest(ixml, codec);
    if (content.empty())
        return false;
    std::vector<uint8_t> payload = Base64Decode(content);
    if (payload.empty())
        return false;
    std::string text;
    if (codec == "raw" || codec.empty()) {
        text.assign(payload.begin(), payload.end());
    } else if (codec == "deflate") {
        if (!InflateManifestPayload(payload, text))
            return false;
    } else {
        printf("[Manifest] unknown payload codec \"%s\" - cannot read\n", codec.c_str());
        return false;
    }
    // The decoded bytes, and below them the text, are released as soon as they have been used, so
    // they do not add to the memory the parsed tree and the layers need. The text's length is
    // noted first for the log.
    payload = std::vector<uint8_t>();
    const JsonValue doc = ParseJsonDocument(text);
    const size_t textBytes = text.size();
    std::string().swap(text);
    if (!doc.IsObject())
        return false;
    const JsonValue& events = doc["events"];
    const JsonValue& results = doc["results"];
    size_t eventCount = 0;
    // Starts with the top-level layers; the count below adds those kept inside events, so both
    // kinds share one budget.
    size_t resultCount = results.IsArray() ? results.items.size() : 0;
    EmbCountObjects(events, eventCount, resultCount);
    if (!EmbCountsFit(eventCount, resultCount)) {
        printf("[Manifest] %zu events and %zu layers in %zu JSON bytes - refused\n", eventCount, resultCount,
               textBytes);
        return false;
    }

    const JsonValue& version = doc["tw_manifest_version"];
    // A missing or non-numeric version reads as 0 and does not stop the reading.
    manifest.version = version.IsNumber() ? Num::ToInt<int32_t>(version.number) : 0;
    manifest.appVersion = JsonRead::Text(doc, "app_version");
    manifest.printId = JsonRead::Text(doc, "printId");
    const JsonValue& t0 = doc["t0"];
    manifest.t0 = t0.IsNumber() && std::isfinite(t0.number) ? t0.number : 0.0;
    RegisterExportedFileRefs(doc["fileRefs"]);

    // Paths are read as bare names, as in the recipe.
    const PathMap bare = DocumentPathMap(ShareDoc::Manifest);
    if (events.IsArray()) {
        manifest.events.reserve(events.items.size());
        for (const JsonValue& item : events.items) {
            SyncEvent e;
            ReadEventFields(e, item, bare, false, kNoShapeLimit);
            manifest.events.push_back(std::move(e));
        }
    }
    if (results.IsArray()) {
        manifest.results.reserve(results.items.size());
        for (const JsonValue& item : results.items) {
            ResultBlock b; // takes the next uid
            ReadResultFields(b, item, bare);
            manifest.results.push_back(std::move(b));
        }
    }
    ResolveExportedPaths(manifest.events, &manifest.results);
    ResolveLegacyClipEventTime(manifest);

    // Needs both lists complete, since each layer looks up its event by index.
    ResolveLegacyTransients(manifest.events, manifest.results);
    Engine::ResolveLegacyScatterSeeds(manifest.events, manifest.results, false);
    manifest.hasResults = !manifest.results.empty();
    return manifest.hasResults;
}
