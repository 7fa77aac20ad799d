// tw_ui_shots scenarios of the whole window telling the user where things
// stand: the recovery card over the window at start, Find's completion list
// above its hits, and an export's outcome row opened on its whole text.
#include "tools/ui_shots/UiShots.h"

#include "library/LibraryState.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "ui/MainWindow.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/jobs/ActivityIcon.h"
#include "ui/jobs/ActivityList.h"
#include "ui/panels/ExportTab.h"
#include "ui/project/RecoveryCard.h"
#include "ui/widgets/CommandServices.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace {

int s_outcomeFrame = 0;

void MarkBox(const char* name, ImVec4 r)
{
    if (r.z > r.x && r.w > r.y)
        Mark(name, ImVec2(r.x, r.y), ImVec2(r.z, r.w));
}

// A project saved at 14:10 whose auto-save of 14:52 was kept when the
// program was killed, offered as the start-up finds it.
void ScenarioRecoveryCard()
{
    if (s_outcomeFrame == 0) {
        setenv("TZ", "UTC", 1);
        tzset();
        static std::string s_dir;
        char tmpl[] = "/tmp/tw_shots_recoveryXXXXXX";
        s_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string project = s_dir + "/Night Rain.twproj";
        const std::string backup = s_dir + "/Night Rain.backup1-recovered.twproj";
        for (const std::string& p : {project, backup}) {
            if (FILE* f = fopen(p.c_str(), "wb")) {
                fputs("{\"format\":\"Tarnwell\"}", f);
                fclose(f);
            }
        }
        struct utimbuf saved{1718028600, 1718028600}, kept{1718031120, 1718031120};
        utime(project.c_str(), &saved);
        utime(backup.c_str(), &kept);
        ui.recoveryOfferPath = backup;
        ui.recoveryOfferProject = project;
    }
    ui.projectPath = ui.recoveryOfferProject;
    DrawUI();
    MarkBox("card", RecoveryCard::LastRect(RecoveryCard::Part::Card));
    MarkBox("restore", RecoveryCard::LastRect(RecoveryCard::Part::Restore));
    MarkBox("discard", RecoveryCard::LastRect(RecoveryCard::Part::Discard));
    MarkBox("backup_time", RecoveryCard::LastRect(RecoveryCard::Part::BackupTime));
    MarkBox("saved_time", RecoveryCard::LastRect(RecoveryCard::Part::SavedTime));
}

// Find open on a small library, "door sla" typed a letter a frame: the
// completion list under the field, the hits below it.
void ScenarioFindList()
{
    // After the first frame's start-up, which loads the libraries afresh.
    if (s_outcomeFrame == 1) {
        SFXLibrary lib;
        lib.name = "Doors";
        lib.folder = "/shots/doors";
        const char* names[] = {"door slam heavy", "door slam wood", "door slamming metal", "door creak",
                               "slamming gate",   "door knock",     "door slam car",       "door latch"};
        for (const char* n : names) {
            AudioFileInfo f;
            f.name = n;
            f.path = lib.folder + "/" + n + ".wav";
            f.keywords = n;
            f.channels = 1;
            f.sampleRate = 48000.0f;
            f.bitDepth = 24;
            f.duration = 1.5f;
            f.rmsDb = -20.0f;
            lib.files.push_back(f);
        }
        sfxLib.libraries.push_back(std::move(lib));
        sfxLib.keywordIndex.Rebuild(sfxLib.libraries);
        ui.pendingMenuTag = Cmd::FindSound;
    }
    static const char kTyped[] = "door sla";
    const int k = s_outcomeFrame - 5;
    if (k >= 0 && k < (int)sizeof(kTyped) - 1) {
        const char one[2] = {kTyped[k], 0};
        ImGui::GetIO().AddInputCharactersUTF8(one);
    }
    // The search runs at once, without waiting for the typing's pause.
    if (s_outcomeFrame == 5 + (int)sizeof(kTyped))
        FindRunSearch();
    ui.projectPath = "/home/me/Projects/Night Scene.final.twproj"; // no launcher over it
    DrawUI();
    MarkBox("list", g_materialFrame.completionList);
    MarkBox("first_hit", g_materialFrame.firstRow);
}

// Three exports' outcomes in the activity list, the newest an attention
// line longer than its row, opened on its whole text.
void ScenarioExportOutcome()
{
    if (s_outcomeFrame == 0) {
        setenv("TZ", "UTC", 1);
        tzset();
        const char* lines[] = {
            "Exported Film, 12 files",
            "Exported Film, 3 files, 4 \xE2\x86\x92 2 tracks",
            "Exported Film PT, 45 files - 1 clip dropped for overlap, Pro Tools session not written: the Pro Tools "
            "templates in the application are missing or damaged - reinstall it - the AAF beside it is complete",
        };
        for (const char* l : lines) {
            ExportTab::CompletionState st;
            st.message = l;
            st.revealPath = "/films/Film";
            ExportTab::ApplyCompletion(ExportTab::ReportCompletion(st), st.revealPath);
        }
        double t = 1718031000.0;
        for (auto it = ui.notes.rbegin(); it != ui.notes.rend(); ++it, t += 240.0)
            it->posted = t;
        ui.statusSeconds = 0.0f;
    }
    if (s_outcomeFrame == 5)
        g_activityOpenRequest = true;
    if (s_outcomeFrame == 7 && !ui.notes.empty())
        ui.notes.front().viewOpen = true;
    ui.projectPath = "/home/me/Projects/Night Scene.final.twproj"; // no launcher over it
    DrawUI();
    MarkBox("popup", ActivityPopupRect());
    MarkBox("open_text", ActivityOpenTextRect());
}

void Counted(void (*scenario)())
{
    scenario();
    s_outcomeFrame++;
}

} // namespace

void AddOutcomeScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["recovery-card"] = [] { Counted(ScenarioRecoveryCard); };
    table["find-list"] = [] { Counted(ScenarioFindList); };
    table["export-outcome"] = [] { Counted(ScenarioExportOutcome); };
}
