#include "model/RecipeServices.h"

#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerLookup.h"
#include "model/SoundFile.h"
#include "model/SyncEvent.h"
#include "model/TextCodecs.h"

#include <sndfile.h>

// The recipe says how the sound was meant; the manifest what was rendered;
// the ledger only knows prints made on this machine (or imported beside it).
void TryAttachEmbeddedRecipe(SyncEvent& event, const std::string& path)
{
    if (!event.bounceSource.empty() || path.empty())
        return;
    SF_INFO info{};
    if (SNDFILE* f = OpenSoundFile(path, info)) {
        const std::string ixml = ReadIXMLChunk(f);
        sf_close(f);
        if (ixml.find("<TARNWELL_RECIPE>") != std::string::npos) {
            std::vector<SyncEvent> events;
            if (ParseRecipeFromIXML(ixml, events) && !events.empty()) {
                event.bounceSource = std::move(events);
                return;
            }
        }
        if (ixml.find("<TARNWELL_MANIFEST") != std::string::npos) {
            RenderManifest manifest;
            if (ParseManifestFromIXML(ixml, manifest) && !manifest.events.empty()) {
                event.bounceSource = std::move(manifest.events);
                return;
            }
        }
    }
    RenderManifest manifest;
    if (LedgerManifestForFile(path, manifest, std::string()) && !manifest.events.empty())
        event.bounceSource = std::move(manifest.events);
}
