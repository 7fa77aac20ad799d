// The REAPER session export run whole, from the job's settings through the
// driver and the project writer to a kept delivery: what lands in the
// folder, read back by our own readers and the outside WAV readers; what the
// ledger and the delivered-clip keys name once the join has dropped its
// channel files; the folder after a fault at every file operation and after
// kills at random points; cancel; handles, varispeed and fill pieces.
#include "tests/export/job/ExportJobSupport.h"

#include "documents/PrintLedger.h"
#include "export/DeliveredClipKey.h"
#include "export/interchange/ReaperMarkers.h"
#include "export/interchange/RppTokens.h"
#include "export/interchange/RppWriter.h"
#include "export/interchange/TrackListImport.h"
#include "model/SoundFile.h"
#include "model/TextCodecs.h"
#include "tests/export/aaf/AAFTestFile.h"
#include "tests/support/WavChunks.h"
#include "tests/support/WavFixture.h"
#include "tests/support/TestLayout.h"

#include <glib.h>
#include <sndfile.h>

using namespace JobTest;

namespace {

// Short clips keep the file operations of a whole run few.
constexpr double kJrSeconds = 0.1;
const char* const kJrChannelEnds[6] = {".L.wav", ".C.wav", ".R.wav", ".Ls.wav", ".Rs.wav", ".LFE.wav"};

// One layer with its cached render; mono unless stereo.
void JrLayer(LayerList& results, int bus, double start, double seconds, float amp, int eventIdx,
             const char* name, bool stereo)
{
    ResultBlock r;
    r.name = name;
    // Not on disk and not known missing: the clip ships its cached render.
    r.filepath = std::string("/media/gone/") + name + ".wav";
    r.group = bus;
    r.track = 0;
    r.fmt = stereo ? 1 : 0;
    r.eventIdx = eventIdx;
    r.startTime = (float)start;
    r.duration = (float)seconds;
    results.push_back(r);

    CachedAudio b;
    b.uid = r.uid;
    b.start = (float)start;
    b.duration = (float)seconds;
    b.frames = (int32_t)std::lround(seconds * kRate);
    b.bus = bus;
    b.resultIndex = (int32_t)results.size() - 1;
    b.eventIndex = eventIdx;
    b.stereo = stereo;
    b.left.resize((size_t)b.frames);
    const double f = 110.0 * (double)results.size();
    for (int i = 0; i < b.frames; i++)
        b.left[(size_t)i] = amp * (float)std::sin(2 * M_PI * f * i / kRate);
    if (stereo) {
        b.right.resize((size_t)b.frames);
        for (int i = 0; i < b.frames; i++)
            b.right[(size_t)i] = amp * (float)std::sin(2 * M_PI * 1.5 * f * i / kRate);
    }
    mixer.blocks.push_back(std::move(b));
}

void JrBus(TrackLayout& L, int k, const char* name, int tracks, int fmt, const char* label)
{
    L.buses[k] = TrackLayout::Bus{};
    SetTestBus(L.buses[k], name, tracks, {{tracks, fmt, label}});
}

// Three mono clips on two buses (FX: Door and Slam overlapping, Amb: Wind)
// and a stereo clip on the 5.1 track of a third bus (Surround: Rain), one
// event each; amp changes the bytes, never the names.
void JrMakeSession(float amp = 0.1f)
{
    mixer.blocks.clear();
    mixer.sampleRate = kRate;
    mixer.cacheReady = true;
    for (auto& g : mixer.busGain)
        g = 1.0f;
    mixer.masterGain = 1.0f;
    TrackLayout L;
    L.busCount = 3;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    JrBus(L, 0, "FX", 2, 0, "mono");
    JrBus(L, 1, "Amb", 1, 0, "mono");
    JrBus(L, 2, "Surround", 1, 2, "5.1");
    eng.trackLayout = L;
    std::vector<SyncEvent> events(4);
    const float times[4] = {1.0f, 1.0625f, 2.0f, 3.0f};
    for (size_t i = 0; i < events.size(); i++) {
        events[i].time = times[i];
        events[i].duration = (float)kJrSeconds;
    }
    eng.events = events;
    LayerList results;
    JrLayer(results, 0, 1.0, kJrSeconds, amp, 0, "Door", false);
    JrLayer(results, 0, 1.0625, kJrSeconds, amp, 1, "Slam", false);
    JrLayer(results, 1, 2.0, kJrSeconds, amp, 2, "Wind", false);
    JrLayer(results, 2, 3.0, kJrSeconds, amp, 3, "Rain", true);
    eng.results = results;
    eng.totalDuration = 6.0f;
    ui.projectSampleRate = kRate;
}

std::shared_ptr<RPPSessionExtras> JrExtras()
{
    auto x = std::make_shared<RPPSessionExtras>();
    x->busGains = {1.0f, 0.5f, 1.0f};
    x->busMutes = {0, 0, 1};
    x->busColors = {0xC03020, 0x2040C0, 0};
    x->masterVolume = 0.8f;
    x->blockColors = {0x102030, 0x405060}; // shorter than the blocks: the job sizes it
    x->eventNames = {"Door", "Slam", "Wind", "Door"};
    x->videoName = "Picture.mov";
    x->videoStart = 0.0;
    x->videoLength = 6.0;
    return x;
}

// The REAPER delivery of the session into dir (AAF when reaper is false).
ExportJobSettings JrSettings(const std::string& dir, bool reaper = true)
{
    ExportJobSettings s = Settings(dir);
    s.exportFormatWAV = false;
    s.exportAAFMarkers = true;
    s.exportAAFMultichannelTracks = true;
    s.fps = 25.0f;
    s.startTime = 3600.0f;
    s.handleDuration = 0.5f;
    if (reaper)
        s.reaperExtras = JrExtras();
    return s;
}

std::vector<std::string> JrNames(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool JrEndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string JrJoin(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += x + " | ";
    return s;
}

std::string JrSha256(const std::string& bytes)
{
    gchar* h = g_compute_checksum_for_data(G_CHECKSUM_SHA256, (const guchar*)bytes.data(), bytes.size());
    std::string s = h;
    g_free(h);
    return s;
}

// Relative path -> sha256 of every file under dir ("/" ends a folder).
using JrTree = std::map<std::string, std::string>;
JrTree JrHashes(const std::string& dir)
{
    JrTree t;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().string().substr(dir.size());
        t[it->is_directory() ? rel + "/" : rel] =
            it->is_directory() ? std::string() : JrSha256(TestEnv::ReadBytes(it->path().string()));
    }
    return t;
}

std::string JrTreeNames(const JrTree& t)
{
    std::string s;
    for (const auto& [k, v] : t)
        s += k + " ";
    return s;
}

// One item of the written project, as its lines say.
struct JrItem {
    std::string track, name, file;
    double position = 0, length = 0, offset = 0;
    double fadeIn = 0, fadeOut = 0, fadeInCurve = 0, fadeOutCurve = 0;
    int fadeInShape = -1, fadeOutShape = -1;
};

// The audio items of a project text, in file order, read with the line
// cutter the marker and track-list readers share.
std::vector<JrItem> JrItems(const std::string& text)
{
    std::vector<JrItem> items;
    std::string track;
    int depth = 0, itemDepth = -1, trackDepth = -1;
    bool wave = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const std::vector<std::string> t = RppTokens(line);
        if (t.empty())
            continue;
        if (t[0] == ">") {
            if (depth == itemDepth) {
                if (wave)
                    wave = false;
            }
            depth--;
            if (depth < itemDepth)
                itemDepth = -1;
            continue;
        }
        if (t[0][0] == '<') {
            depth++;
            if (t[0] == "<TRACK")
                trackDepth = depth;
            if (t[0] == "<ITEM") {
                itemDepth = depth;
                items.push_back(JrItem{});
                items.back().track = track;
            }
            if (t[0] == "<SOURCE" && t.size() > 1 && t[1] == "WAVE" && itemDepth >= 0)
                wave = true;
            continue;
        }
        if (depth == trackDepth && t[0] == "NAME" && t.size() > 1)
            track = t[1];
        if (itemDepth < 0 || items.empty())
            continue;
        JrItem& it = items.back();
        auto num = [&](size_t k) { return k < t.size() ? std::strtod(t[k].c_str(), nullptr) : NAN; };
        if (depth == itemDepth) {
            if (t[0] == "POSITION")
                it.position = num(1);
            else if (t[0] == "LENGTH")
                it.length = num(1);
            else if (t[0] == "SOFFS")
                it.offset = num(1);
            else if (t[0] == "NAME" && t.size() > 1)
                it.name = t[1];
            else if (t[0] == "FADEIN") {
                it.fadeInShape = (int)num(1);
                it.fadeIn = num(2);
                it.fadeInCurve = num(6);
            } else if (t[0] == "FADEOUT") {
                it.fadeOutShape = (int)num(1);
                it.fadeOut = num(2);
                it.fadeOutCurve = num(6);
            }
        } else if (wave && t[0] == "FILE" && t.size() > 1) {
            it.file = t[1];
        }
    }
    // The picture item has no WAVE source.
    items.erase(std::remove_if(items.begin(), items.end(), [](const JrItem& i) { return i.file.empty(); }),
                items.end());
    return items;
}

