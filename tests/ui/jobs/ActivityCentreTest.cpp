// The activity icon, its popup and the list, drawn headless: ring and badge
// geometry from the draw data, popup size from the window, the list's
// actions and keys through scripted input.
#include "ui/jobs/ActivityIcon.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/ConformJob.h"
#include "export/ExportProgress.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestSession.h"
#include "ui/jobs/Activity.h"
#include "ui/jobs/ActivityList.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Draws the activity icon and its popup in headless frames and judges them by what reaches the
// screen: vertex colours, angles and atlas coordinates, and the rectangles the drawing code
// reports. Notes posted to ui.notes, the export and scan flags and scripted mouse and key input
// drive it. A request flag opens the popup in the next frame, and its actions show up in ui, the
// events and the undo stack. Newer notes stand at the front of ui.notes, while the list puts
// attention notes first, so a row's index and a note's index can differ.
constexpr float kIcon = 28.0f;
// A stroke's end is square to its last chord, not to the radius, so its
// outer corners lie up to about a degree past the arc's end angles.
constexpr float kEndSlack = 1.25f;

struct ActivityCentreTest : testing::Test {
    SeamPins::Clocks clocks;
    ImGuiHarness h;
    // Low in the window, since the popup opens upwards from the icon and needs the room above it.
    ImVec2 iconPos{200.0f, 700.0f};
    ActivityMetrics pm; // inside the popup
    float topLimit = 0.0f;

