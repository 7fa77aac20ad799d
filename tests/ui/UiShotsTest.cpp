// Runs tw_ui_shots under a virtual display and probes a few pixels of the
// PNGs at places the tool reports; no whole-image comparison (fonts and GL
// drivers differ). The PNGs stay in the build tree's shots/ folder.
#include "model/TrackLayout.h"
#include "ui/widgets/BusColor.h"
#include "ui/timeline/EventOrder.h"
#include "model/TrackLayout.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/Theme.h"
#include "ui/widgets/WeightColors.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestEnv.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    std::map<std::string, std::vector<float>> marks;

    // RGB at (x, y) as 0xBBGGRR.
    unsigned Rgb(int x, int y) const
    {
        const unsigned char* p = &px[((size_t)y * w + x) * 4];
        return p[0] | (p[1] << 8) | (p[2] << 16);
    }
};

bool Exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool Load(const std::string& path, Image* img)
{
    int n = 0;
    unsigned char* data = stbi_load(path.c_str(), &img->w, &img->h, &n, 4);
    if (!data) return false;
    img->px.assign(data, data + (size_t)img->w * img->h * 4);
    stbi_image_free(data);
    std::ifstream marks(path + ".txt");
    std::string line;
    while (std::getline(marks, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string name;
        in >> name;
        float v;
        while (in >> v) img->marks[name].push_back(v);
    }
    return true;
}

// Largest difference of one channel between two colours (0xBBGGRR).
int Distance(unsigned a, unsigned b)
{
    int d = 0;
    for (int s = 0; s < 24; s += 8)
        d = std::max(d, std::abs((int)((a >> s) & 0xFF) - (int)((b >> s) & 0xFF)));
    return d;
}

struct ShellRun {
    int rc = -1;
    std::string err;
};

// Runs a shell command line (paths from the build, no user input), with stderr kept.
ShellRun Shell(const std::string& cmd)
{
    std::string errPath = TestEnv::MakeScratchDir("shots") + "/stderr.txt";
    ShellRun r;
    int status = std::system((cmd + " 2> " + errPath).c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = TestEnv::ReadBytes(errPath);
    return r;
}

// xvfb-run -a can lose a race for a display number with another one
// starting at the same moment: try again a few times.
ShellRun UnderXvfb(const std::string& inner)
{
    ShellRun r;
    for (int attempt = 0; attempt < 3; attempt++) {
        r = Shell("xvfb-run -a -s \"-screen 0 1280x800x24\" sh -c '" + inner + "'");
        if (r.rc == 0) break;
    }
    return r;
}

const std::string kShotsDir = TW_SHOTS_DIR;
const std::string kTool = TW_UI_SHOTS;

std::string Shot(const std::string& name)
{
    std::string p = kShotsDir;
    p.append("/").append(name).append(".png");
    return p;
}

std::string ShotCommand(const std::string& name, int theme, bool cap)
{
    std::string c = kTool;
    c.append(" widgets --theme ").append(std::to_string(theme)).append(" --cap ").append(cap ? "on" : "off");
    c.append(" --out ").append(Shot(name));
    return c;
}

unsigned BgrOf(ImU32 c) { return c & 0xFFFFFFu; }

} // namespace

TEST(UiShots, WidgetsInTwoThemesWithAndWithoutTheCapLook)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(ShotCommand("widgets-theme0", 0, true) + " && " + ShotCommand("widgets-theme1", 1, true) +
                      " && " + ShotCommand("widgets-theme0-capoff", 0, false));
    ASSERT_EQ(r.rc, 0) << r.err;
    // Start-up lists missing icons; with the fonts installed there are none.
    if (r.err.find("Font file missing") == std::string::npos) {
        EXPECT_EQ(r.err.find("Icons missing"), std::string::npos) << r.err;
    }

    Image on, light, off;
    ASSERT_TRUE(Load(Shot("widgets-theme0"), &on));
    ASSERT_TRUE(Load(Shot("widgets-theme1"), &light));
    ASSERT_TRUE(Load(Shot("widgets-theme0-capoff"), &off));
    ASSERT_EQ(on.w, 1280);
    ASSERT_EQ(on.h, 800);

    // The theme's background at the corners.
    ApplyTheme(0);
    ImU32 bg0 = Col::Bg, btn0 = Col::BtnBg;
    ApplyTheme(1);
    ImU32 bg1 = Col::Bg;
    EXPECT_LE(Distance(on.Rgb(1, on.h - 2), BgrOf(bg0)), 1);
    EXPECT_LE(Distance(on.Rgb(on.w - 2, on.h - 2), BgrOf(bg0)), 1);
    EXPECT_LE(Distance(light.Rgb(1, light.h - 2), BgrOf(bg1)), 1);
    EXPECT_LE(Distance(off.Rgb(on.w - 2, on.h - 2), BgrOf(bg0)), 1);

    // A button's face: the same fill inside, but the cap look adds a rim and
    // a shadow the plain frame does not have.
    ASSERT_EQ(on.marks["button"].size(), 4u);
    std::vector<float> b = on.marks["button"];
    int x0 = (int)b[0], y0 = (int)b[1], x1 = (int)b[2], y1 = (int)b[3];
    int ymid = (y0 + y1) / 2;
    EXPECT_LE(Distance(on.Rgb(x0 + 4, ymid), BgrOf(btn0)), 2);
    EXPECT_LE(Distance(off.Rgb(x0 + 4, ymid), BgrOf(btn0)), 2);
    EXPECT_LE(Distance(on.Rgb(x0, ymid), BgrOf(CapAdd(btn0, 40))), 3); // the rim
    EXPECT_LE(Distance(off.Rgb(x0, ymid), BgrOf(btn0)), 2);
    EXPECT_GT(Distance(on.Rgb(x0, ymid), off.Rgb(x0, ymid)), 20);
    EXPECT_LT(on.Rgb((x0 + x1) / 2, y1 + 1) & 0xFF, off.Rgb((x0 + x1) / 2, y1 + 1) & 0xFF); // the shadow

    // The slider is a sunken well with the cap look, a flat frame without.
    std::vector<float> s = on.marks["slider"];
    ASSERT_EQ(s.size(), 4u);
    EXPECT_GT(Distance(on.Rgb((int)s[0] + 8, (int)s[1] + 4), off.Rgb((int)s[0] + 8, (int)s[1] + 4)), 4);

    // The stereo meter's left bar is lit at 0.5 (about 87 % of its height).
    std::vector<float> m = on.marks["meters2"];
    ASSERT_EQ(m.size(), 4u);
    unsigned bar = on.Rgb((int)m[0] + 4, (int)m[3] - 10);
    EXPECT_GT((int)(bar & 0xFF), 100);
    EXPECT_LT((int)(on.Rgb((int)m[0] + 4, (int)m[1] + 6) & 0xFF), (int)(bar & 0xFF)); // above the level: the lane
}

TEST(UiShots, ScriptedPointerHoldsAButtonInThePopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun idle = UnderXvfb(ShotCommand("widgets-script-idle", 0, true));
    ASSERT_EQ(idle.rc, 0) << idle.err;
    Image before;
    ASSERT_TRUE(Load(Shot("widgets-script-idle"), &before));
    std::vector<float> b = before.marks["popup-button"];
    ASSERT_EQ(b.size(), 4u);
    int x = (int)b[0] + 3, y = (int)(b[1] + b[3]) / 2;
    char script[64];
    snprintf(script, sizeof(script), "1:move %d %d;2:down", x, y);
    ShellRun held = UnderXvfb(ShotCommand("widgets-script-held", 0, true) + " --script \"" + script + "\"");
    ASSERT_EQ(held.rc, 0) << held.err;
    Image after;
    ASSERT_TRUE(Load(Shot("widgets-script-held"), &after));
    // Pressed: the face darkens to 92 % and the colour is the held one.
    ApplyTheme(0);
    EXPECT_LE(Distance(before.Rgb(x, y), BgrOf(Col::BtnBg)), 2);
    EXPECT_LE(Distance(after.Rgb(x, y), BgrOf(CapShade(Col::AccentDim, 0.92f))), 3) << std::hex << after.Rgb(x, y) << " " << before.Rgb(x, y) << " " << after.Rgb(x + 20, y);
}

TEST(UiShots, WithoutFontFilesItStartsOnTheBuiltInFontAndSaysSo)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    std::string empty = TestEnv::MakeScratchDir("noresources");
    ShellRun r = UnderXvfb("TW_RESOURCES=" + empty + " " + ShotCommand("widgets-nofonts", 0, true) + " --frames 2");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("built-in font"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Font file missing"), std::string::npos) << r.err;
    Image img;
    ASSERT_TRUE(Load(Shot("widgets-nofonts"), &img));
}

TEST(UiShots, NoDisplayIsAClearFailure)
{
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY ";
    cmd.append(kTool).append(" widgets --out ").append(TestEnv::MakeScratchDir("nodisplay")).append("/x.png");
    ShellRun r = Shell(cmd);
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("No display"), std::string::npos) << r.err;
    ShellRun bad = Shell(kTool + " nosuchscenario");
    EXPECT_EQ(bad.rc, 2);
    EXPECT_NE(bad.err.find("Unknown scenario"), std::string::npos);
}

TEST(UiShots, MainWindowBandsInTwoThemes)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    auto cmd = [](const char* name, int theme) {
        return std::string(kTool) + " main-window --size 1280x720 --frames 4 --theme " + std::to_string(theme) +
               " --out " + Shot(name);
    };
    ShellRun r = UnderXvfb(cmd("main-window-theme0", 0) + " && " + cmd("main-window-theme1", 1));
    ASSERT_EQ(r.rc, 0) << r.err;
    for (int theme = 0; theme < 2; theme++) {
        Image img;
        ASSERT_TRUE(Load(Shot(theme ? "main-window-theme1" : "main-window-theme0"), &img));
        ASSERT_EQ(img.w, 1280);
        ApplyTheme(theme);
        const std::vector<float> title = img.marks["title"], pic = img.marks["picture"], body = img.marks["tabbody"],
                                 tl = img.marks["timeline"], free = img.marks["titlefree"];
        ASSERT_EQ(title.size(), 4u);
        ASSERT_EQ(pic.size(), 4u);
        ASSERT_EQ(body.size(), 4u);
        ASSERT_EQ(tl.size(), 4u);
        ASSERT_EQ(free.size(), 4u);
        // Probes just inside each band's edges.
        EXPECT_LE(Distance(img.Rgb((int)((free[0] + free[2]) / 2), 2), BgrOf(Col::Panel)), 2) << theme;
        EXPECT_LE(Distance(img.Rgb((int)pic[0] + 2, (int)pic[3] - 3), BgrOf(Col::VideoBlack)), 2) << theme;
        EXPECT_LE(Distance(img.Rgb((int)body[2] - 3, (int)body[3] - 3), BgrOf(Col::Panel)), 2) << theme;
        EXPECT_LE(Distance(img.Rgb((int)tl[2] - 3, (int)tl[3] - 3), BgrOf(Col::Bg)), 2) << theme;
        EXPECT_EQ((int)body[0], (int)pic[2]);
        EXPECT_NEAR(tl[3], 720.0f, 0.5f);
        EXPECT_LT(free[0], free[2]);
    }
}

// The fixture session on the timeline, collapsed and expanded: a selected
// sync head in full TextMid, an empty stretch of the lane in the lane's
// background, the label column in the panel's.
TEST(UiShots, TimelineEventsCollapsedAndExpanded)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    auto cmd = [](const char* scenario, const char* name) {
        return std::string(kTool) + " " + scenario + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(name);
    };
    ShellRun r = UnderXvfb(cmd("timeline-events", "timeline-events") + " && " +
                           cmd("timeline-events-expanded", "timeline-events-expanded"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    for (bool expanded : {false, true}) {
        Image img;
        ASSERT_TRUE(Load(Shot(expanded ? "timeline-events-expanded" : "timeline-events"), &img));
        const std::vector<float> head = img.marks["selected_head"], free = img.marks["lane_free"],
                                 label = img.marks["label_column"];
        ASSERT_EQ(head.size(), 4u);
        ASSERT_EQ(free.size(), 4u);
        ASSERT_EQ(label.size(), 4u);
        auto centre = [&](const std::vector<float>& m) {
            return img.Rgb((int)((m[0] + m[2]) / 2), (int)((m[1] + m[3]) / 2));
        };
        EXPECT_LE(Distance(centre(head), BgrOf(Col::TextMid)), 2) << expanded;
        EXPECT_LE(Distance(centre(free), BgrOf(expanded ? Col::TimelineBg : Col::EventLaneBg)), 2) << expanded;
        EXPECT_LE(Distance(centre(label), BgrOf(Col::Bg)), 2) << expanded;
    }
}

// 10,000 events in one frame under a real GL back end: the draw lists pass
// 65,536 vertices and must split by vertex offset rather than assert.
TEST(UiShots, TimelineWithTenThousandEventsDraws)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    ShellRun r = UnderXvfb(std::string(kTool) + " timeline-large --size 1280x720 --frames 2 --out " +
                           Shot("timeline-large"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-large"), &img));
    EXPECT_EQ(img.marks["events_lane"].size(), 4u);
}

namespace {

// c dimmed by the card's backdrop (black at 80 of 255).
unsigned Dimmed(unsigned c)
{
    unsigned out = 0;
    for (int s = 0; s < 24; s += 8)
        out |= (unsigned)std::lround(((c >> s) & 0xFF) * (1.0 - 80.0 / 255.0)) << s;
    return out;
}

int Brightest(const Image& img, int x0, int y0, int x1, int y1)
{
    int best = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const unsigned c = img.Rgb(x, y);
            best = std::max(best, (int)std::min({c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF}));
        }
    return best;
}

std::string BusyCommand(const char* scenario, const char* name, int frames, const std::string& script = "")
{
    std::string c = std::string(kTool) + " " + scenario + " --theme 1 --size 1280x720 --frames " +
                    std::to_string(frames) + " --out " + Shot(name);
    if (!script.empty())
        c += " --script \"" + script + "\"";
    return c;
}

} // namespace

TEST(UiShots, BusyCardOverTheFrozenImageAndOverTheLiveWindow)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    // 60 frames: the card is fully up (0.65 s) and the job still holds at 50 %.
    ShellRun r = UnderXvfb(BusyCommand("main-window", "busy-before", 4) + " && " +
                           BusyCommand("busy-frozen", "busy-frozen", 60) + " && " +
                           BusyCommand("busy-live", "busy-live", 60));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image before, frozen, live;
    ASSERT_TRUE(Load(Shot("busy-before"), &before));
    ASSERT_TRUE(Load(Shot("busy-frozen"), &frozen));
    ASSERT_TRUE(Load(Shot("busy-live"), &live));
    ApplyTheme(1);
    const std::vector<float> pic = frozen.marks["picture"], body = frozen.marks["tabbody"];
    ASSERT_EQ(pic.size(), 4u);
    ASSERT_EQ(body.size(), 4u);

    // Beneath the card the frozen window is the window as it was when the job
    // started, dimmed, although the session changed since (the mixer took
    // the picture area's place); the live build's window shows the change.
    const int px = (int)pic[0] + 4, py = (int)pic[3] - 4;
    const int bx = (int)body[2] - 4, by = (int)body[3] - 4;
    EXPECT_LE(Distance(before.Rgb(px, py), BgrOf(Col::VideoBlack)), 2);
    EXPECT_LE(Distance(frozen.Rgb(px, py), Dimmed(before.Rgb(px, py))), 3) << std::hex << frozen.Rgb(px, py);
    EXPECT_LE(Distance(frozen.Rgb(bx, by), Dimmed(before.Rgb(bx, by))), 3) << std::hex << frozen.Rgb(bx, by);
    EXPECT_LE(Distance(live.Rgb(px, py), Dimmed(BgrOf(Col::Panel))), 3) << std::hex << live.Rgb(px, py);
    EXPECT_GT(Distance(live.Rgb(px, py), frozen.Rgb(px, py)), 20);

    for (const Image* img : {&frozen, &live}) {
        const std::vector<float> card = img->marks.at("card");
        ASSERT_EQ(card.size(), 4u);
        const int x0 = (int)card[0], y0 = (int)card[1], x1 = (int)card[2], y1 = (int)card[3];
        EXPECT_NEAR((x0 + x1) * 0.5f, 640.0f, 2.0f);
        EXPECT_NEAR((y0 + y1) * 0.5f, 360.0f, 2.0f);
        // The ring (white strokes) left of the text, none elsewhere on the card.
        const int cy = (y0 + y1) / 2;
        EXPECT_GT(Brightest(*img, x0 + 18, cy - 34, x0 + 86, cy + 34), 235);
        EXPECT_LT(Brightest(*img, x0 + 110, y0 + 8, x1 - 8, y1 - 8), 215);
        // The label and the "50%" line below it: dark text on the card.
        const unsigned face = img->Rgb(x1 - 12, y0 + 12);
        int dark = 0;
        for (int y = cy + 2; y < y1 - 10; y++)
            for (int x = x0 + 100; x < x0 + 140; x++)
                dark += Distance(img->Rgb(x, y), face) > 50;
        EXPECT_GT(dark, 10) << "no detail line";
    }
}

