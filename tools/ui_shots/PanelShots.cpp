// The tab panels' scenarios: the Library tab (rows in every state, no library,
// missing sources, palette saving), the Export tab, the Settings tab, the
// Mixer docked and pinned, the Project tab's bus cards and timeline settings,
// and the Trace tab empty, reading the picture and with both sources.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/output/ReverbUnit.h"
#include "export/DeliveryPreview.h"
#include "export/FitPlan.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/PictureStatus.h"
#include "picture/VideoPlayer.h"
#include "platform/FakeAudioBackend.h"
#include "platform/Seams.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/BusTemplateMenu.h"
#include "ui/panels/ExportTab.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/MissingSourcesSection.h"
#include "ui/panels/MixerPanel.h"
#include "ui/panels/PaletteSave.h"
#include "ui/panels/ProjectTab.h"
#include "ui/panels/SettingsTab.h"
#include "documents/EventPreset.h"
#include "ui/panels/TraceImport.h"
#include "ui/panels/TraceTab.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Stages one tab panel per scenario and marks the places in it that matter. A scenario function
// fills the program's global state once, behind a function-local static flag, and then on every
// call draws the real panel in a borderless window over the whole display. Marks come after the
// drawing, because their rectangles are either read from what the panel recorded while drawing or
// recomputed here from its layout sizes. Variants that share a function also share its flag, so
// the first variant drawn in a process decides the staged state. AddPanelScenarios ties the names
// to the functions.
void DrawPanelFullWindow(const char* name, void (*draw)(ImDrawList*, const UILayout&) = DrawLibraryTab)
{
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    // The panel gets the full height as its top area and the full width as its own, so nothing is
    // left over for other parts of the layout.
    l.topH = io.DisplaySize.y;
    l.panelW = io.DisplaySize.x;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // Begin reads the padding, so it is pushed before and popped straight after; popups and child
    // windows opened by the panel then get the normal padding again.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    {
        CapLookScope capLook;
        draw(ImGui::GetWindowDrawList(), l);
    }
    ImGui::End();
    // The draw function's address tells which panel this is. The two marked here cover the whole
    // display; for other panels the callers place their own marks.
    if (draw == DrawLibraryTab)
        Mark("library_panel", ImVec2(0, 0), io.DisplaySize);
    else if (draw == DrawSettingsTab)
        Mark("settings_panel", ImVec2(0, 0), io.DisplaySize);
}

// Carries the pinned choice into DrawMixerShotBody, whose signature is fixed by
// DrawPanelFullWindow and has no room for it. DrawMixerShot writes it before each draw.
bool s_mixerShotPinned = false;

void DrawMixerShotBody(ImDrawList* drawList, const UILayout& l)
{
    DrawMixerPanel(drawList, l, l.panelW, s_mixerShotPinned);
}

// Buses at fixed levels while "playing"; bus 1 soloed, bus 2 pulled down to
// silence so its cap sits at the bottom.
void MixerShotSetup(int buses)
{
    // Needs at least three buses: the lines after the loop write to buses 1 and 2 whatever the
    // count is.
    eng.trackLayout.busCount = buses;
    const char* names[] = {"Hits", "Whooshes", "Ambience Beds", "Foley"};
    for (int b = 0; b < buses; b++) {
        // The test on b keeps the read inside the four names. From the fifth bus on, the plain
        // text is replaced by a number counted from one, so b = 4 becomes "Bus 5".
        snprintf(eng.trackLayout.buses[b].name, sizeof eng.trackLayout.buses[b].name, "%s", b < 4 ? names[b] : "Bus");
        if (b >= 4)
            snprintf(eng.trackLayout.buses[b].name, sizeof eng.trackLayout.buses[b].name, "Bus %d", b + 1);
        eng.trackLayout.buses[b].colorIdx = 100 + b;
        eng.trackLayout.busOrder[b] = b;
        mixer.busGain[b] = 1.0f;
        // Falls by 0.04 per bus so that neighbouring meters differ, and stays above zero for the
        // largest set used here: bus 15 of 16 gets 0.7 - 0.6 = 0.1.
        mixer.busPeakL[b].store(0.7f - 0.04f * (float)b);
        mixer.busPeakR[b].store(0.5f);
    }
    // Has to follow the loop, which gives every bus a gain of 1.
    mixer.busGain[2] = 0.0f;
    mixer.busSolo[1] = true;
    mixer.outPeakL.store(0.6f);
    mixer.outPeakR.store(0.55f);
    mixer.meterChannels.store(2);
    // The two meter channels repeat the output peaks set above, so both sets of values tell the
    // same level.
    mixer.meterPeak[0].store(0.6f);
    mixer.meterPeak[1].store(0.55f);
    mixer.playing.store(true);
    mixer.reverbMacro = 0.375f;
    ReverbParams p;
    // The same 0.375 goes into the mixer's macro value and into the parameters worked out from it,
    // so the two agree. The enabled flag is set after this call, so that it holds whatever the
    // call writes into p, and the finished set is stored in one go.
    Mixer::ReverbMacro(0.375f, p);
    p.enabled = true;
    mixer.reverbUnit->params.Store(p);
    video.loaded = true;
    video.hasAudio = true;
}

