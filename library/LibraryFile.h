#pragma once
// The library file: one text file per library (dataDir/name.twlib), a header of
// key lines with the library's settings and one tab-separated line per analysed
// file. Older versions are read column by column as far as they go.
#include <string>

struct SFXLibrary;

constexpr int kLibraryFileVersion = 11;

// Writes the library atomically; false when the write failed (the old file,
// if any, is left as it was).
bool SaveLibrary(const SFXLibrary& library, const std::string& path);

// Reads path into library: replaces files and name (the file's stem), sets the
// fields its key lines name, appends previous names, regroups multichannel
// sets. False when the file cannot be read, or when it holds no file and no
// folder.
bool LoadLibrary(const std::string& path, SFXLibrary& library);

// The text SaveLibrary writes.
std::string LibraryFileText(const SFXLibrary& library);