TEST(UiShots, AClickUnderANonCancellableCardHasNoEffect)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    // The Settings tab, the rightmost in the title band: the same click
    // switches to it without a job (tab 5).
    ShellRun free = UnderXvfb(BusyCommand("main-window", "busy-click-free", 6, "2:move 1255 12;3:down;4:up"));
    ASSERT_EQ(free.rc, 0) << free.err;
    EXPECT_NE(free.err.find("[state] activeTab=5"), std::string::npos) << free.err;
    // Under the card; the job ends at frame 90 and the card is gone by 180.
    ShellRun held = UnderXvfb(BusyCommand("busy-frozen", "busy-click-held", 180, "45:move 1255 12;46:down;47:up"));
    ASSERT_EQ(held.rc, 0) << held.err;
    EXPECT_NE(held.err.find("[state] activeTab=0"), std::string::npos) << held.err;
    Image after;
    ASSERT_TRUE(Load(Shot("busy-click-held"), &after));
    EXPECT_EQ(after.marks.count("card"), 0u) << "the job should be over";
}

// The launcher, the unsaved-changes strip and the About card over the main
// window: each shot is kept in shots/ and probed where the tool says.
TEST(UiShots, ProjectOverlaysAndTheUnsavedStrip)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    auto cmd = [](const char* scenario) {
        return kTool + " " + scenario + " --frames 6 --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("main-window") + " && " + cmd("launcher") + " && " + cmd("unsaved-strip") + " && " +
                           cmd("about"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image plain, launcher, strip, about;
    ASSERT_TRUE(Load(Shot("main-window"), &plain));
    ASSERT_TRUE(Load(Shot("launcher"), &launcher));
    ASSERT_TRUE(Load(Shot("unsaved-strip"), &strip));
    ASSERT_TRUE(Load(Shot("about"), &about));
    ApplyTheme(0);

    // The launcher dims the window around its card, and the card is the panel colour.
    std::vector<float> card = launcher.marks["card"];
    ASSERT_EQ(card.size(), 4u);
    const int ox = (int)card[0] - 30, oy = (int)card[3] - 10;
    EXPECT_LT(launcher.Rgb(ox, oy) & 0xFF, plain.Rgb(ox, oy) & 0xFF) << "backdrop";
    EXPECT_LE(Distance(launcher.Rgb((int)card[0] + 12, (int)card[3] - 8), BgrOf(Col::Panel)), 3);
    // The first row is selected: its fill carries the accent.
    std::vector<float> row = launcher.marks["row0"];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_GT(Distance(launcher.Rgb((int)row[0] + 4, (int)(row[1] + row[3]) / 2), BgrOf(Col::Bg)), 3);
    EXPECT_EQ(launcher.marks["row1"].size(), 4u);

    // The strip's Save button is an accent face in the title band.
    std::vector<float> title = strip.marks["title"];
    ASSERT_EQ(title.size(), 4u);
    int accent = 0;
    for (int x = 0; x < strip.w; x++)
        accent += Distance(strip.Rgb(x, (int)(title[1] + title[3]) / 2), BgrOf(Col::Accent)) <= 3;
    EXPECT_GT(accent, 20) << "the Save button";
    int plainAccent = 0;
    for (int x = 0; x < plain.w; x++)
        plainAccent += Distance(plain.Rgb(x, (int)(title[1] + title[3]) / 2), BgrOf(Col::Accent)) <= 3;
    EXPECT_LT(plainAccent, accent);

    // The About card is near black.
    std::vector<float> a = about.marks["about"];
    ASSERT_EQ(a.size(), 4u);
    EXPECT_LT((int)(about.Rgb((int)a[0] + 12, (int)a[3] - 12) & 0xFF), 12);
}

TEST(UiShots, AnOpenMenuIsOpaqueBetweenItsItems)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(kTool + " menu --frames 3 --out " + Shot("menu-closed"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image closed;
    ASSERT_TRUE(Load(Shot("menu-closed"), &closed));
    std::vector<float> title = closed.marks["title"];
    ASSERT_EQ(title.size(), 4u);
    EXPECT_EQ(closed.marks.count("popup"), 0u);

    // A click on the first title of the bar opens its menu over the window's
    // placeholders, whose text would show through a see-through popup.
    char script[80];
    snprintf(script, sizeof(script), "1:move 14 %d;2:down;3:up", (int)((title[1] + title[3]) / 2));
    r = UnderXvfb(kTool + " menu --frames 8 --out " + Shot("menu-open") + " --script \"" + script + "\"");
    ASSERT_EQ(r.rc, 0) << r.err;
    Image open;
    ASSERT_TRUE(Load(Shot("menu-open"), &open));
    std::vector<float> popup = open.marks["popup"];
    ASSERT_EQ(popup.size(), 4u) << "no menu opened";
    ASSERT_GT(popup[3] - popup[1], 40.0f);
    ApplyTheme(0);
    // Down the menu's left padding, past every item and the gaps between
    // them, over the tool's white patch: the popup colour itself (or a
    // separator line crossing it), nothing of what lies beneath.
    const int x = (int)popup[0] + 4;
    EXPECT_EQ(open.Rgb(x, (int)popup[3] + 20), 0xFFFFFFu) << "the patch under the menu";
    int off = 0;
    std::string offAt;
    for (int y = (int)popup[1] + 6; y < (int)popup[3] - 6; y++)
        if (Distance(open.Rgb(x, y), BgrOf(Col::PopupBg)) > 1 && Distance(open.Rgb(x, y), BgrOf(Col::Border)) > 1) {
            off++;
            char buf[40];
            snprintf(buf, sizeof(buf), " y%d:%06x", y, open.Rgb(x, y));
            offAt += buf;
        }
    EXPECT_EQ(off, 0) << "popup " << std::hex << BgrOf(Col::PopupBg) << " border " << BgrOf(Col::Border) << offAt;
}

TEST(UiShots, PrimitivesWaveformsAndCurveLanes)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    // Theme 2 has an opaque lane colour; theme 0's shot is kept to look at.
    const std::string cmd = kTool + " primitives --theme 2 --out " + Shot("primitives-theme2") + " && " + kTool +
                            " primitives --theme 0 --out " + Shot("primitives-theme0");
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    Image img;
    ASSERT_TRUE(Load(Shot("primitives-theme2"), &img));
    ApplyTheme(2);
    ASSERT_EQ(Col::Lane >> 24, 0xFFu);
    const unsigned ground = BgrOf(Col::Bg);
    // What a colour at an opacity leaves over another (0xBBGGRR).
    auto over = [](unsigned top, int alpha, unsigned under) {
        unsigned out = 0;
        for (int s = 0; s < 24; s += 8) {
            const float t = (float)((top >> s) & 0xFF), u = (float)((under >> s) & 0xFF);
            out |= (unsigned)std::lround((t * (float)alpha + u * (float)(255 - alpha)) / 255.0f) << s;
        }
        return out;
    };
    const std::vector<float> fades = img.marks["wf-fades"], plain = img.marks["wf-plain"], rail = img.marks["rail"];
    ASSERT_EQ(fades.size(), 4u);
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(rail.size(), 4u);

    // Under the fade-in slope the lane colour hides the block.
    EXPECT_LE(Distance(img.Rgb((int)fades[0] + 20, (int)fades[1] + 5), BgrOf(Col::Lane)), 2);
    // Inside the envelope, beside the centre line: white at 100 over the block's
    // background, read in the block's corner above the envelope.
    const unsigned blockBg = img.Rgb((int)plain[0] + 5, (int)plain[1] + 3);
    EXPECT_GT(Distance(blockBg, ground), 20);
    const int cx = (int)((plain[0] + plain[2]) / 2), cy = (int)((plain[1] + plain[3]) / 2);
    EXPECT_LE(Distance(img.Rgb(cx, cy - 4), over(0xFFFFFF, 100, blockBg)), 2);
    EXPECT_LE(Distance(img.Rgb(cx, cy + 4), over(0xFFFFFF, 100, blockBg)), 2);
    // The rail's groove where the coverage is empty (the middle fifth), one
    // pixel wide; a bar where it is not.
    const int gx = (int)rail[0], gy = (int)(rail[1] + 0.475f * (rail[3] - rail[1]));
    EXPECT_LE(Distance(img.Rgb(gx, gy), over(BgrOf(Col::TextDim), 40, ground)), 2);
    EXPECT_LE(Distance(img.Rgb(gx + 1, gy), ground), 1);
    const int barY = (int)(rail[1] + 0.875f * (rail[3] - rail[1]));
    EXPECT_GT(Distance(img.Rgb(gx + 1, barY), ground), 40);
}

// The ruler and scenes lane: the selected scene's fill is the 0.55 mix of the
// lane and its colour, a conform span is amber at 225 over the track, the In
// flag's bar is the accent at 200 over the work area, and the background
// popup lists both recipe kinds.
TEST(UiShots, TimelineScenesRulerAndBackgroundPopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " timeline-scenes --size 1280x720 --frames 4 --theme 1 --out " +
                           Shot("timeline-scenes"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-scenes"), &img));
    auto centre = [&](const char* name) {
        const std::vector<float>& m = img.marks[name];
        EXPECT_EQ(m.size(), 4u) << name;
        if (m.size() != 4u) return 0u;
        return img.Rgb((int)((m[0] + m[2]) / 2), (int)((m[1] + m[3]) / 2));
    };
    auto mix = [](unsigned a, unsigned b, float w) {
        unsigned out = 0;
        for (int s = 0; s < 24; s += 8)
            out |= (unsigned)std::lround((float)((a >> s) & 0xFF) * (1.0f - w) + (float)((b >> s) & 0xFF) * w) << s;
        return out;
    };
    const unsigned chase = BgrOf(SceneColorOf("Chase", 1));
    EXPECT_LE(Distance(centre("scene_selected"), mix(BgrOf(Col::SceneLaneBg), chase, 0.55f)), 2);
    EXPECT_LE(Distance(centre("conform_amber"), mix(BgrOf(Col::TimelineBg), 0x3CBEE8u, 225.0f / 255.0f)), 2);
    EXPECT_LE(Distance(centre("in_flag"), mix(BgrOf(Col::RulerBg), BgrOf(Col::Accent), 200.0f / 255.0f)), 2);
    EXPECT_EQ(img.marks["fill_recipes"].size(), 4u);
    EXPECT_EQ(img.marks["bed_recipes"].size(), 4u);
}

namespace {

// Top at alpha over under, both 0xBBGGRR.
unsigned Over(unsigned top, int alpha, unsigned under)
{
    unsigned out = 0;
    for (int s = 0; s < 24; s += 8) {
        const float t = (float)((top >> s) & 0xFF), u = (float)((under >> s) & 0xFF);
        out |= (unsigned)std::lround((t * (float)alpha + u * (float)(255 - alpha)) / 255.0f) << s;
    }
    return out;
}

} // namespace

// Draw mode on a Fill event: a band guide is Text at alpha 30 over the curve
// lane's ground, the rail shows coverage, the intensity lane draws, and the
// latched draw button's face is not an ordinary button's. The inspector's
// editors draw their guide the same way.
TEST(UiShots, DrawModeLanesAndCurveEditors)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    auto cmd = [](const char* scenario) {
        return std::string(kTool) + " " + scenario + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("timeline-drawmode") + " && " + cmd("curve-editors"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-drawmode"), &img));
    const std::vector<float> guide = img.marks["guide"], lane = img.marks["weight_lane"], rail = img.marks["rail"],
                             ilane = img.marks["intensity_lane"], draw = img.marks["draw_button"],
                             zin = img.marks["zin_button"];
    ASSERT_EQ(guide.size(), 4u);
    ASSERT_EQ(lane.size(), 4u);
    ASSERT_EQ(rail.size(), 4u);
    ASSERT_EQ(ilane.size(), 4u);
    ASSERT_EQ(draw.size(), 4u);
    ASSERT_EQ(zin.size(), 4u);
    const unsigned ground = BgrOf(Col::CurveBg);
    const int gx = (int)((guide[0] + guide[2]) / 2), gy = (int)guide[1];
    EXPECT_LE(Distance(img.Rgb(gx, gy), Over(BgrOf(Col::Text), 30, ground)), 2) << std::hex << img.Rgb(gx, gy);
    EXPECT_LE(Distance(img.Rgb(gx, gy + 3), ground), 1) << "between the guides";
    // Some rail bar is lit.
    int lit = 0;
    for (int y = (int)rail[1]; y < (int)rail[3]; y++)
        lit += Distance(img.Rgb((int)rail[0] + 1, y), ground) > 40;
    EXPECT_GT(lit, 5);
    // The intensity curve's line crosses the lane's middle column.
    int line = 0;
    const int ix = (int)((ilane[0] + ilane[2]) / 2);
    for (int y = (int)ilane[1]; y < (int)ilane[3]; y++)
        line += Distance(img.Rgb(ix, y), ground) > 60;
    EXPECT_GT(line, 0);
    // The face left of the glyph: the latched one is drawn pressed (darker).
    const unsigned drawFace = img.Rgb((int)draw[0] + 3, (int)((draw[1] + draw[3]) / 2));
    const unsigned zinFace = img.Rgb((int)zin[0] + 3, (int)((zin[1] + zin[3]) / 2));
    EXPECT_GT(Distance(drawFace, zinFace), 6) << std::hex << drawFace << " " << zinFace;

    Image ed;
    ASSERT_TRUE(Load(Shot("curve-editors"), &ed));
    const std::vector<float> eg = ed.marks["editor_guide"], slot = ed.marks["editor_slot"],
                             weight = ed.marks["editor_weight"];
    ASSERT_EQ(eg.size(), 4u);
    ASSERT_EQ(slot.size(), 4u);
    ASSERT_EQ(weight.size(), 4u);
    const int ex = (int)((eg[0] + eg[2]) / 2), ey = (int)eg[1];
    EXPECT_LE(Distance(ed.Rgb(ex, ey), Over(BgrOf(Col::Text), 30, ground)), 2) << std::hex << ed.Rgb(ex, ey);
    EXPECT_LT(slot[2], weight[2]);
    EXPECT_GT(slot[1], weight[1]);
}

// The activity centre: five icon looks and the popup over the badged one.
// The badge and the attention row's dot are the warning colour, and the ring
// of a 37 % job is drawn in the text colour just clockwise of its top.
TEST(UiShots, ActivityIconsAndPopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " activity --size 1280x720 --frames 4 --out " + Shot("activity"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(0);
    Image img;
    ASSERT_TRUE(Load(Shot("activity"), &img));
    auto centre = [&](const char* name) {
        const std::vector<float>& m = img.marks[name];
        EXPECT_EQ(m.size(), 4u) << name;
        if (m.size() != 4u) return 0u;
        return img.Rgb((int)((m[0] + m[2]) / 2), (int)((m[1] + m[3]) / 2));
    };
    for (const char* icon : {"icon_idle", "icon_ring", "icon_spin", "icon_done", "icon_badge"})
        EXPECT_EQ(img.marks[icon].size(), 4u) << icon;
    EXPECT_LE(Distance(centre("badge"), BgrOf(Col::Warning)), 24);
    EXPECT_LE(Distance(centre("ring_top"), BgrOf(Col::Text)), 24);
    EXPECT_LE(Distance(centre("dot"), BgrOf(Col::Warning)), 24);
    // The popup stands above the badged icon, at least the minimum width.
    const std::vector<float>& popup = img.marks["popup"];
    const std::vector<float>& icon = img.marks["icon_badge"];
    ASSERT_EQ(popup.size(), 4u);
    ASSERT_EQ(icon.size(), 4u);
    EXPECT_GE(popup[2] - popup[0], 360.0f);
    EXPECT_FLOAT_EQ(popup[0], icon[0]);
    EXPECT_LE(popup[3], icon[1] - 6.0f + 0.5f);
}

// The inspector of one selected event, each shape: the panel's dark surface
// in the free column beside the lanes, the intensity line in its colour
// over its fill, the Spot's sync marker, and a muted Fill's line fainter
// than the same line unmuted.
TEST(UiShots, InspectorSingleEventOfEachShape)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const char* names[] = {"inspector-single-spot", "inspector-single-fill", "inspector-single-scatter",
                           "inspector-single-muted"};
    std::string cmd;
    for (const char* n : names) {
        if (!cmd.empty()) cmd += " && ";
        cmd += std::string(kTool) + " " + n + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(n);
    }
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img[4];
    for (int k = 0; k < 4; k++)
        ASSERT_TRUE(Load(Shot(names[k]), &img[k])) << names[k];
    auto centre = [](const Image& i, const char* name) {
        const std::vector<float>& m = i.marks.at(name);
        return i.Rgb((int)((m[0] + m[2]) / 2), (int)((m[1] + m[3]) / 2));
    };
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(img[k].marks["panel_free"].size(), 4u) << names[k];
        EXPECT_LE(Distance(centre(img[k], "panel_free"), BgrOf(Col::PanelDark)), 2) << names[k];
    }
    // The line is the intensity colour at 190 over the lane's fill; a
    // one-pixel line at a fractional height is blended a little with it.
    for (int k : {1, 2}) {
        const unsigned fill = centre(img[k], "intensity_fill");
        EXPECT_LE(Distance(centre(img[k], "intensity_line"), Over(BgrOf(Col::Intensity), 190, fill)), 32)
            << names[k] << std::hex << " " << centre(img[k], "intensity_line");
    }
    ASSERT_EQ(img[0].marks["sync_marker"].size(), 4u);
    EXPECT_LE(Distance(centre(img[0], "sync_marker"), BgrOf(Col::MarkerCol)), 2);
    EXPECT_EQ(img[1].marks.count("sync_marker"), 0u) << "a drawn Fill has no sync point";
    // Muted, the same line stands out less from its fill.
    const int live = Distance(centre(img[1], "intensity_line"), centre(img[1], "intensity_fill"));
    const int muted = Distance(centre(img[3], "intensity_line"), centre(img[3], "intensity_fill"));
    EXPECT_GT(live, 20);
    EXPECT_LT(muted, live);
}

// The track area: a waveform's body is white at 100 over its block, whose
// ground is the bus colour at 230 over the well; outside In and Out the well
// is dimmed by the timeline ground at 128; a scene line is its scene's
// colour. The three empty-session hints, the second with its link.
TEST(UiShots, TimelineTracksAndEmptyHints)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    auto cmd = [](const char* scenario) {
        return std::string(kTool) + " " + scenario + " --size 1280x720 --frames 4 --theme 1 --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("timeline-tracks") + " && " + cmd("timeline-empty-noevents") + " && " +
                           cmd("timeline-empty-nolibrary") + " && " + cmd("timeline-empty-ready"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-tracks"), &img));
    const std::vector<float> wave = img.marks["wave"], block = img.marks["wave_block"],
                             outside = img.marks["outside_inout"], line = img.marks["scene_line"];
    ASSERT_EQ(wave.size(), 4u);
    ASSERT_EQ(block.size(), 4u);
    ASSERT_EQ(outside.size(), 4u);
    ASSERT_EQ(line.size(), 4u);
    EXPECT_EQ(img.marks["scroll_bar"].size(), 4u) << "the rows overflow";
    const unsigned well = BgrOf(CapShade(Col::TimelineBg, 0.8f));
    const unsigned ground = img.Rgb((int)wave[0], (int)block[1]);
    const TrackLayout tl;
    EXPECT_LE(Distance(ground, Over(BgrOf(BusColor(tl.buses[0].colorIdx)), 230, well)), 3) << std::hex << ground;
    EXPECT_LE(Distance(img.Rgb((int)wave[0], (int)wave[1]), Over(0xFFFFFFu, 100, ground)), 2)
        << std::hex << img.Rgb((int)wave[0], (int)wave[1]);
    EXPECT_LE(Distance(img.Rgb((int)outside[0], (int)outside[1]), Over(BgrOf(Col::TimelineBg), 128, well)), 3)
        << std::hex << img.Rgb((int)outside[0], (int)outside[1]);
    EXPECT_LE(Distance(img.Rgb((int)line[0], (int)line[1]), BgrOf(SceneColorOf("Scene 2", 1))), 1)
        << std::hex << img.Rgb((int)line[0], (int)line[1]);

    // Each hint writes text across the well's middle; only the second has a link.
    for (const char* s : {"timeline-empty-noevents", "timeline-empty-nolibrary", "timeline-empty-ready"}) {
        Image e;
        ASSERT_TRUE(Load(Shot(s), &e)) << s;
        const std::vector<float> w = e.marks["well"];
        ASSERT_EQ(w.size(), 4u) << s;
        int ink = 0;
        const int cx = (int)((w[0] + w[2]) / 2);
        for (int y = (int)w[1] + 4; y < (int)w[3] - 4; y++)
            for (int x = cx - 60; x < cx + 60; x++)
                ink += Distance(e.Rgb(x, y), well) > 40;
        EXPECT_GT(ink, 20) << s;
        EXPECT_EQ(e.marks.count("library_link"), std::string(s) == "timeline-empty-nolibrary" ? 1u : 0u) << s;
    }
}

// Every timeline stage at once: the playhead's column is its colour, the
// progress box's filled part differs from its empty part, and the latched
// Delivery button shows; then the outside-drag mark, labelled Bed, whose line
// is the drop colour at the pulse of the scripted time (four 1/60 s frames).
TEST(UiShots, TimelinePlayheadBarAndDropMark)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    auto cmd = [](const char* scenario) {
        return std::string(kTool) + " " + scenario + " --size 1280x720 --frames 4 --theme 1 --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("timeline-full") + " && " + cmd("timeline-dropmark"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-full"), &img));
    const std::vector<float> ph = img.marks["playhead"], beside = img.marks["playhead_beside"],
                             fill = img.marks["progress_fill"], empty = img.marks["progress_empty"];
    ASSERT_EQ(ph.size(), 4u);
    ASSERT_EQ(beside.size(), 4u);
    ASSERT_EQ(fill.size(), 4u) << "the scan's progress is drawn";
    ASSERT_EQ(empty.size(), 4u);
    EXPECT_EQ(img.marks["delivery"].size(), 4u);
    const unsigned head = BgrOf(Col::Playhead);
    const unsigned atHead = img.Rgb((int)ph[0], (int)ph[1]), nextTo = img.Rgb((int)beside[0], (int)beside[1]);
    // 1-px line at alpha 200 over its own glow: nearer the colour than beside it.
    EXPECT_LE(Distance(atHead, Over(head, 200, Over(head, 15, nextTo))), 24) << std::hex << atHead;
    EXPECT_GT(Distance(nextTo, head), Distance(atHead, head) + 20) << std::hex << atHead << " " << nextTo;
    EXPECT_GT(Distance(img.Rgb((int)fill[0], (int)fill[1]), img.Rgb((int)empty[0], (int)empty[1])), 6);

    Image drop;
    ASSERT_TRUE(Load(Shot("timeline-dropmark"), &drop));
    const std::vector<float> line = drop.marks["drop_line"], plain = drop.marks["drop_beside"];
    ASSERT_EQ(line.size(), 4u) << "the drop mark shows in place of the playhead";
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(drop.marks["drop_bed"].size(), 4u);
    const float p = (float)(std::sin(4.0 * 4.0 / 60.0) * 0.4 + 0.6);
    const unsigned glow = BgrOf(Col::DropGlow), under = drop.Rgb((int)plain[0], (int)plain[1]);
    const int ga = (int)(40.0f * p);
    const unsigned expected = Over(glow, (int)(200.0f * p), Over(glow, ga + 20, Over(glow, ga, under)));
    const unsigned got = drop.Rgb((int)line[0], (int)line[1]);
    EXPECT_LE(Distance(got, expected), 4) << std::hex << got << " " << expected;
}

