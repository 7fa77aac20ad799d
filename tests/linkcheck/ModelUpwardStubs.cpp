// Stand-ins for every upward call the session model declares, so model/, dsp/
// and platform/ link without the folders above them (see CMakeLists.txt). The
// bodies do nothing: this program is linked, never run. The higher headers
// are included for their types only.
#include "model/BounceServices.h"
#include "model/CastingServices.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/InspectorServices.h"
#include "model/PictureServices.h"
#include "model/RecipeServices.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"

#include "casting/Candidates.h"
#include "casting/KeywordQuery.h"

// model/BounceServices.h
std::shared_ptr<BounceJob> MakeBounceJob() { return nullptr; }
// The linker matches free functions by name and parameter types. If a declaration changes and the
// line here does not, this becomes an unrelated overload and the real reference stays undefined,
// so both must be edited together.
void BounceRenderStep(BounceJob&, const std::vector<int>&, const std::string&) {}
// Parameters are left unnamed throughout, which keeps unused-parameter warnings away from the
// empty bodies.
void BounceFinishStep(BounceJob&, const std::vector<int>&) {}

// model/CastingServices.h
int PackBus(const std::vector<SyncEvent>&, LayerList&, int) { return 0; }
// The row list is an output that stays untouched, and the count of 0 agrees with that.
int PackBusRows(const std::vector<SyncEvent>&, const LayerList&, int, std::vector<PackedLayer>&)
{
    return 0;
}
int PackLayerRows(const std::vector<SyncEvent>&, const std::vector<PackInput>&, std::vector<PackedLayer>&) { return 0; }
bool AlloyFromSessionLibraries(int) { return false; }

// model/GeneratorServices.h
int RestoreScatterTakes(const std::vector<int>&) { return 0; }
void ScatterAfterPhysicsEdit(int) {}

// model/InspectorServices.h
bool TraceSoundIntoEvent(int) { return false; }

// model/PictureServices.h
bool PictureLoaded() { return false; }
float PictureOffset() { return 0.0f; }
void SetPictureOffset(float) {}
void StopPictureTraceWorker() {}

// model/RecipeServices.h
void TryAttachEmbeddedRecipe(SyncEvent&, const std::string&) {}
// Variables need a definition just as functions do. This one must exist exactly once in the
// program, or the link fails with a missing or duplicate symbol.
std::atomic<bool> g_embedSourceData{true};

// model/RenderCacheServices.h
void LockMixerCache() {}
// Lock and unlock are both empty, so no mutex is pulled into the link. Nothing is guarded in this
// program.
void UnlockMixerCache() {}
void ClearMixerBlockEventPointers() {}
void RepointMixerBlockEventPointers(const std::vector<SyncEvent>&) {}
void CancelPendingEventCache() {}
void IncrementalCacheEvent(int) {}
void RemapMixerResultIndices() {}
void SyncCacheAfterStateRestore() {}
void FollowBusesAfterRestore(const TrackLayout&) {}
void ValidateAndRepairCache() {}
void SyncMixerAfterDeleteLocked(const std::vector<int>&, int) {}
void FinishMixerAfterDelete() {}
void FlushClipRecache() {}
void CacheClipWaveform(const std::string&) {}
void ReseatMixerPlayhead(float) {}
int64_t ShapeAudioBytes(const ShapeAudio&) { return 0; }
// A null pointer needs no audio object to be built, so no constructor of ShapeAudio has to be
// linked.
std::shared_ptr<ShapeAudio> TakeEventAudio(int) { return nullptr; }
void PutEventAudio(int, const ShapeAudio&, float, const std::unordered_map<int32_t, int32_t>*) {}