// Marks of bus strip j of a panel width x height with three buses and
// Reference: the meter bar, the fader track and the name line.
void MixerShotMarks(float width, float height, int buses)
{
    // Asks the layout function for the strip plan at scroll 0, so the marks fit only while the
    // panel is not scrolled sideways. The fixed numbers below repeat the panel's own margins and
    // must change with them.
    float scroll = 0.0f;
    const Mixer::StripPlan plan = Mixer::StripLayout(width, buses, true, scroll);
    const float W = plan.scrolls ? 46.0f : plan.stripW;
    // A scrolling plan gives up 10 more pixels at the bottom. At a height of 600 the track runs
    // from 54 to 524, or to 514 when the strips scroll.
    const float top = 28.0f + 26.0f, bottom = height - 12.0f - (plan.scrolls ? 10.0f : 0.0f) - 64.0f;
    for (int j = 0; j < std::min(buses, 3); j++) {
        const float x = 16.0f + (float)j * plan.busPitch;
        // Rounded to a whole pixel before the offset. For strip 0 with W = 46, x is 16 and the
        // middle 39, so cx is 37: the track mark spans 35 to 39 and the meter mark 49 to 55.
        const float cx = std::round(x + W * 0.5f) - 2.0f;
        char name[32];
        snprintf(name, sizeof name, "bus%d_meter", j);
        Mark(name, ImVec2(cx + 12.0f, top), ImVec2(cx + 18.0f, bottom));
        snprintf(name, sizeof name, "bus%d_track", j);
        Mark(name, ImVec2(cx - 2.0f, top), ImVec2(cx + 2.0f, bottom));
        snprintf(name, sizeof name, "bus%d_name", j);
        Mark(name, ImVec2(x, 28.0f + 9.0f), ImVec2(x + W, 28.0f + 24.0f));
    }
    const float sx = 16.0f + plan.reverbX, iw = plan.reverbW - 12.0f;
    Mark("reverb", ImVec2(sx, 28.0f), ImVec2(sx + plan.reverbW, height - 12.0f));
    (void)iw;
}

void DrawMixerShot(const char* name, int buses, bool pinned)
{
    // Shared by the docked, 16-bus and pinned scenarios, so the bus count and the picture status
    // come from whichever is drawn first.
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        MixerShotSetup(buses);
        if (pinned) {
            ui.pictureOutputShown = true;
            ui.pictureDroppedAtShow = 3;
            PictureStatus st;
            st.shown = true;
            st.counters[1] = 15;
            snprintf(st.displayName, sizeof st.displayName, "%s", "Grading Monitor");
            PE_SetStatus(st);
        }
    }
    s_mixerShotPinned = pinned;
    DrawPanelFullWindow(name, DrawMixerShotBody);
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    MixerShotMarks(size.x, size.y, buses);
}

// Builds a library whose file count is real but whose files are default records apart from their
// five band energies. The largest one asked for here holds over a million records, which is why
// callers build it once and not on every frame.
SFXLibrary ShotLibrary(const char* name, const char* folder, size_t files, const char* topics,
                       std::array<float, 5> bands = {0.1f, 0.5f, 1.0f, 0.6f, 0.2f})
{
    SFXLibrary l;
    l.name = name;
    l.folder = folder;
    l.files.resize(files);
    for (AudioFileInfo& f : l.files)
        std::copy(bands.begin(), bands.end(), f.bandEnergy);
    l.topics = topics;
    return l;
}

void DrawLibraryRowsShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        sfxLib.libraries.clear();
        // The four libraries each show another state: plain, folder missing, saved palette without
        // a folder, and excluded. They are added in an order that differs from the one the list
        // shows.
        sfxLib.libraries.push_back(ShotLibrary("Foley Steps", "/sfx/Foley Steps", 12345, "steps,gravel,wood"));
        SFXLibrary gone = ShotLibrary("Archive Drive", "/media/archive", 812, "rain,wind");
        gone.folderMissing = true;
        sfxLib.libraries.push_back(gone);
        SFXLibrary pal = ShotLibrary("Night Chase Palette", "", 48, "engine, tyres,skid", {0.7f, 1.0f, 0.4f, 0.1f, 0.0f});
        pal.savedPalette = true;
        sfxLib.libraries.push_back(pal);
        SFXLibrary off = ShotLibrary("ambience", "/sfx/ambience", 1234567, "city,room tone");
        off.include = false;
        sfxLib.libraries.push_back(off);
        ui.librarySelection = {0, 2};
        ui.libAnchor = 0;
        // No scan is started; its progress is written by hand. The fraction and the counts have to
        // agree, here 400 of 1000 and 0.4.
        sfxLib.scanning.store(true);
        sfxLib.scanProgress.store(0.4f);
        sfxLib.scanDone.store(400);
        sfxLib.scanTotal.store(1000);
        snprintf(sfxLib.scanFolderLabel, sizeof sfxLib.scanFolderLabel, "Impacts");
        // The queue and its names are parallel lists and must keep the same length.
        sfxLib.scanQueue = {"/sfx/Whooshes"};
        sfxLib.scanQueueNames = {"Whooshes"};
    }
    DrawPanelFullWindow("##library_rows_shot");
    // Display order: ambience, Archive Drive, Foley Steps, Night Chase Palette,
    // after the scan card and the queued row.
    const float F = ImGui::GetFontSize();
    const float top = LibraryListTop(F);
    const float step = 2.85f * F;
    const float x0 = 0.6f * F, x1 = ImGui::GetIO().DisplaySize.x - 0.6f * F - ImGui::GetStyle().ScrollbarSize * 0.5f;
    Mark("scan_card", ImVec2(x0, top), ImVec2(x1, top + 2.6f * F));
    // Slot 3 counts from zero: the scan card, the queued row and "ambience" come first, then
    // "Archive Drive". With F = 20 a step is 57 pixels, so the row spans top + 171 to top + 223. A
    // library added or renamed above can move it.
    Mark("missing_row", ImVec2(x0, top + 3 * step), ImVec2(x1, top + 3 * step + 2.6f * F));
}

void DrawLibraryEmptyShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        // Clearing the libraries alone is not enough: a running or queued scan would put its own
        // rows in the list, so those are reset too.
        sfxLib.libraries.clear();
        sfxLib.scanning.store(false);
        sfxLib.scanQueue.clear();
        sfxLib.scanQueueNames.clear();
    }
    DrawPanelFullWindow("##library_empty_shot");
}

// Two missing sources, the second asking whether to use a file of other content.
void DrawLibraryMissingShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        sfxLib.libraries.clear();
        sfxLib.libraries.push_back(ShotLibrary("Foley Steps", "/sfx/Foley Steps", 420, "steps,gravel"));
        sfxLib.scanning.store(false);
        UIState::MissingSourceRow door;
        door.fileId = "00000000000000d1";
        door.lastPath = "/media/archive/Doors/door_slam_03.wav";
        door.name = "door_slam_03.wav";
        door.eventCount = 2;
        door.libraryCount = 1;
        UIState::MissingSourceRow wind;
        wind.fileId = "00000000000000d2";
        wind.lastPath = "/media/archive/Wind/gust_long";
        wind.name = "gust_long";
        wind.eventCount = 1;
        // The braces copy both rows, so the local wind is still intact for the call below, which
        // names the row to ask about by its file id.
        ui.missingSourceRows = {door, wind};
        MissingSection::Ask(wind.fileId, "/home/me/gust_long.wav");
    }
    DrawPanelFullWindow("##library_missing_shot");
    const float F = ImGui::GetFontSize();
    const float L = MissingLineStep(F);
    const float x0 = 0.6f * F;
    const float top = LibraryListTop(F) + 2.0f;
    char header[64];
    // Rebuilt only to measure its width. The mark fits the header as long as this text, with the
    // count of 2 filled in, matches what the panel draws.
    snprintf(header, sizeof header, "\xef\x84\xa7  MISSING SOURCES (%d)", (int)ui.missingSourceRows.size());
    Mark("missing_header", ImVec2(x0, top), ImVec2(x0 + ImGui::CalcTextSize(header).x, top + F));
    // Skips the header and the first row, which has no question and so takes the height for false.
    // The question is then four line steps below the top of the second row.
    const float row1 = LibraryListTop(F) + MissingHeaderHeight(F) + MissingRowHeight(F, false);
    Mark("question", ImVec2(x0, row1 + 4 * L),
         ImVec2(x0 + ImGui::CalcTextSize("Selected file has different content.").x, row1 + 4 * L + F));
}