// The inspector's bottom row of each shape: the bus button's face is nearer
// its bus's palette colour than any other entry, and the clip's latched
// Reverse face differs from the unlatched one.
TEST(UiShots, InspectorBottomRowBusColourAndReverseLatch)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const char* names[] = {"inspector-bottom-fill", "inspector-bottom-scatter", "inspector-bottom-clip",
                           "inspector-bottom-bed", "inspector-clip"};
    std::string cmd;
    for (const char* n : names) {
        if (!cmd.empty()) cmd += " && ";
        cmd += std::string(kTool) + " " + n + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(n);
    }
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    auto centre = [](const Image& i, const char* name) {
        const std::vector<float>& m = i.marks.at(name);
        return i.Rgb((int)((m[0] + m[2]) / 2), (int)((m[1] + m[3]) / 2));
    };
    auto bgr = [](uint32_t rgb) { return ((rgb & 0xFFu) << 16) | (rgb & 0xFF00u) | ((rgb >> 16) & 0xFFu); };
    const int busEntry = 9; // the scenario's second bus: colorIdx 109
    Image img[5];
    for (int k = 0; k < 5; k++) {
        ASSERT_TRUE(Load(Shot(names[k]), &img[k])) << names[k];
        ASSERT_EQ(img[k].marks["bus_face"].size(), 4u) << names[k];
        const unsigned face = centre(img[k], "bus_face");
        int nearest = -1, best = 1 << 30;
        for (int e = 0; e < 16; e++) {
            const int d = Distance(face, Over(bgr(Col::PickedBusPalette[e]), 140, BgrOf(Col::PanelDark)));
            if (d < best) {
                best = d;
                nearest = e;
            }
        }
        EXPECT_EQ(nearest, busEntry) << names[k] << std::hex << " face " << face;
    }
    ASSERT_EQ(img[2].marks["reverse_face"].size(), 4u);
    ASSERT_EQ(img[4].marks["reverse_face"].size(), 4u);
    EXPECT_GT(Distance(centre(img[2], "reverse_face"), centre(img[4], "reverse_face")), 6);
}

// The event list: a selected card is the accent at 45 over the panel, a
// header's bar the accent at 120 over the header's fill (a group not
// selected: PanelLight at 60), and the lowest weight mark of a selected row
// its weight colour at 200 over the card.
TEST(UiShots, EventListCardsHeadersAndWeightMarks)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    // A click on the scenes combo (left of its arrow) opens its list.
    ShellRun r = UnderXvfb(std::string(kTool) + " event-list --size 1280x720 --frames 6 --theme 1 --script "
                           "\"1:move 900 43;2:down;3:up\" --out " + Shot("event-list"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("event-list"), &img));
    const std::vector<float> card = img.marks["selected_card"], bar = img.marks["header_bar"],
                             row = img.marks["weight_row"];
    ASSERT_EQ(card.size(), 4u);
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_EQ(row.size(), 4u);
    const unsigned panel = BgrOf(Col::Panel);
    const unsigned cardCol = Over(BgrOf(Col::Accent), 45, panel);
    EXPECT_LE(Distance(img.Rgb((int)card[0], (int)card[1]), cardCol), 2) << std::hex << img.Rgb((int)card[0], (int)card[1]);
    const unsigned barCol = Over(BgrOf(Col::Accent), 120, Over(BgrOf(Col::PanelLight), 60, panel));
    const std::vector<float> combo = img.marks["scenes_combo"];
    ASSERT_EQ(combo.size(), 4u);
    EXPECT_TRUE(900 > combo[0] && 900 < combo[2] && 43 > combo[1] && 43 < combo[3]) << "the script misses the combo";
    EXPECT_LE(Distance(img.Rgb((int)bar[0], (int)bar[1]), barCol), 2) << std::hex << img.Rgb((int)bar[0], (int)bar[1]);
    const unsigned markCol = Over(BgrOf(Col::WeightColor(0.05f)), 200, cardCol);
    int found = 0;
    for (int y = (int)row[1]; y < (int)row[3]; y++)
        for (int x = (int)row[0]; x < (int)row[2]; x++)
            found += Distance(img.Rgb(x, y), markCol) <= 2;
    EXPECT_GT(found, 4) << "no pixel of the lowest weight's mark";
}

