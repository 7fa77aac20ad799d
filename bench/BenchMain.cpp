// The bench binary's entry point. The application writes its diagnostic lines
// ("[Layout] re-routed ...") to standard output; inside a benchmark run they
// would land in the middle of the report and break --benchmark_format=json.
// So the code under test gets standard error as its standard output, and the
// report alone goes to the real standard output.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "BenchProcess.h"

int main(int argc, char** argv)
{
    std::fflush(stdout);
    const int reportFd = ::dup(1);
    if (reportFd < 0 || ::dup2(2, 1) < 0) {
        std::fprintf(stderr, "[Bench] could not set the report apart from the log lines\n");
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> reportBuf(reportFd, std::ios::out);
    std::streambuf* const savedBuf = std::cout.rdbuf(&reportBuf);

    // The library picks colours by looking at file descriptor 1, which is now
    // standard error; decide them by the report's own destination instead.
    std::vector<char*> args(argv, argv + argc);
    bool colourGiven = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_color", 17) == 0)
            colourGiven = true;
    static char s_noColour[] = "--benchmark_color=false";
    if (!colourGiven && !::isatty(reportFd))
        args.push_back(s_noColour);
    int argCount = (int)args.size();
    args.push_back(nullptr);

    benchmark::Initialize(&argCount, args.data());
    if (benchmark::ReportUnrecognizedArguments(argCount, args.data()))
        return 1;
    // The pinned benches' cores are chosen before any bench loads the machine,
    // and named in the report's context.
    const BenchCoreChoice& cores = BenchCores();
    benchmark::AddCustomContext("bench_cores", cores.list + ", " + cores.how);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    std::cout.rdbuf(savedBuf);
    return 0;
}
