// The prints ledger's readers of outside text: the index loader over any
// text, and the sidecar record cutter with each cut record parsed.
#include "documents/presets/LedgerLookup.h"
#include "documents/presets/LedgerStore.h"
#include "model/JsonValue.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string body((const char*)data + 1, size - 1);
    if (data[0] & 1) {
        // Past the header, so the row reader is reached.
        std::vector<PrintIndexRow> rows;
        LedgerParseIndex(std::string(kLedgerIndexHeader) + "\n" + body, rows);
        LedgerParseIndex(body, rows);
    } else {
        for (const std::string& r : LedgerCutSidecarRecords(body))
            ParseJsonDocument(r);
        LedgerCutSidecarRecords("\"records\": [" + body);
    }
    return 0;
}