// The Material face: the current row is the accent at 45 over the panel and
// its chip the weight colour of its percentile (0.5 here) over that fill; the
// strip's range and a noted row's dimmer name.
TEST(UiShots, MaterialCurrentRowAndChip)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " material-hits --size 640x480 --frames 6 --theme 1 --out " +
                           Shot("material-hits"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("material-hits"), &img));
    const std::vector<float> row = img.marks["current_row"], chip = img.marks["current_chip"];
    ASSERT_EQ(row.size(), 4u);
    ASSERT_EQ(chip.size(), 4u);
    const unsigned rowCol = Over(BgrOf(Col::Accent), 45, BgrOf(Col::Panel));
    EXPECT_LE(Distance(img.Rgb((int)row[0], (int)row[1]), rowCol), 2) << std::hex << img.Rgb((int)row[0], (int)row[1]);
    const unsigned chipCol = Over(BgrOf(Col::WeightColor(0.5f)), 200, rowCol);
    int found = 0;
    for (int y = (int)chip[1]; y < (int)chip[3]; y++)
        for (int x = (int)chip[0]; x < (int)chip[2]; x++)
            found += Distance(img.Rgb(x, y), chipCol) <= 2;
    EXPECT_GT(found, 4) << "no pixel of the chip";

    // The strip's marked range is the accent at 40 over the bare well.
    const std::vector<float> fill = img.marks["range_fill"], well = img.marks["range_well"];
    ASSERT_EQ(fill.size(), 4u) << "the scenario found no clear column in or outside the range";
    ASSERT_EQ(well.size(), 4u);
    const unsigned wellCol = img.Rgb((int)well[0], (int)well[1]);
    const unsigned fillCol = img.Rgb((int)fill[0], (int)fill[1]);
    EXPECT_LE(Distance(fillCol, Over(BgrOf(Col::Accent), 40, wellCol)), 2) << std::hex << fillCol << " over " << wellCol;
    EXPECT_GT(Distance(fillCol, wellCol), 2) << "the range cannot be told from the well";

    // A noted row's name is drawn dimmer than a plain row's: its brightest
    // glyph pixel stands nearer the panel.
    const std::vector<float> plain = img.marks["plain_name"], noted = img.marks["noted_name"];
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(noted.size(), 4u);
    const unsigned panel = BgrOf(Col::Panel);
    auto strongest = [&](const std::vector<float>& m) {
        int best = 0;
        for (int y = (int)m[1]; y < (int)m[3]; y++)
            for (int x = (int)m[0]; x < (int)m[2]; x++)
                best = std::max(best, Distance(img.Rgb(x, y), panel));
        return best;
    };
    const int plainInk = strongest(plain), notedInk = strongest(noted);
    EXPECT_GT(plainInk, 20) << "no glyph in the plain name";
    EXPECT_GT(notedInk, 10) << "no glyph in the noted name";
    EXPECT_LT(notedInk, plainInk - 10) << "noted " << notedInk << " plain " << plainInk;

    ShellRun e = UnderXvfb(std::string(kTool) + " material-empty --size 640x480 --frames 4 --theme 1 --out " +
                           Shot("material-empty"));
    EXPECT_EQ(e.rc, 0) << e.err;
}

// The expanded event's layer rows: the auditioned row's outline is the accent
// at 100 over the row's fill (PanelLight at 100 over the panel), and a muted
// (banned) row's fill is the panel at 160, not the lighter fill.
TEST(UiShots, EventListExpandedLayerRows)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " event-list-expanded --size 1280x720 --frames 4 --theme 1 --out " +
                           Shot("event-list-expanded"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("event-list-expanded"), &img));
    const std::vector<float> outline = img.marks["audition_outline"], muted = img.marks["muted_background"];
    ASSERT_EQ(outline.size(), 4u);
    ASSERT_EQ(muted.size(), 4u);
    const unsigned panel = BgrOf(Col::Panel);
    const unsigned rowFill = Over(BgrOf(Col::PanelLight), 100, panel);
    const unsigned outlineCol = Over(BgrOf(Col::Accent), 100, rowFill);
    const unsigned o = img.Rgb((int)outline[0], (int)outline[1]);
    EXPECT_LE(Distance(o, outlineCol), 3) << std::hex << o << " want " << outlineCol;
    const unsigned m = img.Rgb((int)muted[0], (int)muted[1]);
    EXPECT_LE(Distance(m, Over(BgrOf(Col::Panel), 160, panel)), 2) << std::hex << m;
    EXPECT_GT(Distance(rowFill, panel), 2) << "the theme cannot tell the two fills apart";
}

// The pins button's dot (a pin the build did not use) is TextMid at 0xE6
// over the button face; a scripted click opens the popup for the picture.
TEST(UiShots, InspectorPinsDotAndPopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " inspector-pins --size 1280x720 --frames 2 --theme 1 --out " +
                           Shot("inspector-pins"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image first;
    ASSERT_TRUE(Load(Shot("inspector-pins"), &first));
    const std::vector<float> button = first.marks["pins_button"];
    ASSERT_EQ(button.size(), 4u);
    const int cx = (int)(0.5f * (button[0] + button[2])), cy = (int)(0.5f * (button[1] + button[3]));
    const std::string script = "\"1:move " + std::to_string(cx) + " " + std::to_string(cy) + ";2:down;3:up\"";
    r = UnderXvfb(std::string(kTool) + " inspector-pins --size 1280x720 --frames 6 --theme 1 --script " + script +
                  " --out " + Shot("inspector-pins"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("inspector-pins"), &img));
    const std::vector<float> dot = img.marks["pins_dot"];
    ASSERT_EQ(dot.size(), 4u);
    // The face under the dot varies with the cap look: the dot must be
    // mostly TextMid, and unlike the face a few pixels left of it.
    const unsigned d = img.Rgb((int)dot[0], (int)dot[1]);
    EXPECT_LE(Distance(d, BgrOf(Col::TextMid)), 40) << std::hex << d;
    const unsigned face = img.Rgb((int)dot[0] - 15, (int)dot[1]);
    EXPECT_GT(Distance(d, face), 20) << std::hex << d << " face " << face;
}

namespace {

// The smallest distance of any pixel inside a mark to colour (0xBBGGRR).
int NearestInMark(const Image& img, const std::vector<float>& m, unsigned colour)
{
    int best = 1 << 30;
    for (int y = (int)m[1]; y < (int)std::ceil(m[3]); y++)
        for (int x = (int)m[0]; x < (int)std::ceil(m[2]); x++)
            if (x >= 0 && y >= 0 && x < img.w && y < img.h)
                best = std::min(best, Distance(img.Rgb(x, y), colour));
    return best;
}

} // namespace

// The transport bar in the main window, dark (0) and light (1), wide enough
// for the shape buttons' names and too narrow for them: the bar's fill, the
// play glyph in the toolbar text colour, the names only when expanded; then
// the pointer rests on Build and its glow lights the bar just outside it.
TEST(UiShots, TransportBarExpandedAndCollapsed)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    auto name = [](int theme, bool wide) {
        return std::string("transport-") + (wide ? "expanded" : "collapsed") + "-theme" + std::to_string(theme);
    };
    auto cmd = [&](int theme, bool wide, const std::string& out, const std::string& script) {
        std::string c = std::string(kTool) + " transport --size " + (wide ? "1800x720" : "1100x720") +
                        " --frames 40 --theme " + std::to_string(theme) + " --out " + Shot(out);
        if (!script.empty())
            c += " --script \"" + script + "\"";
        return c;
    };
    std::string all;
    for (int theme = 0; theme < 2; theme++)
        for (bool wide : {true, false})
            all += (all.empty() ? "" : " && ") + cmd(theme, wide, name(theme, wide), "");
    ShellRun r = UnderXvfb(all);
    ASSERT_EQ(r.rc, 0) << r.err;
    for (int theme = 0; theme < 2; theme++) {
        ApplyTheme(theme);
        for (bool wide : {true, false}) {
            Image img;
            ASSERT_TRUE(Load(Shot(name(theme, wide)), &img));
            const std::vector<float> bar = img.marks["bar"], play = img.marks["play"], build = img.marks["build"];
            ASSERT_EQ(bar.size(), 4u);
            ASSERT_EQ(play.size(), 4u);
            ASSERT_EQ(build.size(), 4u);
            const int midY = (int)((bar[1] + bar[3]) / 2);
            // Left of the toolbar and between the play button and the timecode: the bar's own fill.
            EXPECT_LE(Distance(img.Rgb((int)bar[0] + 4, midY), BgrOf(Col::Toolbar)), 2) << name(theme, wide);
            EXPECT_LE(Distance(img.Rgb((int)build[0] - 40, (int)bar[1] + 3), BgrOf(Col::Toolbar)), 2)
                << name(theme, wide);
            EXPECT_LE(NearestInMark(img, play, BgrOf(Col::ToolbarText)), 6) << name(theme, wide);
            EXPECT_EQ(img.marks.count("labels"), wide ? 1u : 0u) << name(theme, wide);
        }
    }

    // The pointer on Build (a Build, not Library: the session has a library).
    Image plain;
    ASSERT_TRUE(Load(Shot(name(0, false)), &plain));
    const std::vector<float> b = plain.marks["build"];
    char script[64];
    snprintf(script, sizeof script, "1:move %d %d", (int)((b[0] + b[2]) / 2), (int)((b[1] + b[3]) / 2));
    r = UnderXvfb(cmd(0, false, "transport-build-hover", script));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image hover;
    ASSERT_TRUE(Load(Shot("transport-build-hover"), &hover));
    ApplyTheme(0);
    const int gx = (int)b[2] + 3, gy = (int)((b[1] + b[3]) / 2);
    const unsigned before = plain.Rgb(gx, gy), after = hover.Rgb(gx, gy);
    EXPECT_LE(Distance(before, BgrOf(Col::Toolbar)), 2);
    EXPECT_GE(Distance(after, before), 8);
    EXPECT_LT(Distance(after, BgrOf(Col::Accent)), Distance(before, BgrOf(Col::Accent)));
}

// The bed layers card with four layers: a first run tells where the rows
// are, a second drags the second row below the last and holds it there. The
// first layer's swatch is its weight's colour, the missing mark the energy
// colour, the drag's target line the accent. The pan view of a Scatter with a
// live preview: the listener ring is the text colour at 150 over the pad.
TEST(UiShots, InspectorBedCardAndPanView)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string common = " --size 1280x720 --theme 1 --out ";
    ShellRun first = UnderXvfb(std::string(kTool) + " inspector-bed --frames 3" + common + Shot("inspector-bed"));
    ASSERT_EQ(first.rc, 0) << first.err;
    Image rows;
    ASSERT_TRUE(Load(Shot("inspector-bed"), &rows));
    ASSERT_EQ(rows.marks["bed_row1"].size(), 4u);
    ASSERT_EQ(rows.marks["bed_row3"].size(), 4u);
    const std::vector<float>& r1 = rows.marks["bed_row1"];
    const std::vector<float>& r3 = rows.marks["bed_row3"];
    const int x = (int)(r1[0] + 80.0f), y1 = (int)(0.5f * (r1[1] + r1[3]));
    const int below = (int)(r3[3] + 4.0f);
    char script[160];
    std::snprintf(script, sizeof(script), "1:move %d %d;2:down;3:move %d %d;4:move %d %d", x, y1, x, y1 + 12, x, below);
    ShellRun r = UnderXvfb(std::string(kTool) + " inspector-bed --frames 6 --script \"" + script + "\"" + common +
                           Shot("inspector-bed") + " && " + kTool + " inspector-pan --frames 3" + common +
                           Shot("inspector-pan"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);

    Image bed, pan;
    ASSERT_TRUE(Load(Shot("inspector-bed"), &bed));
    ASSERT_TRUE(Load(Shot("inspector-pan"), &pan));
    ASSERT_EQ(bed.marks["bed_swatch"].size(), 4u);
    const std::vector<float>& sw = bed.marks["bed_swatch"];
    EXPECT_LE(Distance(bed.Rgb((int)sw[0], (int)sw[1]), BgrOf(Col::WeightColor(0.2f))), 2)
        << std::hex << bed.Rgb((int)sw[0], (int)sw[1]);
    ASSERT_EQ(bed.marks["bed_missing"].size(), 4u);
    EXPECT_LE(NearestInMark(bed, bed.marks["bed_missing"], BgrOf(Col::Energy)), 12);
    ASSERT_EQ(bed.marks["bed_target_line"].size(), 4u) << "the drag holds a target";
    EXPECT_LE(NearestInMark(bed, bed.marks["bed_target_line"], BgrOf(Col::Accent)), 12);

    ASSERT_EQ(pan.marks["listener_ring"].size(), 4u);
    ASSERT_EQ(pan.marks["listener_ground"].size(), 4u);
    const std::vector<float>& g = pan.marks["listener_ground"];
    const unsigned ground = pan.Rgb((int)g[0], (int)g[1]);
    // The ring is a one-pixel anti-aliased line: its ink lies nearer the
    // ring's colour than the ground does, by more than half the way.
    const unsigned ring = Over(BgrOf(Col::Text), 150, ground);
    EXPECT_LE(2 * NearestInMark(pan, pan.marks["listener_ring"], ring), Distance(ground, ring))
        << std::hex << ground;
}

