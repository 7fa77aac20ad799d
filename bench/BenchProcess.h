#pragma once
// What the movie benches do to the bench process itself: run it on two cores
// as on a busy machine, keep the loader's lines out of the report, and read
// its CPU time; and a measurement run in a child process of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// The cores of `text` ("3,7", "4-5") that `allowed` holds, at most `count`, in
// the order given. A word that is no core number leaves `*error` saying so.
inline std::vector<int> BenchParseCores(const std::string& text, const cpu_set_t& allowed, int count,
                                        std::string* error)
{
    std::vector<int> cores;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        word.erase(0, word.find_first_not_of(" \t"));
        word.erase(word.find_last_not_of(" \t") + 1);
        if (word.empty())
            continue;
        int first = -1, last = -1;
        char* end = nullptr;
        const long a = std::strtol(word.c_str(), &end, 10);
        if (end != word.c_str() && *end == '\0') {
            first = last = (int)a;
        } else if (end != word.c_str() && *end == '-') {
            char* end2 = nullptr;
            const long b = std::strtol(end + 1, &end2, 10);
            if (end2 != end + 1 && *end2 == '\0') {
                first = (int)a;
                last = (int)b;
            }
        }
        if (first < 0 || last < first || last >= CPU_SETSIZE) {
            if (error)
                *error = "\"" + word + "\" is no core number";
            continue;
        }
        for (int c = first; c <= last; ++c) {
            if (!CPU_ISSET(c, &allowed)) {
                if (error)
                    *error = "core " + std::to_string(c) + " is not one this process may use";
                continue;
            }
            if ((int)cores.size() < count && std::find(cores.begin(), cores.end(), c) == cores.end())
                cores.push_back(c);
        }
    }
    return cores;
}

// The busy and the total time of one core in a /proc/stat reading.
struct BenchCoreTime {
    int core = -1;
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

inline std::vector<BenchCoreTime> BenchCoreTimes(const std::string& stat)
{
    std::vector<BenchCoreTime> times;
    std::stringstream in(stat);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
            continue;
        std::stringstream fields(line.substr(3));
        BenchCoreTime t;
        fields >> t.core;
        // user nice system idle iowait irq softirq steal; guest time is in user already.
        unsigned long long v[8] = {};
        for (int i = 0; i < 8 && (fields >> v[i]); ++i) {
        }
        for (unsigned long long x : v)
            t.total += x;
        t.busy = t.total - v[3] - v[4];
        times.push_back(t);
    }
    return times;
}

