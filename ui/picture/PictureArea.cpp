/*
 * Draws the movie area of the main window and takes its clicks. DrawPictureArea clears the record
 * of the last frame, opens a child window and then layers its content: the picture or a load icon,
 * and over it either the loading card or the soundtrack badge. Clicks load or unload nothing here;
 * they leave a path, a flag or a menu command in ui for a later frame to act on. The helpers note
 * the rectangles they drew in shared statics, which LastRect and LastDrewFrame report until the
 * next draw.
 */
#include "ui/picture/PictureArea.h"

#include "audio/cache/AudioMixerState.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/UILayout.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Screen rectangles (x0, y0, x1, y1) indexed by part. They are zeroed at the start of each draw,
// so a zero rectangle means the part wasn't drawn in the last frame.
ImVec4 s_picRects[(int)PictureArea::Part::COUNT];
bool s_picDrewFrame = false;

void PicMark(PictureArea::Part part, ImVec2 min, ImVec2 max) { s_picRects[(int)part] = ImVec4(min.x, min.y, max.x, max.y); }

// A palette colour at a fractional alpha (0.47 is 120 of 255).
ImU32 PicAlpha(ImU32 colour, float alpha) { return Col::WithAlpha(colour, (int)std::lround(alpha * 255.0f)); }

// Pushes something even for a null font, so callers can pop without checking what they passed.
void PicPushFont(ImFont* font)
{
    ImGui::PushFont(font ? font : ImGui::GetFont());
}

// The unload and picture-out buttons share their look: a dim face that
// lights up under the pointer.
void PicPushButtonColours(ImU32 hovered, ImU32 held)
{
    // Pushes four colours, so each use must be followed by PopStyleColor(4).
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 77));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, held);
    ImGui::PushStyleColor(ImGuiCol_Text, PicAlpha(Col::TextMid, 0.6f));
}

// True as soon as one display doesn't hold the main window. An empty list gives false, which hides
// the picture-out button.
bool PicOtherDisplay()
{
    for (const PictureDisplay& d : g_pictureDisplays)
        if (!d.hasMainWindow)
            return true;
    return false;
}

