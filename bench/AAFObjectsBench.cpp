// Encoding and decoding AAF objects as storages and streams, shaped like a
// large export: a header whose content holds one strong set of mobs keyed by
// MobID, each mob a few small values and a weak reference. Encoding is the
// object tree to the container's tree (names, properties streams, the set's
// index), decoding the container's tree back to the graph with every weak
// reference resolved; the container's own bytes are CompoundFileBench's.
// Counters: ns per object and MB/s of stream bytes. Goal to calibrate: both
// well under the container's own time for the same objects.
#include "export/aaf/AAFObjects.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

AAFObjects::WriteObject AobHeader(int64_t count)
{
    using namespace AAFObjects;
    WriteObject header;
    header.classId.data1 = 0x0d010101;
    WriteProperty mobs;
    mobs.pid = 0x1901;
    mobs.form = AAFStored::kFormStrongSet;
    mobs.name = "Mobs";
    mobs.keyPid = 0x4401;
    for (int64_t i = 0; i < count; i++) {
        AAFStored::MobID id;
        id.length = 0x13;
        id.material.data1 = (uint32_t)i;
        AAFStored::Writer key;
        key.Mob(id);
        WriteObject m;
        m.classId.data1 = 0x0d010102;
        WriteProperty p;
        p.pid = 0x4401;
        p.value = key.out;
        m.properties.push_back(p);
        AAFStored::Writer name;
        name.String("Clip " + std::to_string(i));
        p.pid = 0x4402;
        p.value = name.out;
        m.properties.push_back(p);
        AAFStored::Writer when;
        when.Time({2026, 12, 18, 7, 0, 0, 0});
        p.pid = 0x4409;
        p.value = when.out;
        m.properties.push_back(p);
        WriteProperty weak;
        weak.pid = 0x4403;
        weak.form = AAFStored::kFormWeakRef;
        weak.tag = 0;
        weak.keyPid = 0x4401;
        weak.keys = {key.out};
        m.properties.push_back(weak);
        mobs.objects.push_back(std::move(m));
        mobs.keys.push_back(key.out);
    }
    header.properties.push_back(std::move(mobs));
    return header;
}

size_t AobStreamBytes(const CompoundFile::Entry& e)
{
    size_t n = e.data.size();
    for (const CompoundFile::Entry& c : e.children)
        n += AobStreamBytes(c);
    return n;
}

void BM_AAFObjectsEncodeDecode(benchmark::State& state)
{
    const int64_t count = state.range(0);
    const AAFObjects::WriteObject header = AobHeader(count);
    AAFObjects::WriteObject meta;
    double encS = 0, decS = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        CompoundFile::Entry root;
        std::string reason;
        const auto t0 = std::chrono::steady_clock::now();
        if (!AAFObjects::WriteRoot(meta, header, {{0x0002, 0x1901}}, root, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        AAFObjects::Graph g;
        if (!AAFObjects::ReadGraph(root, g, reason)) {
            state.SkipWithError(reason.c_str());
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        encS += std::chrono::duration<double>(t1 - t0).count();
        decS += std::chrono::duration<double>(t2 - t1).count();
        bytes = AobStreamBytes(root);
        benchmark::DoNotOptimize(g.objects.data());
    }
    const double n = (double)state.iterations();
    state.counters["encode ns/object"] = encS / n / (double)count * 1e9;
    state.counters["decode ns/object"] = decS / n / (double)count * 1e9;
    state.counters["encode MB/s"] = (double)bytes / 1e6 / (encS / n);
    state.counters["decode MB/s"] = (double)bytes / 1e6 / (decS / n);
}

} // namespace

BENCHMARK(BM_AAFObjectsEncodeDecode)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