// The text keeps ten decimals: a sample position within their rounding.
bool JrOnGrid(double seconds) { return std::fabs(seconds * kRate - std::round(seconds * kRate)) < 1e-5; }

struct JrSf {
    SF_INFO info{};
    std::vector<float> data; // interleaved
};
JrSf JrRead(const std::string& path)
{
    JrSf out;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
    if (!f)
        return out;
    out.data.resize((size_t)(out.info.frames * out.info.channels));
    sf_readf_float(f, out.data.data(), out.info.frames);
    sf_close(f);
    return out;
}

std::string JrIXML(const std::string& path)
{
    SoundFileReader r(path);
    std::string text = r.sf ? ReadIXMLChunk(r.sf) : std::string();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

struct ExportJobReaper : ExportJobRun {
    void SetUp() override
    {
        ExportJobRun::SetUp();
        g_exportAAFFake = nullptr;
        m_sleep = g_ledgerSleepMs;
        g_ledgerSleepMs = [](int) {};
    }
    void TearDown() override
    {
        g_ledgerSleepMs = m_sleep;
        ExportJobRun::TearDown();
    }
    void (*m_sleep)(int) = nullptr;
};

} // namespace

// [SECTION] the delivery and its readings

TEST_F(ExportJobReaper, AWholeRunDeliversAProjectOurReadersReadBack)
{
    // The same session delivered as AAF first keeps the channel files the
    // REAPER delivery joins, under the same names (pinned sources).
    const std::string aafDir = TestEnv::MakeScratchDir("job-rpp-aaf");
    const std::string dir = TestEnv::MakeScratchDir("job-rpp");
    std::string rppLine, aafLine;
    for (bool reaper : {false, true}) {
        SeamPins::RandomBytes random(0x5eed0170u);
        SeamPins::Clocks clocks;
        JrMakeSession();
        testing::internal::CaptureStdout();
        RunJob(JrSettings(reaper ? dir : aafDir, reaper));
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ui.exportDone.load());
        ASSERT_FALSE(ui.exportFailed.load()) << Status() << "\n" << log;
        (reaper ? rppLine : aafLine) = Status();
        if (reaper) {
            EXPECT_NE(log.find("[RPP] wrote '" + dir + "/Reel/Reel.RPP' (4 items, 4 tracks, 4 regions, 1 joined files)"),
                      std::string::npos)
                << log;
        }
    }
    // The project and its four audio files (the joined one, not its channels).
    EXPECT_EQ(rppLine.rfind("Exported Reel, 5 files", 0), 0u) << rppLine;
    EXPECT_NE(TimingLog().find("REAPER session + essence"), std::string::npos) << TimingLog();

    const std::string session = dir + "/Reel";
    const std::string audio = session + "/Audio Files";
    EXPECT_EQ(JrNames(session), (std::vector<std::string>{"Audio Files", "Reel delivery.txt", "Reel.RPP",
                                                          "Reel.twprints.json"}));
    const std::vector<std::string> aafAudio = JrNames(aafDir + "/Reel/Audio Files");
    const std::vector<std::string> rppAudio = JrNames(audio);
    std::vector<std::string> channelFiles, singles, joined;
    for (const std::string& n : aafAudio) {
        bool channel = false;
        for (const char* end : kJrChannelEnds)
            channel = channel || JrEndsWith(n, end);
        (channel ? channelFiles : singles).push_back(n);
    }
    for (const std::string& n : rppAudio)
        if (std::find(aafAudio.begin(), aafAudio.end(), n) == aafAudio.end())
            joined.push_back(n);
    ASSERT_EQ(channelFiles.size(), 6u) << JrJoin(aafAudio);
    ASSERT_EQ(singles.size(), 3u) << JrJoin(aafAudio);
    ASSERT_EQ(joined.size(), 1u) << JrJoin(rppAudio);
    // The single essence and the joined file; no channel file, no temporary.
    std::vector<std::string> want = singles;
    want.push_back(joined[0]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rppAudio, want);
    EXPECT_EQ(joined[0], RppJoinedName(channelFiles[0]));
    for (const std::string& single : singles)
        EXPECT_EQ(TestEnv::ReadBytes(audio + "/" + single), TestEnv::ReadBytes(aafDir + "/Reel/Audio Files/" + single))
            << single;

    // Regions through the marker import's reader: names, and times on the
    // sample grid from the project's start.
    const std::string text = TestEnv::ReadBytes(session + "/Reel.RPP");
    std::vector<RppMarker> markers;
    ASSERT_TRUE(ReadRppMarkersText(text, markers));
    ASSERT_EQ(markers.size(), 4u);
    const char* const regionNames[4] = {"Door 01", "Slam", "Wind", "Door 02"};
    const double starts[4] = {1.0, 1.0625, 2.0, 3.0};
    for (size_t i = 0; i < markers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(markers[i].region);
        EXPECT_EQ(markers[i].name, regionNames[i]);
        EXPECT_DOUBLE_EQ(markers[i].start, starts[i]);
        EXPECT_NEAR(markers[i].end, starts[i] + kJrSeconds, 1e-9);
        EXPECT_TRUE(JrOnGrid(markers[i].start) && JrOnGrid(markers[i].end));
    }
    EXPECT_NE(text.find("\n  PROJOFFS 3600 0 0\n"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\n  TIMEMODE 1 2 -1 25 0 0 -1 0\n"), std::string::npos);
    EXPECT_NE(text.find("\n  MASTER_NCH 6 2\n"), std::string::npos);

    // Folders and lane widths through the track-list import's reader; every
    // FILE path names a file that exists.
    std::vector<RppTrack> tracks;
    ASSERT_TRUE(ReadRppTracks(text, tracks));
    int videos = 0;
    for (const RppTrack& t : tracks) {
        videos += t.videoSources;
        for (const std::string& f : t.audioFiles)
            EXPECT_TRUE(Files::IsRegularFile(session + "/" + f)) << f;
    }
    EXPECT_EQ(videos, 1) << "the movie of the extras";
    const auto decls = RppFoldersToDecls(tracks, [&](const RppTrack& t) { return RppLaneFormat(t, session); });
    ASSERT_EQ(decls.size(), 3u);
    const char* const busNames[3] = {"FX", "Amb", "Surround"};
    const int lanes[3][2] = {{2, 0}, {1, 0}, {1, 2}}; // tracks, format
    for (size_t b = 0; b < decls.size(); b++) {
        SCOPED_TRACE(busNames[b]);
        EXPECT_EQ(decls[b].name, busNames[b]);
        ASSERT_EQ(decls[b].groups.size(), 1u);
        EXPECT_EQ(decls[b].groups[0].n, lanes[b][0]);
        EXPECT_EQ(decls[b].groups[0].fmt, lanes[b][1]);
    }

    // The joined file: six channels in WAV order, the mask of 5.1, the
    // first seat's time, description and iXML, read by every outside reader.
    const std::string joinedPath = audio + "/" + joined[0];
    const JrSf j = JrRead(joinedPath);
    ASSERT_EQ(j.info.channels, 6);
    EXPECT_EQ(j.info.samplerate, kRate);
    EXPECT_EQ(j.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    // File channel c holds the member that RppSeatToWavIndex sends there.
    const char* const wavOrder[6] = {".L.wav", ".R.wav", ".C.wav", ".LFE.wav", ".Ls.wav", ".Rs.wav"};
    std::string seat0;
    for (int c = 0; c < 6; c++) {
        std::string member;
        for (const std::string& n : channelFiles)
            if (JrEndsWith(n, wavOrder[c]))
                member = aafDir + "/Reel/Audio Files/" + n;
        if (c == 0)
            seat0 = member;
        const JrSf m = JrRead(member);
        ASSERT_EQ(m.info.channels, 1) << member;
        ASSERT_EQ(m.info.frames, j.info.frames) << member;
        double worst = 0.0;
        for (sf_count_t f = 0; f < m.info.frames; f++)
            worst = std::max(worst, (double)std::fabs(m.data[(size_t)f] - j.data[(size_t)(f * 6 + c)]));
        EXPECT_EQ(worst, 0.0) << wavOrder[c];
    }
    const std::string bytes = TestEnv::ReadBytes(joinedPath);
    const WavChunks::Walk w = WavChunks::Read(bytes);
    const WavChunks::Chunk* fmt = w.Find("fmt ");
    ASSERT_TRUE(fmt && fmt->size >= 40);
    EXPECT_EQ(WavChunks::Le16(bytes, fmt->offset + 8), 0xFFFE);
    EXPECT_EQ(WavChunks::Le32(bytes, fmt->offset + 8 + 20), 0x3Fu);
    const auto jm = DeliveryTest::Check(joinedPath);
    const auto sm = DeliveryTest::Check(seat0);
    ASSERT_FALSE(jm.empty());
    ASSERT_FALSE(sm.empty());
    EXPECT_EQ(DeliveryTest::First(jm, "fmt.channels"), "6");
    EXPECT_EQ(DeliveryTest::First(jm, "fmt.mask"), "63");
    EXPECT_EQ(DeliveryTest::First(jm, "bext.time_reference"), DeliveryTest::First(sm, "bext.time_reference"));
    EXPECT_EQ(DeliveryTest::First(jm, "bext.description"), DeliveryTest::First(sm, "bext.description"));
    EXPECT_FALSE(DeliveryTest::First(sm, "bext.description").empty());
    EXPECT_EQ(DeliveryTest::First(jm, "bext.time_reference"), std::to_string((3600LL + 3) * kRate));
    const std::string ixml = JrIXML(joinedPath);
    EXPECT_NE(ixml.find("<BWFXML"), std::string::npos) << ixml.substr(0, 200);
    EXPECT_EQ(ixml, JrIXML(seat0));
    if (TestShell::HaveTool("sndfile-info")) {
        const std::string info = TestShell::Run("sndfile-info '" + joinedPath + "'");
        EXPECT_NE(info.find("Channels    : 6"), std::string::npos) << info;
    }
    if (TestShell::HaveTool("ffprobe")) {
        const std::string ff = TestShell::Run("ffprobe -v error -show_streams '" + joinedPath + "'");
        EXPECT_NE(ff.find("\nchannels=6\n"), std::string::npos) << ff;
        EXPECT_NE(ff.find("channel_layout=5.1\n"), std::string::npos) << ff;
    }
    if (TestShell::HaveTool("sox")) {
        const std::string sox = TestShell::Run("sox --i '" + joinedPath + "'");
        EXPECT_NE(sox.find("Channels       : 6"), std::string::npos) << sox;
        EXPECT_NE(sox.find("Precision      : 24-bit"), std::string::npos) << sox;
    }
    if (TestShell::HaveTool("mediainfo")) {
        const std::string mi = TestShell::Run("mediainfo --Output=JSON '" + joinedPath + "'");
        EXPECT_NE(mi.find("\"Channels\": \"6\""), std::string::npos) << mi;
        EXPECT_NE(mi.find("\"ChannelLayout\": \"L R C LFE Lb Rb\""), std::string::npos) << mi;
    }

    // The items: one per single clip and one for the group, every one inside
    // its file.
    const std::vector<JrItem> items = JrItems(text);
    ASSERT_EQ(items.size(), 4u);
    for (const JrItem& it : items) {
        SCOPED_TRACE(it.name);
        const JrSf f = JrRead(session + "/" + it.file);
        ASSERT_GT(f.info.frames, 0) << it.file;
        EXPECT_GE(it.offset, 0.0);
        EXPECT_LE((it.offset + it.length) * kRate, (double)f.info.frames + 1e-6);
    }
}

// [SECTION] what the ledger and the keys name

TEST_F(ExportJobReaper, TheLedgerAndTheKeysNameTheJoinedFile)
{
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-ledger");
    JrMakeSession();
    testing::internal::CaptureStdout();
    RunJob(JrSettings(dir));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(ui.exportFailed.load()) << Status() << "\n" << log;
    // The clocks run here, so the timing log has the writer's share.
    EXPECT_NE(TimingLog().find("REAPER writer"), std::string::npos) << TimingLog();
    const std::string audio = dir + "/Reel/Audio Files";
    const std::vector<std::string> names = JrNames(audio);
    std::string joined;
    for (const std::string& n : names)
        if (JrRead(audio + "/" + n).info.channels == 6)
            joined = n;
    ASSERT_FALSE(joined.empty()) << JrJoin(names);
    // What the join removed: the seat files of the joined file's name.
    const std::string stem = joined.substr(0, joined.size() - 4);
    std::vector<std::string> removed;
    for (const char* end : kJrChannelEnds)
        removed.push_back(stem + end);
    for (const std::string& r : removed)
        EXPECT_FALSE(Files::Exists(audio + "/" + r)) << r;

    // One print: the project's, in the index, the sidecar and the record.
    std::vector<PrintIndexRow> rows, mine;
    ASSERT_TRUE(LedgerLoadIndex(rows));
    for (const PrintIndexRow& r : rows)
        if (r.outputPath.rfind(dir + "/", 0) == 0)
            mine.push_back(r);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].outputPath, dir + "/Reel/Reel.RPP");
    EXPECT_EQ(mine[0].operation, "export_rpp");
    const std::string record = TestEnv::ReadBytes(LedgerDir() + "/" + mine[0].recordPath);
    const std::string sidecar = TestEnv::ReadBytes(dir + "/Reel/Reel.twprints.json");
    const std::string index = TestEnv::ReadBytes(LedgerDir() + "/index.tsv");
    const std::string sources = TestEnv::ReadBytes(LedgerDir() + "/sources.tsv");
    ASSERT_FALSE(record.empty());
    for (const std::string& r : removed) {
        SCOPED_TRACE(r);
        const std::string stemOf = r.substr(0, r.size() - 4);
        for (const std::string* text : {&record, &sidecar, &index, &sources})
            EXPECT_EQ(text->find(stemOf), std::string::npos);
        for (const auto& clip : g_exportDeliveredClips)
            EXPECT_NE(clip.first + ".wav", r) << clip.first;
    }
    // The joined file carries the print: its key is among the delivered
    // clips of the record, its name holds the print token, its broadcast
    // extension the print's reference.
    const std::string key = DeliveredClipKey(joined);
    ASSERT_FALSE(key.empty()) << joined;
    bool keyed = false;
    for (const auto& clip : g_exportDeliveredClips)
        keyed = keyed || clip.first == key;
    EXPECT_TRUE(keyed) << key;
    EXPECT_NE(record.find("\"" + key + "\""), std::string::npos) << record.substr(0, 600);
    EXPECT_NE(joined.find(mine[0].printToken), std::string::npos) << joined << " " << mine[0].printToken;
    const auto m = DeliveryTest::Check(audio + "/" + joined);
    const std::string ref = DeliveryTest::First(m, "bext.originator_reference");
    EXPECT_FALSE(ref.empty());
    EXPECT_NE(record.find(ref), std::string::npos) << ref;
    EXPECT_NE(DeliveryTest::First(m, "bext.coding_history_first").find(mine[0].printToken), std::string::npos);
}

