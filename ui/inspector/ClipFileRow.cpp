/*
 * Shows the file pinned to an event in the inspector and reads its metadata without holding up the
 * frame. The row asks for the metadata on every draw: a path missing from the cache starts one
 * read on a worker, and a later ask collects the result into the cache. The answer then falls back
 * on the library's record when the file could not be read, and is turned into text. The cache, the
 * single read slot and the worker are function statics shared by the blocking and the off-frame
 * lookups, so a file read by one is found by the other.
 */
#include "ui/inspector/ClipFileRow.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryState.h"
#include "model/UIState.h"
#include "ui/inspector/ClipSourceView.h"
#include "ui/inspector/InspectorRows.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"
#include "platform/Worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace {

// Callers keep references and pointers into this map. They hold because an unordered_map does not
// move its elements when it grows; erasing an entry would break them.
std::unordered_map<std::string, ClipMeta>& ClipMetaCache()
{
    // Never emptied: a path is read once per run.
    static std::unordered_map<std::string, ClipMeta> s_clipMetaCache;
    return s_clipMetaCache;
}

int s_clipMetaReads = 0;

// The read behind ClipMetaFor, callable on any thread: it touches no cache.
ClipMeta ReadClipMeta(const std::string& path,
                      const std::function<void(const std::string&, AudioFileInfo&)>& analyze)
{
    // A failed read returns these defaults with readOk false, and that answer is cached too, so an
    // unreadable file is not opened again on each frame.
    ClipMeta meta;
    AudioFileInfo info;
    // The library's reader: format, bext description and iXML texts, read
    // with its bounded chunk reads. Its analysis result does not matter here.
    if (analyze)
        analyze(path, info);
    else
        AnalyzeAudioFile(path, info, nullptr);
    // NaN fails these comparisons as well, so a broken duration or rate counts as a failed read.
    if (info.duration > 0.0f && info.channels > 0 && info.sampleRate > 0.0f) {
        meta.duration = info.duration;
        meta.sampleRate = info.sampleRate;
        meta.channels = info.channels;
        meta.bitDepth = info.bitDepth;
        meta.description = info.description;
        meta.keywords = info.keywords;
        meta.readOk = true;
    }
    return meta;
}

// One file read off the frame at a time. path is written by the UI thread
// before Start; meta by the body, read by the UI thread after Poll joined.
struct ClipMetaRead {
    // True from a successful Start until the UI thread collects or stops the read. While it is
    // set, the other fields belong to the worker's body.
    bool out = false;
    std::string path;
    std::function<void(const std::string&, AudioFileInfo&)> analyze;
    ClipMeta meta;
};

Worker& ClipMetaWorker()
{
    // Allocated and not deleted, so no destructor runs during static teardown at exit.
    // StopClipMetaRead is what ends the thread.
    static Worker* s_worker = new Worker("clip file read");
    return *s_worker;
}

ClipMetaRead& ClipMetaReadState()
{
    static ClipMetaRead* s_read = new ClipMetaRead();
    return *s_read;
}

std::string ClipFileStem(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // The dot must not come first: "take.01.wav" gives "take.01", while ".wav" stays whole.
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

// Returns either a literal or chBuf itself, so the result is good for as long as the caller's
// buffer is.
const char* ClipChannelName(int channels, char (&chBuf)[16])
{
    switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 4: return "quad";
    case 6: return "5.1";
    case 8: return "7.1";
    default: snprintf(chBuf, sizeof(chBuf), "%dch", channels); return chBuf;
    }
}

} // namespace

std::function<void(const std::string& path, AudioFileInfo& info)> g_clipMetaAnalyze;

const ClipMeta& ClipMetaFor(const std::string& path)
{
    auto& cache = ClipMetaCache();
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second;
    s_clipMetaReads++;
    // Blocks the calling thread on a miss. If the worker is reading the same path, its later
    // emplace leaves this entry in place, so the reference returned here stays good.
    return cache.emplace(path, ReadClipMeta(path, g_clipMetaAnalyze)).first->second;
}

