#pragma once
// The open AAF file of one write, and what every part of the writer shares:
// the SDK's one-time loading and UTF-8 turned into the SDK's wide text.
#include "export/aaf/AAFInterfaces.h"

#include <string>

struct AAFContext {
    IAAFFile file;
    IAAFHeader header;
    IAAFDictionary dictionary;
    IAAFDataDef soundDef;

    // Loads the SDK when needed, creates the file at path and looks up the
    // header, dictionary and sound definition. On false what was obtained
    // stays here for Release. sampleRate is not used.
    bool Open(const std::string& path, int32_t sampleRate);
    // Drops the context's reference to each of the four, last first.
    void Release();
};

// Set once the SDK has been loaded; it stays loaded for the process. Read
// and set only on the export job's thread.
extern bool g_aafInited;

// Tests: called with the name of each SDK call the writer checks ("AAFLoad",
// "OpenNewModifyEx", "GetHeader", "GetDictionary", "LookupDataDef",
// "SourceMob", "MasterMob", "Save", "Close", "CompositionMob") before it is
// made, and with "GainDefinition" before the gain operation is looked up or
// registered; an answer other than 0 is taken as the call's failed result
// and the call is not made. nullptr in production.
extern AAFRESULT (*g_aafCallHook)(const char* call);

// UTF-8 as the SDK's wide text. Characters above U+FFFF, stray bytes and
// sequences cut off by the end become '?'.
std::wstring ToWide(const std::string& text);