// The scatter stage at 1.0 s into a Fall and a Swarm from a fixed seed: the
// ground line is TextDim at 120 over the well, a particle (or creature) is
// the weight colour over the well, the clock tick is TextDim at 160 and the
// current voice's button is Text at 30 over the well.
TEST(UiShots, ScatterStageFallAndSwarm)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const char* names[] = {"scatter-fall", "scatter-swarm"};
    std::string cmd;
    for (const char* n : names) {
        if (!cmd.empty()) cmd += " && ";
        cmd += std::string(kTool) + " " + n + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(n);
    }
    // The same runs in the pan pad, kept for the eye.
    for (const char* n : {"scatter-fall-pad", "scatter-swarm-pad"})
        cmd += std::string(" && ") + kTool + " " + n + " --size 1280x720 --frames 3 --theme 1 --out " + Shot(n);
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    const unsigned well = BgrOf(Col::Bg);
    for (const char* n : names) {
        Image img;
        ASSERT_TRUE(Load(Shot(n), &img)) << n;
        for (const char* m : {"stage_ground", "stage_clock", "stage_voice", "stage_dot"})
            ASSERT_EQ(img.marks[m].size(), 4u) << n << " " << m;
        // One-pixel lines at fractional places: their ink lies nearer the
        // line's colour than the well does, by more than half the way.
        const unsigned ground = Over(BgrOf(Col::TextDim), 120, well);
        EXPECT_LE(2 * NearestInMark(img, img.marks["stage_ground"], ground), Distance(well, ground)) << n;
        const unsigned tick = Over(BgrOf(Col::TextDim), 160, well);
        EXPECT_LE(2 * NearestInMark(img, img.marks["stage_clock"], tick), Distance(well, tick)) << n;
        const std::vector<float>& v = img.marks["stage_voice"];
        EXPECT_LE(Distance(img.Rgb((int)v[0], (int)v[1]), Over(BgrOf(Col::Text), 30, well)), 2)
            << n << std::hex << " " << img.Rgb((int)v[0], (int)v[1]);
        // The dot lies between the well and the weight colour (mean weight
        // 0.5), the same share of the way on every channel.
        const std::vector<float>& d = img.marks["stage_dot"];
        const unsigned dot = img.Rgb((int)d[0], (int)d[1]), wc = BgrOf(Col::WeightColor(0.5f));
        int far = 0;
        for (int s = 8; s < 24; s += 8)
            if (std::abs((int)((wc >> s) & 0xFF) - (int)((well >> s) & 0xFF)) >
                std::abs((int)((wc >> far) & 0xFF) - (int)((well >> far) & 0xFF)))
                far = s;
        const float share = (float)((int)((dot >> far) & 0xFF) - (int)((well >> far) & 0xFF)) /
                            (float)((int)((wc >> far) & 0xFF) - (int)((well >> far) & 0xFF));
        EXPECT_GT(share, 0.25f) << n << std::hex << " " << dot;
        const int alpha = (int)std::lround(share * 255.0f);
        EXPECT_LE(Distance(dot, Over(wc, std::clamp(alpha, 0, 255), well)), 4) << n << std::hex << " " << dot;
    }
}

// The panner's pieces: the batch pad's well is the curve ground in a corner
// clear of its circles, its puck the default colour, the open toggle's face
// the accent at 130 over the window, and the single pad's strip shows its
// height (filled below, empty above). The cap look is off: it draws a
// button's face in its own material from the colour it is given.
TEST(UiShots, PanPadCardToggleAndMenu)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " pan-pad --size 1280x720 --frames 4 --theme 1 --cap off --out " +
                           Shot("pan-pad"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("pan-pad"), &img));
    for (const char* m : {"pan_well_corner", "batch_puck", "toggle_open_face", "toggle_closed_face", "strip_filled",
                          "strip_empty"})
        ASSERT_EQ(img.marks[m].size(), 4u) << m;
    auto at = [&](const char* m) { return img.Rgb((int)img.marks[m][0], (int)img.marks[m][1]); };
    EXPECT_LE(Distance(at("pan_well_corner"), BgrOf(Col::CurveBg)), 2) << std::hex << at("pan_well_corner");
    EXPECT_LE(Distance(at("batch_puck"), 0xB8E018u), 2) << std::hex << at("batch_puck");
    // The window's ground left of the open toggle.
    const std::vector<float>& t = img.marks["toggle_open_face"];
    const unsigned ground = img.Rgb((int)t[0] - 12, (int)t[1]);
    EXPECT_LE(Distance(at("toggle_open_face"), Over(BgrOf(Col::Accent), 130, ground)), 4)
        << std::hex << at("toggle_open_face") << " over " << ground;
    EXPECT_GT(Distance(at("toggle_open_face"), at("toggle_closed_face")), 20);
    EXPECT_GT(Distance(at("strip_filled"), at("strip_empty")), 20)
        << std::hex << at("strip_filled") << " " << at("strip_empty");
}

// The clip source view: the band is the opaque clip grey clear of the
// overview, the region's bar in the strip the grey at 0xEB over the strip,
// a hovered mark MarkerSel, and the reversed clip's fade-in triangle (Lane at
// 0x96) darkens the band at its left edge, the clip's head.
TEST(UiShots, ClipSourceViewBandStripMarkAndFades)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string fwd = Shot("clip-source-forward"), rev = Shot("clip-source-reverse");
    const std::string plain = kShotsDir + "/clip-source-reverse-plain.png";
    ShellRun r = UnderXvfb(std::string(kTool) + " clip-source-forward --size 1280x720 --frames 3 --theme 1 --out " +
                           fwd + " && " + kTool + " clip-source-reverse --size 1280x720 --frames 3 --theme 1 --out " +
                           plain);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image f, p;
    ASSERT_TRUE(Load(fwd, &f));
    ASSERT_TRUE(Load(plain, &p));
    auto at = [](const Image& i, const char* name) {
        const std::vector<float>& m = i.marks.at(name);
        return i.Rgb((int)std::floor(m[0]), (int)std::floor(m[1]));
    };
    for (const char* n : {"clip_band", "strip_bar", "strip_beside", "mark_hover", "fade_in_tri", "sync_mark"}) {
        ASSERT_EQ(f.marks[n].size(), 4u) << n;
        ASSERT_EQ(p.marks[n].size(), 4u) << n;
    }
    const unsigned grey = 0x8E8E8Eu;
    EXPECT_LE(Distance(at(f, "clip_band"), grey), 1) << std::hex << at(f, "clip_band");
    EXPECT_LE(Distance(at(p, "clip_band"), grey), 1) << std::hex << at(p, "clip_band");
    EXPECT_LE(Distance(at(f, "strip_bar"), Over(grey, 0xEB, at(f, "strip_beside"))), 2)
        << std::hex << at(f, "strip_bar") << " beside " << at(f, "strip_beside");
    EXPECT_LE(Distance(at(p, "fade_in_tri"), Over(BgrOf(Col::Lane), 0x96, grey)), 3) << std::hex << at(p, "fade_in_tri");
    EXPECT_LE(Distance(at(p, "sync_mark"), BgrOf(Col::MarkerCol)), 1) << std::hex << at(p, "sync_mark");

    // The same scene with the pointer on the mark's triangle.
    const std::vector<float>& m = p.marks.at("mark_hover");
    const int hx = (int)std::lround(0.5f * (m[0] + m[2])), hy = (int)std::lround(0.5f * (m[1] + m[3]));
    r = UnderXvfb(std::string(kTool) + " clip-source-reverse --size 1280x720 --frames 4 --theme 1 --script \"1:move " +
                  std::to_string(hx) + " " + std::to_string(hy) + "\" --out " + rev);
    ASSERT_EQ(r.rc, 0) << r.err;
    Image hv;
    ASSERT_TRUE(Load(rev, &hv));
    ASSERT_EQ(hv.marks["sync_mark"].size(), 4u);
    EXPECT_LE(Distance(at(hv, "sync_mark"), BgrOf(Col::MarkerSel)), 1) << std::hex << at(hv, "sync_mark");
}

// The EQ view: the primary's curve in Accent, the fill under it Accent at 26
// over the plot's ground, bell 1's handle in its band colour; bypassed, the
// handles turn TextMid.
TEST(UiShots, EQViewCurveFillAndHandles)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    for (const char* name : {"eq-view", "eq-bypassed"}) {
        ShellRun r = UnderXvfb(std::string(kTool) + " " + name + " --size 1280x720 --frames 8 --theme 0 --out " +
                               Shot(name));
        ASSERT_EQ(r.rc, 0) << r.err;
    }
    ApplyTheme(0);
    Image img;
    ASSERT_TRUE(Load(Shot("eq-view"), &img));
    const std::vector<float> curve = img.marks["eq_curve"], fill = img.marks["eq_fill"],
                             bell = img.marks["eq_bell1"];
    ASSERT_EQ(curve.size(), 4u);
    ASSERT_EQ(fill.size(), 4u);
    ASSERT_EQ(bell.size(), 4u);
    const unsigned ground = BgrOf(Col::CurveBg);
    // The 1.6 px line covers its centre pixel mostly.
    const unsigned c = img.Rgb((int)curve[0], (int)curve[1]);
    EXPECT_LE(Distance(c, BgrOf(Col::Accent)), 60) << std::hex << c;
    const unsigned f = img.Rgb((int)fill[0], (int)fill[1]);
    EXPECT_LE(Distance(f, Over(BgrOf(Col::Accent), 26, ground)), 4) << std::hex << f;
    const unsigned b = img.Rgb((int)bell[0], (int)bell[1]);
    EXPECT_LE(Distance(b, BgrOf(EventEQUI::BandColour(1, false))), 4) << std::hex << b;

    Image off;
    ASSERT_TRUE(Load(Shot("eq-bypassed"), &off));
    const std::vector<float> ob = off.marks["eq_bell1"];
    ASSERT_EQ(ob.size(), 4u);
    const unsigned ob1 = off.Rgb((int)ob[0], (int)ob[1]);
    EXPECT_LE(Distance(ob1, BgrOf(Col::TextMid)), 4) << std::hex << ob1;
}

TEST(UiShots, InspectorToolColumnAndBatchView)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string common = " --frames 3 --theme 1 --out ";
    ShellRun r = UnderXvfb(std::string(kTool) + " inspector-tools-tall --size 1280x720" + common +
                           Shot("inspector-tools-tall") + " && " + kTool + " inspector-tools-short --size 1280x180" +
                           common + Shot("inspector-tools-short") + " && " + kTool +
                           " inspector-batch --size 1280x720" + common + Shot("inspector-batch"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);

    Image tall, shortShot, batch;
    ASSERT_TRUE(Load(Shot("inspector-tools-tall"), &tall));
    ASSERT_TRUE(Load(Shot("inspector-tools-short"), &shortShot));
    ASSERT_TRUE(Load(Shot("inspector-batch"), &batch));
    EXPECT_EQ(tall.marks["scenelink_group"].size(), 4u) << "a tall panel has room for the group";
    EXPECT_EQ(shortShot.marks["more_tools"].size(), 4u) << "a short one folds it into More tools";

    // The Off face (tall shot) and the following face (short shot).
    ASSERT_EQ(tall.marks["scaletune_face"].size(), 4u);
    ASSERT_EQ(shortShot.marks["scaletune_face"].size(), 4u);
    const std::vector<float>& a = tall.marks["scaletune_face"];
    const std::vector<float>& b = shortShot.marks["scaletune_face"];
    EXPECT_GT(Distance(tall.Rgb((int)a[0], (int)a[1]), shortShot.Rgb((int)b[0], (int)b[1])), 3)
        << std::hex << tall.Rgb((int)a[0], (int)a[1]);

    // The mixed buses' em dash is inked inside the bus button.
    ASSERT_EQ(batch.marks["batch_bus"].size(), 4u);
    const std::vector<float>& bus = batch.marks["batch_bus"];
    const unsigned face = batch.Rgb((int)bus[0] + 3, (int)bus[1] + 3);
    EXPECT_LT(NearestInMark(batch, bus, BgrOf(Col::Text)) + 20, Distance(face, BgrOf(Col::Text)))
        << "ink in Col::Text over the face " << std::hex << face;

    // The line above the bottom row: Col::Border at alpha 60 over the panel.
    ASSERT_EQ(batch.marks["batch_line"].size(), 4u);
    ASSERT_EQ(batch.marks["batch_line_below"].size(), 4u);
    const std::vector<float>& l = batch.marks["batch_line"];
    const std::vector<float>& u = batch.marks["batch_line_below"];
    const unsigned ground = batch.Rgb((int)u[0], (int)u[1]);
    EXPECT_LE(Distance(batch.Rgb((int)l[0], (int)l[1]), Over(BgrOf(Col::Border), 60, ground)), 6)
        << std::hex << batch.Rgb((int)l[0], (int)l[1]) << " over " << ground;
}

TEST(UiShots, InspectorRecipesPopupAndEditMode)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string common = " --size 1280x720 --theme 1 --out ";
    ShellRun first = UnderXvfb(std::string(kTool) + " inspector-recipes --frames 3" + common + Shot("inspector-recipes"));
    ASSERT_EQ(first.rc, 0) << first.err;
    Image closed;
    ASSERT_TRUE(Load(Shot("inspector-recipes"), &closed));
    ASSERT_EQ(closed.marks["recipes_button"].size(), 4u);
    const std::vector<float>& b = closed.marks["recipes_button"];
    const int bx = (int)(0.5f * (b[0] + b[2])), by = (int)(0.5f * (b[1] + b[3]));
    char script[160];
    std::snprintf(script, sizeof(script), "1:move %d %d;2:down;3:up", bx, by);
    ShellRun open = UnderXvfb(std::string(kTool) + " inspector-recipes --frames 6 --script \"" + script + "\"" +
                              common + Shot("inspector-recipes"));
    ASSERT_EQ(open.rc, 0) << open.err;
    Image list;
    ASSERT_TRUE(Load(Shot("inspector-recipes"), &list));
    ASSERT_EQ(list.marks["recipes_edit"].size(), 4u) << "the popup is open with its save row";
    const std::vector<float>& e = list.marks["recipes_edit"];
    std::snprintf(script, sizeof(script), "1:move %d %d;2:down;3:up;5:move %d %d;6:down;7:up", bx, by, (int)e[0],
                  (int)e[1]);
    ShellRun edit = UnderXvfb(std::string(kTool) + " inspector-recipes --frames 10 --script \"" + script + "\"" +
                              common + Shot("inspector-recipes"));
    ASSERT_EQ(edit.rc, 0) << edit.err;
    Image editing;
    ASSERT_TRUE(Load(Shot("inspector-recipes"), &editing));
    EXPECT_EQ(editing.marks["recipes_edit_mode"].size(), 4u) << "Edit turned the rows into delete rows";
}

// Conform badges: the head of an event whose picture was removed is red at
// alpha 210 over the normal head (TextMid at 100) and the lane; the other
// flagged event's head is amber at 225.
TEST(UiShots, TimelineConformBadges)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    const std::string cmd = std::string(kTool) +
                            " timeline-conform --size 1280x720 --frames 4 --theme 1 --out " + Shot("timeline-conform");
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-conform"), &img));
    const std::vector<float> red = img.marks["red_head"], amber = img.marks["amber_head"],
                             plain = img.marks["lane_plain"];
    ASSERT_EQ(red.size(), 4u);
    ASSERT_EQ(amber.size(), 4u);
    ASSERT_EQ(plain.size(), 4u);
    const unsigned lane = img.Rgb((int)plain[0], (int)plain[1]);
    const unsigned head = Over(BgrOf(Col::TextMid), 100, lane);
    const unsigned atRed = img.Rgb((int)red[0], (int)red[1]), atAmber = img.Rgb((int)amber[0], (int)amber[1]);
    EXPECT_LE(Distance(atRed, Over(0x424EDEu, 210, head)), 8) << std::hex << atRed;
    EXPECT_LE(Distance(atAmber, Over(0x3CBEE8u, 225, head)), 8) << std::hex << atAmber;
}

