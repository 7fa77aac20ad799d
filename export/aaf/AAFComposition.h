#pragma once
// The composition of an AAF export: a timecode slot, one timeline slot per
// AAF track placing the clips over the master mobs (fillers in the gaps,
// dissolves for fades and crossfades, gain groups, channel combiners) and
// an event slot of markers. Every slot counts from the composition's start,
// which is the session start the timecode slot names, as receivers read it.
// Every clip keeps its timecode: a clip that overlaps the one before it and
// cannot crossfade is head-trimmed or dropped, and counted.
#include "export/aaf/AAFClipAutomation.h"
#include "export/aaf/AAFContext.h"
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFMarker.h"
#include "export/aaf/AAFMultichannelPlan.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A source clip's class (prepared) and local ids in one file, found once;
// false when the file's model lacks one of them.
struct AAFClipIds {
    int cls = -1;
    uint16_t dataDef = 0, length = 0, sourceID = 0, sourceSlot = 0, startTime = 0;
};
bool AAFClipIdsOf(AAFFile::File& f, AAFClipIds& out);
// A source clip made straight in records of file f with the values its
// Initialize sets, in that order; without the sound definition's key none
// is set, as Initialize stops at its first.
AAFFile::ObjectId AAFNewClip(const AAFFile::File& f, AAFFile::Records& r, const AAFClipIds& ids,
                             const std::vector<uint8_t>& soundKey, int64_t length, const aafMobID_t& source,
                             uint32_t sourceSlot, int64_t start);

// A sequence's class (prepared) and local ids, and the transition's class,
// in one file; false when the file's model lacks one of them.
struct AAFSequenceIds {
    int cls = -1, transition = -1;
    uint16_t dataDef = 0, length = 0, components = 0;
};
bool AAFSequenceIdsOf(AAFFile::File& f, AAFSequenceIds& out);
// Appends component to seq, both records of r, as the sequence's
// AppendComponent does: the same refusals (a component of another data
// definition or none, a transition first, two transitions in a row, one
// longer than a neighbour, a component held already), nothing changed by
// one, and the sequence's length grown by the component's, less a
// transition's, which overlaps its neighbours. A transition is one of the
// Transition class itself: the composition makes no other kind.
void AAFAppendComponent(const AAFSequenceIds& ids, AAFFile::Records& r, AAFFile::ObjectId seq,
                        AAFFile::ObjectId component);

// Clips head-trimmed and dropped for overlaps, over the process; the driver
// reports the growth of each export.
extern std::atomic<int> g_aafOverlapTrimmedClips;
extern std::atomic<int> g_aafOverlapDroppedClips;
// The clips the last composition built on this thread head-trimmed or
// dropped, by row, with the samples the overlap took; the driver names them.
struct AAFOverlapClip {
    size_t row = 0;
    bool dropped = false;
    int64_t samples = 0;
};
std::vector<AAFOverlapClip>& AAFOverlapClipsForThisThread();
// Per composition: clip segments seen, those wanting a gain, those wrapped
// in one; logged at its end.
extern int g_dbgClipsSeen, g_dbgClipsWantGain, g_dbgClipsWrapped;

// The composition as IAAFMob with one reference for the caller; null when
// it could not be made. mobIDs holds each row's master mob ID; fadeIns and
// fadeOuts may be empty and plan null. The rows' starts count from timecode
// zero; each is placed less the session start (AAFTimecodeStartSamples).
IAAFMob BuildCompositionMob(const AAFContext& context, const std::vector<aafMobID_t>& mobIDs,
                            const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                            const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                            const std::vector<std::string>& trackNames, int32_t sampleRate,
                            const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                            const std::vector<AAFClipAutomation>& automation, const std::vector<float>& gains,
                            const AAFMultichannelPlan* plan, float fps, float start, bool dropFrame);

// Appends the marker slot to composition: descriptive markers in position
// order, each at its position less origin (the session start in samples),
// those before the origin left out; nothing when markers is empty.
void AddMarkersToComposition(const AAFContext& context, IAAFMob composition, const std::vector<AAFMarker>& markers,
                             int32_t sampleRate, int64_t origin);

// Sets object's attribute list property (registered on classID when the
// file lacks it) to a list of one 32-bit tagged value. Fails silently.
void AddAvidInt32Attribute(const AAFContext& context, IAAFObject object, const aafUID_t& classID,
                           const aafUID_t& propertyID, const std::wstring& propertyName,
                           const std::wstring& attributeName, int32_t value);

// The timecode of a composition: frames per second n, drop frame and the
// start frame for a session start of start seconds.
struct AAFTimecodeRate {
    int32_t n = 24;
    bool fractional = false; // the frames run at n x 1000/1001
    bool drop = false;
    int32_t startFrame = 0;
};
AAFTimecodeRate AAFTimecodeFor(float fps, bool dropFrame, float start);
// The timecode slot's edit rate: the frame rate, n/1 or n x 1000/1001.
aafRational_t AAFTimecodeEditRate(const AAFTimecodeRate& t);
// The start frame in samples, rounded half away from zero: where the
// composition's position 0 lies on the clip table's scale.
int64_t AAFTimecodeStartSamples(const AAFTimecodeRate& t, int32_t sampleRate);
