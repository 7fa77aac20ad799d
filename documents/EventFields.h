#pragma once
// The one JSON form of an event and of a rendered layer, shared by every
// document that stores them: the project file, recipes and render manifests
// embedded in delivered files, and print records. Documents differ only in
// the path map they hand in, which turns each stored file path into the text
// written for it (or, when reading, each stored text into the path to use).
//
// Writers put keys in a fixed order and leave out keys at their defaults;
// readers never fail: a missing or mistyped key takes its default, numbers
// are clamped to the ranges the rest of the program relies on and older keys
// are still understood.
#include "model/Curve.h"
#include "model/JsonValue.h"
#include "model/JsonWriter.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <functional>
#include <set>
#include <string>

// Stored path to written text, or written text to the path to use. An empty
// map passes paths through; an empty path is never handed to the map.
using PathMap = std::function<std::string(const std::string&)>;

// The map applied under the rule every document follows: empty stays empty.
std::string MapPath(const PathMap& map, const std::string& path);

// The key and the 256 values of a curve on the key's line, "%.9g" when exact
// and "%.4g" otherwise; non-finite values as 0.
void WriteCurve(JsonWriter& w, const char* key, const Curve& c, bool exact);
// Not an array or empty: 0.5 everywhere. Otherwise the first 256 elements
// (non-numbers 0.5), the last one repeated when there are fewer.
void ReadCurve(const JsonValue& value, Curve& c);

// The scatter parameters of an event; written for Scatter events only, read
// for every event. isScatter (the object's "shape" is 4) gives the default
// attack mode.
void ScatterToJson(JsonWriter& w, const SyncEvent& e);
void ScatterFromJson(const JsonValue& obj, SyncEvent& e, int isScatter);

// The "fileRefs" array of the given file ids (nothing when empty): id, the
// resolver's hash and size when known, and the path as pathOf gives it.
void WriteFileRefs(JsonWriter& w, const std::set<std::string>& ids,
                   const std::function<std::string(const std::string&)>& pathOf);

// Writes the keys of one event into an object the caller opened and closes.
void WriteEventFields(JsonWriter& w, const SyncEvent& e, const PathMap& map);
// Fills a default-constructed event. legacyShapeTwo reads shape 2 as Bloom
// with alloy on (the first project versions); a user-shape index at or above
// shapeIndexLimit reads as none. Readers of embedded documents pass false
// and kNoShapeLimit.
constexpr int kNoShapeLimit = 1 << 30;
void ReadEventFields(SyncEvent& e, const JsonValue& obj, const PathMap& map, bool legacyShapeTwo,
                     int shapeIndexLimit);

// Entries beyond these are not read, so a damaged document cannot make a
// layer unbounded.
constexpr int kMaxScatterSources = 4096;
constexpr int kMaxScatterSlices = 4096;
constexpr int kMaxScatterHits = 200000;
// Numbers per hit the writer stores.
constexpr int kScatterHitStride = 13;

// Writes the keys of one layer into an object the caller opened and closes.
// withUid writes "uid" first; withSimulation writes a scatter layer's slices
// and hits (the project's top-level layers and, on request, manifests).
void WriteResultFields(JsonWriter& w, const ResultBlock& b, const PathMap& map, bool withUid, bool withSimulation);
// Fills a default-constructed layer (its uid set by the caller; "uid" is
// never read here). A layer without "syncTransient" in mode 2 is marked
// legacyTransient for the owner's reader to settle.
void ReadResultFields(ResultBlock& b, const JsonValue& obj, const PathMap& map);
