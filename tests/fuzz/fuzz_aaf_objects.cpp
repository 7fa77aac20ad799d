// libFuzzer harness for the AAF object reader. An input that is a compound
// file is read whole (seed it with tests/fuzz/corpus/aaf/). Any other input
// picks, by its first byte, one stream of a small built-in graph (a
// properties stream, an index stream or the referenced-properties table) and
// replaces its bytes with the rest, so mutations reach the object reader
// rather than the container's checks. The reader must refuse or read without
// a crash, and what it reads must list.
#include "export/aaf/AAFObjects.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace AAFObjects;

std::vector<uint8_t> FzId(uint8_t n)
{
    AAFStored::AUID id;
    id.data1 = 0x0d010101;
    id.data4[7] = n;
    AAFStored::Writer w;
    w.Auid(id);
    return w.out;
}

CompoundFile::Entry FzBuild()
{
    WriteObject meta;
    meta.classId.data1 = 1;
    WriteProperty defs;
    defs.pid = 0x0003;
    defs.form = AAFStored::kFormStrongSet;
    defs.name = "ClassDefinitions";
    defs.keyPid = 0x0005;
    for (uint8_t i = 0; i < 2; i++) {
        WriteObject d;
        d.classId.data1 = 2;
        WriteProperty k;
        k.pid = 0x0005;
        k.value = FzId(i);
        d.properties.push_back(k);
        defs.objects.push_back(d);
        defs.keys.push_back(FzId(i));
    }
    meta.properties.push_back(defs);
    WriteObject header;
    header.classId.data1 = 3;
    WriteProperty list;
    list.pid = 0x3b06;
    list.form = AAFStored::kFormStrongVector;
    list.name = "IdentificationList";
    for (int i = 0; i < 3; i++) {
        WriteObject item;
        item.classId.data1 = 4;
        list.objects.push_back(item);
    }
    header.properties.push_back(list);
    WriteProperty weak;
    weak.pid = 0x3b0a;
    weak.form = AAFStored::kFormWeakRef;
    weak.keyPid = 0x0005;
    weak.keys = {FzId(1)};
    header.properties.push_back(weak);
    WriteProperty weakSet = weak;
    weakSet.pid = 0x3b0b;
    weakSet.form = AAFStored::kFormWeakSet;
    weakSet.name = "OperationalPatterns";
    weakSet.keys = {FzId(0), FzId(1)};
    header.properties.push_back(weakSet);
    WriteProperty data;
    data.pid = 0x2702;
    data.form = AAFStored::kFormDataStream;
    data.name = "Data";
    data.stream.assign(100, 7);
    header.properties.push_back(data);
    CompoundFile::Entry root;
    std::string reason;
    WriteRoot(meta, header, {{0x0001, 0x0003}}, root, reason);
    return root;
}

void FzStreams(CompoundFile::Entry& e, std::vector<CompoundFile::Entry*>& out)
{
    for (CompoundFile::Entry& c : e.children) {
        if (c.storage)
            FzStreams(c, out);
        else
            out.push_back(&c);
    }
}

void FzRead(const CompoundFile::Entry& root)
{
    Graph g;
    std::string reason;
    if (ReadGraph(root, g, reason))
        Listing(g);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size >= 8 && std::memcmp(data, kMagic, 8) == 0) {
        CompoundFile::Entry root;
        std::string reason;
        if (CompoundFile::ReadMemory(data, size, root, reason))
            FzRead(root);
        return 0;
    }
    if (size == 0)
        return 0;
    static const CompoundFile::Entry s_base = FzBuild();
    CompoundFile::Entry root = s_base;
    std::vector<CompoundFile::Entry*> streams;
    FzStreams(root, streams);
    if (streams.empty())
        return 0;
    streams[data[0] % streams.size()]->data.assign(data + 1, data + size);
    FzRead(root);
    return 0;
}