// Engine members defined in casting/ and library/.
std::vector<const AudioFileInfo*> Engine::BuildFilePool(const LibraryState&, int, const char*) { return {}; }
// Members differ from the free functions above: a definition that matches no declaration in Engine
// is refused by the compiler, so a changed signature shows up here before linking.
bool Engine::LibNameMatchesFilter(const std::string&, const char*) { return false; }
void Engine::BanFile(const std::string&, const std::string&) {}
// Default arguments, if the class declares some, must not be repeated in a definition outside it.
// The marker and scene outputs are left as the caller passed them.
void Engine::ParseMarkerFile(const std::string&, float, float, std::vector<ParsedImportMarker>&,
                             std::vector<ParsedImportScene>*, const std::vector<std::string>&, int*)
{
}
bool Engine::ParseReaperMarkers(const std::string&, std::vector<ParsedImportMarker>&, std::vector<ParsedImportScene>*,
                                const std::vector<std::string>&)
{
    return false;
}
bool Engine::ParseReaperMarkerCSV(const std::string&, float, float, std::vector<ParsedImportMarker>&,
                                  std::vector<ParsedImportScene>*, const std::vector<std::string>&)
{
    return false;
}
void Engine::ParseProToolsPreview(const std::string&, float, float, std::vector<ParsedImportMarker>&,
                                  std::vector<ParsedImportScene>*, const std::vector<std::string>&, int*)
{
}
void Engine::AddImportedMarkerName(const std::string&, float, float, const std::vector<std::string>&,
                                   std::vector<ParsedImportMarker>&, std::vector<ParsedImportScene>*)
{
}
void Engine::ParseMarkerName(const char*, const std::vector<std::string>&, ParsedImportMarker&) {}
void Engine::UnbanFile(const std::string&) {}
// The trailing const is part of the signature. Without it the definition would not match the
// declaration in Engine.
bool Engine::IsBannedInfo(const AudioFileInfo&) const { return false; }
void Engine::SortResultByStart() {}
std::string Engine::KwKey(const std::vector<KeywordToken>&) { return {}; }
// The result is a reference, so it must name something that outlives the call. The engine's own
// kwMask does; returning an empty temporary as the other stubs do would leave a dangling
// reference.
const std::vector<float>& Engine::EnsureKwMask(const std::vector<const AudioFileInfo*>&,
                                               const std::vector<KeywordToken>&, const LibraryState*)
{
    return kwMask;
}
// Returning this vector by value needs the complete FileCandidate type, because the vector's
// destructor is instantiated. A forward declaration would not do, hence the casting headers at the
// top.
std::vector<FileCandidate> Engine::FindCandidates(const std::vector<const AudioFileInfo*>&, float, float, ShapeType,
                                                  const std::vector<KeywordToken>&, int, float, const float*, float,
                                                  int, const std::vector<KeywordToken>*, const CandidateTiers*)
{
    return {};
}
void Engine::NoteCast(const ResultBlock&) {}
float Engine::MaterialContinuity(const AudioFileInfo&) { return 0.0f; }
void Engine::Render(const LibraryState&, int, float, float, bool, bool, unsigned) {}
void Engine::AddSupportLayers(const LibraryState&, int, float, float) {}
// The two fades are reference outputs and are not written, so a caller would keep whatever values
// it had put in them.
void Engine::ComputeCurveFades(const SyncEvent&, float, float, float, float, float&, float&) {}
void Engine::ComputeContentAwareFades(const SyncEvent&, float, const AudioFileInfo&, float, float, float, float&,
                                      float&)
{
}
void Engine::ComputeIntensityGain(const SyncEvent&, ResultBlock&) {}
bool Engine::AlloyFromLayers(int, const LibraryState*) { return false; }
bool Engine::AlloyOff(int) { return false; }
int Engine::AddBedFiles(int, const std::vector<std::string>&, const std::vector<SFXLibrary>*) { return 0; }
// -1 is the value for a weight that is not known. Zero would be a valid weight, so it could not
// serve as the empty answer here.
float Engine::MeasureFileWeight(const std::string&, const std::string&, const std::vector<SFXLibrary>*, bool)
{
    return -1.0f;
}

// An executable needs an entry point for the link to complete. Where it stands among the
// definitions makes no difference.
int main() { return 0; }

// model/ShellServices.h
void PrepareCleanExit() {}
bool DemoContentShipped() { return false; }
// Like g_embedSourceData this is the single definition of a shared flag. It starts false, which
// matches a check that never starts.
std::atomic<bool> g_updateCheckInFlight{false};
void CheckForUpdateAsync() {}
bool UpdateCheckDue(int64_t) { return false; }
std::string UpdatePageToOpen() { return std::string(); }