// [SECTION] interrupted at every step

namespace {

int s_jrOps = 0;
int s_jrFailAt = 0;
bool JrFailAtK(FileOps::Op, const std::string&) { return ++s_jrOps == s_jrFailAt; }

// sha256 of a WAV file's decoded samples, empty when it cannot be read.
std::string JrPcmSha(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<int32_t> pcm((size_t)(info.frames * info.channels));
    const sf_count_t got = sf_readf_int(f, pcm.data(), info.frames);
    sf_close(f);
    if (got != info.frames)
        return {};
    return JrSha256(std::string((const char*)pcm.data(), pcm.size() * sizeof(int32_t))) + "/" +
           std::to_string(info.channels);
}

// An earlier REAPER delivery in the folder and the new one over it, under
// the same names: the print token, the GUIDs and the dates are pinned, and
// the two sessions differ only in their levels.
struct JrDelivery {
    std::string dir;
    std::map<std::string, std::string> earlier; // relative path -> bytes
    JrTree before, after;
    std::map<std::string, std::string> afterPcm; // WAV files of the new delivery

    // A run of hundreds of deliveries creates and syncs thousands of small
    // files: the folder goes on a memory file system when the machine has one.
    TestEnv::MemoryScratch scratch;
    explicit JrDelivery(const std::string& hint) : scratch(hint) { dir = scratch.dir; }
    JrDelivery(const JrDelivery&) = delete;
    JrDelivery& operator=(const JrDelivery&) = delete;

