// libFuzzer harness for an AAF object's properties stream and the value
// codecs: any bytes decode or are refused without a crash, and every value of
// an accepted stream is read as each codec would read it, then the stream is
// encoded again and decodes to the same table.
#include "export/aaf/AAFStored.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<AAFStored::Property> props;
    std::string reason;
    if (!AAFStored::DecodeProperties(data, size, props, reason))
        return 0;
    for (const AAFStored::Property& p : props) {
        AAFStored::Reader a(p.value);
        a.String();
        AAFStored::Reader b(p.value);
        AAFStored::AUID type;
        std::vector<uint8_t> value;
        b.Indirect(type, value);
        AAFStored::Reader c(p.value);
        c.Mob();
        c.Time();
        c.Product();
        c.Rat();
    }
    std::vector<uint8_t> again;
    if (!AAFStored::EncodeProperties(props, again, reason))
        abort();
    std::vector<AAFStored::Property> back;
    if (!AAFStored::DecodeProperties(again.data(), again.size(), back, reason) || back.size() != props.size())
        abort();
    for (size_t i = 0; i < back.size(); i++)
        if (back[i].pid != props[i].pid || back[i].form != props[i].form || back[i].value != props[i].value)
            abort();
    return 0;
}