// The movie at the playhead, fitted and centred, with its buttons.
void PicDrawPicture(ImDrawList* dl, ImVec2 wp, float areaW, float areaH)
{
    // Stopped, the picture follows the playhead; playing, it follows the
    // audio clock and a seek here would fight it. Outside the movie the area
    // is black and nothing is decoded; at its very end the last frame is
    // asked for, since a seek to the end itself never lands on a frame and
    // would decode again every frame.
    const float movieEnd = video.offset + video.duration;
    // Both ends count as inside, so a playhead resting exactly on the end still shows the last
    // frame rather than black.
    const bool inside = ui.playhead >= video.offset && ui.playhead <= movieEnd;
    if (!ui.playing && inside) {
        // One frame before the end. With an offset of 10 s, a duration of 5 s and 25 fps, movieEnd
        // is 15 and lastFrame 14.96, so a playhead at 15 seeks to 14.96. Without a frame rate the
        // end itself is used, which avoids a division by zero.
        const float lastFrame = video.fps > 0.0f ? movieEnd - 1.0f / video.fps : movieEnd;
        // The time passed is on the timeline, offset included. The outer max matters for a movie
        // shorter than one frame, where lastFrame would lie before its start.
        VideoSeek(video, std::max(video.offset, std::min(ui.playhead, lastFrame)));
    }

    const ImVec2 fit = PictureArea::FittedSize((float)video.width, (float)video.height, areaW, areaH);
    // Rounding the margins puts the picture's top left corner on a whole pixel when the window
    // itself is on one.
    const ImVec2 p0(wp.x + std::round((areaW - fit.x) * 0.5f), wp.y + std::round((areaH - fit.y) * 0.5f));
    const ImVec2 p1(p0.x + fit.x, p0.y + fit.y);
    PicMark(PictureArea::Part::Picture, p0, p1);
    // A position inside the movie isn't enough: without a texture the fitted rectangle is filled
    // with black, and LastDrewFrame stays false.
    if (inside && video.texture) {
        dl->AddImage((ImTextureID)video.texture, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
        s_picDrewFrame = true;
    } else {
        dl->AddRectFilled(p0, p1, Col::VideoBlack);
    }

    PicPushFont(ui.smallFont);
    char info[96];
    std::snprintf(info, sizeof info, "%d\xC3\x97%d, %.1f fps, %.1fs", video.width, video.height, video.fps,
                  video.duration);
    dl->AddText(ImVec2(wp.x + 6.0f, wp.y + areaH - 16.0f), Col::WithAlpha(Col::TextDim, 60), info);

    // Unload, top right.
    const ImGuiStyle& st = ImGui::GetStyle();
    // The flat padding applies to both buttons and is popped after the second. It is pushed inside
    // the small font, so the two pops at the end must keep their opposite order.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x, 0.0f));
    const float unloadX = areaW - 22.0f;
    ImGui::SetCursorPos(ImVec2(unloadX, 4.0f));
    PicPushButtonColours(PicAlpha(Col::DestructiveHeaderHover, 0.6f), PicAlpha(Col::DestructiveHeaderHover, 0.8f));
    if (ImGui::Button("\xC3\x97##unloadvideo")) {
        // Playback is stopped in the interface's flag and in the mixer's, so neither carries on
        // while the unload request waits.
        ui.playing = false;
        mixer.playing.exchange(false);
        // The picture intake of the next frame closes it.
        ui.closeVideoRequest = true;
    }
    ImGui::PopStyleColor(4);
    // GetItemRectMin and GetItemRectMax describe the last submitted item, so the mark has to come
    // before another widget is added.
    PicMark(PictureArea::Part::Unload, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (ImGui::IsItemHovered())
        ThemedTooltip("Unload video");

    // Picture out, left of it, only when there is another screen to send to.
    if (PE_Supported() && !ui.pictureEngineDisabled && PicOtherDisplay()) {
        // Room for the longest UTF-8 character, four bytes, and its terminating zero.
        char glyph[5];
        Utf8Into(0xF26C, glyph);
        // The width is worked out beforehand because the button is placed by its right edge, 4 px
        // left of Unload. In an area of 400 with padding 4 and a glyph of 12, Unload starts at
        // 378, w is 20 and the button spans 354 to 374.
        const float w = 2.0f * st.FramePadding.x + ImGui::CalcTextSize(glyph).x;
        ImGui::SetCursorPos(ImVec2(unloadX - 4.0f - w, 4.0f));
        char label[24];
        std::snprintf(label, sizeof label, "%s##picturesend", glyph);
        PicPushButtonColours(PicAlpha(Col::Accent, 0.43f), PicAlpha(Col::Accent, 0.67f));
        if (ImGui::Button(label, ImVec2(w, 0.0f)))
            ui.pendingMenuTag = Cmd::PictureOutput; // the dispatch of the next frame shows it
        ImGui::PopStyleColor(4);
        PicMark(PictureArea::Part::PictureOut, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered())
            ThemedTooltip("Picture out (V)");
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
}

// No picture: a large film icon that opens one.
void PicDrawLoadIcon(ImDrawList* dl, ImVec2 wp, float areaW, float areaH)
{
    ImFont* font = ui.headingFont ? ui.headingFont : ImGui::GetFont();
    const float size = (ui.headingFont ? ui.headingFont->FontSize : ImGui::GetFontSize()) * 1.5f;
    char glyph[5];
    Utf8Into(0xF008, glyph);
    // Measured at the enlarged size it is drawn with, so the clickable box matches the visible
    // icon. The position is relative to the child window; the window's screen origin is added for
    // the draw list.
    const ImVec2 gs = font->CalcTextSizeA(size, FLT_MAX, 0.0f, glyph);
    const ImVec2 at(std::round((areaW - gs.x) * 0.5f), std::round((areaH - gs.y) * 0.5f));
    ImGui::SetCursorPos(at);
    // ImGui asserts on an invisible button of zero size, which a font without this glyph could
    // otherwise cause, hence the minimum of 1.
    const bool clicked = ImGui::InvisibleButton("##loadVideoIcon", ImVec2(std::max(gs.x, 1.0f), std::max(gs.y, 1.0f)));
    const bool held = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
    PicMark(PictureArea::Part::LoadIcon, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Held is tested before hovered, since a pressed icon is normally hovered too and would never
    // reach its brightest colour.
    const ImU32 colour = held ? Col::Text : hovered ? Col::WithAlpha(Col::TextMid, 200) : Col::WithAlpha(Col::TextDim, 80);
    dl->AddText(font, size, ImVec2(wp.x + at.x, wp.y + at.y), colour, glyph);
    if (hovered)
        ThemedTooltip("Load video");
    if (clicked) {
        // The picture intake of the next frame loads it; a cancelled panel leaves nothing.
        if (char* path = VideoOpenFileDialog()) {
            // The path is handed over before the buffer, which belongs to this function, is freed.
            ui.droppedVideoPath = path;
            std::free(path);
        }
    }
}

// A load runs: a dark card over whatever is there, with its progress.
void PicDrawLoadingCard(ImDrawList* dl, ImVec2 wp, float areaW, float areaH)
{
    // The cover is translucent, so a movie already shown stays faintly visible beneath it.
    dl->AddRectFilled(wp, ImVec2(wp.x + areaW, wp.y + areaH), IM_COL32(0, 0, 0, 170));

    PicPushFont(ui.bodyFont);
    char glyph[5];
    Utf8Into(0xF008, glyph);
    const char* text = "Loading picture";
    const float gw = ImGui::CalcTextSize(glyph).x, tw = ImGui::CalcTextSize(text).x;
    const float lineH = ImGui::GetTextLineHeight();
    // The card hangs on this middle line: the text sits one line height above it, the bar 20 px
    // below and the file name under the bar.
    const float midY = wp.y + std::round(areaH * 0.5f);
    const float lineX = wp.x + std::round((areaW - (gw + 10.0f + tw)) * 0.5f);
    dl->AddText(ImVec2(lineX, midY - lineH), PicAlpha(Col::TextDim, 0.47f), glyph);
    dl->AddText(ImVec2(lineX + gw + 10.0f, midY - lineH), Col::TextMid, text);
    ImGui::PopFont();

    const float p = PictureArea::CardProgress(VideoLoadProgress());
    const float barW = std::min(0.45f * areaW, 220.0f);
    // The 40 px are kept for the percentage right of the bar, so both look centred together. An
    // area 400 wide gives a bar of 180 starting at (400 - 180 - 40) / 2 = 90; from about 489 on,
    // the bar stays at 220.
    const ImVec2 b0(wp.x + std::round((areaW - barW - 40.0f) * 0.5f), midY + 20.0f);
    const ImVec2 b1(b0.x + barW, b0.y + 4.0f);
    dl->AddRectFilled(b0, b1, Col::WithAlpha(Col::TextDim, 40), 2.0f);
    if (p * barW > 0.5f)
        dl->AddRectFilled(b0, ImVec2(b0.x + p * barW, b1.y), Col::WithAlpha(Col::Accent, 200), 2.0f);
    PicMark(PictureArea::Part::LoadBar, b0, b1);

    PicPushFont(ui.smallFont);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%d%%", (int)std::lround(100.0f * p));
    dl->AddText(ImVec2(b1.x + 8.0f, b0.y - 4.0f), Col::TextDim, pct);

    const std::string& path = ui.videoLoadPath;
    if (!path.empty()) {
        // Either kind of slash ends the folder part, so "a/b\\c.mov" shows as "c.mov". A path
        // without a slash is shown whole.
        const size_t slash = path.find_last_of("/\\");
        const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        const float wrap = areaW - 6.0f;
        // A long name wraps instead of being cut. The minimum of 1 is needed because ImGui takes a
        // wrap width of zero or less as no wrapping.
        const ImVec2 ns = ImGui::CalcTextSize(name, nullptr, false, std::max(wrap - 6.0f, 1.0f));
        const float x = std::max(std::round((areaW - ns.x) * 0.5f), 6.0f);
        const ImVec2 n0(wp.x + x, b0.y + 16.0f);
        // The wrap width here is never narrower than the measured text as long as the area is wide
        // enough for the margins. For an area of 300 and a name 100 wide, x is 100 and 194 remain,
        // so the lines break as they were measured.
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), n0, PicAlpha(Col::TextDim, 0.43f), name, nullptr,
                    std::max(wrap - x, 1.0f));
        PicMark(PictureArea::Part::LoadName, n0, ImVec2(n0.x + ns.x, n0.y + ns.y));
    }
    ImGui::PopFont();
}

// The movie's sound is being decoded for the guide track.
void PicDrawSoundtrackBadge(ImDrawList* dl, ImVec2 wp, float areaH)
{
    const float p = VideoRefAudioProgress(video);
    // Written as a negated comparison so that a NaN is turned away along with negative values,
    // which mean there is no progress to show.
    if (!(p >= 0.0f))
        return;
    PicPushFont(ui.smallFont);
    char glyph[5];
    Utf8Into(0xF028, glyph);
    char text[64];
    std::snprintf(text, sizeof text, "%s  Reading soundtrack %d%%", glyph, (int)std::lround(100.0f * std::min(p, 1.0f)));
    const ImVec2 ts = ImGui::CalcTextSize(text);
    // The 14 px are the badge's 6 px of inner height plus a margin of 8, so its lower edge ends 8
    // px above the area's.
    const ImVec2 b0(wp.x + 8.0f, wp.y + areaH - ts.y - 14.0f);
    const ImVec2 b1(b0.x + ts.x + 12.0f, b0.y + ts.y + 6.0f);
    dl->AddRectFilled(b0, b1, IM_COL32(0, 0, 0, 150), 4.0f);
    dl->AddText(ImVec2(b0.x + 6.0f, b0.y + 3.0f), Col::WithAlpha(Col::TextMid, 220), text);
    PicMark(PictureArea::Part::Badge, b0, b1);
    ImGui::PopFont();
}

} // namespace

namespace PictureArea {

// The largest size with the movie's proportions that fits the area. The negated tests also catch
// NaN, so an unknown size gives an empty rectangle instead of a division by zero.
ImVec2 FittedSize(float w, float h, float areaW, float areaH)
{
    if (!(w > 0.0f) || !(h > 0.0f) || !(areaW > 0.0f) || !(areaH > 0.0f))
        return ImVec2(0.0f, 0.0f);
    // The wider shape is limited by the width, the other by the height. 1920 by 1080 in an area of
    // 800 by 600 compares 1.78 with 1.33 and gives 800 by 450; 1000 by 1000 gives 600 by 600.
    const float a = w / h, b = areaW / areaH;
    return a > b ? ImVec2(areaW, areaW / a) : ImVec2(areaH * a, areaH);
}

// NaN is handled first because clamp would pass it through: its comparisons with both limits are
// false.
float CardProgress(float p) { return std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f); }

ImVec4 LastRect(Part part) { return s_picRects[(int)part]; }

bool LastDrewFrame() { return s_picDrewFrame; }

} // namespace PictureArea