    // The new delivery (amp 0.1) or the earlier one (0.3), kept or not.
    static bool Run(const std::string& dir, float amp)
    {
        SeamPins::RandomBytes random(0x5eed0170u);
        SeamPins::Clocks clocks;
        JrMakeSession(amp);
        RunJob(JrSettings(dir));
        return ui.exportDone.load() && !ui.exportFailed.load() && Status().rfind("Exported Reel", 0) == 0;
    }
    void Restore()
    {
        std::filesystem::remove_all(dir);
        for (const auto& [rel, bytes] : earlier)
            TestEnv::WriteBytes(dir + rel, bytes);
    }
    // Makes both deliveries; false when either could not be written.
    bool Prepare()
    {
        std::filesystem::remove_all(dir);
        testing::internal::CaptureStdout();
        bool ok = Run(dir, 0.3f);
        if (ok) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
                if (e.is_regular_file())
                    earlier[e.path().string().substr(dir.size())] = TestEnv::ReadBytes(e.path().string());
            before = JrHashes(dir);
            Restore();
            ok = Run(dir, 0.1f);
        }
        testing::internal::GetCapturedStdout();
        after = JrHashes(dir);
        for (const auto& [rel, sha] : after)
            if (JrEndsWith(rel, ".wav"))
                afterPcm[rel] = JrPcmSha(dir + rel);
        return ok;
    }
    // After the next start's recovery: "earlier", "new", or what is wrong.
    // The WAV writer's late header steps (the bext version, the channel
    // mask, the iXML) are best effort: a file whose step failed ships with
    // the run and the writer logs it. Such a file counts as the new one's
    // when its samples and channel count are the new delivery's.
    std::string Judge(bool kept)
    {
        testing::internal::CaptureStdout();
        RecoverDeliveryFolder(dir);
        testing::internal::GetCapturedStdout();
        const JrTree now = JrHashes(dir);
        if (now == before && !kept)
            return "earlier";
        std::string wrong;
        for (const auto& [rel, sha] : now) {
            if (after.count(rel) && after.at(rel) == sha)
                continue;
            const bool earlierBytes = before.count(rel) && before.at(rel) == sha;
            if (afterPcm.count(rel) && !earlierBytes && JrPcmSha(dir + rel) == afterPcm.at(rel))
                continue;
            wrong += rel + (earlierBytes ? "(earlier) " : after.count(rel) ? "(neither) " : "(stray) ");
        }
        for (const auto& [rel, sha] : after)
            if (!now.count(rel))
                wrong += "missing " + rel + " ";
        if (wrong.empty())
            return "new";
        return (kept ? "kept, but " : "not kept: ") + wrong;
    }
};

} // namespace

