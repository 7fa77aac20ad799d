/*
 * Plays a movie or blank frames through the picture output on a test display, against a simulated
 * audio counter, and measures how well the picture keeps time. Run installs the trace path, tick
 * driver and clock before showing the output, warms it up, starts the counter thread, then
 * publishes the transport and samples the ring about every 5 ms. Once the output is hidden, the
 * trace is read back and each drawing is compared with the audio time at its moment on screen.
 * FrameIndexMovie paints frame numbers as bars, and FrameIndexFromScreen reads them back from
 * captures.
 */
#include "tests/support/PictureSoak.h"

#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputPresenter.h"
#include "platform/FloatOrder.h"
#include "platform/PictureOutputWindow.h"
#include "platform/ThreadPriority.h"
#include "platform/Window.h"
#include "platform/Worker.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/SeamPins.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace PictureSoak {

// Takes no lock itself; SetBlankRing calls it with ringLock held. Chroma is half the luma size
// both ways, and the duration follows from the count at 24 fps, so 48 frames give 2.0 s. The old
// slots are dropped.
void SetRingFormat(pe::State& s, int width, int height, int64_t frames, size_t slots)
{
    s.format = pe::SourceFormat();
    s.format.layout = 2;
    s.format.lumaWidth = s.format.cropWidth = width;
    s.format.lumaHeight = s.format.cropHeight = height;
    s.format.chromaWidth = width / 2;
    s.format.chromaHeight = height / 2;
    s.format.frameRate = {24, 1};
    s.format.duration = frames / 24.0;
    s.format.frameCount = frames;
    s.formatValid = true;
    s.slots.assign(slots, pe::Slot());
}

namespace {

// Shared by the movie writer and the screen reader, which must agree. Sixteen bits number frames
// up to 65535, about 45 minutes at 24 fps.
constexpr int kBands = 16;

// One drawing from the trace. The fields now, onScreen and done are host seconds, while media and
// frameTime are movie seconds; a negative index or frameTime stands for no frame.
struct PLine {
    double now, onScreen, media;
    bool running;
    int64_t index;
    double frameTime;
    bool exact;
    double done; // host seconds when the refresh's draw was committed
};

struct VLine {
    double onScreen, presented;
};

// Sorts the trace into drawings (P lines) and presentations (V lines), keeping file order, on
// which the index and capture checks in Run depend. Other lines are ignored.
void ReadTrace(const std::string& path, std::vector<PLine>& ps, std::vector<VLine>& vs)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("P,", 0) == 0) {
            PLine p{};
            int running = 0, exact = 0;
            long long index = -1;
            double ms = 0;
            // A line lacking any of the eight fields is dropped, not kept half filled. The last
            // field is milliseconds after now: 10.000 s and 4 ms give a done of 10.004 s.
            if (sscanf(line.c_str(), "P,%lf,%lf,%lf,%d,%lld,%lf,%d,%lf", &p.now, &p.onScreen, &p.media, &running,
                       &index, &p.frameTime, &exact, &ms) == 8) {
                p.running = running != 0;
                p.exact = exact != 0;
                p.index = index;
                p.done = p.now + ms / 1000.0;
                ps.push_back(p);
            }
        } else if (line.rfind("V,", 0) == 0) {
            VLine v{};
            if (sscanf(line.c_str(), "V,%lf,%lf", &v.onScreen, &v.presented) == 2)
                vs.push_back(v);
        }
    }
}

// CPU seconds of this process's threads whose names start with "picture".
std::vector<std::pair<std::string, double>> PictureThreadCpu()
{
    std::vector<std::pair<std::string, double>> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    // The kernel reports CPU time in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    const double tick = (double)sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream commIn(base + "/comm");
        std::string comm;
        std::getline(commIn, comm);
        // A thread that ended since the folder was read leaves the name empty and is skipped here
        // too.
        if (comm.rfind("picture", 0) != 0)
            continue;
        std::ifstream statIn(base + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statIn)), std::istreambuf_iterator<char>());
        // A thread name may itself hold spaces or brackets, so fields are counted from the last
        // closing bracket. Adding 2 steps over it and the space, to field 3.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are 14 and 15.
        for (int i = 3; i <= 15 && fields >> f; i++) {
            if (i == 14)
                utime = strtoull(f.c_str(), nullptr, 10);
            if (i == 15)
                stime = strtoull(f.c_str(), nullptr, 10);
        }
        out.emplace_back(comm, (double)(utime + stime) / tick);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps blank frames around the wanted time, as a decoder that is never late would.
