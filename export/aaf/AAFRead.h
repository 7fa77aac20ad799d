#pragma once
// An AAF written by any program, loaded into the same object records the
// writer builds (export/aaf/AAFFile.h), so the SDK views read it as they
// write ours. Other programs use classes of their own derived from the
// standard ones and properties of their own: an object of an unknown class is
// seen as its nearest known ancestor, found through the file's own
// meta-dictionary, and properties with dynamic local ids join the model under
// the names the file gives them.
#include "export/aaf/AAFFile.h"
#include "export/aaf/AAFObjects.h"
#include "export/aaf/CompoundFile.h"

#include <string>
#include <vector>

namespace AAFRead {

// Sound data definitions: the current one and the one older files use.
extern const AAFStored::AUID kDataDefSound, kDataDefLegacySound;
// The definition that marks a multichannel clip made of per-channel inputs.
extern const AAFStored::AUID kOperationDefAudioChannelCombiner;

// Loads the objects of a read graph: every class resolved (by ancestry when
// the tables lack it), dynamic properties named, strong sets indexed by key,
// header, content storage and dictionary found. The graph is emptied as its
// values move over. False with a reason when the file has no header, content
// storage or dictionary of the right classes.
bool FromGraph(AAFObjects::Graph& g, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason);

// The same from a container tree, and from a regular file on disk.
bool FromEntry(const CompoundFile::Entry& root, AAFFile::File& out, std::vector<std::string>& notes,
               std::string& reason);
// From disk the file is mapped, not read: data streams larger than
// kLazyStreamBytes stay in the mapping and are read in pieces through
// StreamSize and StreamRead, so embedded essence never sits whole in memory.
bool FromPath(const std::string& path, AAFFile::File& out, std::vector<std::string>& notes, std::string& reason);

// The same over bytes in memory, which must outlive the file loaded: its
// large streams are read from them in place.
bool FromMemory(const uint8_t* data, size_t size, AAFFile::File& out, std::vector<std::string>& notes,
                std::string& reason);

inline constexpr uint64_t kLazyStreamBytes = 1 << 20;

// The container tree as FromPath and FromMemory read it before the objects:
// the checked walk, then every storage, class id and stream, except that
// streams larger than kLazyStreamBytes stay empty (those are read in place).
// False with a reason on any fault.
bool TreeFromMemory(const uint8_t* data, size_t size, CompoundFile::Entry& root, std::string& reason);
// A data stream's size and bytes from pos, whether it lies in the file's
// memory or in the mapping. False when the object holds no such stream.
bool StreamSize(const AAFFile::File& f, AAFFile::ObjectId id, uint16_t pid, uint64_t& size);
bool StreamRead(const AAFFile::File& f, AAFFile::ObjectId id, uint16_t pid, uint64_t pos, void* buf, size_t n,
                size_t& got);

} // namespace AAFRead