// A fault at the k-th file operation for every k of the whole run, then the
// next start's recovery: the earlier delivery or the new one, never a mix
// and never a temporary.
TEST_F(ExportJobReaper, AFaultAtEveryFileOperationLeavesOneDeliveryWhole)
{
    JrDelivery d("job-rpp-every-k");
    ASSERT_TRUE(d.Prepare()) << Status();
    ASSERT_NE(d.after, d.before);
    ASSERT_EQ(JrTreeNames(d.after), JrTreeNames(d.before)) << "the same names";
    // Pinned sources: the new delivery again is byte for byte the same.
    d.Restore();
    testing::internal::CaptureStdout();
    const bool again = JrDelivery::Run(d.dir, 0.1f);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    ASSERT_EQ(d.Judge(true), "new");

    int earlier = 0, fresh = 0, k = 1;
    std::string faults;
    for (bool reached = true; reached && k < 5000; k++) {
        d.Restore();
        s_jrOps = 0;
        s_jrFailAt = k;
        FileOps::g_faultHook = JrFailAtK;
        testing::internal::CaptureStdout();
        const bool kept = JrDelivery::Run(d.dir, 0.1f);
        testing::internal::GetCapturedStdout();
        FileOps::g_faultHook = nullptr;
        reached = s_jrOps >= k;
        const std::string got = d.Judge(kept);
        if (got == "earlier")
            earlier++;
        else if (got == "new")
            fresh++;
        else
            faults += "k=" + std::to_string(k) + ": " + got + " [" + Status() + "]\n";
    }
    EXPECT_EQ(faults, "");
    EXPECT_GT(earlier, 0);
    EXPECT_GT(fresh, 0);
    printf("[REAPER export] a fault at each of %d file operations: %d left the earlier delivery, %d the new\n", k - 2,
           earlier, fresh);
}

// A child running the whole export killed at random points, a few hundred
// times; the next start's recovery then leaves one delivery whole.
TEST_F(ExportJobReaper, KilledAtRandomPointsLeavesOneDeliveryWhole)
{
    JrDelivery d("job-rpp-kill");
    ASSERT_TRUE(d.Prepare()) << Status();
    d.Restore();
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(JrDelivery::Run(d.dir, 0.1f));
    testing::internal::GetCapturedStdout();
    double spread = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() * 1.2;
    std::mt19937 rng(170);
    int old = 0, fresh = 0, finished = 0;
    for (int i = 0; i < 300; i++) {
        if (i >= 60 && i % 20 == 0) {
            if (fresh == 0)
                spread *= 2.0;
            if (old == 0)
                spread *= 0.5;
        }
        d.Restore();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout))
                _exit(2);
            _exit(JrDelivery::Run(d.dir, 0.1f) ? 0 : 1);
        }
        std::uniform_real_distribution<double> delay(0.0, spread);
        usleep((useconds_t)delay(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        finished += done;
        const std::string got = d.Judge(done);
        if (got == "earlier")
            old++;
        else if (got == "new")
            fresh++;
        else
            ADD_FAILURE() << "kill " << i << ": " << got;
        if (HasFailure())
            return;
    }
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
    printf("[REAPER export] 300 kills: %d left the earlier delivery, %d the new (%d runs finished first)\n", old, fresh,
           finished);
}

// [SECTION] a project that cannot be written or put in place

namespace {
std::string s_jrFailPath;
FileOps::Op s_jrFailOp = FileOps::Op::Rename;
bool JrFailOne(FileOps::Op op, const std::string& path) { return op == s_jrFailOp && path == s_jrFailPath; }
bool JrFailRename(FileOps::Op op, const std::string& path)
{
    return op == FileOps::Op::Rename && path == s_jrFailPath;
}
} // namespace

// The writer fails: the line names the REAPER export and the writer's
// reason. The keep fails at the project's own rename: the run is undone
// whole and the line gives the writer's reason for that too. Either way
// the earlier delivery is as it was.
TEST_F(ExportJobReaper, AProjectThatCannotBeWrittenOrSavedGivesTheWritersReason)
{
    JrDelivery d("job-rpp-save");
    ASSERT_TRUE(d.Prepare()) << Status();
    const std::string rpp = d.dir + "/Reel/Reel.RPP";
    struct Case {
        FileOps::Op op;
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {FileOps::Op::Open, ExportPartialPath(rpp),
         "REAPER export failed - no essence files kept - the REAPER project could not be created"},
        {FileOps::Op::Write, ExportPartialPath(rpp),
         "REAPER export failed - no essence files kept - the REAPER project was cut short mid-write"},
        {FileOps::Op::Rename, ExportPartialPath(rpp),
         "Export failed - no files were written - the REAPER project could not be saved"},
        {FileOps::Op::Rename, rpp, "Export failed - no files were written - the REAPER project could not be saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + " at " + c.path);
        d.Restore();
        s_jrFailOp = c.op;
        s_jrFailPath = c.path;
        FileOps::g_faultHook = JrFailOne;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(JrDelivery::Run(d.dir, 0.1f));
        testing::internal::GetCapturedStdout();
        FileOps::g_faultHook = nullptr;
        EXPECT_TRUE(ui.exportFailed.load());
        EXPECT_EQ(Status(), c.line);
        EXPECT_EQ(d.Judge(false), "earlier");
    }
}

// Outside a run the driver's commit is the rename: it fails with the
// writer's reason, the temporary is gone and the channel files stay.
TEST_F(ExportJobReaper, OutsideARunAProjectThatCannotBeSavedKeepsTheChannelFiles)
{
    JrMakeSession();
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-save-alone");
    RPPSessionExtras extras = *JrExtras();
    std::vector<std::string> recipes(eng.events.size());
    std::vector<ExportedFile> files;
    const std::string rpp = dir + "/Reel/Reel.RPP";
    s_jrFailPath = ExportPartialPath(rpp);
    FileOps::g_faultHook = JrFailRename;
    g_exportFailReason.clear();
    // The layers on the delivery's tracks, as the job fits them.
    const FitPlan plan = FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer, kRate, false, true, true);
    ASSERT_TRUE(plan.fitted);
    testing::internal::CaptureStdout();
    const bool ok = ExportAAF(dir, plan.results, mixer, kRate, plan.busNames, true, 0.5f, 25.0f, 3600.0f, false,
                              -1.0f, eng.events, eng.userShapes, true, -1.0f, true, 6.0f, 0.0f, false, nullptr, 0.0f,
                              true, false, "Reel", recipes, files, "1.0", nullptr, nullptr, &plan.layout, true, false,
                              &extras, nullptr);
    testing::internal::GetCapturedStdout();
    FileOps::g_faultHook = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_exportFailReason, "the REAPER project could not be saved");
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(Files::Exists(rpp));
    EXPECT_FALSE(Files::Exists(ExportPartialPath(rpp)));
    int channels = 0;
    for (const std::string& n : JrNames(dir + "/Reel/Audio Files"))
        for (const char* end : kJrChannelEnds)
            channels += JrEndsWith(n, end);
    EXPECT_EQ(channels, 6) << JrJoin(JrNames(dir + "/Reel/Audio Files"));
}