// Palette-save mode with four groups, the last unticked; with none ticked the
// Save button shows its disabled face.
void DrawLibrarySaveModeShot(bool noneTicked)
{
    // Both save-mode scenarios share this set-up; noneTicked matters only after the drawing.
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        sfxLib.libraries.clear();
        sfxLib.scanning.store(false);
        const char* recipes[] = {"Doors", "Wind", "Footsteps", ""};
        eng.events.clear();
        eng.results.clear();
        for (int i = 0; i < 4; i++) {
            SyncEvent ev;
            snprintf(ev.presetName, sizeof ev.presetName, "%s", recipes[i]);
            eng.events.push_back(ev);
            // Gives the four events 1, 2, 3 and 1 results, seven in all, so the groups differ in
            // size. The last event has no recipe name, and its one file is
            // "/sfx/take_3_0_metal_hit.wav".
            for (int k = 0; k <= i % 3; k++) {
                ResultBlock r;
                r.eventIdx = i;
                r.filepath = "/sfx/take_" + std::to_string(i) + "_" + std::to_string(k) + (i == 3 ? "_metal_hit.wav" : ".wav");
                eng.results.push_back(r);
            }
        }
        // Raised once, inside the set-up, and before the first draw, so that the panel enters the
        // mode by its own path.
        ui.libTriggerSave = true;
    }
    DrawPanelFullWindow("##library_save_shot");
    // The groups are changed after the panel has drawn, so the ticks show from the next frame on
    // and one frame alone is not enough. The size test skips the change until four groups exist,
    // and repeating it each frame is harmless.
    PaletteGroups& groups = LibraryTab::SaveGroups();
    if (groups.checked.size() == 4) {
        groups.checked[3] = false;
        if (noneTicked)
            groups.checked.assign(4, false);
    }
    const float F = ImGui::GetFontSize();
    const float pad = 0.6f * F;
    const float width = ImGui::GetIO().DisplaySize.x - 2.0f * pad;
    // Two equal buttons share the width with a 6 pixel gap, and the save button is the right one.
    // With F = 20 and a display 400 wide, pad is 12 and half is 185, so it spans 203 to 388.
    const float half = (width - 6.0f) * 0.5f;
    const float y = pad * 0.7f + 1.6f * F;
    Mark("save_button", ImVec2(pad + half + 6.0f, y), ImVec2(pad + 2.0f * half + 6.0f, y + ImGui::GetFrameHeight()));
}

// The Export tab over the whole window, with its probes marked.
void DrawExportPanelShot(const char* name)
{
    DrawPanelFullWindow(name, DrawExportTab);
    // Valid only after the draw call above, which records where the boxes landed. A box without
    // width was not drawn in this state and gets no mark.
    const ExportTab::DrawnBoxes& b = ExportTab::LastDrawn();
    auto mark = [](const char* what, const float (&box)[4]) {
        if (box[2] > box[0])
            Mark(what, ImVec2(box[0], box[1]), ImVec2(box[2], box[3]));
    };
    mark("question", b.question);
    mark("work_area", b.workArea);
    mark("off_option", b.offOption);
}

// A session the Export button accepts, with a work area of 10-20 s at 25 fps
// from 01:00:00:00.
void ExportShotSession()
{
    LayerList results(1);
    results[0].name = "Layer";
    eng.results = results;
    eng.fps = 25.0f;
    // Seconds, not frames: 3600 seconds is one hour. The work area below is in seconds as well, so
    // it covers 250 frames at this rate.
    eng.startTC = 3600.0f;
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    ui.exportSavePanelHook = [] { return std::string(); };
    mixer.cacheReady = true;
}

void DrawExportAafShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        ExportShotSession();
        // All four options are set, including the ones that are off, so the shot does not depend
        // on defaults or loaded preferences.
        ui.exportFormatAAF = true;
        ui.exportFormatWAV = false;
        ui.exportAAFMarkers = false;
        ui.handleFullSource = false;
    }
    DrawExportPanelShot("##export_aaf_shot");
}

void DrawExportBothReplaceShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        ExportShotSession();
        ui.exportFormatAAF = true;
        ui.exportFormatWAV = true;
        ui.exportSessionREAPER = true;
        ui.exportWavStems = true;
        ui.exportWavLayout = 1;
        ui.exportWavLUFSIndex = 4;
        // Replace() hands out a reference to shared state, so these two lines fill the same
        // pending question, which the tab then draws over the chosen formats.
        ExportTab::Replace().path = "/deliveries/Reel";
        ExportTab::Replace().what = "Reel - Dialogue.wav";
    }
    DrawExportPanelShot("##export_both_shot");
}

