#include "ui/inspector/ClipFileRow.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryState.h"
#include "model/UIState.h"
#include "ui/inspector/ClipSourceView.h"
#include "ui/inspector/InspectorRows.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace {

std::unordered_map<std::string, ClipMeta>& ClipMetaCache()
{
    // Never emptied: a path is read once per run.
    static std::unordered_map<std::string, ClipMeta> s_clipMetaCache;
    return s_clipMetaCache;
}

int s_clipMetaReads = 0;

std::string ClipFileStem(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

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

const ClipMeta& ClipMetaFor(const std::string& path)
{
    auto& cache = ClipMetaCache();
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second;
    ClipMeta meta;
    AudioFileInfo info;
    s_clipMetaReads++;
    // The library's reader: format, bext description and iXML texts, read
    // with its bounded chunk reads. Its analysis result does not matter here.
    AnalyzeAudioFile(path, info, nullptr);
    if (info.duration > 0.0f && info.channels > 0 && info.sampleRate > 0.0f) {
        meta.duration = info.duration;
        meta.sampleRate = info.sampleRate;
        meta.channels = info.channels;
        meta.bitDepth = info.bitDepth;
        meta.description = info.description;
        meta.keywords = info.keywords;
        meta.readOk = true;
    }
    return cache.emplace(path, std::move(meta)).first->second;
}

int ClipMetaReads() { return s_clipMetaReads; }

bool ClipMetaShown(const std::string& path, ClipMeta& out)
{
    out = ClipMetaFor(path);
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
    if (out.description == ClipFileStem(path))
        out.description.clear();
    return true;
}

std::string ClipFormatLine(const ClipMeta& meta)
{
    char dur[32], rate[32], chBuf[16];
    const float d = std::isfinite(meta.duration) ? std::max(meta.duration, 0.0f) : 0.0f;
    if (d >= 3600.0f) {
        const long s = (long)d;
        snprintf(dur, sizeof(dur), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else if (d >= 60.0f) {
        const int s = (int)d;
        snprintf(dur, sizeof(dur), "%d:%02d.%d", s / 60, s % 60, (int)((d - (float)s) * 10.0f));
    } else {
        snprintf(dur, sizeof(dur), "%.2fs", d);
    }
    const float sr = std::isfinite(meta.sampleRate) ? meta.sampleRate : 0.0f;
    if (sr >= 1000.0f) {
        const float k = sr / 1000.0f;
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
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", path.c_str());

    ClipMeta meta;
    if (!ClipMetaShown(path, meta))
        return;
    PlaceInspectorRow(m);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::TextUnformatted(ClipFormatLine(meta).c_str());
    ImGui::PopStyleColor();

    PlaceInspectorRow(m);
    const float rowY = ImGui::GetCursorPosY();
    const float below = panelHeight - m.pad - m.bs - m.gap - rowY;
    const float h = std::round(std::clamp(0.55f * below, 84.0f, 170.0f));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    DrawClipSourceView(ei, min, ImVec2(min.x + avail, min.y + h));
    ImGui::Dummy(ImVec2(avail, h));

    if (meta.description.empty() && meta.keywords.empty())
        return;
    PlaceInspectorRow(m);
    const float boxH = std::max(2.5f * ImGui::GetFontSize(), panelHeight - m.pad - m.bs - m.gap - ImGui::GetCursorPosY());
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
    ImGui::EndChild();
}