// A review built from a conform map: the merged replacement, the retimed
// shot and the removed-picture mark over the ruler's ground, new picture red
// at alpha 210 and places to check amber at 225; the mark is red.
TEST(UiShots, TimelineConformReviewFromAMap)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    const std::string cmd = std::string(kTool) + " timeline-conform-review --size 1280x720 --frames 4 --theme 1 --out " +
                            Shot("timeline-conform-review");
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-conform-review"), &img));
    auto at = [&](const char* name) {
        const std::vector<float>& m = img.marks[name];
        EXPECT_EQ(m.size(), 4u) << name;
        return m.size() == 4u ? img.Rgb((int)m[0], (int)m[1]) : 0u;
    };
    const unsigned ground = at("review_ground"), markGround = at("review_mark_ground");
    const unsigned red = 0x424EDEu, amber = 0x3CBEE8u;
    EXPECT_LE(Distance(at("review_replaced"), Over(amber, 225, ground)), 8) << std::hex << at("review_replaced");
    EXPECT_LE(Distance(at("review_retimed"), Over(amber, 225, ground)), 8) << std::hex << at("review_retimed");
    EXPECT_LE(Distance(at("review_new"), Over(red, 210, ground)), 8) << std::hex << at("review_new");
    EXPECT_LE(Distance(at("review_mark"), Over(red, 210, markGround)), 24) << std::hex << at("review_mark");
}

// The trace result over the well: a counted column is Flow at alpha 60 over
// the well and the threshold pill is Flow at alpha 195 over it.
TEST(UiShots, TimelineTraceResult)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    const std::string cmd = std::string(kTool) + " timeline-trace-result --size 1280x720 --frames 4 --theme 1 --out " +
                            Shot("timeline-trace-result");
    ShellRun r = UnderXvfb(cmd);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-trace-result"), &img));
    const std::vector<float> col = img.marks["counted_column"], pill = img.marks["pill"],
                             colGround = img.marks["column_ground"], pillGround = img.marks["pill_ground"];
    ASSERT_EQ(col.size(), 4u);
    ASSERT_EQ(pill.size(), 4u);
    ASSERT_EQ(colGround.size(), 4u);
    ASSERT_EQ(pillGround.size(), 4u);
    const unsigned flow = BgrOf(Col::Flow);
    const unsigned atCol = img.Rgb((int)col[0], (int)col[1]), atPill = img.Rgb((int)pill[0], (int)pill[1]);
    EXPECT_LE(Distance(atCol, Over(flow, 60, img.Rgb((int)colGround[0], (int)colGround[1]))), 3) << std::hex << atCol;
    EXPECT_LE(Distance(atPill, Over(flow, 195, img.Rgb((int)pillGround[0], (int)pillGround[1]))), 3)
        << std::hex << atPill;
}

// The trace overlay fed from a real movie's trace (the picture trace's golden
// file, imported through the drop step): the first flash's composite column
// stands out of the well where the panning texture before it stays low.
TEST(UiShots, TimelineTraceFromAMovie)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string trace = std::string(TW_PICTURE_GOLDEN_DIR) + "/trace_flashes.twtrace";
    ShellRun r = UnderXvfb("TW_SHOT_TRACE=" + trace + " " + kTool +
                           " timeline-trace-movie --size 1280x720 --frames 4 --theme 1 --out " +
                           Shot("timeline-trace-movie"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("no trace read"), std::string::npos) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("timeline-trace-movie"), &img));
    const std::vector<float> flash = img.marks["flash_column"], quiet = img.marks["quiet_column"];
    ASSERT_EQ(flash.size(), 4u);
    ASSERT_EQ(quiet.size(), 4u);
    EXPECT_GT(Distance(img.Rgb((int)flash[0], (int)flash[1]), img.Rgb((int)quiet[0], (int)quiet[1])), 3)
        << std::hex << img.Rgb((int)flash[0], (int)flash[1]) << " " << img.Rgb((int)quiet[0], (int)quiet[1]);
}

// The keyword field's completion list over the inspector: the selected row is
// AccentDim at alpha 80 over the list's ground, the typed prefix is inked in
// the accent, and a panel drawn after the list never covers it.
TEST(UiShots, InspectorKeywordsList)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " inspector-keywords-list --size 1280x720 --frames 10 --theme 1 --out " +
                           Shot("inspector-keywords-list"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("inspector-keywords-list"), &img));
    ASSERT_EQ(img.marks["ac_list"].size(), 4u) << "the list is open";
    const unsigned ground = BgrOf(Col::PopupBg);
    const std::vector<float>& row = img.marks["ac_selected_row"];
    ASSERT_EQ(row.size(), 4u);
    EXPECT_LE(Distance(img.Rgb((int)row[0], (int)row[1]), Over(BgrOf(Col::AccentDim), 80, ground)), 3)
        << std::hex << img.Rgb((int)row[0], (int)row[1]);
    ASSERT_EQ(img.marks["ac_prefix"].size(), 4u);
    EXPECT_LE(NearestInMark(img, img.marks["ac_prefix"], BgrOf(Col::Accent)), 24);
    const unsigned panel = 0xC81EDCu; // the later panel's magenta (220, 30, 200)
    const std::vector<float>& under = img.marks["ac_under_panel"];
    const std::vector<float>& free = img.marks["later_panel"];
    ASSERT_EQ(under.size(), 4u);
    ASSERT_EQ(free.size(), 4u);
    EXPECT_LE(Distance(img.Rgb((int)free[0], (int)free[1]), panel), 3) << "the panel is drawn";
    EXPECT_GT(Distance(img.Rgb((int)under[0], (int)under[1]), panel), 40) << "the list stays in front";
    EXPECT_LE(Distance(img.Rgb((int)under[0], (int)under[1]), ground), 3) << std::hex << img.Rgb((int)under[0], (int)under[1]);
}

// The library filter popup with three palettes, opened from the tool column's
// button: every listed palette has its row.
TEST(UiShots, InspectorLibraryFilterPopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string common = " --size 1280x720 --theme 1 --out ";
    ShellRun first = UnderXvfb(std::string(kTool) + " inspector-library-filter --frames 3" + common +
                               Shot("inspector-library-filter"));
    ASSERT_EQ(first.rc, 0) << first.err;
    Image closed;
    ASSERT_TRUE(Load(Shot("inspector-library-filter"), &closed));
    ASSERT_EQ(closed.marks["libfilter_button"].size(), 4u);
    const std::vector<float>& b = closed.marks["libfilter_button"];
    char script[160];
    std::snprintf(script, sizeof(script), "1:move %d %d;2:down;3:up", (int)(0.5f * (b[0] + b[2])),
                  (int)(0.5f * (b[1] + b[3])));
    ShellRun open = UnderXvfb(std::string(kTool) + " inspector-library-filter --frames 6 --script \"" + script + "\"" +
                              common + Shot("inspector-library-filter"));
    ASSERT_EQ(open.rc, 0) << open.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("inspector-library-filter"), &img));
    ASSERT_EQ(img.marks["libfilter_popup"].size(), 4u) << "the popup is open";
    for (const char* name : {"libfilter_row_foley", "libfilter_row_rain", "libfilter_row_wind"})
        EXPECT_EQ(img.marks[name].size(), 4u) << name;
    // The popup's ground is the popup colour.
    const std::vector<float>& p = img.marks["libfilter_popup"];
    EXPECT_LE(Distance(img.Rgb((int)p[2] - 4, (int)p[3] - 4), BgrOf(Col::PopupBg)), 3);
}

// The Library tab's rows: the missing folder's card and its "!", the scan
// card's progress fill, and the empty state. Both shots are kept.
TEST(UiShots, LibraryRowsAndEmptyState)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " library-rows --size 720x520 --frames 4 --theme 1 --out " +
                           Shot("library-rows"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("library-rows"), &img));
    const std::vector<float> missing = img.marks["missing_row"], scan = img.marks["scan_card"];
    ASSERT_EQ(missing.size(), 4u);
    ASSERT_EQ(scan.size(), 4u);
    const unsigned card = BgrOf(IM_COL32(48, 36, 26, 255));
    const int midY = (int)std::lround(0.5f * (missing[1] + missing[3]));
    EXPECT_LE(Distance(img.Rgb((int)(0.5f * (missing[0] + missing[2])), midY), card), 2);
    // Somewhere left of the name: the "!" in the warning colour.
    int warnings = 0, fills = 0;
    for (int y = (int)missing[1]; y < (int)missing[3]; y++)
        for (int x = (int)missing[0]; x < (int)missing[0] + 30; x++)
            warnings += Distance(img.Rgb(x, y), BgrOf(Col::Warning)) <= 8;
    EXPECT_GT(warnings, 0);
    // Over the track, which is PanelLight at 120 over the card.
    const unsigned track = Over(BgrOf(Col::PanelLight), 120, BgrOf(Col::PanelDark));
    const unsigned fill = Over(BgrOf(Col::TextMid), 200, track);
    for (int y = (int)scan[1]; y < (int)scan[3]; y++)
        for (int x = (int)scan[0]; x < (int)scan[2]; x++)
            fills += Distance(img.Rgb(x, y), fill) <= 3;
    EXPECT_GE(fills, 20) << "the 40 % progress fill";

    r = UnderXvfb(std::string(kTool) + " library-empty --size 720x520 --frames 2 --theme 1 --out " +
                  Shot("library-empty"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image empty;
    ASSERT_TRUE(Load(Shot("library-empty"), &empty));
    EXPECT_EQ(empty.w, 720);
}

// The Library tab's missing sources (two rows, the second asking about a file
// of other content) and palette-save mode (four groups, one unticked). The
// section header and the question are drawn in the energy colour; the Save
// button's face changes when nothing is ticked. All three shots are kept.
TEST(UiShots, LibraryMissingSourcesAndSaveMode)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " library-missing --size 720x520 --frames 3 --theme 1 --out " +
                           Shot("library-missing"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("library-missing"), &img));
    const auto energyPixels = [&](const Image& im, const std::vector<float>& m) {
        int n = 0;
        for (int y = (int)m[1]; y < (int)m[3] && y < im.h; y++)
            for (int x = (int)m[0]; x < (int)m[2] && x < im.w; x++)
                n += Distance(im.Rgb(x, y), BgrOf(Col::Energy)) <= 24;
        return n;
    };
    for (const char* mark : {"missing_header", "question"}) {
        ASSERT_EQ(img.marks[mark].size(), 4u) << mark;
        EXPECT_GT(energyPixels(img, img.marks[mark]), 10) << mark;
    }

    Image faces[2];
    const char* names[2] = {"library-save-mode", "library-save-mode-none"};
    for (int k = 0; k < 2; k++) {
        r = UnderXvfb(std::string(kTool) + " " + names[k] + " --size 720x520 --frames 4 --theme 1 --out " +
                      Shot(names[k]));
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_TRUE(Load(Shot(names[k]), &faces[k]));
        ASSERT_EQ(faces[k].marks["save_button"].size(), 4u) << names[k];
    }
    // A strip inside the button's left end, clear of its centred label.
    const std::vector<float> b = faces[0].marks["save_button"];
    const int y = (int)std::lround(0.5f * (b[1] + b[3]));
    int differ = 0;
    for (int x = (int)b[0] + 4; x < (int)b[0] + 24; x++)
        differ += Distance(faces[0].Rgb(x, y), faces[1].Rgb(x, y)) > 6;
    EXPECT_GT(differ, 10) << "enabled and disabled faces look alike";
}

namespace {

// Pixels of the box within tolerance of colour.
int ExportShotCount(const Image& img, const std::vector<float>& box, unsigned colour, int tolerance)
{
    int n = 0;
    for (int y = (int)box[1]; y < (int)box[3]; y++)
        for (int x = (int)box[0]; x < (int)box[2]; x++)
            n += Distance(img.Rgb(x, y), colour) <= tolerance;
    return n;
}

} // namespace

