#pragma once
// The subset of the AAF SDK's interface the AAF writer calls, built over the
// file's generic object records (export/aaf/AAFFile.h) and linked in: no
// library is ever loaded at run time.
//
// Handles: every interface is a small struct holding one AAFHandle, the
// serial number of its open file and the object's id in it. A handle is a
// value, so a view of an object that could not be made is simply null, and
// every method answers a null or dead handle (its file closed, its object
// released to nothing) with an error instead of touching memory. Views share
// no base class; QueryInterface moves a handle between views when the
// object's class is or derives from the interface's class. Reference counts
// live beside each object; Add and Append calls make the holder its owner,
// and Close frees the whole file at once. A file another program wrote,
// opened by AAFFileOpenExistingRead, is loaded into the same records
// (export/aaf/AAFRead.h) and answers the reading calls the same way.
#include "export/aaf/AAFStored.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AAFFile {
struct File;
}

typedef int32_t AAFRESULT;
typedef int32_t aafInt32;
typedef uint32_t aafUInt32;
typedef uint16_t aafUInt16;
typedef int64_t aafLength_t;
typedef int64_t aafPosition_t;
typedef uint32_t aafSlotID_t;
typedef uint32_t aafNumSlots_t;
typedef wchar_t aafCharacter;
typedef AAFStored::AUID aafUID_t;
typedef AAFStored::MobID aafMobID_t;
typedef AAFStored::Rational aafRational_t;

struct aafSourceRef_t {
    aafMobID_t sourceID;
    aafSlotID_t sourceSlotID = 0;
    aafPosition_t startTime = 0;
};
struct aafTimecode_t {
    aafPosition_t startFrame = 0;
    int32_t drop = 0; // kAAFTcNonDrop 0, kAAFTcDrop 1
    aafUInt16 fps = 0;
};
struct aafProductIdentification_t {
    const aafCharacter* companyName = nullptr;
    const aafCharacter* productName = nullptr;
    const aafCharacter* productVersionString = nullptr;
    aafUID_t productID;
    const aafCharacter* platform = nullptr;
    AAFStored::ProductVersion* productVersion = nullptr;
};

// GetMobs' criterion: all mobs, or one kind of mob.
enum aafSearchTag_t : int32_t {
    kAAFNoSearch = 0,
    kAAFByMobKind = 2,
    kAAFByCompositionMob = 8,
    kAAFByMasterMob = 9,
    kAAFBySourceMob = 10,
};
enum aafMobKind_t : int32_t {
    kAAFCompMob = 0,
    kAAFMasterMob = 1,
    kAAFFileMob = 2,
    kAAFTapeMob = 3,
    kAAFFilmMob = 4,
    kAAFAllMob = 6,
};
struct aafSearchCrit_t {
    aafSearchTag_t searchTag = kAAFNoSearch;
    union {
        aafMobKind_t mobKind;
    } tags = {kAAFAllMob};
};

