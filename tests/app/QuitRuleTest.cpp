// The quit rule: a session with nothing to lose quits at once; unsaved work
// or a running export hands the decision to the main window.
#include "app/AppDelegate.h"

#include <gtest/gtest.h>

using AppDelegate::QuitAnswer;
using AppDelegate::QuitInputs;
using AppDelegate::QuitRule;

namespace {

// Runs the quit decision over a table of session states, so a change to the rule's precedence
// shows up as a named row.
TEST(QuitRule, Table)
{
    struct Case {
        const char* what;
        // A plain function pointer, so the rows' lambdas must stay captureless to convert to it.
        void (*set)(QuitInputs&);
        QuitAnswer answer;
    };
    // The modified flag alone loses nothing: it gives CleanExitThenTerminate, and asking takes one
    // content flag beside it, with a row for each. A running export asks even without changes, and
    // reallyQuitting outranks them all, so the last row sets four flags and still expects
    // TerminateNow.
    const Case cases[] = {
        {"fresh untitled session", [](QuitInputs&) {}, QuitAnswer::CleanExitThenTerminate},
        {"clean session with events", [](QuitInputs& i) { i.hasEvents = true; }, QuitAnswer::CleanExitThenTerminate},
        {"modified with events", [](QuitInputs& i) { i.projectModified = i.hasEvents = true; }, QuitAnswer::AskMainWindow},
        {"modified with a project path", [](QuitInputs& i) { i.projectModified = i.hasProjectPath = true; },
         QuitAnswer::AskMainWindow},
        {"modified with scenes", [](QuitInputs& i) { i.projectModified = i.hasScenes = true; }, QuitAnswer::AskMainWindow},
        {"modified with a picture", [](QuitInputs& i) { i.projectModified = i.hasPicture = true; },
         QuitAnswer::AskMainWindow},
        {"modified with picture-trace data", [](QuitInputs& i) { i.projectModified = i.hasPictureTrace = true; },
         QuitAnswer::AskMainWindow},
        {"modified with imported markers", [](QuitInputs& i) { i.projectModified = i.hasImportedMarkers = true; },
         QuitAnswer::AskMainWindow},
        {"modified but holding nothing", [](QuitInputs& i) { i.projectModified = true; },
         QuitAnswer::CleanExitThenTerminate},
        {"export running, no changes", [](QuitInputs& i) { i.exportRunning = true; }, QuitAnswer::AskMainWindow},
        {"export running, nothing to lose but modified", [](QuitInputs& i) { i.exportRunning = i.projectModified = true; },
         QuitAnswer::AskMainWindow},
        {"already committed, even with unsaved work",
         [](QuitInputs& i) { i.reallyQuitting = i.projectModified = i.hasEvents = i.exportRunning = true; },
         QuitAnswer::TerminateNow},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so flags set by one case can't leak into the next; a row sets
        // only what differs from the defaults.
        QuitInputs in;
        c.set(in);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(QuitRule(in), c.answer) << c.what;
    }
}

} // namespace