// The `count` cores of `allowed` that were least busy between the two
// readings, least busy first; a tie goes to the lower number. `busyShare`
// gets each one's busy share (0-1).
inline std::vector<int> BenchLeastBusyCores(const std::string& before, const std::string& after,
                                            const cpu_set_t& allowed, int count,
                                            std::vector<double>* busyShare = nullptr)
{
    const std::vector<BenchCoreTime> a = BenchCoreTimes(before), b = BenchCoreTimes(after);
    std::vector<std::pair<double, int>> ranked;
    for (const BenchCoreTime& tb : b) {
        if (tb.core < 0 || tb.core >= CPU_SETSIZE || !CPU_ISSET(tb.core, &allowed))
            continue;
        double share = 0.0;
        for (const BenchCoreTime& ta : a)
            if (ta.core == tb.core && tb.total > ta.total)
                share = (double)(tb.busy - std::min(tb.busy, ta.busy)) / (double)(tb.total - ta.total);
        ranked.push_back({share, tb.core});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<int> cores;
    if (busyShare)
        busyShare->clear();
    for (size_t i = 0; i < ranked.size() && (int)cores.size() < count; ++i) {
        cores.push_back(ranked[i].second);
        if (busyShare)
            busyShare->push_back(ranked[i].first);
    }
    return cores;
}

// The two cores every pinned bench of this process runs on, chosen once at
// the first call: those of TW_BENCH_CORES when set, else the two that were
// least busy over a fifth of a second, so that benches of several runs on a
// shared machine do not pile onto the same two cores. `how` says which and
// why; the choice is printed once on standard error.
struct BenchCoreChoice {
    std::vector<int> cores;
    std::string list; // "a,b", as taskset takes it
    std::string how;
};

inline std::string BenchReadProcStat()
{
    std::ifstream in("/proc/stat");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline const BenchCoreChoice& BenchCores()
{
    static const BenchCoreChoice s_choice = [] {
        BenchCoreChoice c;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        const char* env = std::getenv("TW_BENCH_CORES");
        if (env && *env) {
            std::string error;
            c.cores = BenchParseCores(env, allowed, 2, &error);
            if (!c.cores.empty())
                c.how = "from TW_BENCH_CORES";
            if (!error.empty())
                std::fprintf(stderr, "[Bench] TW_BENCH_CORES=\"%s\": %s\n", env, error.c_str());
        }
        if (c.cores.empty()) {
            const std::string before = BenchReadProcStat();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string after = BenchReadProcStat();
            std::vector<double> share;
            c.cores = BenchLeastBusyCores(before, after, allowed, 2, &share);
            c.how = "the least busy at the start,";
            for (size_t i = 0; i < share.size(); ++i)
                c.how += (i ? " and " : " ") + std::to_string((int)(share[i] * 100.0 + 0.5)) + " %";
            c.how += " busy";
        }
        if (c.cores.empty())
            for (int core = 0; core < CPU_SETSIZE && c.cores.size() < 2; ++core)
                if (CPU_ISSET(core, &allowed))
                    c.cores.push_back(core);
        for (size_t i = 0; i < c.cores.size(); ++i)
            c.list += (i ? "," : "") + std::to_string(c.cores[i]);
        std::fprintf(stderr, "[Bench] pinned benches run on cores %s, %s\n", c.list.c_str(), c.how.c_str());
        return c;
    }();
    return s_choice;
}

// Pins the process (and the threads it starts meanwhile) to the two cores of
// BenchCores() for the object's lifetime; does nothing when not asked.
// `cores` holds them as "a,b" for taskset.
struct BenchTwoCores {
    cpu_set_t saved;
    std::string cores;
    explicit BenchTwoCores(bool pin)
    {
        CPU_ZERO(&saved);
        sched_getaffinity(0, sizeof saved, &saved);
        if (!pin)
            return;
        const BenchCoreChoice& choice = BenchCores();
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c : choice.cores)
            CPU_SET(c, &two);
        cores = choice.list;
        sched_setaffinity(0, sizeof two, &two);
    }
    ~BenchTwoCores() { sched_setaffinity(0, sizeof saved, &saved); }
    BenchTwoCores(const BenchTwoCores&) = delete;
    BenchTwoCores& operator=(const BenchTwoCores&) = delete;
};

// One thread spinning on each of the given cores for the object's lifetime:
// the load an audio thread must play through.
struct BenchCoreHogs {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BenchCoreHogs(const std::vector<int>& cores)
    {
        for (int c : cores)
            threads.emplace_back([this, c] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                sched_setaffinity(0, sizeof one, &one);
                volatile uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BenchCoreHogs()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    BenchCoreHogs(const BenchCoreHogs&) = delete;
    BenchCoreHogs& operator=(const BenchCoreHogs&) = delete;
};

// A core the process could use before `pin` besides the two pinned ones,
// the least busy of them at the start; -1 when there is none.
inline int BenchCoreBeside(const BenchTwoCores& pin)
{
    const std::vector<int>& two = BenchCores().cores;
    const std::string before = BenchReadProcStat();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<int> ranked = BenchLeastBusyCores(before, BenchReadProcStat(), pin.saved, CPU_SETSIZE);
    for (int c : ranked)
        if (std::find(two.begin(), two.end(), c) == two.end())
            return c;
    return -1;
}

// Standard output goes to /dev/null for the object's lifetime.
struct BenchMuteStdout {
    int savedOut = -1;
    BenchMuteStdout()
    {
        std::fflush(stdout);
        savedOut = ::dup(1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::close(devNull);
        }
    }
    ~BenchMuteStdout()
    {
        std::fflush(stdout);
        if (savedOut >= 0) {
            ::dup2(savedOut, 1);
            ::close(savedOut);
        }
    }
    BenchMuteStdout(const BenchMuteStdout&) = delete;
    BenchMuteStdout& operator=(const BenchMuteStdout&) = delete;
};

// User and system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double BenchCpuSeconds(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
           1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Runs work(bytes) in a forked child and hands back the bytes it left (at
// most maxBytes), so that a case's memory, caches and threads start from the
// same state whatever ran before it in the run. False when the child could
// not be started, failed (work returned false) or died; *error says which.
// The child leaves through _exit: nothing of the parent's is torn down twice.
template <class Work>
bool BenchInChildBytes(Work&& work, std::string& bytes, size_t maxBytes, std::string* error = nullptr)
{
    bytes.clear();
    int fds[2];
    if (pipe(fds) != 0) {
        if (error)
            *error = "no pipe for the child";
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string mine;
        const bool ok = work(mine);
        mine.resize(std::min(mine.size(), maxBytes));
        const uint64_t count = mine.size();
        bool sent = write(fds[1], &count, sizeof count) == (ssize_t)sizeof count;
        for (size_t have = 0; sent && have < mine.size();) {
            const ssize_t w = write(fds[1], mine.data() + have, mine.size() - have);
            sent = w > 0;
            have += sent ? (size_t)w : 0;
        }
        _exit(ok && sent ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        if (error)
            *error = "could not fork the child";
        return false;
    }
    // Read before waiting: a child blocked on a full pipe would never exit.
    uint64_t count = 0;
    bool got = read(fds[0], &count, sizeof count) == (ssize_t)sizeof count && count <= maxBytes;
    if (got) {
        bytes.resize((size_t)count);
        size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t r = read(fds[0], bytes.data() + have, bytes.size() - have);
            if (r <= 0)
                break;
            have += (size_t)r;
        }
        got = have == bytes.size();
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        bytes.clear();
        if (error)
            *error = WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                                         : "the child failed";
    }
    return ok;
}

// BenchInChildBytes for work(figures) that fills at most 64 numbers.
template <class Work>
bool BenchInChild(Work&& work, std::vector<double>& figures, std::string* error = nullptr)
{
    constexpr size_t kMaxFigures = 64;
    figures.clear();
    std::string bytes;
    const bool ok = BenchInChildBytes(
        [&](std::string& out) {
            std::vector<double> mine;
            const bool done = work(mine);
            mine.resize(std::min(mine.size(), kMaxFigures));
            out.assign((const char*)mine.data(), mine.size() * sizeof(double));
            return done;
        },
        bytes, kMaxFigures * sizeof(double), error);
    figures.resize(bytes.size() / sizeof(double));
    if (!figures.empty())
        std::memcpy(figures.data(), bytes.data(), figures.size() * sizeof(double));
    return ok;
}

// BenchInChildBytes for work(figures) that fills one plain struct of figures;
// a default struct when the child failed.
template <class Figures, class Work>
bool BenchInChildAs(Work&& work, Figures& figures, std::string* error = nullptr)
{
    static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross a pipe as bytes");
    std::string bytes;
    const bool ok = BenchInChildBytes(
        [&](std::string& out) {
            Figures mine{};
            const bool done = work(mine);
            out.assign((const char*)&mine, sizeof mine);
            return done;
        },
        bytes, sizeof(Figures), error);
    figures = Figures{};
    if (ok && bytes.size() == sizeof(Figures))
        std::memcpy(&figures, bytes.data(), sizeof figures);
    return ok && bytes.size() == sizeof(Figures);
}