    void SetUp() override
    {
        ResetSessionForTest();
        sfxLib.scanning = false;
        // Ends a check mark that an earlier test may have started; it would otherwise be drawn in
        // place of the idle icon.
        ui.doneFlashUntil = 0.0;
        Frame(); // forgets a popup an earlier test left open
        pm = PopupMetrics();
    }
    void TearDown() override
    {
        sfxLib.scanning = false;
        ResetSessionForTest();
    }
    // The position and the top limit are read anew each time, so a test moves the icon by changing
    // the member before the next frame.
    void Frame()
    {
        h.Frame([&]() { DrawActivityIcon(iconPos, kIcon, 18.0f, topLimit); });
    }
    bool PopupOpen() const { return ui.activityListOpen; }
    // The request is only a flag that the next frame acts on. A failed ASSERT here leaves this
    // helper but not the test that called it, so the test goes on with a closed popup.
    void Open()
    {
        g_activityOpenRequest = true;
        Frame();
        Frame(); // an auto-sized window shows from its second frame
        ASSERT_TRUE(PopupOpen());
    }
    // Press and release are separate frames, so a key pressed twice counts as two strokes and not
    // as one that is held.
    void Press(ImGuiKey key)
    {
        h.KeyDown(key);
        Frame();
        h.KeyUp(key);
        Frame();
    }
    std::vector<ImDrawVert> Vertices() const
    {
        std::vector<ImDrawVert> out;
        // Without draw data the loop does not run and the result is empty, so a search then finds
        // nothing instead of crashing.
        const ImDrawData* d = h.DrawData();
        for (int i = 0; d && i < d->CmdListsCount; i++)
            out.insert(out.end(), d->CmdLists[i]->VtxBuffer.begin(), d->CmdLists[i]->VtxBuffer.end());
        return out;
    }
    ImVec2 Centre() const
    {
        const ImVec4 r = ActivityIconRect();
        return ImVec2(std::round((r.x + r.z) * 0.5f), std::round((r.y + r.w) * 0.5f));
    }
    // Angles (degrees, clockwise from the right) of the vertices of this colour
    // within the icon's rectangle.
    std::vector<float> AnglesOf(ImU32 colour) const
    {
        std::vector<float> out;
        const ImVec4 r = ActivityIconRect();
        const ImVec2 c = Centre();
        // Screen y grows downwards, so atan2 runs clockwise: 0 is right, 90 the bottom and -90 the
        // top. The angles jump from 180 to -180 at the left, so taking their smallest and largest
        // works only for an arc that does not cross that side.
        for (const ImDrawVert& v : Vertices())
                if (v.col == colour && v.pos.x >= r.x && v.pos.x <= r.z && v.pos.y >= r.y && v.pos.y <= r.w)
                    out.push_back(std::atan2(v.pos.y - c.y, v.pos.x - c.x) * 180.0f / (float)M_PI);
        return out;
    }
    // Vertices of this colour within 4 px of p.
    int CountNear(ImU32 colour, ImVec2 p) const
    {
        int n = 0;
        for (const ImDrawVert& v : Vertices())
                if (v.col == colour && std::fabs(v.pos.x - p.x) <= 4.0f && std::fabs(v.pos.y - p.y) <= 4.0f)
                    n++;
        return n;
    }
    // The badge is centred 4 px inside the icon's top right corner, on whole pixels. The test
    // works this out for itself, so a badge that moves is noticed.
    ImVec2 BadgeAt() const
    {
        const ImVec4 r = ActivityIconRect();
        return ImVec2(std::round(r.z - 4.0f), std::round(r.y + 4.0f));
    }
    // True when a vertex of the last frame samples the atlas at this glyph.
    bool GlyphDrawn(uint32_t cp) const
    {
        // Each loaded font is tried, as the glyph may be in any of them. The lookup without
        // fallback matters: otherwise a missing glyph would be swapped for the replacement
        // character, and that would count as found. The coordinates are copied unchanged into the
        // vertices, so comparing them exactly is right.
        for (ImFont* f : ImGui::GetIO().Fonts->Fonts)
            if (const ImFontGlyph* g = f->FindGlyphNoFallback((ImWchar)cp))
                for (const ImDrawVert& v : Vertices())
                        if (v.uv.x == g->U0 && v.uv.y == g->V0)
                            return true;
        return false;
    }
    // The popup's metrics, as the font inside it gives them (a frame of its
    // own: never while the popup is open, which it would close).
    ActivityMetrics PopupMetrics()
    {
        ActivityMetrics m;
        h.Frame([&]() {
            // The popup's style is in force while the metrics are taken; measured outside it they
            // could differ from what the rows use.
            PopupStyle style;
            m = ActivityMetricsNow();
        });
        return m;
    }
    // Screen centre of a row's cell: rowIndex counts the rows from the list's
    // top (no header), x from the row's left.
    ImVec2 RowPoint(int rowIndex, float x)
    {
        const ActivityMetrics& m = pm;
        const ImVec4 p = ActivityPopupRect();
        // The first row starts 5 px below the popup's top and each row is m.r high. With m.r at
        // 20, row 2 has its centre at 5 + 40 + 10 = 55 px. An opened text under a row pushes the
        // later rows down, which this does not take into account.
        return ImVec2(p.x + x, p.y + 5.0f + m.r * (float)rowIndex + m.r * 0.5f);
    }
    void Click(ImVec2 at)
    {
        h.MoveMouse(at.x, at.y);
        h.MouseDown();
        Frame();
        h.MouseUp();
        Frame();
        // The mouse is moved out of the window so that no hover is left to change what the next
        // frames draw.
        h.MoveMouse(-1000.0f, -1000.0f);
        Frame(); // a table that opened resizes the popup over two frames
        Frame();
    }
    // Builds locked events at 20, 40, 60 s and so on, 2 s long, with the keywords word0, word1 and
    // so on, and one note that lists them. The note refers to events by index from 0, so the event
    // list must be empty before the call.
    static void KeywordNote(int count)
    {
        for (int i = 0; i < count; i++) {
            SyncEvent ev;
            ev.time = 20.0f * (float)(i + 1);
            ev.duration = 2.0f;
            snprintf(ev.keywords, sizeof(ev.keywords), "word%d", i);
            ev.locked = true;
            eng.events.push_back(ev);
        }
        eng.totalDuration = 200.0f;
        UIState::Note& n = PostNote("Keywords not found", NoteKind::Information, std::vector<UIState::Note::Link>(), "kw");
        for (int i = 0; i < count; i++) {
            n.eventMembers.push_back({i, "Event", "word" + std::to_string(i)});
            n.members.push_back(i);
        }
    }
};

TEST_F(ActivityCentreTest, IdleIconIsADimGlyphWithoutBadgeAndTheListSaysNoActivity)
{
    Frame();
    EXPECT_TRUE(GlyphDrawn(0xF828));
    EXPECT_FALSE(GlyphDrawn(0xF00C));
    // The idle glyph's own colour with its own alpha, which tells it from text drawn elsewhere in
    // the dim colour.
    EXPECT_GT(h.CountVertices(Col::WithAlpha(Col::TextDim, 0xE6)), 0);
    EXPECT_EQ(CountNear(Col::Warning, BadgeAt()) + CountNear(Col::Energy, BadgeAt()), 0);
    EXPECT_EQ(ActivityIconTooltip(CurrentActivity()), "Activity");
    Open();
    const ImVec4 p = ActivityPopupRect();
    EXPECT_FLOAT_EQ(p.z - p.x, 360.0f);
    EXPECT_TRUE(h.HasColour(Col::Text)); // "No activity"
}

