#pragma once
// A small session that uses every kind of event and layer the documents
// store, and field-by-field comparisons of what they store.
#include "model/Engine.h"

#include <string>

namespace DocFixtures {

// Fills a fresh engine: Spot, Clip, Bed, Scatter and an alloy Bloom event,
// with one layer of each processing mode, two user shapes, three buses,
// scenes, bans and conform records. Paths are absolute and do not exist;
// ids are fixed.
void BuildRichSession(Engine& e);

// One event or layer with most stored fields away from their defaults.
SyncEvent RichEvent();
ResultBlock RichScatterBlock();
ResultBlock RichAlloyBlock();

// Every stored field equal (uids compared only when withUid).
void ExpectEventsEqual(const SyncEvent& a, const SyncEvent& b, const std::string& where);
void ExpectBlocksEqual(const ResultBlock& a, const ResultBlock& b, bool withUid, const std::string& where);

// Compares text with the golden file of that name; with TW_UPDATE_GOLDEN set
// in the environment the golden file is written instead.
void ExpectGolden(const std::string& name, const std::string& text);

} // namespace DocFixtures