const ClipMeta* ClipMetaReady(const std::string& path)
{
    auto& cache = ClipMetaCache();
    ClipMetaRead& read = ClipMetaReadState();
    Worker& w = ClipMetaWorker();
    // Collecting comes before the lookup, so a read that ended since the last ask is found by this
    // same call.
    if (read.out && w.Poll()) {
        read.out = false;
        // A read the clean exit stopped is not kept: the next ask reads again.
        if (!w.Cancelled()) {
            s_clipMetaReads++;
            cache.emplace(read.path, std::move(read.meta));
        }
        read.meta = ClipMeta();
    }
    auto it = cache.find(path);
    if (it != cache.end())
        return &it->second;
    if (read.out || w.Running())
        return nullptr; // another file is read first; this one is asked again next frame
    // The slot is filled before Start because the body reads it by reference. The hook is copied,
    // so the global can be changed while the body runs.
    read.path = path;
    read.analyze = g_clipMetaAnalyze;
    read.meta = ClipMeta();
    read.out = w.Start([&read, &w] {
        // Built in a local and handed over at the end, so a cancelled read leaves the slot's meta
        // at its defaults.
        ClipMeta meta = ReadClipMeta(read.path, read.analyze);
        if (!w.Cancelled())
            read.meta = std::move(meta);
    });
    if (!read.out)
        return &ClipMetaFor(path); // no thread: read here rather than never
    return nullptr;
}

bool ClipMetaReading() { return ClipMetaReadState().out; }

void StopClipMetaRead()
{
    // The worker has to be joined before the slot is cleared, since its body writes to the same
    // meta.
    ClipMetaWorker().Stop();
    ClipMetaRead& read = ClipMetaReadState();
    read.out = false;
    read.meta = ClipMeta();
}

void JoinClipMetaReadForTests() { ClipMetaWorker().Join(); }

int ClipMetaReads() { return s_clipMetaReads; }

namespace {

bool ClipMetaShownFrom(const std::string& path, const ClipMeta& read, ClipMeta& out)
{
    out = read;
    if (!out.readOk) {
        const AudioFileInfo* lib = sfxLib.FindFileInfo(path);
        if (!lib || !(lib->sampleRate > 0.0f))
            return false;
        out = ClipMeta();
        out.duration = lib->duration;
        out.sampleRate = lib->sampleRate;
        out.channels = lib->channels;
        out.bitDepth = lib->bitDepth;
        out.description = lib->description;
    }
    // A file "Door.wav" described as "Door" would show its name twice, so that description is
    // emptied.
    if (out.description == ClipFileStem(path))
        out.description.clear();
    return true;
}

} // namespace

bool ClipMetaShown(const std::string& path, ClipMeta& out) { return ClipMetaShownFrom(path, ClipMetaFor(path), out); }

ClipMetaState ClipMetaShownOffFrame(const std::string& path, ClipMeta& out)
{
    // While the read is out, the return comes before out is written.
    const ClipMeta* read = ClipMetaReady(path);
    if (!read)
        return ClipMetaState::Reading;
    return ClipMetaShownFrom(path, *read, out) ? ClipMetaState::Shown : ClipMetaState::Unknown;
}