TEST_F(ActivityCentreTest, MeasuredWorkDrawsAnArcFromTheTopOverItsShare)
{
    ui.exportRunning = true;
    ui.exportProgress = 0.374f;
    snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", "Writing stems");
    Frame();
    const std::vector<float> a = AnglesOf(Col::Text);
    ASSERT_FALSE(a.empty());
    const float lo = *std::min_element(a.begin(), a.end()), hi = *std::max_element(a.begin(), a.end());
    EXPECT_NEAR(lo, -90.0f, kEndSlack);
    // 0.374 x 360 = 134.64 degrees, so the arc runs from -90 at the top to 44.64 and stays clear
    // of the jump at 180. Both ends may be off by the slack, hence twice the slack here.
    EXPECT_NEAR(hi - lo, 134.64f, 2.0f * kEndSlack);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextDim, 0x6E))); // the full ring under it
    EXPECT_TRUE(ui.animating);
    EXPECT_EQ(ActivityIconTooltip(CurrentActivity()), "Writing stems  37%");
}

TEST_F(ActivityCentreTest, UnmeasuredWorkSpinsA108DegreeArc1Point6TimesASecond)
{
    sfxLib.scanning = true;
    // A progress of 0 counts as not measured, so the icon spins instead of drawing an arc of no
    // length.
    sfxLib.scanProgress = 0.0f;
    std::vector<float> starts;
    for (int f = 0; f < 2; f++) {
        // Cleared before each frame, so the check shows that this very frame asked for another
        // one.
        ui.animating = false;
        Frame();
        EXPECT_TRUE(ui.animating);
        const double t = ImGui::GetTime();
        double turns = 1.6 * t;
        // Only the fraction of the turns matters. At 0.5 s that is 0.8 turns, 288 degrees, and
        // from the top at -90 the arc starts at 198.
        const float start = (float)(360.0 * (turns - std::floor(turns))) - 90.0f;
        // Every arc vertex lies within 108 degrees clockwise of the start.
        float widest = 0.0f;
        for (float a : AnglesOf(Col::Text)) {
            // Brings the distance from the start into -2 to 358 degrees. Adding 720 keeps the
            // value positive for fmod, and the shift by 2 keeps a corner just before the start
            // slightly negative: 1 degree early gives -1 and not 359.
            const float d = std::fmod(a - start + 720.0f + 2.0f, 360.0f) - 2.0f;
            EXPECT_GE(d, -kEndSlack);
            EXPECT_LE(d, 108.0f + kEndSlack);
            widest = std::max(widest, d);
        }
        // Also fails if no arc was drawn at all, since widest then stays 0.
        EXPECT_NEAR(widest, 108.0f, kEndSlack);
        starts.push_back(start);
    }
    // One frame turns the arc by 576 degrees times the frame's seconds, for example 9.6 degrees at
    // 60 frames per second. This checks that the speed follows the time and not a fixed step per
    // frame.
    EXPECT_NEAR(std::fmod(starts[1] - starts[0] + 720.0f, 360.0f), 1.6f * 360.0f * h.frameSeconds, 0.01f);
}

TEST_F(ActivityCentreTest, ACompletionShowsTheCheckMarkFor1Point4Seconds)
{
    StatusDone("Saved");
    ui.animating = false;
    Frame();
    EXPECT_TRUE(GlyphDrawn(0xF00C));
    EXPECT_TRUE(ui.animating);
    // 1.3 s is still inside the 1.4 s; the further 0.11 s makes 1.41 s and ends it.
    clocks.Advance(1.3);
    Frame();
    EXPECT_TRUE(GlyphDrawn(0xF00C));
    clocks.Advance(0.11);
    ui.animating = false;
    Frame();
    EXPECT_TRUE(GlyphDrawn(0xF828));
    // Once the mark is gone the icon must stop asking for frames, or the program would go on
    // redrawing while idle.
    EXPECT_FALSE(ui.animating);
}