// Results, printed "hr=0x%08lX".
inline constexpr AAFRESULT AAFRESULT_SUCCESS = 0;
inline constexpr AAFRESULT AAFRESULT_ALREADY_LOADED = (AAFRESULT)0x80120166u;
inline constexpr AAFRESULT AAFRESULT_NULL_PARAM = (AAFRESULT)0x80120164u;
inline constexpr AAFRESULT AAFRESULT_FILE_EXISTS = (AAFRESULT)0x80120028u;
inline constexpr AAFRESULT AAFRESULT_NOT_OPEN = (AAFRESULT)0x80120029u;
inline constexpr AAFRESULT AAFRESULT_NOT_WRITEABLE = (AAFRESULT)0x80120026u;
inline constexpr AAFRESULT AAFRESULT_OBJECT_NOT_FOUND = (AAFRESULT)0x801200D6u;
inline constexpr AAFRESULT AAFRESULT_NULLOBJECT = (AAFRESULT)0x801200C8u; // a dead handle
inline constexpr AAFRESULT AAFRESULT_DEAD_HANDLE = AAFRESULT_NULLOBJECT;
inline constexpr AAFRESULT AAFRESULT_NO_INTERFACE = (AAFRESULT)0x80004002u;
inline constexpr AAFRESULT AAFRESULT_INVALID_DATADEF = (AAFRESULT)0x801200D0u;
inline constexpr AAFRESULT AAFRESULT_PROPERTY_NOT_FOUND = (AAFRESULT)0x801200D9u;
inline constexpr AAFRESULT AAFRESULT_ADJACENT_TRAN = (AAFRESULT)0x80120119u;
inline constexpr AAFRESULT AAFRESULT_LEADING_TRAN = (AAFRESULT)0x8012011Au;
inline constexpr AAFRESULT AAFRESULT_INSUFF_TRAN_MATERIAL = (AAFRESULT)0x8012011Bu;
inline constexpr AAFRESULT AAFRESULT_DUPLICATE_MOBID = (AAFRESULT)0x80120108u;
inline constexpr AAFRESULT AAFRESULT_OBJECT_ALREADY_ATTACHED = (AAFRESULT)0x801200DEu;
inline constexpr AAFRESULT AAFRESULT_BAD_PROP = (AAFRESULT)0x801200CBu;
inline constexpr AAFRESULT AAFRESULT_WRITE_FAILURE = (AAFRESULT)0x80120032u;
inline constexpr AAFRESULT AAFRESULT_BAD_TYPE = (AAFRESULT)0x801200CCu;
// Results of the reading calls.
inline constexpr AAFRESULT AAFRESULT_SMALLBUF = (AAFRESULT)0x8012006Fu;
inline constexpr AAFRESULT AAFRESULT_BADINDEX = (AAFRESULT)0x801200C9u;
inline constexpr AAFRESULT AAFRESULT_PROP_NOT_PRESENT = (AAFRESULT)0x801200CFu;
inline constexpr AAFRESULT AAFRESULT_SLOT_NOT_FOUND = (AAFRESULT)0x80120102u;
inline constexpr AAFRESULT AAFRESULT_MOB_NOT_FOUND = (AAFRESULT)0x80120106u;
inline constexpr AAFRESULT AAFRESULT_NO_MORE_OBJECTS = (AAFRESULT)0x80120111u;
inline constexpr AAFRESULT AAFRESULT_INVALID_SEARCH_CRIT = (AAFRESULT)0x80120113u;
inline constexpr AAFRESULT AAFRESULT_NO_ESSENCE_DESC = (AAFRESULT)0x80120123u;
inline constexpr AAFRESULT AAFRESULT_ESSENCE_NOT_FOUND = (AAFRESULT)0x80120129u;
inline constexpr AAFRESULT AAFRESULT_EOF = (AAFRESULT)0x8012009Eu;
inline bool AAFRESULT_SUCCEEDED(AAFRESULT r)
{
    return r >= 0;
}
inline bool AAFRESULT_FAILED(AAFRESULT r)
{
    return r < 0;
}
// "hr=0x80120166" for logs.
std::string AAFResultText(AAFRESULT r);

// File kinds.
extern const aafUID_t kAAFFileKind_Aaf512Binary;
// Class AUIDs for IAAFDictionary::LookupClassDef.
extern const aafUID_t AUID_AAFSourceMob, AUID_AAFMasterMob, AUID_AAFCompositionMob, AUID_AAFWAVEDescriptor,
    AUID_AAFNetworkLocator, AUID_AAFSourceClip, AUID_AAFSequence, AUID_AAFFiller, AUID_AAFTransition,
    AUID_AAFOperationGroup, AUID_AAFConstantValue, AUID_AAFVaryingValue, AUID_AAFControlPoint, AUID_AAFTimecode,
    AUID_AAFCommentMarker, AUID_AAFDescriptiveMarker, AUID_AAFEventMobSlot, AUID_AAFTimelineMobSlot, AUID_AAFTaggedValue, AUID_AAFComponent,
    AUID_AAFOperationDef, AUID_AAFParameterDef, AUID_AAFInterpolationDef;
// Definitions.
extern const aafUID_t kAAFDataDef_Sound, kAAFDataDef_Timecode, kAAFDataDef_DescriptiveMetadata,
    kAAFUsage_TopLevel, kAAFOperationDef_MonoAudioDissolve,
    kAAFOperationDef_MonoAudioGain, kAAFParameterDef_Level, kAAFParameterDef_Amplitude, kAAFInterpolationDef_Linear,
    kAAFTypeID_Rational, kAAFTypeID_Int32, kAAFTypeID_TaggedValueStrongReferenceVector;

// One object of one open file; all zero is null.
struct AAFHandle {
    uint32_t file = 0;
    uint32_t object = 0;
};