// The audio output over a scripted back end, as the tests drive it: the shots
// never open a real device.
Platform::FakeAudioBackend* s_shotFake = nullptr;
// The audio output is given the address of this flag, so it must outlive the scenario calls.
// Nothing here sets it to true.
std::atomic<bool> s_shotPlaying{false};
// Makes the back end that the output opens through the factory pointer, with one stereo and one
// 16-channel device, and ignores its argument. Ownership goes to the caller; s_shotFake keeps a
// plain pointer for later adjustments, valid only while that owner lives, and follows the newest
// back end if the factory runs again.
std::unique_ptr<Platform::AudioBackend> ShotMakeFake(int)
{
    auto f = std::make_unique<Platform::FakeAudioBackend>();
    f->api = Platform::kApiAlsa;
    const char* names[] = {"Built-in Audio", "MOTU 16A"};
    const unsigned channels[] = {2, 16};
    for (unsigned i = 0; i < 2; i++) {
        Platform::FakeAudioBackend::Device d;
        d.id = i;
        d.info.name = names[i];
        d.info.outputChannels = channels[i];
        d.info.sampleRates = {48000};
        f->devices.push_back(d);
    }
    f->defaultDevice = 0;
    f->latency = 512;
    s_shotFake = f.get();
    return f;
}

void ShotOpenOutput()
{
    // The factory must be in place before Init, or the output would be opened without the scripted
    // devices. The preference saver is replaced too: it reports success and writes nothing.
    Platform::g_audioBackendFactory = &ShotMakeFake;
    SettingsTab::g_savePrefs = [] { return true; };
    g_audioOutput.Init([](float*, float*, int) {}, &s_shotPlaying, 48000, nullptr);
}

void MarkSettingsRect(const char* mark, const char* rect)
{
    // Looks up the place the tab recorded under that name while drawing. A right edge of zero
    // means there is nothing to mark.
    const std::array<float, 4> r = SettingsTab::LastRect(rect);
    if (r[2] > 0.0f)
        Mark(mark, ImVec2(r[0], r[1]), ImVec2(r[2], r[3]));
}

void DrawSettingsShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        ShotOpenOutput();
        ui.appVersion = "1.4.2";
        ui.updateInfo = UIState::UpdateInfo{"1.5.0", "https://tarnwell.app/releases/1.5.0", "2026-12-01",
                                            {"Casting respects silent files", "A faster library scan"}};
        // Counted back from the present clock, so the check is two hours old whenever the shot is
        // taken.
        ui.lastUpdateCheck = (int64_t)Seams::WallSeconds() - 2 * 3600;
        ui.avSyncOffsetMs = -12.0f;
        // The second display starts at x = 2560, the width of the first, so the two stand side by
        // side without overlap.
        g_pictureDisplays = {PictureDisplay{1, "Built-in Display", 0, 0, 2560, 1600, 60.0, true, true},
                             PictureDisplay{2, "Client Monitor", 2560, 0, 1920, 1080, 24.0, false, false}};
        // A ledger of three records in a folder of its own.
        char dir[] = "/tmp/tw_shot_ledger_XXXXXX";
        const std::string root = mkdtemp(dir) ? dir : "";
        if (!root.empty()) {
            std::filesystem::create_directories(root + "/records/2026/12");
            for (const char* n : {"a", "b", "c"}) {
                std::ofstream f(root + "/records/2026/12/" + n + ".json");
                // Three files of 400,000 spaces give the history a known size of 1.2 million
                // bytes. If the folder could not be made, root is empty and no files are written.
                f << std::string(400000, ' ');
            }
        }
        // Captures root by value, because the function is called on later frames, after this
        // block's local string is gone.
        SettingsTab::g_ledgerDir = [root] { return root; };
        // Called on both sides of the join: the first call sets the measuring going, the join
        // waits for it to end, and the second takes up the result, so that the first frame already
        // shows it.
        SettingsTab::LedgerHistoryUpkeep(0.0, root);
        SettingsTab::LedgerJoinForTests();
        SettingsTab::LedgerHistoryUpkeep(0.0, root);
    }
    DrawPanelFullWindow("##settings_shot", DrawSettingsTab);
    MarkSettingsRect("history", "history");
    MarkSettingsRect("view_update", "viewupdate");
}

void DrawSettingsAudioShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        ShotOpenOutput();
        // Device 1 has 16 outputs. The 7.1.4 format chosen below needs 12, more than the two of
        // device 0.
        SettingsTab::ChooseDevice(1);
        // The pointer is set only when the factory runs, so this has to come after ShotOpenOutput.
        s_shotFake->grantFrames = 256; // the device runs another size than asked
        SettingsTab::ChooseFormat(SettingsTab::MonitorFormat::Surround714);
        SettingsTab::g_ledgerDir = [] { return std::string(); };
        // Outputs count from zero, so 2 is the third. The marks below take that tone button as the
        // lit one, number 1 as an unlit one and number 11 as the last of the twelve.
        mixer.identifyRequest.store(2); // the test tone on C's output
    }
    DrawPanelFullWindow("##settings_audio_shot", DrawSettingsTab);
    MarkSettingsRect("tone_on", "tone2");
    MarkSettingsRect("tone_off", "tone1");
    MarkSettingsRect("tone_last", "tone11");
    MarkSettingsRect("warning", "warning");
}

// The Project tab's body in a full window, as DrawProjectTab's child holds it.
void DrawProjectBodyWindow(const char* name)
{
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Col::Panel);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    ImGui::SetCursorPos(ImVec2(12, 12));
    ImGui::BeginGroup();
    // The cursor starts 12 pixels in, so the width is cut by 24 to leave the same margin on the
    // right.
    DrawProjectSettingsBody(io.DisplaySize.x - 24, ImGui::GetFontSize());
    ImGui::EndGroup();
    ImGui::End();
}

// Three buses: the second declares groups, lives as home of two shapes and
// is open; the preview leaves two of its layers out.
void BuildProjectBusesSession()
{
    // A fresh layout first, so that only the buses changed below differ from the defaults.
    eng.trackLayout = TrackLayout();
    TrackLayout& l = eng.trackLayout;
    TrackLayout::Bus& b = l.buses[1];
    b.slotCount = 2;
    b.slots[0] = {2, 1, ""};
    snprintf(b.slots[1].label, sizeof b.slots[1].label, "crowd");
    b.slots[1].n = 1;
    b.slots[1].fmt = 2;
    l.buses[0].slotCount = 1;
    FitPlan plan;
    for (int i = 0; i < 6; i++) {
        ResultBlock r;
        // Results 0 to 3 go to group 1, and 4 and 5 to group 0, while the tracks run 0, 1, 2, 0,
        // 1, 2. The first two carry fit role 3; these are the layers left out.
        r.group = i < 4 ? 1 : 0;
        r.groupTrack = i % 3;
        r.filepath = "layer.wav";
        r.fitRole = i < 2 ? 3 : 0;
        plan.results.push_back(r);
    }
    plan.layerCount = (int32_t)plan.results.size();
    // Runs before the staged plan is put in, since a refresh afterwards could replace it.
    RefreshDeliveryPreview();
    g_deliveryPreviewPlan = std::move(plan);
    g_deliveryPreviewValid = true;
    // Taken last, when the session no longer changes. With the valid flag set and a matching hash,
    // the staged plan counts as up to date for this session; a later edit of the layout would need
    // a new hash.
    ui.fitPreviewHash = DeliveryPreviewHash(eng);
}

void DrawProjectBusesShot(bool colours)
{
    static bool s_built = false;
    // Kept in a variable because the flag is already set by the time the second first-frame step
    // asks.
    const bool first = !s_built;
    if (first) {
        s_built = true;
        BuildProjectBusesSession();
    }
    const char* name = colours ? "##project_colours_shot" : "##project_buses_shot";
    if (first) {
        // Open the second card (and its colours) before the first frame draws.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        // Uses the same window name as the real draw below, because ImGui derives ids and stored
        // state from the window. With another name the card would stay closed.
        ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        // Stands for the second card, index 1. The id stack here must match the one the panel uses
        // around its card, or the stored open flag and the popup would belong to nothing it draws.
        ImGui::PushID(1);
        ImGui::GetStateStorage()->SetBool(ImGui::GetID("open"), true);
        if (colours)
            ImGui::OpenPopup("##buscol");
        ImGui::PopID();
        ImGui::End();
    }
    DrawProjectBodyWindow(name);
    // Card 0's grip and the summary line of the open card.
    const float F = ImGui::GetFontSize();
    const float lineH = F + 2 * ImGui::GetStyle().FramePadding.y, sy = ImGui::GetStyle().ItemSpacing.y;
    // Follows the body's flow from its 12 pixel margin: one line, then card 0, then card 1. With F
    // = 16, frame padding 3 and spacing 4, a line is 22 high, top0 is 38 and top1 is 72.
    const float top0 = 12 + lineH + sy;
    Mark("grip0", ImVec2(12, top0), ImVec2(12 + 14, top0 + lineH));
    const float top1 = top0 + lineH + 2 * sy + 4;
    Mark("card1", ImVec2(12, top1), ImVec2(ImGui::GetIO().DisplaySize.x - 12, top1 + lineH));
}

void DrawProjectTimelineShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        eng.trackLayout = TrackLayout();
        eng.fps = 29.97f;
        eng.dropFrame = true;
        // The rate and the drop-frame flag come first, because a timecode stands for a time only
        // together with them. The semicolon is the usual sign of drop-frame timecode.
        SetStartTimecodeText("01:00:00;00");
        eng.totalDuration = 600.0f;
        eng.scaleType = 2;
        eng.scaleRoot = 9;
        ui.projectDescription = "Reel 3: the chase through the market";
    }
    DrawProjectBodyWindow("##project_timeline_shot");
}

// The Layouts popup over the Project tab: three templates, the second the
// default; "name" adds the name row, "edit" shows the delete rows.
void DrawProjectLayoutsShot(int mode)
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        eng.trackLayout = TrackLayout();
        g_busTemplates.clear();
        const char* names[3] = {"Film mix", "TV stems", "Trailer 5.1"};
        // The three templates are copies of the same default layout under different names; the
        // third is then cut to two buses so that one row differs.
        for (const char* n : names)
            g_busTemplates.push_back(BusTemplateFromLayout(eng.trackLayout, n));
        g_busTemplates[2].busCount = 2;
        // Templates are referred to by name, so this text has to equal one of the names above
        // exactly.
        g_defaultBusTemplate = "TV stems";
        g_lastAppliedBusTemplate = "TV stems";
        // A request made once, in the set-up; asking on every frame would keep reopening the menu.
        OpenBusTemplateMenuNextFrame(mode);
    }
    DrawProjectBodyWindow(mode == 1 ? "##project_layouts_edit_shot" : "##project_layouts_shot");
    const BusTemplateMenuMarks& m = g_busTemplateMenuMarks;
    // The popup is not there on every frame, so a mark is placed only when its box has a right
    // edge.
    if (m.firstRow[2] > 0)
        Mark("first_row", ImVec2(m.firstRow[0], m.firstRow[1]), ImVec2(m.firstRow[2], m.firstRow[3]));
    if (m.defaultTag[2] > 0)
        Mark("default_tag", ImVec2(m.defaultTag[0], m.defaultTag[1]), ImVec2(m.defaultTag[2], m.defaultTag[3]));
}

// The Trace tab in a full window, with marks on its cards, well and bar.
void DrawTraceFullWindow(const char* name)
{
    DrawPanelFullWindow(name, DrawTraceTab);
    // Read after the tab has drawn, which fills in these rectangles for the current frame.
    const TraceTab::FrameState& fs = TraceTab::g_frame;
    const auto mark = [](const char* what, const float* r) { Mark(what, ImVec2(r[0], r[1]), ImVec2(r[2], r[3])); };
    mark("trace_picture_card", fs.cardRects[TraceTab::kPictureCard]);
    mark("trace_markers_card", fs.cardRects[TraceTab::kMarkersCard]);
    mark("trace_well", fs.wellRect);
    mark("trace_bar", fs.progressBar);
}

void DrawTraceShot(int which)
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        // No worker runs in a shot: the analysing state is staged.
        ui.traceStopped = which == 0;
        // Both the analysing and the two-source state need a loaded picture; only the empty one
        // goes without.
        if (which >= 1) {
            video.loaded = true;
            video.duration = 150.0f;
            video.fps = 25.0f;
            video.width = 1920;
            video.height = 1080;
            ui.videoPath = "/films/reel1.mov";
        }
        if (which == 1) {
            ui.traceRunning = true;
            ui.busyProgress = 0.42f;
        }
        if (which == 2) {
            // Six events, 11 seconds apart from 4 to 59, well inside the 150 second picture. One
            // recipe comes up three times and one event has none, so repeated and missing names
            // both appear.
            const char* recipes[] = {"Door Slam", "Door Slam", "Whoosh", "", "Glass", "Door Slam"};
            for (int i = 0; i < 6; i++) {
                VideoDetectedEvent e;
                e.time = 4.0f + 11.0f * (float)i;
                e.sliceHeight = 0.3f + 0.1f * (float)i;
                std::snprintf(e.presetName, sizeof e.presetName, "%s", recipes[i]);
                ui.optical.events.push_back(e);
            }
            ui.opticalValid = true;
            for (int i = 0; i < 3; i++) {
                ParsedImportMarker m;
                // Markers at 10, 30 and 50 seconds, of which only the first names a recipe.
                m.time = 10.0f + 20.0f * (float)i;
                CopyText(m.recipe, i == 0 ? "Whoosh" : "");
                ui.importedMarkerRows.push_back(m);
            }
            ui.importedScenes.resize(2);
            ui.markerFilePath = "/edits/Reel 1 markers.txt";
            ui.traceSource = TraceTab::kBothSources;
        }
    }
    // Each state has its own window name, so ImGui keeps no scroll position or open item from one
    // for another.
    DrawTraceFullWindow(which == 0 ? "##trace_empty_shot" : which == 1 ? "##trace_analysing_shot" : "##trace_both_shot");
}