TEST_F(ActivityCentreTest, AnUnviewedAttentionNoteBadgesTheIconUntilTheListOpens)
{
    PostNote("Read before", NoteKind::Information);
    ui.notes.front().viewed = true;
    PostNote("New info", NoteKind::Information);
    Frame();
    EXPECT_GT(CountNear(Col::Energy, BadgeAt()), 0);
    // The information note is still unviewed here, so both kinds wait at once. There is one badge,
    // and attention takes it over.
    PostNote("Files offline", NoteKind::Attention);
    ui.notes.back().viewed = true;
    Frame();
    EXPECT_GT(CountNear(Col::Warning, BadgeAt()), 0);
    EXPECT_EQ(CountNear(Col::Energy, BadgeAt()), 0);
    Open();
    // Opening the list marks each note as viewed, not just those in sight. That is why the badge
    // is gone once the list is closed again.
    for (const UIState::Note& n : ui.notes)
        EXPECT_TRUE(n.viewed);
    Press(ImGuiKey_Escape);
    EXPECT_FALSE(PopupOpen());
    EXPECT_EQ(CountNear(Col::Warning, BadgeAt()) + CountNear(Col::Energy, BadgeAt()), 0);
}

TEST_F(ActivityCentreTest, PopupKeepsItsMinimumWidthNearTheEdgeAndHeightUnderTheTop)
{
    iconPos = ImVec2(1280.0f - 300.0f, 700.0f);
    PostNote("Saved", NoteKind::Information);
    Open();
    ImVec4 p = ActivityPopupRect();
    EXPECT_FLOAT_EQ(p.z - p.x, 360.0f);
    // The popup's left edge stays at the icon's x of 980 and its width at 360 px, although only
    // 300 px were left to the right of the icon. It is neither shifted nor made narrower.
    EXPECT_FLOAT_EQ(p.x, 980.0f);
    EXPECT_FLOAT_EQ(p.w, 700.0f - 6.0f); // its bottom 6 px above the icon
    Press(ImGuiKey_Escape);

    // Little room above the icon, many notes: 120 px high and the list scrolls.
    iconPos = ImVec2(200.0f, 60.0f);
    // Between this limit and the popup's bottom at 60 - 6 = 54 only 14 px remain, far less than
    // the minimum height of 120, so the minimum wins.
    topLimit = 40.0f;
    for (int i = 0; i < 20; i++)
        PostNote("Note " + std::to_string(i), NoteKind::Information);
    Open();
    p = ActivityPopupRect();
    EXPECT_GE(p.w - p.y, 120.0f - 0.5f);
    ImGuiWindow* rows = nullptr;
    // The list's rows live in a child window whose full name also contains its parent's, so only a
    // part of the name is compared. Active leaves out windows kept from earlier frames that are
    // not drawn now.
    for (ImGuiWindow* w : GImGui->Windows)
        if (strstr(w->Name, "##rows") && w->Active)
            rows = w;
    ASSERT_NE(rows, nullptr);
    EXPECT_GT(rows->ScrollMax.y, 0.0f);
}

TEST_F(ActivityCentreTest, CellsTakeTheFirstTwoTextLinksOrThePrevNextPair)
{
    auto nothing = []() {};
    UIState::Note three;
    three.links = {{"Relink", nothing}, {"Reveal", nothing}, {"Library", nothing}};
    ActivityCells c = ActivityCellsOf(three);
    // There is room for two text cells, so the third link is left out and the first two keep their
    // order.
    EXPECT_EQ(c.kind, 0);
    EXPECT_EQ(c.labelA, "Relink");
    EXPECT_EQ(c.labelB, "Reveal");

    int stepped = 0;
    UIState::Note icons;
    icons.links = {{Utf8(0xF053), [&]() { stepped = -1; }}, {Utf8(0xF054), [&]() { stepped = 1; }}};
    c = ActivityCellsOf(icons);
    // Two icon links become a previous and next pair: no labels, and each link's function sits
    // behind its arrow. The call below shows that the second link is the next one.
    EXPECT_EQ(c.kind, 2);
    EXPECT_TRUE(c.labelA.empty());
    c.iconNext();
    EXPECT_EQ(stepped, 1);

    UIState::Note members;
    members.eventMembers = {{0, "a", "x"}};
    c = ActivityCellsOf(members);
    // A note that lists events gets fixed cells, Select and Library, although it was given no
    // links.
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.labelA, "Select");
    EXPECT_EQ(c.labelB, "Library");
}