// The members every view has. QueryInterface succeeds when the object's
// class is or derives from the target's class; it gives the target its own
// reference.
#define AAF_VIEW(Name, ClassName)                                                                                      \
    AAFHandle h;                                                                                                       \
    static constexpr const char* kClass = ClassName;                                                                   \
    aafUInt32 AddRef() const;                                                                                          \
    aafUInt32 Release() const;                                                                                         \
    template <class To> AAFRESULT QueryInterface(To* out) const                                                        \
    {                                                                                                                  \
        return AAFQueryView(h, To::kClass, out ? &out->h : nullptr);                                                   \
    }                                                                                                                  \
    bool IsNull() const                                                                                                \
    {                                                                                                                  \
        return h.file == 0;                                                                                            \
    }

AAFRESULT AAFQueryView(const AAFHandle& from, const char* cls, AAFHandle* out);

struct IAAFDataDef {
    AAF_VIEW(IAAFDataDef, "DataDefinition")
    // Reading.
    // The current sound definition or the one older files use.
    AAFRESULT IsSoundKind(bool* out) const;
};
struct IAAFTypeDef {
    AAF_VIEW(IAAFTypeDef, "TypeDefinition")
};
struct IAAFPropertyDef {
    AAF_VIEW(IAAFPropertyDef, "PropertyDefinition")
};
struct IAAFPropertyValue {
    AAF_VIEW(IAAFPropertyValue, "PropertyValue")
};
struct IAAFObject {
    AAF_VIEW(IAAFObject, "InterchangeObject")
    AAFRESULT SetPropertyValue(IAAFPropertyDef def, IAAFPropertyValue value) const;
    // Reading.
    // A property the file's meta-dictionary names (an extension of another
    // program's), as stored.
    AAFRESULT GetExtensionValueBufLen(const aafCharacter* name, aafUInt32* out) const;
    AAFRESULT GetExtensionValue(const aafCharacter* name, aafUInt32 size, void* buf, aafUInt32* bytesRead) const;
};
struct IAAFTypeDefObjectRef {
    AAF_VIEW(IAAFTypeDefObjectRef, "TypeDefinition")
    AAFRESULT CreateValue(IAAFObject object, IAAFPropertyValue* out) const;
};
struct IAAFTypeDefVariableArray {
    AAF_VIEW(IAAFTypeDefVariableArray, "TypeDefinition")
    AAFRESULT GetType(IAAFTypeDef* out) const;
    AAFRESULT CreateValueFromValues(const IAAFPropertyValue* values, aafUInt32 count, IAAFPropertyValue* out) const;
};
struct IAAFParameterDef {
    AAF_VIEW(IAAFParameterDef, "ParameterDefinition")
    AAFRESULT Initialize(const aafUID_t& id, const aafCharacter* name, const aafCharacter* description,
                         IAAFTypeDef type) const;
};
struct IAAFInterpolationDef {
    AAF_VIEW(IAAFInterpolationDef, "InterpolationDefinition")
    AAFRESULT Initialize(const aafUID_t& id, const aafCharacter* name, const aafCharacter* description) const;
};
struct IAAFOperationDef {
    AAF_VIEW(IAAFOperationDef, "OperationDefinition")
    AAFRESULT Initialize(const aafUID_t& id, const aafCharacter* name, const aafCharacter* description) const;
    AAFRESULT SetDataDef(IAAFDataDef def) const;
    AAFRESULT SetIsTimeWarp(bool timeWarp) const;
    AAFRESULT SetNumberInputs(aafInt32 inputs) const;
    AAFRESULT SetBypass(aafUInt32 bypass) const;
    AAFRESULT AddParameterDef(IAAFParameterDef def) const;
    // Reading.
    AAFRESULT GetNumberInputs(aafInt32* out) const;
};
struct IAAFClassDef {
    AAF_VIEW(IAAFClassDef, "ClassDefinition")
    // Makes a new object of this class seen through the view out names.
    template <class View> AAFRESULT CreateInstance(View* out) const
    {
        return AAFCreateInstance(h, View::kClass, out ? &out->h : nullptr);
    }
    AAFRESULT LookupPropertyDef(const aafUID_t& id, IAAFPropertyDef* out) const;
    AAFRESULT RegisterOptionalPropertyDef(const aafUID_t& id, const aafCharacter* name, IAAFTypeDef type,
                                          IAAFPropertyDef* out) const;
};
AAFRESULT AAFCreateInstance(const AAFHandle& classDef, const char* viewClass, AAFHandle* out);