// Expects the main window to be current, since the area is placed relative to it, just below the
// title.
void DrawPictureArea(const UILayout& l)
{
    for (ImVec4& r : s_picRects)
        r = ImVec4(0, 0, 0, 0);
    s_picDrewFrame = false;

    const float areaW = l.pictureW, areaH = l.topH;
    ImGui::SetCursorPos(ImVec2(0.0f, l.titleH));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::VideoBlack);
    ImGui::BeginChild("##video_area", ImVec2(areaW, areaH), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The background is drawn by BeginChild, so the colour can go at once and doesn't reach child
    // windows opened later.
    ImGui::PopStyleColor();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 wp = ImGui::GetWindowPos();
    dl->AddLine(ImVec2(wp.x + areaW - 0.5f, wp.y), ImVec2(wp.x + areaW - 0.5f, wp.y + areaH), Col::Border);
    PicMark(PictureArea::Part::Area, wp, ImVec2(wp.x + areaW, wp.y + areaH));

    if (ui.dragHasVideo)
        dl->AddRect(ImVec2(wp.x + 3.0f, wp.y + 3.0f), ImVec2(wp.x + areaW - 3.0f, wp.y + areaH - 3.0f),
                    Col::WithAlpha(Col::Accent, 180), 6.0f, 0, 2.0f);

    // State 1 is a running load. The picture stays underneath while its replacement loads, but the
    // load icon is left out, so a second file can't be picked from it meanwhile. The badge waits
    // too, as it would lie on top of the card.
    const bool loading = ui.videoLoadState == 1;
    if (l.pictureShown)
        PicDrawPicture(dl, wp, areaW, areaH);
    else if (!loading)
        PicDrawLoadIcon(dl, wp, areaW, areaH);
    if (loading)
        PicDrawLoadingCard(dl, wp, areaW, areaH);
    else if (l.pictureShown)
        PicDrawSoundtrackBadge(dl, wp, areaH);

    // The helpers leave the cursor wherever their last widget was. Going back to the corner and
    // adding an item of the full size gives the window the same content extent whichever of them
    // ran.
    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
    ImGui::Dummy(ImVec2(areaW, areaH));
    ImGui::EndChild();
}