// [SECTION] cancel

namespace {
std::string s_jrCancelAt;
FileOps::Op s_jrCancelOp = FileOps::Op::Open;
bool JrCancelAt(FileOps::Op op, const std::string& path)
{
    if (op == s_jrCancelOp && JrEndsWith(path, s_jrCancelAt))
        g_exportCancel.store(true);
    return false;
}
} // namespace

// Cancel before the writer: the driver says "cancelled" and nothing of the
// new delivery is left. Cancel while the writer writes: the driver asks no
// more (its REAPER variant has no check after the writer) and keeps its
// part, and the job's keep step, which still offers cancel, undoes the run.
// Cancel once the job is past that point: the run keeps.
TEST_F(ExportJobReaper, CancelBeforeAndAfterTheWriter)
{
    JrDelivery d("job-rpp-cancel");
    ASSERT_TRUE(d.Prepare()) << Status();
    struct Case {
        const char* what;
        FileOps::Op op;
        std::string pathEnd;
        const char* reason; // the driver's failure reason
        bool kept;
    };
    const Case cases[] = {
        {"in the clip loop", FileOps::Op::Open, "t000001000.wav.tw-partial", "cancelled", false},
        {"while the project is written", FileOps::Op::Sync, ".RPP.tw-partial", "", false},
        {"past the point of cancelling", FileOps::Op::Open, ".twprints.json.tw-partial", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.Restore();
        s_jrCancelOp = c.op;
        s_jrCancelAt = c.pathEnd;
        FileOps::g_faultHook = JrCancelAt;
        testing::internal::CaptureStdout();
        const bool kept = JrDelivery::Run(d.dir, 0.1f);
        testing::internal::GetCapturedStdout();
        FileOps::g_faultHook = nullptr;
        EXPECT_TRUE(g_exportCancel.load()) << "the cancel came";
        g_exportCancel.store(false);
        EXPECT_EQ(g_exportFailReason, c.reason);
        EXPECT_EQ(kept, c.kept) << Status();
        if (!c.kept) {
            EXPECT_EQ(Status(), "Export cancelled - no files kept");
            EXPECT_TRUE(g_exportCancelled.load());
        }
        EXPECT_EQ(d.Judge(kept), c.kept ? "new" : "earlier");
    }
}

// [SECTION] handles, varispeed and fill pieces

// Clips re-read from their sources with handles, one varispeeded, and a fill
// shipped as its whole source with a piece per chunk: every item's offset
// and length lie inside its file, and the pieces of the fill crossfade.
TEST_F(ExportJobReaper, HandlesVarispeedAndFillPiecesStayInsideTheirFiles)
{
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-handles");
    const std::string ramp = WavFixture::WriteFloat(dir + "/src/ramp.wav", 1, kRate, 10.0, [](int64_t f, int) {
        return (float)((double)(f % 48000) / 96000.0);
    });
    const std::string rain = WavFixture::WriteFloat(dir + "/src/rain.wav", 1, kRate, 0.5, [](int64_t f, int) {
        return (float)(0.2 * std::sin(0.01 * (double)f));
    });
    mixer.blocks.clear();
    mixer.sampleRate = kRate;
    mixer.cacheReady = true;
    TrackLayout L;
    L.busCount = 1;
    for (int i = 0; i < TrackLayout::kMaxBuses; i++)
        L.busOrder[i] = i;
    SetText(L.buses[0].name, sizeof(L.buses[0].name), "FX");
    eng.trackLayout = L;
    std::vector<SyncEvent> events(3);
    LayerList results;
    struct Clip {
        const char* name;
        std::string source;
        double start, seconds, sourceOffset, sourceSeconds, pitch;
        bool fill;
    };
    const Clip clips[] = {
        {"Hit", ramp, 1.0, 1.0, 2.0, 1.0, 0.0, false},
        {"Vari", ramp, 3.0, 1.0, 4.0, 1.5, 12.0 * std::log2(1.5), false},
        {"Rain", rain, 5.0, 30000.0 / kRate, 0.0, 0.5, 0.0, true},
    };
    for (int i = 0; i < 3; i++) {
        const Clip& c = clips[i];
        events[(size_t)i].time = (float)c.start;
        events[(size_t)i].duration = (float)c.seconds;
        JrLayer(results, 0, c.start, c.seconds, 0.1f, i, c.name, false);
        ResultBlock& r = results.back();
        r.filepath = c.source;
        r.track = i;
        r.groupTrack = i;
        r.sourceOffset = (float)c.sourceOffset;
        r.sourceDuration = (float)c.sourceSeconds;
        r.pitchShift = (float)c.pitch;
        if (c.fill) {
            r.procMode = ProcMode::Fill;
            mixer.blocks.back().fillChunks = {{0, 12000, 0}, {4000, 10000, 1000}, {2000, 10000, 1000}};
        }
    }
    eng.events = events;
    eng.results = results;
    eng.totalDuration = 8.0f;
    ExportJobSettings s = JrSettings(dir);
    s.busNames = {"FX"};
    s.reaperExtras->eventNames = {"Hit", "Vari", "Rain"};
    testing::internal::CaptureStdout();
    RunJob(s);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(ui.exportFailed.load()) << Status() << "\n" << log;
    EXPECT_EQ(Status().find("from cache"), std::string::npos) << "every clip re-read from its source: " << Status();

    const std::string session = dir + "/Reel";
    const std::vector<JrItem> items = JrItems(TestEnv::ReadBytes(session + "/Reel.RPP"));
    ASSERT_EQ(items.size(), 5u) << "Hit, Vari and three pieces of Rain";
    std::vector<const JrItem*> pieces;
    for (const JrItem& it : items) {
        SCOPED_TRACE(it.name);
        const JrSf f = JrRead(session + "/" + it.file);
        ASSERT_EQ(f.info.channels, 1) << it.file;
        EXPECT_GE(it.offset, 0.0);
        EXPECT_GT(it.length, 0.0);
        EXPECT_LE((it.offset + it.length) * kRate, (double)f.info.frames + 1e-3) << it.file;
        if (it.name.find("Rain") != std::string::npos)
            pieces.push_back(&it);
        else
            EXPECT_GT(it.offset, 0.0) << "a head handle";
    }
    // Hit: a 0.5 s handle each side of its second of source.
    const JrItem& hit = items[0];
    EXPECT_NEAR(hit.offset, 0.5, 1e-9);
    EXPECT_EQ(JrRead(session + "/" + hit.file).info.frames, 2 * kRate);
    ASSERT_EQ(pieces.size(), 3u);
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        SCOPED_TRACE(i);
        const JrItem& a = *pieces[i];
        const JrItem& n = *pieces[i + 1];
        EXPECT_EQ(a.file, n.file);
        EXPECT_EQ(a.track, n.track);
        const double v = a.position + a.length - n.position;
        EXPECT_NEAR(v, 1000.0 / kRate, 1e-9) << "the chunks overlap by their crossfade";
        EXPECT_NEAR(a.fadeOut, v, 1e-9);
        EXPECT_EQ(a.fadeOutShape, 5);
        EXPECT_DOUBLE_EQ(a.fadeOutCurve, 0.5);
        EXPECT_NEAR(n.fadeIn, v, 1e-9);
        EXPECT_EQ(n.fadeInShape, 5);
        EXPECT_DOUBLE_EQ(n.fadeInCurve, -0.5);
    }
}