struct IAAFSegment {
    AAF_VIEW(IAAFSegment, "Segment")
};
struct IAAFComponent {
    AAF_VIEW(IAAFComponent, "Component")
    AAFRESULT SetDataDef(IAAFDataDef def) const;
    AAFRESULT SetLength(aafLength_t length) const;
    // Reading.
    AAFRESULT GetDataDef(IAAFDataDef* out) const;
    AAFRESULT GetLength(aafLength_t* out) const;
};
struct IAAFSourceClip {
    AAF_VIEW(IAAFSourceClip, "SourceClip")
    AAFRESULT Initialize(IAAFDataDef def, aafLength_t length, aafSourceRef_t ref) const;
    // Reading.
    AAFRESULT GetSourceReference(aafSourceRef_t* out) const;
    // The mob the reference names, looked up in the file's content.
    AAFRESULT ResolveRef(struct IAAFMob* out) const;
};
struct IAAFFiller {
    AAF_VIEW(IAAFFiller, "Filler")
    AAFRESULT Initialize(IAAFDataDef def, aafLength_t length) const;
};
struct IAAFTimecode {
    AAF_VIEW(IAAFTimecode, "Timecode")
    AAFRESULT Initialize(aafLength_t length, const aafTimecode_t* timecode) const;
    // Reading.
    AAFRESULT GetTimecode(aafTimecode_t* out) const;
};
struct IAAFParameter {
    AAF_VIEW(IAAFParameter, "Parameter")
    // Reading.
    AAFRESULT GetParameterDefinition(IAAFParameterDef* out) const;
};
struct IAAFConstantValue {
    AAF_VIEW(IAAFConstantValue, "ConstantValue")
    AAFRESULT Initialize(IAAFParameterDef def, aafUInt32 valueSize, const void* value) const;
    // Reading.
    // The value's own bytes, without the indirect type before them.
    AAFRESULT GetValueBufLen(aafUInt32* out) const;
    AAFRESULT GetValue(aafUInt32 size, void* buf, aafUInt32* bytesRead) const;
};
struct IAAFControlPoint {
    AAF_VIEW(IAAFControlPoint, "ControlPoint")
    AAFRESULT Initialize(struct IAAFVaryingValue varying, aafRational_t time, aafUInt32 valueSize,
                         const void* value) const;
};
struct IAAFVaryingValue {
    AAF_VIEW(IAAFVaryingValue, "VaryingValue")
    AAFRESULT Initialize(IAAFParameterDef def, IAAFInterpolationDef interpolation) const;
    AAFRESULT AddControlPoint(IAAFControlPoint point) const;
};
struct IAAFOperationGroup {
    AAF_VIEW(IAAFOperationGroup, "OperationGroup")
    AAFRESULT Initialize(IAAFDataDef def, aafLength_t length, IAAFOperationDef operation) const;
    AAFRESULT AppendInputSegment(IAAFSegment segment) const;
    AAFRESULT AddParameter(IAAFParameter parameter) const;
    // Reading.
    AAFRESULT GetOperationDefinition(IAAFOperationDef* out) const;
    AAFRESULT CountSourceSegments(aafInt32* out) const;
    AAFRESULT GetInputSegmentAt(aafInt32 index, IAAFSegment* out) const;
    AAFRESULT CountParameters(aafUInt32* out) const;
    AAFRESULT GetParameters(struct IEnumAAFParameters* out) const;
};
struct IAAFTransition {
    AAF_VIEW(IAAFTransition, "Transition")
    AAFRESULT Initialize(IAAFDataDef def, aafLength_t length, aafPosition_t cutPoint, IAAFOperationGroup group) const;
};
struct IAAFSequence {
    AAF_VIEW(IAAFSequence, "Sequence")
    AAFRESULT Initialize(IAAFDataDef def) const;
    // Keeps Length = the segments' lengths less the transitions'; refuses,
    // leaving the sequence as it was, a transition first, two in a row, one
    // longer than a neighbour, and a component of another data definition.
    AAFRESULT AppendComponent(IAAFComponent component) const;
    // Reading.
    AAFRESULT CountComponents(aafUInt32* out) const;
    AAFRESULT GetComponentAt(aafUInt32 index, IAAFComponent* out) const;
};
struct IAAFEvent {
    AAF_VIEW(IAAFEvent, "Event")
    AAFRESULT SetPosition(aafPosition_t position) const;
    AAFRESULT SetComment(const aafCharacter* comment) const;
};
struct IAAFCommentMarker {
    AAF_VIEW(IAAFCommentMarker, "CommentMarker")
};
struct IAAFDescriptiveMarker {
    AAF_VIEW(IAAFDescriptiveMarker, "DescriptiveMarker")
};
struct IAAFTaggedValue {
    AAF_VIEW(IAAFTaggedValue, "TaggedValue")
    AAFRESULT Initialize(const aafCharacter* name, IAAFTypeDef type, aafUInt32 valueSize, const void* value) const;
};
struct IAAFMobSlot {
    AAF_VIEW(IAAFMobSlot, "MobSlot")
    AAFRESULT SetSegment(IAAFSegment segment) const;
    AAFRESULT SetSlotID(aafSlotID_t id) const;
    // Reading.
    AAFRESULT GetSegment(IAAFSegment* out) const;
    AAFRESULT GetSlotID(aafSlotID_t* out) const;
    // Byte lengths of the name with its terminating zero.
    AAFRESULT GetNameBufLen(aafUInt32* out) const;
    AAFRESULT GetName(aafCharacter* buf, aafUInt32 bufBytes) const;
};
struct IAAFTimelineMobSlot {
    AAF_VIEW(IAAFTimelineMobSlot, "TimelineMobSlot")
    // Reading.
    AAFRESULT GetEditRate(aafRational_t* out) const;
    AAFRESULT GetOrigin(aafPosition_t* out) const;
};
struct IAAFEventMobSlot {
    AAF_VIEW(IAAFEventMobSlot, "EventMobSlot")
    AAFRESULT SetEditRate(aafRational_t rate) const;
};
struct IAAFLocator {
    AAF_VIEW(IAAFLocator, "Locator")
    AAFRESULT SetPath(const aafCharacter* path) const;
    // Reading.
    AAFRESULT GetPathBufLen(aafUInt32* out) const;
    AAFRESULT GetPath(aafCharacter* buf, aafUInt32 bufBytes) const;
};
struct IAAFNetworkLocator {
    AAF_VIEW(IAAFNetworkLocator, "NetworkLocator")
};
struct IAAFEssenceDescriptor {
    AAF_VIEW(IAAFEssenceDescriptor, "EssenceDescriptor")
    AAFRESULT AppendLocator(IAAFLocator locator) const;
    // Reading.
    AAFRESULT CountLocators(aafUInt32* out) const;
    AAFRESULT GetLocators(struct IEnumAAFLocators* out) const;
};
struct IAAFFileDescriptor {
    AAF_VIEW(IAAFFileDescriptor, "FileDescriptor")
    AAFRESULT SetSampleRate(aafRational_t rate) const;
    AAFRESULT SetLength(aafLength_t length) const;
    // Reading.
    AAFRESULT GetSampleRate(aafRational_t* out) const;
    AAFRESULT GetLength(aafLength_t* out) const;
};
struct IAAFWAVEDescriptor {
    AAF_VIEW(IAAFWAVEDescriptor, "WAVEDescriptor")
    AAFRESULT SetSummary(aafUInt32 size, const void* summary) const;
    // Reading.
    AAFRESULT GetSummaryBufferSize(aafUInt32* out) const;
    AAFRESULT GetSummary(aafUInt32 size, void* buf) const;
};
struct IAAFMob {
    AAF_VIEW(IAAFMob, "Mob")
    AAFRESULT SetName(const aafCharacter* name) const;
    AAFRESULT GetMobID(aafMobID_t* out) const;
    AAFRESULT CountSlots(aafNumSlots_t* out) const;
    AAFRESULT AppendSlot(IAAFMobSlot slot) const;
    AAFRESULT AppendNewTimelineSlot(aafRational_t editRate, IAAFSegment segment, aafSlotID_t slotID,
                                    const aafCharacter* name, aafPosition_t origin, IAAFTimelineMobSlot* out) const;
    // Reading.
    AAFRESULT GetNameBufLen(aafUInt32* out) const;
    AAFRESULT GetName(aafCharacter* buf, aafUInt32 bufBytes) const;
    AAFRESULT GetSlots(struct IEnumAAFMobSlots* out) const;
    AAFRESULT LookupSlot(aafSlotID_t id, IAAFMobSlot* out) const;
    // Not of the SDK: the mob IDs the source clips anywhere below the mob's
    // slots name (through any kind of segment), each once, in the order met.
    AAFRESULT GetReferencedMobIDs(std::vector<aafMobID_t>* out) const;
};
struct IAAFMob2 {
    AAF_VIEW(IAAFMob2, "Mob")
    AAFRESULT SetUsageCode(const aafUID_t& code) const;
    // Reading. PROP_NOT_PRESENT when the mob has none.
    AAFRESULT GetUsageCode(aafUID_t* out) const;
};
struct IAAFSourceMob {
    AAF_VIEW(IAAFSourceMob, "SourceMob")
    AAFRESULT SetEssenceDescriptor(IAAFEssenceDescriptor descriptor) const;
    // Reading.
    AAFRESULT GetEssenceDescriptor(IAAFEssenceDescriptor* out) const;
};
struct IAAFMasterMob {
    AAF_VIEW(IAAFMasterMob, "MasterMob")
};
struct IAAFCompositionMob {
    AAF_VIEW(IAAFCompositionMob, "CompositionMob")
};
struct IAAFDictionary {
    AAF_VIEW(IAAFDictionary, "Dictionary")
    AAFRESULT LookupClassDef(const aafUID_t& id, IAAFClassDef* out) const;
    AAFRESULT LookupTypeDef(const aafUID_t& id, IAAFTypeDef* out) const;
    AAFRESULT LookupDataDef(const aafUID_t& id, IAAFDataDef* out) const;
    AAFRESULT LookupOperationDef(const aafUID_t& id, IAAFOperationDef* out) const;
    AAFRESULT LookupParameterDef(const aafUID_t& id, IAAFParameterDef* out) const;
    AAFRESULT LookupInterpolationDef(const aafUID_t& id, IAAFInterpolationDef* out) const;
    AAFRESULT RegisterOperationDef(IAAFOperationDef def) const;
    AAFRESULT RegisterParameterDef(IAAFParameterDef def) const;
    AAFRESULT RegisterInterpolationDef(IAAFInterpolationDef def) const;
};
struct IAAFHeader {
    AAF_VIEW(IAAFHeader, "Header")
    AAFRESULT GetDictionary(IAAFDictionary* out) const;
    // Refuses a mob whose MobID the file holds already.
    AAFRESULT AddMob(IAAFMob mob) const;
    // Reading.
    // The content's mobs in file order; a null criterion takes every mob.
    AAFRESULT GetMobs(const aafSearchCrit_t* criterion, struct IEnumAAFMobs* out) const;
    AAFRESULT CountMobs(aafUInt32* out) const;
    AAFRESULT LookupEssenceData(const aafMobID_t& id, struct IAAFEssenceData* out) const;
};
struct IAAFFile {
    AAF_VIEW(IAAFFile, "File")
    AAFRESULT GetHeader(IAAFHeader* out) const;
    // Writes the whole file through the export transaction: put in place at
    // once outside a run, handed to the run's journal inside one.
    AAFRESULT Save() const;
    // Frees the file; every handle of it is dead afterwards.
    AAFRESULT Close() const;
    // Save, then Close whatever the save gave: a file made to be saved once
    // has its records freed while its bytes are written. A read-only file
    // is refused and stays open, as Save refuses it.
    AAFRESULT SaveAndClose() const;
};
struct IAAFPluginManager {
    AAF_VIEW(IAAFPluginManager, "PluginManager")
    AAFRESULT RegisterSharedPlugins() const;
};