// The Export tab: the work-area label in the accent colour, a switched-off
// option's label dimmed, and the replace question in the warning colour on
// the button's line. Both shots are kept.
TEST(UiShots, ExportTabAafAndTheReplaceQuestion)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " export-aaf --size 720x520 --frames 3 --theme 1 --out " +
                           Shot("export-aaf"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("export-aaf"), &img));
    const std::vector<float> work = img.marks["work_area"], off = img.marks["off_option"];
    ASSERT_EQ(work.size(), 4u);
    ASSERT_EQ(off.size(), 4u);
    EXPECT_GT(work[0], 360.0f) << "right-aligned";
    EXPECT_GT(ExportShotCount(img, work, BgrOf(Col::Accent), 8), 10);
    EXPECT_GT(ExportShotCount(img, off, Over(BgrOf(Col::TextDim), 96, BgrOf(Col::Panel)), 4), 5);
    EXPECT_EQ(ExportShotCount(img, off, BgrOf(Col::TextDim), 4), 0) << "dimmed, not the full label colour";
    EXPECT_TRUE(img.marks["question"].empty());

    r = UnderXvfb(std::string(kTool) + " export-both-replace --size 720x520 --frames 3 --theme 1 --out " +
                  Shot("export-both-replace"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image both;
    ASSERT_TRUE(Load(Shot("export-both-replace"), &both));
    const std::vector<float> q = both.marks["question"];
    ASSERT_EQ(q.size(), 4u);
    EXPECT_GT(q[1], 520.0f - 70.0f) << "on the button's line in the footer";
    EXPECT_GT(ExportShotCount(both, q, BgrOf(Col::Warning), 8), 10);
}

TEST(UiShots, SettingsUpdateHistoryAndTwelveChannelRouting)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " settings --size 760x1400 --frames 4 --theme 1 --out " +
                           Shot("settings"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image img;
    ASSERT_TRUE(Load(Shot("settings"), &img));
    EXPECT_EQ(img.marks["history"].size(), 4u) << "the export history line";
    EXPECT_EQ(img.marks["view_update"].size(), 4u) << "the update block";

    r = UnderXvfb(std::string(kTool) + " settings-audio-12ch --size 760x1400 --frames 4 --theme 1 --out " +
                  Shot("settings-audio-12ch"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image audio;
    ASSERT_TRUE(Load(Shot("settings-audio-12ch"), &audio));
    const std::vector<float> on = audio.marks["tone_on"], off = audio.marks["tone_off"],
                             last = audio.marks["tone_last"], warning = audio.marks["warning"];
    ASSERT_EQ(on.size(), 4u);
    ASSERT_EQ(off.size(), 4u);
    ASSERT_EQ(last.size(), 4u) << "twelve routing rows";
    ASSERT_EQ(warning.size(), 4u);
    // The latched button's face, left of its icon, against an idle one's.
    const int dx = 4, onY = (int)std::lround(0.5f * (on[1] + on[3])), offY = (int)std::lround(0.5f * (off[1] + off[3]));
    EXPECT_GT(Distance(audio.Rgb((int)on[0] + dx, onY), audio.Rgb((int)off[0] + dx, offY)), 6);
    EXPECT_LE(Distance(audio.Rgb((int)off[0] + dx, offY), audio.Rgb((int)last[0] + dx, (int)std::lround(0.5f * (last[1] + last[3])))), 2);
    int warm = 0;
    for (int y = (int)warning[1]; y < (int)warning[3]; y++)
        for (int x = (int)warning[0]; x < (int)warning[2]; x++)
            warm += Distance(audio.Rgb(x, y), BgrOf(Col::Warning)) <= 8;
    EXPECT_GT(warm, 0) << "the buffer warning in the warning colour";
}

// The Mixer docked (three buses, Reference, Master, one solo, reverb on), with
// sixteen scrolling buses, and pinned with the picture controls. All three
// shots are kept.
TEST(UiShots, MixerDockedScrollingAndPinned)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    for (const char* s : {"mixer-docked", "mixer-16", "mixer-pinned"}) {
        ShellRun r = UnderXvfb(std::string(kTool) + " " + s + " --size 900x520 --frames 8 --theme 1 --out " + Shot(s));
        ASSERT_EQ(r.rc, 0) << s << ": " << r.err;
    }
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("mixer-docked"), &img));
    const std::vector<float> meter = img.marks["bus0_meter"], track0 = img.marks["bus0_track"],
                             track2 = img.marks["bus2_track"], name2 = img.marks["bus2_name"];
    ASSERT_EQ(meter.size(), 4u);
    ASSERT_EQ(track0.size(), 4u);
    ASSERT_EQ(track2.size(), 4u);
    ASSERT_EQ(name2.size(), 4u);

    // Bus 0 plays at -3 dB: its bar is lit just below the -6 dB mark (0.875
    // of the track) and dark near the top.
    const float h = meter[3] - meter[1];
    const int mx = (int)std::lround(0.5f * (meter[0] + meter[2]));
    const int lit = (int)std::lround(meter[3] - 0.875f * h) + 2, dark = (int)meter[1] + 2;
    const unsigned level = BgrOf(Col::MeterLevel);
    EXPECT_LT(Distance(img.Rgb(mx, lit), level), Distance(img.Rgb(mx, dark), level))
        << std::hex << img.Rgb(mx, lit) << " " << img.Rgb(mx, dark);
    EXPECT_LE(Distance(img.Rgb(mx, lit), Over(level, (int)(Col::MeterLevel >> 24), img.Rgb(mx, dark))), 24)
        << std::hex << img.Rgb(mx, lit);

    // Bus 1 is soloed: bus 2's name is drawn in the dim text colour.
    int dimPixels = 0;
    for (int y = (int)name2[1]; y < (int)name2[3]; y++)
        for (int x = (int)name2[0]; x < (int)name2[2]; x++)
            dimPixels += Distance(img.Rgb(x, y), BgrOf(Col::TextDim)) <= 6;
    EXPECT_GT(dimPixels, 0);

    // Bus 0 sits at 0 dB: its cap covers 80 % of the travel, where bus 2's
    // bare track (its gain at the bottom) shows.
    const int y80 = (int)std::lround(track0[3] - 0.8f * (track0[3] - track0[1]));
    const int c0 = (int)std::lround(0.5f * (track0[0] + track0[2])), c2 = (int)std::lround(0.5f * (track2[0] + track2[2]));
    EXPECT_GT(Distance(img.Rgb(c0, y80), img.Rgb(c2, y80)), 8) << std::hex << img.Rgb(c0, y80) << " " << img.Rgb(c2, y80);

    // The knobs' value arcs: ReverbOn at alpha 200 over the arc track.
    const std::vector<float> rv = img.marks["reverb"];
    ASSERT_EQ(rv.size(), 4u);
    const unsigned arc = Over(BgrOf(Col::ReverbOn), 200, BgrOf(Col::PanelLight));
    int arcPixels = 0;
    for (int y = (int)rv[1]; y < (int)rv[3]; y++)
        for (int x = (int)rv[0]; x < (int)rv[2]; x++)
            arcPixels += Distance(img.Rgb(x, y), arc) <= 10;
    EXPECT_GT(arcPixels, 20);

    Image scroll, pinned;
    ASSERT_TRUE(Load(Shot("mixer-16"), &scroll));
    ASSERT_TRUE(Load(Shot("mixer-pinned"), &pinned));
    EXPECT_EQ(scroll.w, 900);
    EXPECT_EQ(pinned.w, 900);
}