// [SECTION] source channels with fold comps

// The driver with source channels on and fold comps given (the job never
// passes both): one line counts the comps, and the project holds the
// session's clips only.
TEST_F(ExportJobReaper, SourceChannelsLeaveTheFoldCompsOut)
{
    JrMakeSession();
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-comps");
    std::vector<CachedAudio> comps(2);
    for (size_t i = 0; i < comps.size(); i++) {
        comps[i].resultIndex = (int32_t)(eng.results.size() + i);
        comps[i].frames = 4800;
        comps[i].left.assign(4800, 0.25f);
    }
    RPPSessionExtras extras = *JrExtras();
    std::vector<std::string> recipes(eng.events.size());
    std::vector<ExportedFile> files;
    const std::vector<std::string> buses = {"FX", "Amb", "Surround"};
    g_exportFailReason.clear();
    testing::internal::CaptureStdout();
    const bool ok = ExportAAF(dir, eng.results, mixer, kRate, buses, true, 0.5f, 25.0f, 3600.0f, false, -1.0f,
                              eng.events, eng.userShapes, true, -1.0f, true, 6.0f, 0.0f, false, nullptr, 0.0f, true,
                              true, "Reel", recipes, files, "1.0", &comps, nullptr, nullptr, true, false, &extras,
                              nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << g_exportFailReason << "\n" << log;
    const std::string line =
        "[Export] AAF: source-native channels is on - fold comps are not exported. 2 comp(s) ignored.\n";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].kind, "rpp");
    const std::vector<JrItem> items = JrItems(TestEnv::ReadBytes(dir + "/Reel/Reel.RPP"));
    std::set<std::string> names;
    for (const JrItem& it : items) {
        names.insert(it.name.substr(it.name.find('_', it.name.find('_') + 1) + 1, 4));
        EXPECT_TRUE(Files::IsRegularFile(dir + "/Reel/" + it.file)) << it.file;
    }
    EXPECT_EQ(names, (std::set<std::string>{"Door", "Slam", "Wind", "Rain"}));
    EXPECT_EQ(JrNames(dir + "/Reel"), (std::vector<std::string>{"Audio Files", "Reel.RPP"}));
}

// [SECTION] the channel files go at the keep

// Over an earlier AAF delivery of the same session, whose channel files
// carry the names the join reads: a REAPER run that is undone leaves them
// byte for byte; one that keeps ends with no file under those names, and
// without the AAF that named them.
TEST_F(ExportJobReaper, JoinedChannelFilesGoOnlyWhenTheRunKeeps)
{
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-over-aaf");
    auto run = [&](bool reaper, float amp) {
        SeamPins::RandomBytes random(0x5eed0170u);
        SeamPins::Clocks clocks;
        JrMakeSession(amp);
        testing::internal::CaptureStdout();
        RunJob(JrSettings(dir, reaper));
        testing::internal::GetCapturedStdout();
        return !ui.exportFailed.load() && Status().rfind("Exported Reel", 0) == 0;
    };
    ASSERT_TRUE(run(false, 0.3f)) << Status();
    const JrTree aaf = JrHashes(dir);
    std::vector<std::string> channels;
    for (const auto& [rel, sha] : aaf)
        for (const char* end : kJrChannelEnds)
            if (JrEndsWith(rel, end))
                channels.push_back(rel);
    ASSERT_EQ(channels.size(), 6u) << JrTreeNames(aaf);

    s_jrFailPath = ExportPartialPath(dir + "/Reel/Reel.RPP");
    FileOps::g_faultHook = JrFailRename;
    EXPECT_FALSE(run(true, 0.1f));
    FileOps::g_faultHook = nullptr;
    testing::internal::CaptureStdout();
    RecoverDeliveryFolder(dir);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(JrHashes(dir), aaf) << "undone: the AAF delivery's channel files are untouched";

    ASSERT_TRUE(run(true, 0.1f)) << Status();
    const JrTree now = JrHashes(dir);
    for (const std::string& c : channels)
        EXPECT_EQ(now.count(c), 0u) << c;
    const std::string joined = RppJoinedName(channels[0].substr(channels[0].rfind('/') + 1));
    EXPECT_EQ(JrRead(dir + "/Reel/Audio Files/" + joined).info.channels, 6) << joined;
    EXPECT_EQ(now.count("/Reel/Reel.aaf"), 0u) << "it named the channel files, so it went with them";
    for (const auto& [rel, sha] : now)
        EXPECT_EQ(rel.find(".tw-"), std::string::npos) << rel;
}

// [SECTION] no session left naming a file that is gone

