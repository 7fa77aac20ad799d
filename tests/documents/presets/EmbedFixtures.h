#pragma once
// Shared pieces of the embedded recipe and manifest tests: what the readers
// should give back for a session written with bare file names, and the
// element texts taken apart again.
#include "documents/presets/EmbeddedManifest.h"
#include "model/Engine.h"

#include <string>
#include <vector>

namespace EmbedFixtures {

// The event or layer with every stored path cut to its file name, as a reader
// gives it back when the files cannot be found.
SyncEvent BareNames(SyncEvent e);
ResultBlock BareNames(ResultBlock b);

// The decoded document of a recipe or manifest element ("" when it has none).
std::string RecipeDocument(const std::string& element);
std::string ManifestDocument(const std::string& element);

// A manifest element holding document as it is (enc="raw").
std::string RawManifestElement(const std::string& document);

// Turns the embedded-source-data setting on or off for one scope.
struct EmbedSetting {
    bool was;
    explicit EmbedSetting(bool on);
    ~EmbedSetting();
};

} // namespace EmbedFixtures