void FeedBlankRing(double wanted)
{
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.ringLock);
    // The window runs from 8 frames behind the wanted time to 39 ahead, cut off at the movie's
    // ends: 10.0 s asks for frames 232 to 279.
    const int64_t first = std::max<int64_t>(0, (int64_t)std::floor(wanted * 24.0) - 8);
    for (int64_t f = first; f < first + 48 && f < s.format.frameCount; f++) {
        const double t = (double)f / 24.0;
        if (pe::RingSlotAt(s, t) >= 0)
            continue;
        // Takes the first free slot, or else the one farthest from the wanted time. The slot
        // holding the shown time is passed over, so the frame on screen is not replaced.
        int far = -1;
        double farDistance = -1.0;
        for (size_t i = 0; i < s.slots.size(); i++) {
            const pe::Slot& slot = s.slots[i];
            if (slot.state == pe::kSlotFree) {
                far = (int)i;
                break;
            }
            const double d = std::fabs(slot.time - wanted);
            if (std::fabs(slot.time - s.shownTime) > 1e-6 && d > farDistance) {
                far = (int)i;
                farDistance = d;
            }
        }
        if (far < 0)
            return;
        pe::Slot& slot = s.slots[(size_t)far];
        slot.state = pe::kSlotReady;
        slot.time = t;
        slot.frame = std::make_shared<pe::Frame>();
    }
}

// Sets up a ring for FeedBlankRing that runs two seconds past the asked length: 10 s gives 288
// frames. The small addend keeps a product just under a whole number from losing a frame, and 96
// slots are twice the feeding window.
void SetBlankRing(double seconds)
{
    pe::State& s = pe::S();
    std::lock_guard<std::mutex> lock(s.ringLock);
    SetRingFormat(s, 1920, 1080, (int64_t)std::floor((seconds + 2.0) * 24.0 + 1e-6), 96);
    // Set again because SetRingFormat derived it from whole frames, which loses any fraction of a
    // frame.
    s.format.duration = seconds + 2.0;
    s.shownTime = -1.0;
}

} // namespace

// Bar b, counted from the left, is white when bit b of the frame number is set, so frame 5 shows
// bars 0 and 2. The picture is computed at 192 x 108, which keeps the per-pixel expression cheap,
// and enlarged by nearest neighbour so bar edges stay sharp. Size and length are in the file name
// because the cache goes by name.
std::string FrameIndexMovie(int seconds, bool uhd)
{
    char file[64];
    snprintf(file, sizeof file, "pe_frame_index_%s24_%ds.mp4", uhd ? "2160p" : "1080p", seconds);
    char args[512];
    snprintf(args, sizeof args,
             "-f lavfi -i \"color=c=black:s=192x108:r=24:d=%d,format=gray,"
             "geq=lum='if(mod(floor(N/pow(2\\,floor(X*%d/W)))\\,2)\\,235\\,16)'\" "
             "-vf \"scale=%s:flags=neighbor,format=yuv420p\" -c:v libx264 -preset ultrafast -g 48 -bf 2 "
             "-crf 20 ",
             seconds, kBands, uhd ? "3840:2160" : "1920:1080");
    return MovieFixture::Custom(file, args);
}

// Samples one pixel at the centre of each bar, on the middle row of the test window, which is
// taken to sit at the image's top left. Images too small for that give -1. An all-black screen
// reads as 0, just like frame 0.
int64_t FrameIndexFromScreen(const std::vector<uint8_t>& rgba, int width, int height)
{
    const int w = pe::kTestDisplayWidth, h = pe::kTestDisplayHeight;
    if (width < w || height < h || rgba.size() < (size_t)width * height * 4)
        return -1;
    int64_t n = 0;
    for (int b = 0; b < kBands; b++) {
        const int x = (int)((b + 0.5) * w / kBands);
        const uint8_t* p = &rgba[((size_t)(h / 2) * width + x) * 4];
        // Green alone is enough for grey bars. Above 200 is a set bit and 55 or less a clear one;
        // a value between them is neither bar colour, so the whole reading is refused instead of
        // giving a wrong number.
        const int g = p[1];
        if (g > 200)
            n |= (int64_t)1 << b;
        else if (g > 55)
            return -1;
    }
    return n;
}