// Views only the reading calls use.
struct IAAFDefObject {
    AAF_VIEW(IAAFDefObject, "DefinitionObject")
    AAFRESULT GetAUID(aafUID_t* out) const;
    AAFRESULT GetNameBufLen(aafUInt32* out) const;
    AAFRESULT GetName(aafCharacter* buf, aafUInt32 bufBytes) const;
};
struct IAAFSoundDescriptor {
    AAF_VIEW(IAAFSoundDescriptor, "SoundDescriptor")
    AAFRESULT GetChannelCount(aafUInt32* out) const;
    AAFRESULT GetQuantizationBits(aafUInt32* out) const;
    AAFRESULT GetAudioSamplingRate(aafRational_t* out) const;
};
struct IAAFAIFCDescriptor {
    AAF_VIEW(IAAFAIFCDescriptor, "AIFCDescriptor")
    AAFRESULT GetSummaryBufferSize(aafUInt32* out) const;
    AAFRESULT GetSummary(aafUInt32 size, void* buf) const;
};
// Embedded essence, read from its data stream in pieces. The read position
// belongs to the view: each LookupEssenceData starts at 0.
struct IAAFEssenceData {
    AAF_VIEW(IAAFEssenceData, "EssenceData")
    mutable aafPosition_t position = 0;
    AAFRESULT GetSize(aafLength_t* out) const;
    AAFRESULT SetPosition(aafPosition_t offset) const;
    AAFRESULT GetPosition(aafPosition_t* out) const;
    AAFRESULT Read(aafUInt32 bytes, void* buf, aafUInt32* bytesRead) const;
    AAFRESULT GetFileMobID(aafMobID_t* out) const;
};

