#pragma once
// The recipe and the render manifest that travel inside a delivered file's
// iXML chunk: the two elements, the budget that keeps them under the iXML
// read cap, and their readers. The recipe element holds the events (enough to
// cast the sound again); the manifest element holds the events rebased to the
// print's start, the rendered layers and the identities of their files.
//
// Builders return empty text when there is nothing to embed (or source data
// is not to be embedded); readers return false on anything they cannot read,
// perhaps with part of their output filled. Diagnostics go to stdout only.
// Nothing here writes files or touches the session; the readers register the
// documents' file references with the file resolver, as bare file names.
#include "documents/presets/RenderManifest.h"
#include "model/JsonValue.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Largest Base64 text of one element (900,000 is embedded, more is not).
constexpr size_t kEmbedElementCap = 900000;
// The host iXML text, the manifest element and 4 bytes stay within this.
constexpr size_t kIXMLChunkBudget = 950000;
// What an empty host counts for in the first budget check.
constexpr size_t kEmptyHostAllowance = 160;
// The manifest reader's inflate buffer: starts at max(16 x payload, the
// minimum), grows x4, never past the cap.
constexpr size_t kInflateMinBuffer = 65536;
constexpr size_t kInflateCap = 32u * 1024u * 1024u;
// Memory the events and layers of one document may take when read: far more
// than real objects within kInflateCap need, far less than empty ones ask.
constexpr size_t kEmbedReadBudget = 512u * 1024u * 1024u;

// The document an empty host stands for: declaration, BWFXML, version, project.
extern const char* const kMinimalIXML;

// "<TARNWELL_RECIPE>" Base64 "</TARNWELL_RECIPE>", or empty (setting off, no
// events, or over the cap with its console line).
std::string BuildRecipeElement(const std::vector<SyncEvent>& events);

// Adds the ids the events pin (pinnedFileId, pinnedFileIds), their nested
// bounce sources' too, recursively; empty ids are skipped.
void CollectEventFileIds(const std::vector<SyncEvent>& events, std::set<std::string>& ids);

// Keeps the results whose eventIdx is listed in blockEventIdx, renumbered to
// the position listed (the later one when listed twice); an empty list keeps
// every result as it is.
LayerList RemapBlockEventIdx(const LayerList& results,
                                            const std::vector<int32_t>& blockEventIdx);

// Copies with t0 taken off each event's time; nested bounce sources keep theirs.
std::vector<SyncEvent> RebaseEventsToT0(const std::vector<SyncEvent>& events, double t0);

// The manifest element, or empty text. results carry session event indices;
// entry k of blockEventIdx is the session index of events[k]. The scatter
// simulation is dropped when it alone makes the element too large.
std::string BuildManifestElement(const std::vector<SyncEvent>& events, const LayerList& results,
                                 double t0, const std::string& printId, const std::vector<int32_t>& blockEventIdx,
                                 bool includeScatterHits);

// The iXML text to write: hostIXML (or the minimal document when empty) with
// the manifest before its last "</BWFXML>". To stay in the budget the scatter
// hits go first, then the host's recipe element, then the manifest; the rest
// of the host is never changed. No manifest, or no "</BWFXML>": hostIXML as given.
std::string InjectManifestIntoIXML(const std::string& hostIXML, const std::vector<SyncEvent>& events,
                                   const LayerList& results, double t0, const std::string& printId,
                                   const std::vector<int32_t>& blockEventIdx);

// Appends the recipe's events (paths resolved through their file ids); true
// when events is not empty afterwards.
bool ParseRecipeFromIXML(std::string_view ixml, std::vector<SyncEvent>& events);

// Fills a default manifest from the manifest element; returns hasResults.
// Every result read takes a fresh uid.
bool ParseManifestFromIXML(std::string_view ixml, RenderManifest& manifest);
// Clip files delivered before a clip's manifest held its event's own time
// carry the event at 0 (stored as -t0) with layers later than it could
// reach: such an event is taken to start at its first layer, as casting
// starts them. Any other manifest is left as stored.
void ResolveLegacyClipEventTime(RenderManifest& manifest);
// Layers stored before syncTransient was a key: on for plain Spot events
// (their flag `legacyTransient` is cleared as it is read).
void ResolveLegacyTransients(const std::vector<SyncEvent>& events, LayerList& results);

// Registers each {"id", "hash", "size", "path"} of the array with the file
// resolver; entries without an id are skipped. Only the last component of a
// path is registered: a delivered file may come from anywhere, and must not
// point the resolver at a path of its choosing.
void RegisterExportedFileRefs(const JsonValue& fileRefs);

// The inflate step of the manifest reader over a zlib stream: false (with its
// console line) when the stream is damaged or inflates past kInflateCap.
// tried, when given, receives each buffer size attempted.
bool InflateManifestPayload(const std::vector<uint8_t>& payload, std::string& document,
                            std::vector<size_t>* tried = nullptr);