// Nearest-rank quantile for q from 0 to 1, returning a value from the set without interpolating.
// Works on a copy, so the caller's order stays, and an empty set gives 0.0.
double Quantile(std::vector<double> values, double q, bool absolute)
{
    if (values.empty())
        return 0.0;
    if (absolute)
        for (double& v : values)
            v = std::fabs(v);
    // Plain less-than is not a valid sort order once a NaN is among the values.
    std::sort(values.begin(), values.end(), Num::LessNanLast<double>);
    // Five values at q 0.5 give floor(2.5) = 2, the third smallest.
    const size_t at = std::min(values.size() - 1, (size_t)std::floor(q * (double)(values.size() - 1) + 0.5));
    return values[at];
}

// Uses process-wide environment variables, clock and tick driver, so runs must not overlap. A
// missing folder or an output that does not show sets error; a ring that never fills returns early
// without one and without measurements.
Result Run(const Options& o)
{
    Result r;
    SeamPins::HardwareThreads threads(o.hardwareThreads);
    char dir[] = "/tmp/tw_pe_soak_XXXXXX";
    if (!mkdtemp(dir)) {
        r.error = "no temporary folder";
        return r;
    }
    const std::string trace = std::string(dir) + "/trace.txt";
    setenv(pe::kTraceEnv, trace.c_str(), 1);
    setenv(pe::kTestDisplayEnv, "1", 1);
    PE_SetMainWindow();

    // A global points at this driver, so it is static to keep that address valid. Being shared by
    // successive runs, it has its fields set anew each time, before PE_Show.
    static pe::TickDriver s_driver;
    s_driver.period = 1.0 / o.refreshHz;
    s_driver.jitter = o.jitter;
    s_driver.seed = 20261217;
    s_driver.manual = false;
    pe::g_tickDriverForTests = &s_driver;

    // The clock is given the address of this local, so each return from here on first clears it
    // with PE_SetClock(nullptr).
    std::atomic<int64_t> counter{0};
    PE_SetClock(&counter);
    if (!PE_Show(pe::kTestDisplayId)) {
        PictureStatus st;
        PE_GetStatus(st);
        r.error = std::string("the output did not show: ") + st.error;
        pe::g_tickDriverForTests = nullptr;
        PE_SetClock(nullptr);
        return r;
    }
    // The simulated card's true speed: 100 ppm gives 48004.8 counts a second, while the transport
    // still states 48000. The picture therefore has to follow the counter, not the host clock.
    const double rate = 48000.0 * (1.0 + o.ppm * 1e-6);
    // As the user would: the output is up, stopped at the start, before play
    // is pressed (a software renderer's first draw compiles its shader).
    PictureTransport t;
    t.generation = 424242;
    t.sampleRate = 48000;
    t.hostTime = pe::HostSec();
    PE_Publish(t);
    if (!o.movie.empty())
        PE_Open(o.movie.c_str());
    else
        SetBlankRing(o.seconds);
    // Waits for the first drawings and for frame 0 in the ring. A software
    // renderer compiles its shader on the first draw and the decoder opens
    // the movie beside it, each seconds on a loaded machine; the bound only
    // keeps a decoder that never fills the ring from hanging the run.
    const double warmEnd = pe::HostSec() + 120.0;
    bool drawn = false, ready = false;
    for (;;) {
        drawn = drawn || pe::S().counters[(int)PictureCounter::FramesPresented].load() >= 3;
        ready = o.movie.empty();
        {
            std::lock_guard<std::mutex> lock(pe::S().ringLock);
            ready = ready || pe::RingSlotAt(pe::S(), 0.0) >= 0;
        }
        if ((drawn && ready) || pe::HostSec() > warmEnd)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only the ring decides here. A run that timed out with too few drawings still goes on.
    if (!ready) {
        // A decoder that never fills the ring: nothing to play.
        PE_Hide();
        PE_Open(nullptr);
        PE_SetClock(nullptr);
        pe::g_tickDriverForTests = nullptr;
        unsetenv(pe::kTraceEnv);
        unsetenv(pe::kTestDisplayEnv);
        unlink(trace.c_str());
        rmdir(dir);
        return r;
    }
    // Zero of the audio time, taken after the warm-up so that shader and decoder start-up do not
    // count.
    const double t0 = pe::HostSec();
    Worker counterThread("soak counter");
    counterThread.Start([&] {
        // The stand-in for the sound card's counter runs as a sound server's
        // threads do: a busy machine that held it up would stop the audio
        // clock the picture is judged against, not the picture.
        ThreadPriority::RaiseToInteractive();
        const double step = (double)o.burst / 48000.0;
        double next = t0;
        while (!counterThread.Cancelled()) {
            // The count comes from the host clock, not from the number of wake-ups, so a late
            // wake-up catches up. It is then rounded down to whole bursts: with a burst of 480, 12
            // ms is 576 counts and shows as 480.
            const int64_t c = (int64_t)std::floor((pe::HostSec() - t0) * rate);
            counter.store(c / o.burst * o.burst, std::memory_order_release);
            // Advancing from the planned time instead of the actual one keeps sleep overruns from
            // adding up.
            next += step;
            const double wait = next - pe::HostSec();
            if (wait > 0.0)
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    });
    // The reference for the errors below: the ideal audio time without the counter's burst steps.
    // At 100 ppm, ten host seconds after t0 are 10.001 s.
    auto audioTime = [&](double t) { return (t - t0) * rate / 48000.0; };
    t.generation++;
    t.playing = true;
    t.hostTime = t0;
    PE_Publish(t);

    size_t nextShot = 0;
    std::vector<std::pair<double, double>> shotTimes; // host seconds around each capture
    // Ends at the asked length once the shots are taken, or five seconds later at the latest.
    for (;;) {
        const double now = pe::HostSec();
        // Shots a slow machine fell behind on are still taken, while playing.
        if (now >= t0 + o.seconds && (nextShot >= o.shotsAt.size() || now >= t0 + o.seconds + 5.0))
            break;
        // The main window publishes the transport every frame: the mixer's playhead.
        t.playhead = (double)counter.load() / 48000.0;
        t.hostTime = now;
        PE_Publish(t);
        if (o.movie.empty())
            FeedBlankRing(pe::S().targetTime.load());
        {
            pe::State& s = pe::S();
            std::lock_guard<std::mutex> lock(s.ringLock);
            const int ready = pe::RingOccupancy(s);
            r.ringDecoded = r.ringDecoded || ready > 0;
            // The first second is left out, so the ring's state at the start of play does not set
            // the extremes.
            if (now > t0 + 1.0) {
                r.ringMin = std::min(r.ringMin, ready);
                r.ringMax = std::max(r.ringMax, ready);
            }
        }
        // Only the next shot is looked at, at most one a pass, so shotsAt must be in ascending
        // order.
        if (nextShot < o.shotsAt.size() && now >= t0 + o.shotsAt[nextShot]) {
            Shot shot;
            std::vector<uint8_t> rgba;
            int w = 0, h = 0;
            const double before = pe::HostSec();
            const bool taken = OutputWindow::ScreenImage(rgba, w, h);
            const double after = pe::HostSec();
            if (taken) {
                shot.number = FrameIndexFromScreen(rgba, w, h);
                // The output window's part of the screen only.
                const int ow = std::min(w, pe::kTestDisplayWidth), oh = std::min(h, pe::kTestDisplayHeight);
                std::vector<uint8_t> out((size_t)ow * oh * 4);
                // Copied row by row because the screen image's rows may be wider than the
                // window's.
                for (int y = 0; y < oh; y++)
                    memcpy(&out[(size_t)y * ow * 4], &rgba[(size_t)y * w * 4], (size_t)ow * 4);
                shot.png = o.shotPrefix + "_" + std::to_string(nextShot + 1) + ".png";
                Window::WritePng(shot.png, out, ow, oh);
            }
            // A failed capture is recorded too, which keeps shots and shotTimes in step.
            r.shots.push_back(shot);
            shotTimes.push_back({before, after});
            nextShot++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before PE_Hide, because a thread's entry under /proc vanishes when it ends.
    r.cpu = PictureThreadCpu();
    r.presentLatency = pe::S().presentLatency.load();
    // The output goes down first, while the counter and tick driver it uses are still in place;
    // only then are they stopped and detached.
    PE_Hide();
    counterThread.Stop();
    PE_SetClock(nullptr);
    pe::g_tickDriverForTests = nullptr;
    unsetenv(pe::kTraceEnv);
    unsetenv(pe::kTestDisplayEnv);
    if (!o.movie.empty())
        PE_Open(nullptr);

    PictureStatus st;
    PE_GetStatus(st);
    r.presented = (int64_t)st.counters[(int)PictureCounter::FramesPresented];
    r.late = (int64_t)st.counters[(int)PictureCounter::FramesLate];
    r.seeks = (int64_t)st.counters[(int)PictureCounter::DecoderSeeks];
    r.decoded = (int64_t)st.counters[(int)PictureCounter::FramesDecoded];
    r.queued = (int64_t)st.counters[(int)PictureCounter::FramesQueued];
    r.maxRingWaitMs = PictureCounterValue(st, PictureCounter::MaxRingWaitMs);
    r.maxUploadMs = PictureCounterValue(st, PictureCounter::MaxUploadMs);

    std::vector<PLine> ps;
    std::vector<VLine> vs;
    ReadTrace(trace, ps, vs);
    unlink(trace.c_str());
    rmdir(dir);

    int64_t drawnPlaying = 0;
    for (const PLine& p : ps)
        drawnPlaying += p.now >= t0;
    // Asks for nine tenths of the nominal refreshes since t0: 10 s at 60 Hz needs 540 drawings.
    r.keptUp = (double)drawnPlaying >= 0.9 * o.seconds * o.refreshHz;
    int64_t lastIndex = -1;
    for (const PLine& p : ps) {
        if (p.index < 0 || !p.running)
            continue;
        r.running++;
        // The picker's hysteresis keeps a frame at most one past its boundary
        // and never steps back while running.
        const double f = p.media * 24.0;
        // A media time of 1.02 s is 24.48 frames, so 23, 24 and 25 pass while 22 and 26 count as
        // off.
        r.indexOff += p.index < lastIndex || (double)p.index > f + 1.0 || (double)p.index < f - 2.0;
        lastIndex = p.index;
        // The frame's time must also match its index within 1 ms, a small part of the 41.7 ms
        // frame.
        r.notExact += !(p.exact && std::fabs(p.frameTime - (double)p.index / 24.0) < 1e-3);
        // The estimate has settled a quarter second after the counter first moved.
        if (p.now > t0 + 0.5) {
            // Positive means the picture is ahead of the sound. This one judges the clock estimate
            // alone.
            r.syncError.push_back(p.media - audioTime(p.onScreen));
            // Uses the start of the frame shown, so even a perfect clock trails by up to one frame
            // here.
            r.frameError.push_back(p.frameTime - audioTime(p.onScreen));
        }
    }
    for (const VLine& v : vs)
        r.lags.push_back(v.presented - v.onScreen);
    // The picture on screen during a capture: the one committed last before
    // it began, or one committed while it ran. Black (no frame) reads as 0.
    for (size_t i = 0; i < r.shots.size() && i < shotTimes.size(); i++) {
        const auto [from, to] = shotTimes[i];
        const PLine* last = nullptr;
        std::vector<const PLine*> candidates;
        for (const PLine& p : ps) {
            if (p.done <= from)
                last = &p;
            else if (p.done <= to)
                candidates.push_back(&p);
        }
        if (last)
            candidates.push_back(last);
        for (const PLine* p : candidates) {
            // Rounded because the trace holds decimal seconds: 1.0417 s becomes frame 25. An
            // unreadable capture, numbered -1, matches no drawing.
            const int64_t shown = p->frameTime < 0.0 ? 0 : (int64_t)std::llround(p->frameTime * 24.0);
            if (shown == r.shots[i].number)
                r.shots[i].presented = true;
        }
    }
    return r;
}

} // namespace PictureSoak
