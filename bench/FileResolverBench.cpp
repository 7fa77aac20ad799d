#include "model/FileResolver.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>

// Views resolve every source many times per frame: the cached answer must be cheap.
static void BM_FileResolverResolveCached(benchmark::State& state)
{
    char path[] = "/tmp/tw-bench-resolve-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    if (write(fd, "RIFF....WAVE", 12) != 12) {}
    close(fd);
    FileResolver r;
    FileRef ref = r.Acquire(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(r.Resolve(ref.id));
    unlink(path);
}
BENCHMARK(BM_FileResolverResolveCached);

// Content key of a large file: two 64 KiB windows whatever the size.
static void BM_ComputeFileFingerprint(benchmark::State& state)
{
    char path[] = "/tmp/tw-bench-fingerprint-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; i++)
        if (write(fd, block.data(), block.size()) < 0) break;
    close(fd);
    uint64_t hash = 0, size = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ComputeFileFingerprint(path, hash, size));
    unlink(path);
}
BENCHMARK(BM_ComputeFileFingerprint)->Unit(benchmark::kMicrosecond);