TEST_F(ActivityCentreTest, ClearKeepsAttentionAndKeywordNotesAndLinkedOnesNotClearable)
{
    auto nothing = []() {};
    PostNote("Read info", NoteKind::Information);
    ui.notes.front().viewed = true;
    PostNote("Unread info", NoteKind::Information);
    PostNote("Files offline", NoteKind::Attention);
    PostNote("Update available", NoteKind::Information, {{"Download", nothing}}, "update");
    // A note with a link normally stays, but this mark lets it go with the plain ones.
    PostNote("Exported 3 variations", NoteKind::Information, {{"Reveal", nothing}}, "vars").clearable = true;
    PostNote("Keywords not found", NoteKind::Information, std::vector<UIState::Note::Link>(), "kw").eventMembers = {{0, "a", "x"}};
    ClearPlainNotes();
    std::vector<std::string> left;
    for (const UIState::Note& n : ui.notes)
        left.push_back(n.key);
    // Newest first. Whether a plain note was read makes no difference: both go. Files offline
    // stays as an attention note, update for its link and kw for its listed events. A note posted
    // without a key has its title as the key.
    EXPECT_EQ(left, (std::vector<std::string>{"kw", "update", "Files offline"}));
}

TEST_F(ActivityCentreTest, DeferredActionsRunInOrderAfterThePopup)
{
    std::string order;
    PostNote("Gone", NoteKind::Information, "gone");
    DeferActivityClose([&]() { order += "cell;"; });
    DeferActivityDismiss("gone");
    DeferActivityOpen([&]() { order += ui.notes.empty() ? "open-after;" : "open;"; });
    DeferActivityClose([&]() { order += ui.notes.empty() ? "enter;" : "enter-early;"; }, true);
    RunActivityDeferred(-1);
    // The order is fixed by the kind of action and not by the order of the calls. Opening runs
    // first, while the note is still there; the dismissal follows, so the closing action marked
    // true finds the notes empty; the plain closing action comes last although it was queued
    // first.
    EXPECT_EQ(order, "open;enter;cell;");
    RunActivityDeferred(-1); // each runs once
    EXPECT_EQ(order, "open;enter;cell;");
}

TEST_F(ActivityCentreTest, ClearAllKeywordsIsOneUndoStepThatAsksForARebuild)
{
    KeywordNote(3);
    const std::vector<UIState::Note::Member> members = ui.notes[0].eventMembers;
    ui.exportRunning = true; // refused while an export runs
    ClearListedKeywords(members);
    // A refusal has to leave the keywords as they are and put the reason in the status line.
    EXPECT_STREQ(eng.events[0].keywords, "word0");
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    ui.exportRunning = false;

    // The note still lists index 2, which no longer exists. Such a member has to be skipped; using
    // it would reach past the end of the events.
    eng.events.resize(2); // the third event went
    const size_t steps = g_undoStack.size();
    ClearListedKeywords(members);
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(eng.events[i].keywords, "");
        EXPECT_FALSE(eng.events[i].locked);
    }
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    // The rebuild is asked for just the events that were really cleared, so the vanished one is
    // not in the list.
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(ui.projectModified);
    // None of the listed events has its keywords any more, so the note has nothing left to report
    // and is removed.
    ValidateActivityGroups();
    EXPECT_TRUE(ui.notes.empty());
    ASSERT_TRUE(Undo());
    EXPECT_STREQ(eng.events[1].keywords, "word1");
    // One undo brings back the lock together with the keywords, since both were changed in the
    // same step.
    EXPECT_TRUE(eng.events[1].locked);
}

TEST_F(ActivityCentreTest, ALongTitleIsCutAndLosesItsDetail)
{
    const ActivityMetrics& m = pm;
    ActivityRowText t = FitActivityRowText(m, "Saved", "two files", 200.0f);
    EXPECT_EQ(t.title, "Saved");
    EXPECT_EQ(t.detail, "two files");
    t = FitActivityRowText(m, "A very long title that cannot fit in the room of its row", "detail", 120.0f);
    EXPECT_NE(t.title.find("\xE2\x80\xA6"), std::string::npos);
    // As soon as the title has to be cut, the detail is dropped whole and not squeezed in beside
    // it.
    EXPECT_TRUE(t.detail.empty());
    EXPECT_LE(t.titleWidth, 120.0f);
    t = FitActivityRowText(m, "Long title", "detail", 5.0f); // the room is at least 30 px
    EXPECT_FALSE(t.title.empty());
}