std::string ClipFormatLine(const ClipMeta& meta)
{
    char dur[32], rate[32], chBuf[16];
    // Casting NaN or infinity to an integer below would be undefined, so those count as 0, as does
    // a negative duration.
    const float d = std::isfinite(meta.duration) ? std::max(meta.duration, 0.0f) : 0.0f;
    if (d >= 3600.0f) {
        const long s = (long)d;
        snprintf(dur, sizeof(dur), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else if (d >= 60.0f) {
        const int s = (int)d;
        // Tenths are cut, not rounded: 119.97 s gives "1:59.9", where rounding would produce a
        // tenth digit of 10.
        snprintf(dur, sizeof(dur), "%d:%02d.%d", s / 60, s % 60, (int)((d - (float)s) * 10.0f));
    } else {
        snprintf(dur, sizeof(dur), "%.2fs", d);
    }
    const float sr = std::isfinite(meta.sampleRate) ? meta.sampleRate : 0.0f;
    if (sr >= 1000.0f) {
        const float k = sr / 1000.0f;
        // 48000 Hz gives "48k", 44100 Hz gives "44.1k"; rates below 1000 are printed in full.
        if (k == std::floor(k))
            snprintf(rate, sizeof(rate), "%dk", (int)k);
        else
            snprintf(rate, sizeof(rate), "%.1fk", k);
    } else {
        snprintf(rate, sizeof(rate), "%.0f", sr);
    }
    char line[128];
    snprintf(line, sizeof(line), "%s  %s  %s  %d-bit", dur, rate, ClipChannelName(meta.channels, chBuf),
             meta.bitDepth);
    return line;
}

void DrawClipFileRow(int ei, const InspectorMetrics& m, float panelHeight)
{
    if (!Commands::ValidEvent(ei))
        return;
    const std::string path = Commands::Events()[(size_t)ei].pinnedFile;
    PlaceInspectorRow(m);
    if (path.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
        ImGui::TextUnformatted("No file assigned");
        ImGui::PopStyleColor();
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const float avail = m.contentWidth - m.bs - m.gap;
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
    ImGui::TextUnformatted(FitMiddleWithEllipsis(name.c_str(), avail).c_str());
    ImGui::PopStyleColor();
    // ImGui's hover test refers to the last item submitted, so it has to follow the name directly.
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", path.c_str());

    // The file's first read runs on a worker: the name shows at once, the
    // fields when the read lands.
    ClipMeta meta;
    const ClipMetaState state = ClipMetaShownOffFrame(path, meta);
    if (state == ClipMetaState::Reading) {
        PlaceInspectorRow(m);
        ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
        ImGui::TextUnformatted("Reading file\xE2\x80\xA6");
        ImGui::PopStyleColor();
        return;
    }
    if (state == ClipMetaState::Unknown)
        return;
    PlaceInspectorRow(m);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::TextUnformatted(ClipFormatLine(meta).c_str());
    ImGui::PopStyleColor();

    PlaceInspectorRow(m);
    const float rowY = ImGui::GetCursorPosY();
    const float below = panelHeight - m.pad - m.bs - m.gap - rowY;
    // The view takes 55% of the room left, within limits: 200 px left gives 110, 100 px left gives
    // the minimum of 84.
    const float h = std::round(std::clamp(0.55f * below, 84.0f, 170.0f));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    DrawClipSourceView(ei, min, ImVec2(min.x + avail, min.y + h));
    // The source view puts the cursor back where it found it, so this Dummy is what reserves its
    // space in the layout.
    ImGui::Dummy(ImVec2(avail, h));

    if (meta.description.empty() && meta.keywords.empty())
        return;
    PlaceInspectorRow(m);
    const float boxH = std::max(2.5f * ImGui::GetFontSize(), panelHeight - m.pad - m.bs - m.gap - ImGui::GetCursorPosY());
    // ImGui takes a child width of 0 or less as relative to the remaining space, hence the minimum
    // of 1.
    ImGui::BeginChild("##clipmeta", ImVec2(std::max(avail, 1.0f), boxH), false, ImGuiWindowFlags_NoBackground);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::PushTextWrapPos(0.0f);
    if (!meta.description.empty())
        ImGui::TextUnformatted(meta.description.c_str());
    if (!meta.description.empty() && !meta.keywords.empty())
        ImGui::Spacing();
    if (!meta.keywords.empty())
        ImGui::TextUnformatted(meta.keywords.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // ImGui needs EndChild whatever BeginChild returned, so its result is not tested.
    ImGui::EndChild();
}
