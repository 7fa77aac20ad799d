#pragma once
// Carries a print's identity into the broadcast extension of each delivered
// WAV file: the flow arms the stamp, the WAV writer applies it to the record it
// hands to libsndfile, the flow clears it once the file is written. Every
// written file gets its UTC origination date and time from the same call.
#include "documents/PrintIdentity.h"

#include <sndfile.h>
#include <string>

struct BwfPrintStamp {
    std::string printRef;      // written as the originator reference
    std::string codingHistory; // the prepared coding-history line, no line end
    bool valid = false;        // armed from a valid identity
};

// The stamp pending for the next delivered file; starts cleared. No lock: the
// delivering flow arms, writes and clears on its own thread.
extern BwfPrintStamp g_bwfPrintStamp;

// Arms the stamp. operation and version may be null ("export" and "").
void SetBwfPrintStamp(const PrintIdentity& identity, const char* operation, const char* version, int sampleRate,
                      int channels);
// Back to the cleared state: later files get their dates only.
void ClearBwfPrintStamp();
// Fills the origination date and time of a record the caller prepared, and
// the originator reference and coding history when the stamp is valid and
// prints are stamped (not a confidential delivery). The stamp stays armed.
void ApplyBwfPrintStamp(SF_BROADCAST_INFO& info);