// An outcome's line cut at the row's width opens on a click to its whole
// text, wrapped under the row, and the popup grows to hold it; a second click
// closes it. A row whose line shows everything does not open.
TEST_F(ActivityCentreTest, ARowCutAtItsWidthOpensOnAClickToItsWholeText)
{
    const std::string line = "Exported Film PT, 45 files - 1 clip dropped for overlap, Pro Tools session not written: "
                             "the Pro Tools templates in the application are missing or damaged - reinstall it - the "
                             "AAF beside it is complete";
    UIState::Note& n = PostNote("Exported Film PT, 45 files", NoteKind::Attention, std::vector<UIState::Note::Link>(),
                                "export:1");
    // Everything after the first dash, as the title already shows the part before it.
    n.detail = line.substr(line.find(" - ") + 3);
    n.extra = line;
    PostNote("Saved", NoteKind::Information);
    Open();
    const ActivityMetrics& m = pm;
    const ImVec4 closed = ActivityPopupRect();
    const ActivityColumns cols = ActivityColumnsFor(ui.notes, closed.z - closed.x, m);
    // Worked out by the test from the same columns as the row: from 38 px to the title's end, but
    // at least 30 px.
    const float room = std::max(30.0f, cols.titleEnd - 38.0f);
    // Index 1 is the attention note, since Saved was posted later and stands in front of it. In
    // the list the attention note is nevertheless row 0, which is where the click below goes.
    ASSERT_TRUE(ActivityRowHidesText(m, ui.notes[1], room)) << "the line is cut";
    EXPECT_FALSE(ActivityRowHidesText(m, ui.notes[0], room)) << "\"Saved\" shows whole";
    EXPECT_EQ(ActivityFullText(ui.notes[1]), line);

    Click(RowPoint(0, 60.0f)); // the attention row comes first
    ASSERT_TRUE(ui.notes[1].viewOpen);
    const ImVec4 text = ActivityOpenTextRect();
    ASSERT_GT(text.w - text.y, 2.0f * m.s) << "the whole text wraps over lines";
    const ImVec4 open = ActivityPopupRect();
    // The popup must grow by at least the text's height; the 1 px allows for rounding.
    EXPECT_GE(open.w - open.y, closed.w - closed.y + (text.w - text.y) - 1.0f) << "the popup holds it";
    EXPECT_LE(text.z, open.z);
    Click(RowPoint(0, 60.0f));
    EXPECT_FALSE(ui.notes[1].viewOpen);
    EXPECT_EQ(ActivityOpenTextRect().w, 0.0f);
}

TEST_F(ActivityCentreTest, ThePagerStartsAtNoneStepsAndWraps)
{
    KeywordNote(5);
    Open();
    const ActivityMetrics& m = pm;
    const ImVec4 p = ActivityPopupRect();
    const ActivityColumns cols = ActivityColumnsFor(ui.notes, p.z - p.x, m);
    ASSERT_TRUE(cols.hasPager);
    EXPECT_EQ(ui.notes[0].viewIndex, -1); // "0/5"
    // Half of m.b in from the pager's right end, which is its next arrow. The first step goes from
    // none, -1, to the first event and not to the second.
    Click(RowPoint(0, cols.pagerX + cols.pagerW - m.b * 0.5f));
    EXPECT_EQ(ui.notes[0].viewIndex, 0); // "1/5"
    EXPECT_TRUE(ui.notes[0].viewOpen);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_TRUE(PopupOpen());
    Click(RowPoint(0, cols.pagerX + m.b * 0.5f));
    // Going back from the first event wraps to the last of the five. The arrow keys behave
    // differently and stop at the ends.
    EXPECT_EQ(ui.notes[0].viewIndex, 4); // wraps to "5/5"
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{4}));
    EXPECT_TRUE(PopupOpen());

    // "Select" selects every listed event and closes the list.
    Click(RowPoint(0, cols.aX + cols.aW * 0.5f));
    EXPECT_FALSE(PopupOpen());
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2, 3, 4}));
    // The first listed event becomes the anchor, whichever one the pager showed last.
    EXPECT_EQ(ui.selectionAnchor, 0);
}