namespace {

// The files every session file in a session folder names, with whether each
// exists: a REAPER project's items and picture, an AAF's essence (its master
// mobs, named after their files).
std::string JrMissingLinks(const std::string& session)
{
    std::string missing;
    for (const std::string& n : JrNames(session)) {
        if (JrEndsWith(n, ".RPP")) {
            std::vector<RppTrack> tracks;
            if (!ReadRppTracks(TestEnv::ReadBytes(session + "/" + n), tracks))
                missing += n + " unreadable ";
            for (const RppTrack& t : tracks)
                for (const std::string& f : t.audioFiles)
                    if (!Files::IsRegularFile(session + "/" + f))
                        missing += n + ": " + f + " ";
        } else if (JrEndsWith(n, ".aaf")) {
            const std::string tree = AAFTestFile::Tree(session + "/" + n);
            const std::string head = "MasterMob name=\"";
            int mobs = 0;
            for (size_t at = 0; (at = tree.find(head, at)) != std::string::npos; mobs++) {
                at += head.size();
                const std::string f = tree.substr(at, tree.find('"', at) - at);
                if (!Files::IsRegularFile(session + "/Audio Files/" + f))
                    missing += n + ": " + f + " ";
            }
            if (mobs == 0)
                missing += n + " names no essence ";
        }
    }
    return missing;
}

} // namespace

// A delivery over an earlier one of the other kind, under the same names
// (pinned sources): the earlier session file goes with the delivery it
// belonged to when the run keeps, and is back byte for byte when the run is
// undone; after either, every session file left names only files that exist.
TEST_F(ExportJobReaper, AnEarlierSessionOfTheOtherKindGoesWithItsDelivery)
{
    struct Case {
        const char* what;
        bool firstReaper;
        std::vector<std::string> earlierOnly; // session files the new delivery does not write
        std::string written;
    };
    const Case cases[] = {
        {"REAPER over AAF and Pro Tools", false, {"Reel.aaf", "Reel.ptx"}, "Reel.RPP"},
        {"AAF over REAPER", true, {"Reel.RPP"}, "Reel.aaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = TestEnv::MakeScratchDir("job-rpp-other-kind");
        const std::string session = dir + "/Reel";
        auto run = [&](bool reaper, float amp) {
            SeamPins::RandomBytes random(0x5eed0170u);
            SeamPins::Clocks clocks;
            JrMakeSession(amp);
            testing::internal::CaptureStdout();
            RunJob(JrSettings(dir, reaper));
            testing::internal::GetCapturedStdout();
            return !ui.exportFailed.load() && Status().rfind("Exported Reel", 0) == 0;
        };
        ASSERT_TRUE(run(c.firstReaper, 0.3f)) << Status();
        // No Pro Tools session can be written here: one stands beside the
        // AAF as an earlier delivery would have left it.
        if (!c.firstReaper)
            ASSERT_TRUE(TestEnv::WriteBytes(session + "/Reel.ptx", "an earlier Pro Tools session"));
        EXPECT_EQ(JrMissingLinks(session), "");
        const JrTree earlier = JrHashes(dir);

        // Undone at the keep (the new session cannot be put in place).
        s_jrFailPath = ExportPartialPath(session + "/" + c.written);
        FileOps::g_faultHook = JrFailRename;
        EXPECT_FALSE(run(!c.firstReaper, 0.1f));
        FileOps::g_faultHook = nullptr;
        testing::internal::CaptureStdout();
        RecoverDeliveryFolder(dir);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(JrHashes(dir), earlier) << "undone: the earlier delivery whole";

        // Kept.
        ASSERT_TRUE(run(!c.firstReaper, 0.1f)) << Status();
        const std::vector<std::string> names = JrNames(session);
        for (const std::string& gone : c.earlierOnly)
            EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
        EXPECT_EQ(std::count(names.begin(), names.end(), c.written), 1) << JrJoin(names);
        EXPECT_EQ(JrMissingLinks(session), "");
        for (const auto& [rel, sha] : JrHashes(dir))
            EXPECT_EQ(rel.find(".tw-"), std::string::npos) << rel;
    }
}

// [SECTION] a joined file that cannot get its channel mask

namespace {
bool JrMaskFails(const std::string& path) { return JrEndsWith(path, ".wav.tw-partial"); }
} // namespace

// The joined 5.1 file's mask rewrite fails: the run fails with that reason
// instead of shipping the file without its layout, and the earlier delivery
// is there byte for byte.
TEST_F(ExportJobReaper, AFailedMaskRewriteFailsTheRunAndKeepsTheEarlierDelivery)
{
    JrDelivery d("job-rpp-mask");
    ASSERT_TRUE(d.Prepare()) << Status();
    std::string joined;
    for (const auto& [rel, sha] : d.after)
        if (JrEndsWith(rel, ".wav") && JrRead(d.dir + rel).info.channels == 6)
            joined = rel.substr(rel.rfind('/') + 1);
    ASSERT_FALSE(joined.empty());
    d.Restore();
    g_wavMaskRewriteFault = JrMaskFails;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(JrDelivery::Run(d.dir, 0.1f));
    const std::string log = testing::internal::GetCapturedStdout();
    g_wavMaskRewriteFault = nullptr;
    EXPECT_TRUE(ui.exportFailed.load());
    EXPECT_EQ(Status(), "REAPER export failed - no essence files kept - the channel layout of a joined file could "
                        "not be written (" + joined + ")")
        << log;
    EXPECT_EQ(Status().find("Exported"), std::string::npos);
    EXPECT_EQ(JrHashes(d.dir), d.before) << "before any recovery";
    EXPECT_EQ(d.Judge(false), "earlier");
}

// [SECTION] the picture where it lies

// The movie lies outside the delivery: the picture item names it by its
// absolute path, which exists; a movie in the session's folder is named by
// its file name, found there.
TEST_F(ExportJobReaper, ThePictureItemNamesAMovieThatExists)
{
    const std::string dir = TestEnv::MakeScratchDir("job-rpp-movie");
    const std::string cut = TestEnv::MakeScratchDir("job-rpp-movie-cut");
    ASSERT_TRUE(TestEnv::WriteBytes(cut + "/Picture.mov", "a movie"));
    ASSERT_TRUE(Files::MakeDirs(dir + "/Reel"));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Reel/Picture.mov", "a movie"));
    struct Case {
        const char* what;
        std::string movie, file;
    };
    const Case cases[] = {
        {"elsewhere", cut + "/Picture.mov", cut + "/Picture.mov"},
        {"beside the project", dir + "/Reel/Picture.mov", "Picture.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JrMakeSession();
        ExportJobSettings s = JrSettings(dir);
        s.reaperExtras->videoPath = c.movie;
        testing::internal::CaptureStdout();
        RunJob(s);
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(ui.exportFailed.load()) << Status();
        const std::string text = TestEnv::ReadBytes(dir + "/Reel/Reel.RPP");
        std::string file;
        bool video = false;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::vector<std::string> t = RppTokens(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
            if (t.size() > 1 && t[0] == "<SOURCE")
                video = t[1] == "VIDEO";
            else if (video && t.size() > 1 && t[0] == "FILE")
                file = t[1];
        }
        EXPECT_EQ(file, c.file);
        EXPECT_TRUE(Files::IsRegularFile(file[0] == '/' ? file : dir + "/Reel/" + file)) << file;
    }
}
