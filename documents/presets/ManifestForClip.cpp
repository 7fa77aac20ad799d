#include "documents/presets/ManifestForClip.h"

bool ReadManifestForClip(const std::string& path, RenderManifest& manifest)
{
    (void)path;
    manifest = RenderManifest();
    return false;
}