// The Trace tab with a recipe chosen, marked so a second run can click the
// recipe combo open and probe a shape glyph in its items.
void DrawTraceImportBarShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        const char* names[] = {"Door Slam", "Swell", "Wind Bed"};
        const ShapeType shapes[] = {ShapeType::Spot, ShapeType::Bloom, ShapeType::Bed};
        // The presets must exist before ChooseRecipe(1), which picks by index, here the second:
        // "Swell" with the Bloom shape.
        g_eventPresets.resize(3);
        for (int i = 0; i < 3; i++) {
            std::snprintf(g_eventPresets[(size_t)i].name, sizeof g_eventPresets[(size_t)i].name, "%s", names[i]);
            g_eventPresets[(size_t)i].shape = shapes[i];
        }
        TraceImport::ChooseRecipe(1);
    }
    // Reuses the two-source state with its window and marks, so the import bar has events and
    // markers to work on. It runs its own one-time set-up on the first call.
    DrawTraceShot(2);
    const TraceImport::BarFrame& bf = TraceImport::g_barFrame;
    const auto mark = [](const char* what, const float* r) { Mark(what, ImVec2(r[0], r[1]), ImVec2(r[2], r[3])); };
    mark("trace_import_button", bf.importButton);
    mark("trace_recipe_combo", bf.combo);
    mark("trace_preview", bf.preview);
    // The glyph cell has a width only when the combo's items are drawn, so it is left unmarked
    // while the combo is closed.
    if (bf.glyphCell[2] > bf.glyphCell[0])
        mark("trace_recipe_glyph", bf.glyphCell);
}

} // namespace

// Only registers the scenarios; nothing is staged or drawn until an entry is called, and then once
// per frame. The entries fix the arguments, such as 2 for the name row and 1 for the delete rows
// of the Layouts popup. An entry already in the table under the same name is replaced.
void AddPanelScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["library-rows"] = [] { DrawLibraryRowsShot(); };
    table["library-empty"] = [] { DrawLibraryEmptyShot(); };
    table["trace-empty"] = [] { DrawTraceShot(0); };
    table["trace-analysing"] = [] { DrawTraceShot(1); };
    table["trace-both"] = [] { DrawTraceShot(2); };
    table["trace-import-bar"] = [] { DrawTraceImportBarShot(); };
    table["project-buses"] = [] { DrawProjectBusesShot(false); };
    table["project-buses-colours"] = [] { DrawProjectBusesShot(true); };
    table["project-timeline"] = [] { DrawProjectTimelineShot(); };
    table["project-layouts"] = [] { DrawProjectLayoutsShot(2); };
    table["project-layouts-edit"] = [] { DrawProjectLayoutsShot(1); };
    table["mixer-docked"] = [] { DrawMixerShot("##mixer_docked_shot", 3, false); };
    table["mixer-16"] = [] { DrawMixerShot("##mixer_16_shot", 16, false); };
    table["mixer-pinned"] = [] { DrawMixerShot("##mixer_pinned_shot", 3, true); };
    table["settings"] = [] { DrawSettingsShot(); };
    table["settings-audio-12ch"] = [] { DrawSettingsAudioShot(); };
    table["export-aaf"] = [] { DrawExportAafShot(); };
    table["export-both-replace"] = [] { DrawExportBothReplaceShot(); };
    table["library-missing"] = [] { DrawLibraryMissingShot(); };
    table["library-save-mode"] = [] { DrawLibrarySaveModeShot(false); };
    table["library-save-mode-none"] = [] { DrawLibrarySaveModeShot(true); };
}