// The Project tab: the grip in its bus's picked colour, the open card's
// summary in the warning colour (two layers left out), the drop line of a
// held drag in the accent colour, the colour popup, and the timeline at
// 29.97 drop frame. The shots are kept.
TEST(UiShots, ProjectBusCardsAndTimeline)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    // Press card 0's grip and drag it below the last card, held at the shot.
    const std::string script = "3:move 19 44;4:down;5:move 19 150;6:move 19 480";
    ShellRun r = UnderXvfb(std::string(kTool) + " project-buses --size 720x520 --frames 8 --theme 1 --out " +
                           Shot("project-buses") + " --script \"" + script + "\"");
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image img;
    ASSERT_TRUE(Load(Shot("project-buses"), &img));
    const std::vector<float> grip = img.marks["grip0"], card = img.marks["card1"];
    ASSERT_EQ(grip.size(), 4u);
    ASSERT_EQ(card.size(), 4u);
    const TrackLayout layout;
    const unsigned gripColour = BgrOf(BusColor(layout.buses[0].colorIdx));
    int gripPixels = 0;
    for (int y = (int)grip[1] + 2; y < (int)grip[3] - 2; y++)
        for (int x = (int)grip[0] + 2; x < (int)grip[2] - 2; x++)
            gripPixels += Distance(img.Rgb(x, y), gripColour) <= 3;
    EXPECT_GT(gripPixels, 20);
    int warning = 0, accent = 0;
    for (int y = (int)card[1]; y < (int)card[3]; y++)
        for (int x = (int)card[0]; x < (int)card[2]; x++)
            warning += Distance(img.Rgb(x, y), BgrOf(Col::Warning)) <= 24;
    EXPECT_GT(warning, 10) << "the summary with OUT";
    // The drop line below the last card, across the column.
    for (int y = (int)card[3]; y < img.h; y++)
        for (int x = 100; x < 600; x++)
            accent += Distance(img.Rgb(x, y), BgrOf(Col::Accent)) <= 8;
    EXPECT_GT(accent, 300) << "the accent drop line";

    r = UnderXvfb(std::string(kTool) + " project-buses-colours --size 720x520 --frames 4 --theme 1 --out " +
                  Shot("project-buses-colours"));
    ASSERT_EQ(r.rc, 0) << r.err;
    r = UnderXvfb(std::string(kTool) + " project-timeline --size 720x520 --frames 4 --theme 1 --out " +
                  Shot("project-timeline"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image timeline;
    ASSERT_TRUE(Load(Shot("project-timeline"), &timeline));
    EXPECT_EQ(timeline.w, 720);
}

// The Layouts popup: "(Default)" beside the default template in the dimmed
// text colour with the name row open, and the delete rows' cross in the
// destructive colour. The shots are kept.
TEST(UiShots, ProjectLayoutsPopup)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    ShellRun r = UnderXvfb(std::string(kTool) + " project-layouts --size 720x520 --frames 6 --theme 1 --out " +
                           Shot("project-layouts"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    const auto count = [](const Image& img, const std::vector<float>& rc, unsigned colour, int tolerance) {
        int n = 0;
        for (int y = (int)rc[1]; y < (int)rc[3]; y++)
            for (int x = (int)rc[0]; x < (int)rc[2]; x++)
                n += Distance(img.Rgb(x, y), colour) <= tolerance;
        return n;
    };
    Image img;
    ASSERT_TRUE(Load(Shot("project-layouts"), &img));
    const std::vector<float> tag = img.marks["default_tag"];
    ASSERT_EQ(tag.size(), 4u) << "no (Default) tag drawn";
    EXPECT_GT(count(img, tag, BgrOf(Col::TextDim), 24), 10) << "(Default) in the dimmed text colour";

    r = UnderXvfb(std::string(kTool) + " project-layouts-edit --size 720x520 --frames 6 --theme 1 --out " +
                  Shot("project-layouts-edit"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image edit;
    ASSERT_TRUE(Load(Shot("project-layouts-edit"), &edit));
    EXPECT_TRUE(edit.marks["default_tag"].empty());
    std::vector<float> row = edit.marks["first_row"];
    ASSERT_EQ(row.size(), 4u);
    row[2] = row[0] + 2.0f * (row[3] - row[1]); // the glyph at the row's start
    EXPECT_GT(count(edit, row, BgrOf(Col::Destructive), 24), 6) << "the cross in the destructive colour";
}

// The Trace tab: the empty state's icons and dim big line, the 42 % bar's
// fill, and both sources with the recipe line. The shots are kept.
TEST(UiShots, TraceTabStates)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const auto count = [](const Image& img, const std::vector<float>& r, unsigned colour, int tolerance) {
        int n = 0;
        for (int y = (int)r[1]; y < (int)r[3]; y++)
            for (int x = (int)r[0]; x < (int)r[2]; x++)
                n += Distance(img.Rgb(x, y), colour) <= tolerance;
        return n;
    };
    ShellRun r = UnderXvfb(std::string(kTool) + " trace-empty --size 820x520 --frames 3 --theme 1 --out " +
                           Shot("trace-empty"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image empty;
    ASSERT_TRUE(Load(Shot("trace-empty"), &empty));
    const std::vector<float> pic = empty.marks["trace_picture_card"], mk = empty.marks["trace_markers_card"],
                             well = empty.marks["trace_well"];
    ASSERT_EQ(pic.size(), 4u);
    ASSERT_EQ(mk.size(), 4u);
    ASSERT_EQ(well.size(), 4u);
    // The icons sit in the cards' top left corners.
    const std::vector<float> picHead = {pic[0], pic[1], pic[0] + 60, pic[1] + 50};
    const std::vector<float> mkHead = {mk[0], mk[1], mk[0] + 60, mk[1] + 50};
    EXPECT_GT(count(empty, picHead, BgrOf(Col::PitchDown), 12), 0) << "the film icon";
    EXPECT_GT(count(empty, mkHead, BgrOf(Col::TraceImport), 12), 0) << "the markers icon";
    EXPECT_GT(count(empty, well, BgrOf(Col::TextDim), 12), 0) << "No events traced";
    EXPECT_EQ(count(empty, well, BgrOf(Col::Text), 4), 0);

    r = UnderXvfb(std::string(kTool) + " trace-analysing --size 820x520 --frames 3 --theme 1 --out " +
                  Shot("trace-analysing"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image run;
    ASSERT_TRUE(Load(Shot("trace-analysing"), &run));
    const std::vector<float> bar = run.marks["trace_bar"];
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_GT(bar[2] - bar[0], 39.0f);
    const int midY = (int)std::floor(0.5f * (bar[1] + bar[3]));
    const unsigned card = run.Rgb((int)bar[0] - 6, midY);
    const unsigned fill = Over(BgrOf(Col::Accent), 200, Over(BgrOf(Col::TextDim), 40, card));
    EXPECT_LE(Distance(run.Rgb((int)std::lround(bar[0] + 0.4f * (bar[2] - bar[0])), midY), fill), 4);
    // Past 42 % the track shows.
    const unsigned track = Over(BgrOf(Col::TextDim), 40, card);
    EXPECT_LE(Distance(run.Rgb((int)std::lround(bar[0] + 0.8f * (bar[2] - bar[0])), midY), track), 4);

    r = UnderXvfb(std::string(kTool) + " trace-both --size 820x520 --frames 3 --theme 1 --out " + Shot("trace-both"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image both;
    ASSERT_TRUE(Load(Shot("trace-both"), &both));
    const std::vector<float> w2 = both.marks["trace_well"];
    ASSERT_EQ(w2.size(), 4u);
    EXPECT_GT(count(both, w2, BgrOf(Col::Text), 8), 0) << "the event count";
    EXPECT_GT(count(both, w2, BgrOf(Col::TextMid), 8), 0) << "the detail lines";
}

// The Trace tab's import bar with a recipe chosen: without a preview file the
// play glyph is dim; a click opens the recipe list, whose first item shows its
// shape glyph (an atlas without the shape glyphs leaves the cell empty).
TEST(UiShots, TraceImportBar)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string first = kShotsDir + "/trace-import-bar-closed.png";
    ShellRun r = UnderXvfb(std::string(kTool) + " trace-import-bar --size 820x520 --frames 3 --theme 1 --out " + first);
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image closed;
    ASSERT_TRUE(Load(first, &closed));
    const std::vector<float> combo = closed.marks["trace_recipe_combo"], pv = closed.marks["trace_preview"];
    ASSERT_EQ(combo.size(), 4u);
    ASSERT_EQ(pv.size(), 4u);
    EXPECT_LE(NearestInMark(closed, pv, Over(BgrOf(Col::TextDim), 96, BgrOf(Col::FrameHover))), 12);
    EXPECT_GT(NearestInMark(closed, pv, BgrOf(Col::Text)), 40) << "no preview: the glyph is not full text colour";

    char script[64];
    snprintf(script, sizeof(script), "1:move %d %d;2:down;3:up", (int)(combo[0] + 30.0f), (int)(0.5f * (combo[1] + combo[3])));
    r = UnderXvfb(std::string(kTool) + " trace-import-bar --size 820x520 --frames 6 --theme 1 --script \"" + script +
                  "\" --out " + Shot("trace-import-bar"));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image open;
    ASSERT_TRUE(Load(Shot("trace-import-bar"), &open));
    const std::vector<float> cell = open.marks["trace_recipe_glyph"];
    ASSERT_EQ(cell.size(), 4u) << "the recipe list did not open";
    const unsigned ground = open.Rgb((int)cell[0] + 1, (int)cell[1] + 1);
    int ink = 0;
    for (int y = (int)cell[1]; y < (int)cell[3]; y++)
        for (int x = (int)cell[0]; x < (int)cell[2]; x++)
            ink += Distance(open.Rgb(x, y), ground) > 40;
    EXPECT_GT(ink, 3) << "the shape glyph is drawn in the item";
}

// The event menu from the list, its variations sub-menu open, and from a fill
// layer with "Try another section": the glyph left of "Lock" is drawn in the
// text colour (a missing icon font would leave the row's ground there), and
// "Delete" is the destructive colour.
TEST(UiShots, EventMenuGlyphsAndDelete)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string first = kShotsDir + "/event-menu-list-closed.png";
    ShellRun r = UnderXvfb(std::string(kTool) + " event-menu-list --size 1280x720 --frames 3 --theme 1 --out " + first);
    ASSERT_EQ(r.rc, 0) << r.err;
    Image closed;
    ASSERT_TRUE(Load(first, &closed));
    const std::vector<float>& v = closed.marks["variations_row"];
    ASSERT_EQ(v.size(), 4u);
    // Second run: the pointer rests on the variations row, opening the sub-menu.
    char script[64];
    snprintf(script, sizeof(script), "1:move %d %d", (int)(v[0] + 40.0f), (int)(0.5f * (v[1] + v[3])));
    r = UnderXvfb(std::string(kTool) + " event-menu-list --size 1280x720 --frames 5 --theme 1 --script \"" + script +
                  "\" --out " + Shot("event-menu-list") + " && " + kTool +
                  " event-menu-fill --size 1280x720 --frames 3 --theme 1 --out " + Shot("event-menu-fill"));
    ASSERT_EQ(r.rc, 0) << r.err;
    ApplyTheme(1);
    Image list, fill;
    ASSERT_TRUE(Load(Shot("event-menu-list"), &list));
    ASSERT_TRUE(Load(Shot("event-menu-fill"), &fill));
    for (const char* m : {"lock_glyph", "delete_text", "variations_row"})
        ASSERT_EQ(list.marks[m].size(), 4u) << m;
    EXPECT_LE(NearestInMark(list, list.marks["lock_glyph"], BgrOf(Col::Text)), 40);
    EXPECT_LE(NearestInMark(list, list.marks["delete_text"], BgrOf(Col::Destructive)), 24);
    // The fill layer's menu offers the re-pick row; the list's does not.
    EXPECT_EQ(fill.marks["try_row"].size(), 4u);
    EXPECT_EQ(list.marks.count("try_row"), 0u);
}

// The picture area: frame 37 of the frame-index movie fitted into the area
// (its luma at the centre, the area's black at its sides), the loading card
// at 37 % and the soundtrack badge over a picture. The shots are kept.
TEST(UiShots, PictureAreaFrameLoadingCardAndSoundtrackBadge)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    const std::string movie = MovieFixture::Path(MovieFixture::Kind::FrameIndex24);
    auto cmd = [](const char* scenario, int theme, const char* size = "1280x800") {
        return std::string(kTool) + " " + scenario + " --size " + size + " --frames 4 --theme " + std::to_string(theme) +
               " --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("picture-loading", 0) + " && " + cmd("picture-badge", 1));
    ASSERT_EQ(r.rc, 0) << r.err;

    // The card: the bar's fill (the accent at alpha 200) over its first 37 %,
    // its bare track after that, all over the card's black at alpha 170.
    ApplyTheme(0);
    Image card;
    ASSERT_TRUE(Load(Shot("picture-loading"), &card));
    const std::vector<float> bar = card.marks["bar"], area = card.marks["area"];
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_EQ(area.size(), 4u);
    EXPECT_TRUE(card.marks["name"].size() == 4u);
    const unsigned under = Over(0, 170, BgrOf(Col::VideoBlack));
    const unsigned track = Over(BgrOf(Col::TextDim), 40, under);
    const int y = (int)std::lround(0.5f * (bar[1] + bar[3]));
    const int filled = (int)std::lround(bar[0] + 0.2f * (bar[2] - bar[0]));
    const int bare = (int)std::lround(bar[0] + 0.6f * (bar[2] - bar[0]));
    EXPECT_LE(Distance(card.Rgb(filled, y), Over(BgrOf(Col::Accent), 200, track)), 4) << std::hex << card.Rgb(filled, y);
    EXPECT_LE(Distance(card.Rgb(bare, y), track), 4) << std::hex << card.Rgb(bare, y);
    EXPECT_LE(Distance(card.Rgb((int)area[0] + 4, (int)area[1] + 4), under), 2);

    // The badge: black at alpha 150 over the picture's black, in its corner.
    ApplyTheme(1);
    Image badge;
    ASSERT_TRUE(Load(Shot("picture-badge"), &badge));
    const std::vector<float> b = badge.marks["badge"], barea = badge.marks["area"];
    ASSERT_EQ(b.size(), 4u);
    ASSERT_EQ(barea.size(), 4u);
    EXPECT_NEAR(b[0], barea[0] + 8.0f, 0.5f);
    EXPECT_NEAR(b[3], barea[3] - 8.0f, 0.5f);
    EXPECT_LE(Distance(badge.Rgb((int)b[0] + 2, (int)b[1] + 2), Over(0, 150, BgrOf(Col::VideoBlack))), 2);

    if (movie.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    // A square window: the area is narrower than 16:9, so the picture fills
    // its width with black above and below.
    ShellRun f = UnderXvfb("TW_SHOT_MOVIE=" + movie + " TW_SHOT_FRAME=37 " + cmd("picture-frame", 0, "800x800"));
    ASSERT_EQ(f.rc, 0) << f.err;
    EXPECT_EQ(f.err.find("no movie shown"), std::string::npos) << f.err;
    ApplyTheme(0);
    Image frame;
    ASSERT_TRUE(Load(Shot("picture-frame"), &frame));
    const std::vector<float> pic = frame.marks["picture"], farea = frame.marks["area"];
    ASSERT_EQ(pic.size(), 4u);
    ASSERT_EQ(farea.size(), 4u);
    EXPECT_NEAR(pic[0], farea[0], 0.5f);
    EXPECT_NEAR(pic[2], farea[2], 0.5f);
    EXPECT_GT(pic[1], farea[1] + 10.0f);
    EXPECT_NEAR((pic[2] - pic[0]) / (pic[3] - pic[1]), 16.0f / 9.0f, 0.02f);
    // Frame n has luma 16 + 4n: 164 for frame 37, full-range grey 4 x 37 x 255 / 219.
    const int grey = (int)std::lround(4.0 * 37 * 255.0 / 219.0);
    const int cx = (int)std::lround(0.5f * (pic[0] + pic[2])), cy = (int)std::lround(0.5f * (pic[1] + pic[3]));
    const unsigned centre = frame.Rgb(cx, cy);
    EXPECT_LE(Distance(centre, (unsigned)(grey | grey << 8 | grey << 16)), 3) << std::hex << centre;
    const unsigned black = BgrOf(Col::VideoBlack);
    EXPECT_LE(Distance(frame.Rgb(cx, (int)pic[1] - 4), black), 2);
    EXPECT_LE(Distance(frame.Rgb(cx, (int)pic[3] + 4), black), 2);
    // With a second screen the picture-out button sits 4 points left of unload.
    const std::vector<float> unload = frame.marks["unload"], out = frame.marks["pictureout"];
    ASSERT_EQ(unload.size(), 4u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(out[2], unload[0] - 4.0f, 0.5f);
}

// The docked picture drawn from the decoded planes by the picture output's
// shader draws as the CPU conversion does, through the real GUI render:
// frame 37 of the frame-index movie, and 75 % bars in BT.709 at 1080p (shown
// at 1280 x 720), BT.601 at 576 lines and full-range BT.601 MJPEG, each bar
// within a few levels of the swscale picture. The shots are kept.
TEST(UiShots, PictureFrameFromPlanesDrawsAsTheCpuConversion)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    struct Movie {
        const char* name;
        std::string path;
        bool bars;
    };
    const Movie movies[] = {
        {"frame-index", MovieFixture::Path(MovieFixture::Kind::FrameIndex24), false},
        {"bars-709", MovieFixture::Custom("shot_bars_709.mkv", "-f lavfi -i smptebars=s=1920x1080:r=24:d=0.5 "
                                                               "-vf format=yuv420p -colorspace bt709 -c:v ffv1 "),
         true},
        {"bars-601", MovieFixture::Custom("shot_bars_601.mkv", "-f lavfi -i smptebars=s=720x576:r=25:d=0.5 "
                                                               "-vf format=yuv420p -colorspace bt470bg -c:v ffv1 "),
         true},
        {"bars-601-full", MovieFixture::Custom("shot_bars_601_full.avi", "-f lavfi -i smptebars=s=640x480:r=25:d=0.5 "
                                                                         "-vf format=yuvj420p -c:v mjpeg -q:v 1 "),
         true},
    };
    for (const Movie& m : movies) {
        SCOPED_TRACE(m.name);
        if (m.path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        const int frame = m.bars ? 0 : 37;
        auto cmd = [&](int planes) {
            const std::string out = Shot(std::string("picture-frame-") + m.name + (planes ? "-planes" : "-cpu"));
            return "TW_SHOT_PLANES=" + std::to_string(planes) + " TW_SHOT_MOVIE=" + m.path +
                   " TW_SHOT_FRAME=" + std::to_string(frame) + " " + kTool +
                   " picture-frame --size 1280x800 --frames 4 --theme 0 --out " + out;
        };
        ShellRun r = UnderXvfb(cmd(0) + " && " + cmd(1));
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err.find("no movie shown"), std::string::npos) << r.err;
        Image cpu, planes;
        ASSERT_TRUE(Load(Shot(std::string("picture-frame-") + m.name + "-cpu"), &cpu));
        ASSERT_TRUE(Load(Shot(std::string("picture-frame-") + m.name + "-planes"), &planes));
        const std::vector<float> pic = planes.marks["picture"];
        ASSERT_EQ(pic.size(), 4u);
        EXPECT_EQ(cpu.marks["picture"], pic) << "the same place either way";
        const float w = pic[2] - pic[0], h = pic[3] - pic[1];
        auto probe = [&](float fx, float fy, const char* what) {
            const int x = (int)std::lround(pic[0] + fx * w), y = (int)std::lround(pic[1] + fy * h);
            EXPECT_LE(Distance(planes.Rgb(x, y), cpu.Rgb(x, y)), 4)
                << what << std::hex << ": planes " << planes.Rgb(x, y) << ", swscale " << cpu.Rgb(x, y);
        };
        if (!m.bars) {
            const int grey = (int)std::lround(4.0 * 37 * 255.0 / 219.0);
            const unsigned centre = planes.Rgb((int)std::lround(pic[0] + 0.5f * w), (int)std::lround(pic[1] + 0.5f * h));
            EXPECT_LE(Distance(centre, (unsigned)(grey | grey << 8 | grey << 16)), 3) << std::hex << centre;
            probe(0.5f, 0.5f, "centre");
            continue;
        }
        // The seven 75 % bars across the top two thirds, and the bottom
        // band's black and white patches: a picture upside down fails here.
        for (int b = 0; b < 7; ++b)
            probe((2 * b + 1) / 14.0f, 0.3f, ("bar " + std::to_string(b)).c_str());
        probe(1.0f / 14.0f, 0.9f, "bottom left");
        probe(0.5f, 0.9f, "bottom middle");
    }
}

// The window saying where things stand, drawn for people to look at: the
// recovery card over the window with both times, Find's suggestions above
// its hits, and an export's outcome row opened on its whole text.
TEST(UiShots, RecoveryCardFindListAndExportOutcome)
{
    if (!Exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run not installed";
    mkdir(kShotsDir.c_str(), 0755);
    auto cmd = [](const char* scenario, int frames) {
        return kTool + " " + scenario + " --frames " + std::to_string(frames) + " --out " + Shot(scenario);
    };
    ShellRun r = UnderXvfb(cmd("main-window", 6) + " && " + cmd("recovery-card", 16) + " && " +
                           cmd("find-list", 20) + " && " + cmd("export-outcome", 16));
    ASSERT_EQ(r.rc, 0) << r.err;
    Image plain, card, find, outcome;
    ASSERT_TRUE(Load(Shot("main-window"), &plain));
    ASSERT_TRUE(Load(Shot("recovery-card"), &card));
    ASSERT_TRUE(Load(Shot("find-list"), &find));
    ASSERT_TRUE(Load(Shot("export-outcome"), &outcome));
    ApplyTheme(0);

    // The card: the panel colour, the window around it dimmed, both times
    // written side by side, Restore a face of its own.
    const std::vector<float> c = card.marks["card"];
    ASSERT_EQ(c.size(), 4u);
    EXPECT_LE(Distance(card.Rgb((int)c[0] + 12, (int)c[3] - 8), BgrOf(Col::Panel)), 3);
    const int ox = (int)c[0] - 40, oy = (int)c[3] + 40;
    EXPECT_LT(card.Rgb(ox, oy) & 0xFF, (plain.Rgb(ox, oy) & 0xFF) + 1) << "backdrop";
    EXPECT_LT((card.Rgb(ox, 10) & 0xFF) + 8, plain.Rgb(ox, 10) & 0xFF) << "the title band is dimmed";
    auto ink = [](const Image& img, const std::vector<float>& m, unsigned ground) {
        int n = 0;
        for (int y = (int)m[1]; y < (int)m[3]; y++)
            for (int x = (int)m[0]; x < (int)m[2]; x++)
                n += Distance(img.Rgb(x, y), ground) > 60;
        return n;
    };
    const std::vector<float> backup = card.marks["backup_time"], saved = card.marks["saved_time"];
    ASSERT_EQ(backup.size(), 4u);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_GT(ink(card, backup, BgrOf(Col::Panel)), 20) << "the auto-save's time";
    EXPECT_GT(ink(card, saved, BgrOf(Col::Panel)), 20) << "the project's time";
    EXPECT_NEAR(backup[1], saved[1], 1.0f) << "side by side";
    const std::vector<float> restore = card.marks["restore"];
    ASSERT_EQ(restore.size(), 4u);
    EXPECT_GT(Distance(card.Rgb((int)restore[0] + 4, (int)(restore[1] + restore[3]) / 2), BgrOf(Col::Panel)), 10);

    // Find: the list is opaque and the first hit's row starts below it.
    const std::vector<float> list = find.marks["list"], hit = find.marks["first_hit"];
    ASSERT_EQ(list.size(), 4u) << "no completion list";
    ASSERT_EQ(hit.size(), 4u) << "no hit drawn";
    EXPECT_GE(hit[1], list[3] - 0.5f) << "the list covers the first hit";
    EXPECT_LE(Distance(find.Rgb((int)list[2] - 3, (int)list[3] - 2), BgrOf(Col::PopupBg)), 3);
    EXPECT_GT(Distance(find.Rgb((int)hit[0] + 40, (int)(hit[1] + hit[3]) / 2), BgrOf(Col::PopupBg)), 0)
        << "the hit row is not under the list";

    // The outcome: its whole text opened under the row, over several lines.
    const std::vector<float> text = outcome.marks["open_text"], popup = outcome.marks["popup"];
    ASSERT_EQ(popup.size(), 4u) << "no activity list";
    ASSERT_EQ(text.size(), 4u) << "no opened row";
    const unsigned ground = outcome.Rgb((int)text[2] - 2, (int)text[1] + 1);
    const float third = (text[3] - text[1]) / 3.0f;
    for (int k = 0; k < 3; k++) {
        const std::vector<float> band = {text[0], text[1] + third * (float)k, text[2], text[1] + third * (float)(k + 1)};
        EXPECT_GT(ink(outcome, band, ground), 30) << "line " << k << " of the whole text";
    }
    EXPECT_LE(text[3], popup[3]) << "inside the list";
}