TEST_F(ActivityCentreTest, ArrowKeysStepThroughTheEventsAndEnterGoesToTheKeywordField)
{
    KeywordNote(5);
    // The view shows 100 s to 130 s, and the first event lies at 20 s to 22 s, so stepping to it
    // has to move the view.
    ui.viewStart = 100.0f;
    ui.viewSpan = 30.0f;
    ui.activeTab = 2;
    Open();
    Press(ImGuiKey_DownArrow);
    EXPECT_TRUE(PopupOpen());
    EXPECT_EQ(ui.notes[0].viewIndex, 0); // "1/5"
    EXPECT_TRUE(ui.notes[0].viewOpen);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(ui.activeTab, 0);
    // A quarter of the 30 s span is left before the event: 20 - 7.5 = 12.5, and the view then ends
    // at 42.5.
    EXPECT_FLOAT_EQ(ui.viewStart, 20.0f - 7.5f); // 20 .. 22 was out of view

    Press(ImGuiKey_DownArrow);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1}));
    EXPECT_FLOAT_EQ(ui.viewStart, 12.5f); // 40 .. 42 is in view
    Press(ImGuiKey_UpArrow);
    // The first press goes from the second event to the first, and this one has nowhere further to
    // go.
    Press(ImGuiKey_UpArrow); // clamped at the first
    EXPECT_EQ(ui.notes[0].viewIndex, 0);

    EXPECT_FALSE(ui.keywordFocusRequest);
    Press(ImGuiKey_Enter);
    EXPECT_FALSE(PopupOpen());
    EXPECT_TRUE(ui.keywordFocusRequest);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
    // The request is taken back here, as no keyword field is drawn in this test to use it up.
    ui.keywordFocusRequest = false;
}

TEST_F(ActivityCentreTest, DismissRemovesTheNoteAfterThePopup)
{
    PostNote("Saved", NoteKind::Information);
    PostNote("Files offline", NoteKind::Attention);
    Open();
    const ActivityMetrics& m = pm;
    const ImVec4 p = ActivityPopupRect();
    const ActivityColumns cols = ActivityColumnsFor(ui.notes, p.z - p.x, m);
    Click(RowPoint(0, cols.closeX + m.b * 0.5f)); // the important row comes first
    // An ASSERT, because the next line reads the first note and needs one to be there.
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].title, "Saved");
    EXPECT_TRUE(PopupOpen());
}

// Workers write the progress values while frames read them.
TEST_F(ActivityCentreTest, ProgressWrittenByWorkersWhileFramesRun)
{
    ui.exportRunning = true;
    ui.exportCancellable = true;
    g_exportClipsTotal = 1000;
    g_conformJob.state = 0;
    Worker writer("activity progress test");
    ASSERT_TRUE(writer.Start([&]() {
        // Runs until Stop sets cancel. The counter starts again at a million, so it cannot
        // overflow however long the frames take.
        for (int i = 0; !writer.cancel.load(); i = (i + 1) % 1000000) {
            const float p = (float)(i % 1000) / 1000.0f;
            // Relaxed order is enough: each value is shown by itself, and no frame concludes from
            // one value that another has been written.
            ui.exportProgress.store(p, std::memory_order_relaxed);
            g_exportClipsDone.store(i % 1000, std::memory_order_relaxed);
            g_conformJob.progress.store(p, std::memory_order_relaxed);
            g_conformJob.phase.store(i % 3, std::memory_order_relaxed);
            ui.busyEventsDone.store(i % 50, std::memory_order_relaxed);
            mixer.buildProgress.store(i % 70, std::memory_order_relaxed);
            sfxLib.scanProgress.store(p, std::memory_order_relaxed);
        }
    }));
    // With the list open the frames read the values in the icon and in the rows as well.
    Open();
    for (int f = 0; f < 20; f++) {
        // Exactly one kind of work runs in each frame: the export in even ones, the conform when f
        // % 4 is 1 and the scan when it is 3. So the readers of each take their turn. The flags
        // are set on this thread; only the progress comes from the worker.
        ui.exportRunning = f % 2 == 0;
        g_conformJob.state = f % 4 == 1 ? 1 : 0;
        sfxLib.scanning = f % 4 == 3;
        Frame();
    }
    // The worker must have stopped before the counters are reset, or it would write a new value
    // over the 0. No progress value is checked: the test is about the reads and writes meeting at
    // the same time.
    writer.Stop();
    ui.exportRunning = false;
    g_exportClipsTotal = 0;
    g_exportClipsDone = 0;
}

} // namespace
