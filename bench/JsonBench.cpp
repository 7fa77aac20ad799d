/*
 * Times JSON parsing and writing on generated text of about 20 MB, with both benches drawing on
 * one generator. The parse bench builds its text once and keeps it out of the timed loop; the
 * write bench runs the generator inside the loop, so string building and the returned copy count
 * towards its time. Both give bytes a second.
 */
#include "model/JsonValue.h"
#include "model/JsonWriter.h"

#include <benchmark/benchmark.h>

#include <string>

// A project-like document of about targetBytes: events with keywords, curves
// and pinned files, and their cast layers.
static std::string MakeProjectDocument(size_t targetBytes)
{
    JsonWriter w;
    w.BeginObject();
    w.Key("version");
    w.ValInt(3);
    w.Key("name");
    w.ValStr("Bench session \xc3\xa9");
    w.Key("events");
    w.BeginArray();
    // The size is checked only between events, so the text passes the target by at most part of
    // one event plus the closing brackets.
    for (int i = 0; w.out.size() < targetBytes; i++) {
        w.BeginObject();
        w.Key("time");
        w.ValFloat(i * 0.37);
        w.Key("duration");
        w.ValFloat(1.25 + (i % 7) * 0.1);
        w.Key("shape");
        w.ValInt(i % 7);
        w.Key("muted");
        w.ValBool(i % 5 == 0);
        w.Key("keywords");
        // The inner quotes make the writer escape and the parser unescape in every event.
        w.ValStr("door slam wood heavy \"interior\"");
        w.Key("pinnedFile");
        w.ValStr("/home/user/Sounds/Doors/DOOR_Wood_Slam_" + std::to_string(i) + ".wav");
        w.Key("pinnedFileId");
        w.ValStr("0123456789abcdef");
        w.Key("weightCurve");
        w.BeginArray();
        // The event's index shifts the curve, so the numbers differ between events: i = 2, k = 3
        // gives 0.1877.
        for (int k = 0; k < 16; k++) w.ArrFloat(k * 0.0625 + i * 1e-4);
        w.EndArray();
        w.Key("results");
        w.BeginArray();
        for (int r = 0; r < 3; r++) {
            w.BeginInlineObject();
            w.Key("file");
            w.ValStr("/home/user/Sounds/Layer_" + std::to_string(r) + ".wav");
            w.Key("start");
            w.ValFloat(i * 0.37 + r * 0.01);
            w.Key("gain");
            w.ValFloat(-3.5f);
            w.EndInlineObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.out;
}

static void BM_JsonParseProject20MB(benchmark::State& state)
{
    static const std::string s_doc = MakeProjectDocument(20u << 20);
    size_t events = 0;
    for (auto _ : state) {
        // The tree is destroyed at the end of each pass, so freeing it is timed too.
        JsonValue v = ParseJsonDocument(s_doc);
        events = v["events"].items.size();
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s_doc.size());
    state.counters["events"] = (double)events;
}
BENCHMARK(BM_JsonParseProject20MB)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_JsonWriteProject20MB(benchmark::State& state)
{
    size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = MakeProjectDocument(20u << 20);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_JsonWriteProject20MB)->Unit(benchmark::kMillisecond)->Iterations(3);