// Enumerators: the holder (with a reference of its own, given back by
// Release) and the next place. NextOne answers AAFRESULT_NO_MORE_OBJECTS at
// the end and an error once the holder's file is closed.
#define AAF_ENUM(Name, Item)                                                                                           \
    AAFHandle h;                                                                                                       \
    aafUInt32 at = 0;                                                                                                  \
    AAFRESULT NextOne(Item* out);                                                                                      \
    AAFRESULT Reset();                                                                                                 \
    aafUInt32 Release() const;
struct IEnumAAFMobs {
    AAF_ENUM(IEnumAAFMobs, IAAFMob)
    aafSearchCrit_t criterion;
};
struct IEnumAAFMobSlots {
    AAF_ENUM(IEnumAAFMobSlots, IAAFMobSlot)
};
struct IEnumAAFParameters {
    AAF_ENUM(IEnumAAFParameters, IAAFParameter)
};
struct IEnumAAFLocators {
    AAF_ENUM(IEnumAAFLocators, IAAFLocator)
};
#undef AAF_ENUM

#undef AAF_VIEW

// The three entry points. AAFLoad only notes that the layer is ready: the
// layer is linked in, and nothing is looked for on a path.
AAFRESULT AAFLoad(const char* dllName);
AAFRESULT AAFGetPluginManager(IAAFPluginManager* out);
// Refuses a target that exists (outside an export run, whose transaction
// sets the earlier file aside) with AAFRESULT_FILE_EXISTS; nothing is
// written before IAAFFile::Save.
AAFRESULT AAFFileOpenNewModifyEx(const aafCharacter* path, const aafUID_t* fileKind, aafUInt32 modeFlags,
                                 const aafProductIdentification_t* ident, IAAFFile* out);
