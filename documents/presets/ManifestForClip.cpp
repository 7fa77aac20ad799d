#include "documents/presets/ManifestForClip.h"

#include "documents/presets/EmbeddedManifest.h"
#include "documents/presets/LedgerLookup.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"

#include <sndfile.h>

bool ReadManifestForClip(const std::string& path, RenderManifest& manifest)
{
    if (path.empty())
        return false;
    std::string ixml;
    // Only regular files (OpenSoundFile): libsndfile would wait forever on a pipe.
    SF_INFO info{};
    if (SNDFILE* f = OpenSoundFile(path, info)) {
        ixml = ReadIXMLChunk(f);
        sf_close(f);
    }
    if (ixml.find("<TARNWELL_MANIFEST") != std::string::npos) {
        if (ParseManifestFromIXML(ixml, manifest))
            return true;
        // A half-decoded element must not leak into what the ledger fills.
        manifest = RenderManifest();
    }
    return LedgerManifestForFile(path, manifest, std::string());
}
