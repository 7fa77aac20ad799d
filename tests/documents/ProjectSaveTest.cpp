#include "documents/ProjectSave.h"

#include "model/UIState.h"

#include <gtest/gtest.h>

#include <string>

TEST(ProjectSave, TargetPaths)
{
    struct Case {
        const char* path;
        const char* target;
        bool moved;
    } cases[] = {
        {"/a/Foo.twproj", "/a/Foo/Foo.twproj", true},
        {"/a/Foo/Foo.twproj", "/a/Foo/Foo.twproj", false},
        {"/a/Foo", "/a/Foo/Foo.twproj", true},
        {"/a/Foo/Foo", "/a/Foo/Foo.twproj", false},
        // The extension test is case-sensitive here (the panel's is not).
        {"/a/X.TWPROJ", "/a/X.TWPROJ/X.TWPROJ.twproj", true},
        {"/a/Rain.v2.twproj", "/a/Rain.v2/Rain.v2.twproj", true},
        {"/a/foo/Foo.twproj", "/a/foo/Foo/Foo.twproj", true},
        {"Foo.twproj", "Foo/Foo.twproj", true},
        {"/Foo.twproj", "/Foo/Foo.twproj", true},
    };
    for (const Case& c : cases) {
        bool moved = !c.moved;
        EXPECT_EQ(ProjectSaveTarget(c.path, &moved), c.target) << c.path;
        EXPECT_EQ(moved, c.moved) << c.path;
    }
}

TEST(ProjectSave, PanelNamesAreCleaned)
{
    struct Case {
        const char* name;
        const char* cleaned;
    } cases[] = {
        {"Rain", "Rain"},
        {"Rain.twproj", "Rain"},
        {"Rain.twproj. ", "Rain"},
        {"Rain.TWPROJ.twproj", "Rain"},
        {"Rain.twproj .TwProj..", "Rain"},
        {"  Rain  ", "Rain"},
        {"Rain.wav", "Rain.wav"},
        {". . .", "Untitled"},
        {"", "Untitled"},
        {".twproj", "Untitled"},
        {"twproj", "twproj"},
        {" .twproj", "Untitled"},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanProjectFileName(c.name), c.cleaned) << "'" << c.name << "'";
}

TEST(ProjectSave, BrowseAsksThePanel)
{
    ui.saveFileDialog = nullptr;
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "") << "no panel hook";

    std::string title, ext, def, answer;
    ui.saveFileDialog = [&](const char* t, const char* e, const char* d) {
        title = t;
        ext = e;
        def = d;
        return answer;
    };
    ui.projectPath = "/p/Rain/Rain.twproj";
    answer = "";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project As"), "") << "cancelled";
    EXPECT_EQ(title, "Save Tarnwell Project As");
    EXPECT_EQ(ext, "twproj");
    EXPECT_EQ(def, "Rain");

    ui.projectPath.clear();
    answer = "/Projects/Storm.TWPROJ. ";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "/Projects/Storm.twproj");
    EXPECT_EQ(def, "");
    answer = "/Projects/. .";
    EXPECT_EQ(BrowseProjectSavePath("Save Tarnwell Project"), "/Projects/Untitled.twproj");
    ui.saveFileDialog = nullptr;
}