// Reads a whole AAF written by any program (mode flags 0). A file that
// cannot be read is refused with its reason kept for LastFailure; the file
// opened is never written (Save refuses).
AAFRESULT AAFFileOpenExistingRead(const aafCharacter* path, aafUInt32 modeFlags, IAAFFile* out);

namespace AAFInterfaces {

// Tests: AAFLoad answers this instead when it is not 0.
extern AAFRESULT g_loadResultHook;
// Whether AAFLoad has succeeded.
bool Loaded();
// The reason of the last failed Save or Open, for the caller's report.
std::string LastFailure();
// Files open now (tests check Close frees them).
size_t OpenFiles();

// Tests: the file record behind a handle, to build graphs the facade's own
// checks refuse; null when the handle is dead.
AAFFile::File* FileOf(const AAFHandle& h);

// The reading calls' access to the open files (export/aaf/AAFReadInterfaces.cpp).
// Resolve: the file and object behind a live handle of an object whose class
// is or derives from cls (any class when null).
AAFRESULT Resolve(const AAFHandle& h, const char* cls, AAFFile::File*& f, uint32_t& object);
// A new handle, with its reference, to another object of the same file.
AAFHandle NewHandle(const AAFHandle& sameFile, uint32_t object);
// Opens a loaded file for reading; its handle. Save refuses it.
AAFHandle AdoptRead(AAFFile::File&& f, const std::string& path);
// Notes a failure for LastFailure.
void NoteFailure(const std::string& reason);
// Wide text (32-bit code points) to UTF-8; a code point no UTF-16 can hold
// becomes U+FFFD rather than failing the call.
std::string Utf8Of(const aafCharacter* w);
// Text as the file stores it: UTF-16LE with its terminating zero, a code
// point no UTF-16 can hold as U+FFFD. False when it cannot be encoded.
bool TextBytes(const aafCharacter* text, std::vector<uint8_t>& out);

} // namespace AAFInterfaces
