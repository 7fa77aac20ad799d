#pragma once
// The state of the user interface that outlives a frame: playhead and view, the
// event selection and linked groups, requests left for the next frame, the
// blocking job, the status line and notes, the open project and picture, and
// the platform hooks. One global instance `ui`, owned and changed by the UI
// thread; input handlers only leave requests in it.
//
// Many subsystems keep fields here: add yours in place, in its own group.
#include "model/ParsedImport.h"
#include "model/PictureTrace.h"
#include "model/SyncEvent.h"
#include "model/VideoTrainedModel.h"
#include "platform/Worker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ImFont;
struct LibraryState;

// A build left for the next frame. The main window adds kinds of its own.
enum class BuildRequest : int32_t {
    None = 0,
    Build = 1,      // every unlocked event (in the range), keep the rest
    RebuildAll = 2, // unlock everything first
    Rearrange = 5,  // the arrangement passes only
    OneEvent = 3,  // pendingBuildEvent
    EventList = 4, // pendingBuildEvents
};

enum class NoteKind : int32_t {
    Information = 0,
    Attention = 1,
};

struct UIState {
    // One entry of the notes list (newest first, at most kMaxNotes).
    struct Note {
        struct Link {
            std::string label;
            std::function<void()> action;
        };
        static constexpr int kMaxLinks = 3;
        std::string key;
        std::string title;
        std::string detail;
        NoteKind kind = NoteKind::Information;
        double posted = 0.0; // wall seconds
        std::vector<Link> links;
        // An event the note lists, as it was when the note was made: the
        // activity list drops it when the event went or its keywords changed.
        struct Member {
            int32_t eventIndex = -1;
            std::string name;
            std::string keywords;
        };
        std::string extra;
        std::vector<int32_t> members; // event indices the note is about
        std::vector<Member> eventMembers;
        bool sticky = false;
        bool clearable = false; // counts as a plain note for the activity list's Clear
        bool viewed = false;    // the activity list was open since it was posted
        int32_t viewIndex = -1;
        bool viewOpen = false;
    };
    static constexpr int kMaxNotes = 30;

    // One audio file the session needs that cannot be found.
    struct MissingSourceRow {
        std::string fileId;
        std::string lastPath;
        std::string name;
        int32_t eventCount = 0;
        int32_t libraryCount = 0;
    };

    // An available update offered to the user.
    struct UpdateInfo {
        std::string version;
        std::string pageUrl;            // where to get the release
        std::string date;               // as the release manifest gives it
        std::vector<std::string> notes; // one line each
    };

    // The fill chunk the user asked to re-pick and the starts already offered.
    struct FillRepickMemo {
        int32_t eventIdx = -1;
        std::string filepath;
        int32_t chunkIdx = 0;
        std::vector<int32_t> triedStarts;

        FillRepickMemo() = default;
        FillRepickMemo(const FillRepickMemo&) = default;
        FillRepickMemo& operator=(const FillRepickMemo&) = default;
        FillRepickMemo(FillRepickMemo&& o) noexcept { *this = std::move(o); }
        FillRepickMemo& operator=(FillRepickMemo&& o) noexcept;
    };

    // A shown time range that bounds zoom and scroll while both flags are set.
    struct FocusRange {
        bool active = false;
        bool limitZoom = false;
        float in = 0.0f;
        float out = 0.0f;
    };

    // [SECTION] view and transport
    float playhead = 0.0f;
    int32_t projectSampleRate = 48000; // the mix rate builds render at
    // The project rates offered; a stored rate outside them still plays.
    static constexpr int32_t kSampleRates[5] = {44100, 48000, 88200, 96000, 192000};
    float viewStart = 0.0f;
    float viewSpan = 30.0f;
    float viewStart2 = 0.0f; // second view of the timeline
    float viewSpan2 = 30.0f;
    FocusRange focusRange;
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    int32_t activeScene = -1; // index into eng.scenes; -1 none
    float activeSceneSpan[2] = {-1.0f, -1.0f}; // the active scene's shown span; dropped with it
    bool protectSilence = true; // builds cut layers that ring on into gaps

    // [SECTION] selection and groups
    std::set<int32_t> selectedEvents;
    int32_t selectionAnchor = -1;
    int32_t secondaryEvent = -1;
    bool selectionChanged = false;
    int32_t panelFocus = 0;
    std::set<std::string> linkedGroups;
    std::set<int32_t> librarySelection;
    int32_t libAnchor = -1; // the library a Shift range starts from; -1 none
    // The Library tab's inline rename: the library (-1 none), its text and
    // whether the field still waits for the keyboard focus.
    int32_t libRenameIndex = -1;
    char libRenameBuf[128] = {};
    bool libRenameFocus = false;
    // Shift-click: the libraries of order between the anchor and i; with no
    // anchor in order, i alone becomes the selection and the anchor.
    void LibSelectRange(int32_t i, const std::vector<int32_t>& order);
    // Command-click: i in or out of the selection, and the anchor.
    void LibToggleSelect(int32_t i);
    // A name the Library tab takes into its library name field on its next
    // frame (a new palette's, for renaming it at once).
    char libraryNameRequest[128] = {};
    bool libraryNameRequested = false;
    // The footer's Save Palette asks the Library tab to collect the session's
    // files on its next frame; the tab then shows the palette-save groups.
    bool libTriggerSave = false;
    bool paletteSaveMode = false;

    // [SECTION] edit buffers and memories
    struct Clipboard {
        std::vector<SyncEvent> events;
        LayerList results;
        std::vector<std::shared_ptr<ShapeAudio>> audio; // cached blocks per event
        std::vector<int32_t> eventIndices; // the session index each copied event had
        float origin = 3.402823466e+38f;   // earliest copied time; FLT_MAX when empty
        void Clear()
        {
            events.clear(), results.clear(), audio.clear(), eventIndices.clear();
            origin = 3.402823466e+38f;
        }
    };
    Clipboard clipboard;
    FillRepickMemo fillRepick;
    // A scene's events copied as backgrounds, to paste into another scene.
    std::vector<SyncEvent> backgroundClipboard;
    std::string backgroundSourceName; // at most 63 bytes
    char busTemplateName[64] = {}; // the Layouts popup's name row

    // [SECTION] requests for the next frame
    int32_t pendingMenuTag = 0;
    bool quitItemChosen = false; // the menu's Quit item: the shell applies its quit rule
    std::string pendingReconformPath; // a dropped AAF session
    bool dragHasFolder = false, dragHasAudio = false, dragHasVideo = false; // what a hovering drop carries
    std::string pendingURL;
    // A project to open: handed over at launch (the start-up upkeep passes it
    // to RequestOpenProject once user content is ready), or waiting for the
    // unsaved-changes question; empty with that question raised means New.
    std::string pendingOpenPath;
    std::string droppedVideoPath;
    std::vector<std::string> droppedEdlPaths;
    std::string droppedTracePath;
    std::vector<std::string> droppedFolders;
    std::vector<std::string> droppedAudioPaths;
    float dropX = 0.0f, dropY = 0.0f;
    bool dropHovering = false;
    bool dropOptionHeld = false;
    // Where the audio drop landed, set by the views that take it: the Library
    // tab's panel, the inspector's bed panel, a scene on the timeline (-1 none).
    bool libraryDropHover = false;
    bool bedDropHover = false;
    int32_t externalDragScene = -1;
    bool showLibraryTab = false; // a note's link asks the main window for the Library tab
    BuildRequest pendingBuild = BuildRequest::None;
    int32_t pendingBuildEvent = -1;
    std::vector<int32_t> pendingBuildEvents;
    int32_t pendingRecacheEvent = -1;
    int32_t pendingEventRemoval = -1; // one event to delete with an undo step
    bool needsAudioUpdate = false;
    std::atomic<bool> pendingCacheRebuild{false}; // set from build threads too
    bool requestFrame = false;
    int32_t eventListKey = -2;
    // A retune asked for while a blocking job ran; the main window rebuilds
    // once the job is over.
    bool pendingRetune = false;

    // [SECTION] blocking job and status
    // The job thread writes only the fields marked shared; the UI thread
    // reads what it wrote after joining it (model/BusyWork.h).
    std::atomic<bool> busyRunning{false};
    // Read by worker threads (the edit guard of background jobs).
    std::atomic<bool> exportRunning{false};
    // The activity centre's title for the running export, written only on
    // the UI thread (progress, status and the end flag are the export job's
    // fields below). The Export tab sets exportCancellable for an export that
    // counts clips and can stop.
    std::string exportTitleText;
    bool exportCancellable = false;
    // The picture trace worker runs (it clears this at its end).
    std::atomic<bool> traceRunning{false};
    char busyLabel[64] = {};
    double busyStartTime = 0.0;  // monotonic seconds when the job was stored
    double busyFinishedAt = 0.0; // when the finished job was first seen; 0 while it runs
    std::atomic<float> busyProgress{0.0f}; // shared; negative: indeterminate
    std::atomic<int32_t> busyEventsDone{0};  // shared: events cast so far (builds)
    std::atomic<int32_t> busyEventsTotal{0}; // shared: events the build casts; < 1 when not counting
    std::atomic<bool> busyFailed{false};     // shared: the job ended by an exception
    char busyError[256] = {};                // shared: written before busyFailed
    bool busyCancellable = false;
    bool busyThreadStarted = false;
    bool busySnapshotWanted = false; // the frame loop copies this frame's image
    void* busySnapshot = nullptr;    // the frozen window image (a texture, rows bottom up)
    bool busyInputHeld = false;      // the window drops mouse and keys (non-cancellable job)
    // A window frame drives the job (starts its thread after the snapshot,
    // holds the full ring); without one the job starts at once.
    bool busyFrameDriven = false;
    bool buildCachingShown = false;  // a live build: the window stays drawn
    bool buildCastingShown = false;  // the build re-casts a list of events
    bool lockAllAfterBuild = false;  // every event is locked after the job
    std::function<void()> busyJob;
    Worker busyWorker{"busy job"};
    std::atomic<bool>& busyCancel = busyWorker.cancel;    // the user asked the job to stop
    std::atomic<bool>& busyFinished = busyWorker.done;    // the job has returned
    std::function<void()> busyCompletion;
    std::atomic<bool> busyRefresh{false}; // the job changed the session: redraw views
    std::string statusText;
    float statusSeconds = 0.0f;
    std::string attentionText;
    std::string doneText;
    double doneFlashUntil = 0.0; // monotonic seconds
    std::vector<Note> notes;
    std::string lastMirroredStatus; // the status text last considered for the notes list
    std::vector<MissingSourceRow> missingSourceRows;

    // [SECTION] project and files
    bool projectModified = false;
    std::string projectPath;
    std::string projectName;
    // The lock this instance wrote last for a named project (empty: none held).
    // The autosave worker writes locks too: access it only under
    // lockFilePathMutex (documents/ProjectLocks.h does).
    std::string lockFilePath;
    std::mutex lockFilePathMutex;
    // Seconds of unsaved work, counted by the main window for autosave; a save
    // puts it back to 0.
    double secondsSinceSave = 0.0;
    // A recovered copy of a crashed project offered for restoring, and the
    // project it belongs to (empty when the copy is untitled work).
    std::string recoveryOfferPath;
    std::string recoveryOfferProject;
    std::string projectDescription; // free text stored in the project
    // Raised when a new or opened project replaced the session; views that
    // keep per-project state take it and clear it.
    bool projectChanged = false;
    // The unsaved-changes question (unsavedConfirm below) was raised by
    // quitting: answering it with Save or Discard quits.
    bool quitPending = false;
    std::string videoPath;
    // Picture requests for the window's next frame: close the movie (keeping
    // the picture-trace data when keepOpticalOnClose is set with it), and load
    // a movie placed at offset seconds on the timeline (empty path: none).
    bool closeVideoRequest = false;
    bool keepOpticalOnClose = false;
    struct VideoLoadRequest {
        std::string path;
        float offset = 0.0f;
    };
    VideoLoadRequest videoLoadRequest;
    std::string pictureSwapPath; // empty: videoPath applies
    float pictureSwapStart = 0.0f; // seconds on the timeline
    std::vector<std::string> recentProjects; // newest first, at most 10
    bool recentMenuDirty = false; // the menu rebuilds Open Recent and clears it
    std::optional<UpdateInfo> updateInfo;
    // The project launcher.
    bool showLauncher = false;
    bool launcherDismissed = false;
    // The picture loader as the main window sees it (0 idle, 1 loading, 2
    // loaded, 3 failed), the path it loads, and whether the Trace tab has
    // already tried to analyse the session's picture.
    int32_t videoLoadState = 0;
    std::string videoLoadPath;
    bool opticalTried = false;

    // [SECTION] platform hooks (set at start-up by the application shell)
    // Folder panel: the message above the list (null or empty: the scan
    // folder's); the chosen folder or empty.
    std::function<std::string(const char* title)> chooseFolder;
    // Save panel: title, the file type's extension without its dot (empty:
    // any), proposed name; the chosen path or empty.
    std::function<std::string(const char* title, const char* extension, const char* defaultName)> saveFileDialog;
    // Open panel for one file: title, allowed extensions comma-separated
    // ("wav", "wav,aif"; empty: any file); the chosen path or empty.
    std::function<std::string(const char* title, const char* extensions)> openFileDialog;
    // Export's save panel: titled "Export", proposing the project's name
    // ("Untitled" for untitled work); the chosen path or empty.
    std::function<std::string()> exportSavePanelHook;
    // The panels use the desktop's own file chooser where one answers
    // ("system dialogs"), else always the built-in browser. A preference.
    bool systemFileDialogs = true;
    std::function<void*(const char* path, int* width, int* height)> loadTexture;
    std::function<void(void* texture)> releaseTexture; // null is ignored
    std::function<void(const std::string& path)> revealInFinder;
    std::function<void(const std::string& path)> openFile;
    std::function<void(const std::string& url)> openURL;

    // [SECTION] window, frame pacing and quit (the application shell)
    // requestFrame above is the one-frame redraw request; pendingMenuTag 64
    // toggles full screen and is taken by the frame loop.
    bool quitRequested = false;  // the main window answers it (save question, export wait)
    std::function<void()> quitHook; // ends the process; the caller has run PrepareCleanExit
    bool quitAfterExport = false; // a quit waits for the running export; its landing raises quitRequested
    // A native save-changes question (document name); its answer comes back
    // in saveSheetAnswer: -1 none yet, 0 Save, 1 Don't Save, 2 Cancel.
    std::function<void(const std::string& documentName)> saveChangesSheetHook;
    std::atomic<int32_t> saveSheetAnswer{-1};
    bool saveSheetPending = false; // the question is up
    std::function<void()> titleDoubleClickHook;
    bool windowVisible = true;
    bool windowFullScreen = false;
    // The window manager keeps the title bar and its buttons, so nothing of
    // the window's own title band is taken by them.
    float titleLeftInset = 0.0f;
    float titleBandHeight = 0.0f; // published by the main window each frame
    float autoInterfaceZoom = 1.0f;
    float interfaceZoom = 1.0f;   // the zoom in effect
    int32_t interfaceSizePct = 0; // preference: 0 automatic, else a percentage
    bool textInputActive = false; // a text field has the keyboard
    bool animating = false;       // an animation wants frames
    bool keepAnimating = false;   // a view wants further frames (meters, analyser); cleared after each frame
    bool pictureOnExternalDisplay = false;
    // The main window's tabs: 0 Events, 1 Trace, 2 Library, 3 Mixer, 4 Export,
    // 5 Settings, 6 Project.
    int32_t activeTab = 0;
    bool mixerPinned = false; // the mixer shows in place of the picture area
    float titleFreeStart = 0.0f, titleFreeEnd = 0.0f; // the title band's empty stretch
    std::string resourcePath;     // the resources folder
    std::string appVersion;       // the running program's version text, for the About card

    // [SECTION] preferences mirrored here
    int32_t fontPreset = 1; // size preset 0..2
    bool boldFonts = true;
    std::vector<int32_t> monitorChannelMap;

    // [SECTION] preferences (app/Preferences.cpp stores each under its own name)
    // Export.
    float handleDuration = 1.0f; // seconds
    bool handleFullSource = true;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportAAFSourceChannels = false;
    bool exportAAFMultichannelTracks = true;
    bool exportSessionREAPER = false;
    bool exportSessionPTX = false;
    bool exportFormatAAF = true;
    bool exportFormatWAV = false;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = false;
    int32_t exportWavLayout = 0;     // 0 Stereo, 1 5.1, 2 7.1.4, 3 AmbiX
    int32_t exportWavLUFSIndex = 0;  // loudness target choice 0..4
    int32_t exportSpatialMode = 0;   // 0 off, 1 spatial, 2 spatial with diffuse
    float exportSpatialAmount = 0.0f;
    float exportSpatialDiffuse = 0.0f;
    bool embedPrintToken = false;
    bool writeProvenanceFile = false;
    bool confidentialDelivery = false;
    bool extendShortSources = true;
    bool chainsImportAsGroup = true;
    // The running export's progress, written by the export job's thread.
    std::atomic<float> exportProgress{0.0f}; // 0..1; -1 when not measurable
    // exportStatus and exportStage are written by the export job and read by
    // the UI thread: both only under exportStatusMutex.
    std::mutex exportStatusMutex;
    char exportStatus[512] = {};
    char exportStage[24] = {};
    std::atomic<bool> exportDone{false};   // the export job has ended
    std::atomic<bool> exportFailed{false}; // it ended with a failure
    // Run once on the UI thread when the export lands (after the 0.8 s the
    // status line stands), then destroyed; the Export tab installs it.
    std::function<void()> exportCompletion;
    // Export variations: the settings (preferences), the request the event
    // menu fills and the window turns into a job, and what the job wrote
    // (taken by the window once the job ended).
    int32_t varCount = 8;
    int32_t varChannels = 1;
    int32_t varSampleRate = 48000;
    int32_t varBitDepth = 24;
    bool varReverb = false;
    bool varLoop = false;
    bool varShowAdvanced = false;
    int32_t varNameStyle = 0;
    bool varNormalize = true;
    int32_t varNormalizeDb = -1;
    // The variations request the event menu fills and the job's results.
    std::set<int32_t> varSelection; // copy of the event selection, ascending
    std::string varOutputFolder;
    char varName[128] = {};
    bool varRequest = false;   // the main window starts the job
    std::string varFirstPath;  // first file written (cleared when the job starts)
    int32_t varWrittenCount = 0; // files written by the last run
    std::string varRefusal;      // why the last run stopped before a take; empty when it did not
    // Picture.
    float avSyncOffsetMs = 0.0f;
    uint64_t pictureDisplayId = 0;
    int32_t pictureQuality = 0; // 0 Native, 1 Draft
    float pictureOutputOffsetMs = 0.0f;
    bool pictureEngineDisabled = false;
    // The picture output is up on its display, and the output's dropped-frame
    // count when it came up (the pinned mixer shows the frames dropped since).
    bool pictureOutputShown = false;
    uint64_t pictureDroppedAtShow = 0;
    // The output's own bookkeeping: the display it was last put on (0 none);
    // the GUI time before which it is not put up again; that it went away
    // with a reason (its return is then announced); the GUI time of the next
    // check that the main window has not moved onto its display.
    uint64_t shownDisplayId = 0;
    double pictureRetryAt = 0.0;
    bool pictureLost = false;
    double pictureCheckAt = 0.0;
    // Audio output and monitor. The device code reads and writes these.
    std::string audioApi;    // back-end name ("alsa", "pulse", "jack"); empty: the library's choice
    std::string audioDevice; // output device name; empty: the default device
    int32_t audioBufferFrames = 512;
    int32_t monitorLayout = 0; // 0 stereo, 1 six channels, 2 twelve channels
    // Delivery preview: counts of the last preview plan (0 when cleared) and
    // the hash it was made at (-1 forces a re-plan).
    int32_t fitSessionTracks = 0;
    int32_t fitDeliveryTracks = 0;
    int32_t fitFolds = 0;
    int32_t fitNotPlaced = 0;
    int32_t fitPreviewHash = -1;
    // The user's delivery-monitor switch, and the earliest UI time
    // (Seams::MonoSeconds) at which a monitor build may start.
    bool deliveryMonitorOn = false;
    double deliveryMonitorArmAfter = 0.0;
    // View and behaviour.
    bool showSpectralHeatmap = false;
    bool fontSizeAuto = true;
    bool colorByWeight = true;
    bool showAdvancedInspector = false;
    int32_t lastIntensityMode = 0;
    bool autoSaveEnabled = true;
    float autoSaveInterval = 300.0f; // seconds
    bool audioFocusLatched = false;
    bool showLauncherOnStartup = true;
    // Update check.
    bool updateCheckEnabled = true;
    std::string dismissedUpdateVersion;
    // Seconds since 1970; 0 never. Written by the check's thread when it ends.
    std::atomic<int64_t> lastUpdateCheck{0};
    // The picture trace's learned spotting weights.
    VideoTrainedModel trainedModel;

    // [SECTION] fonts (filled once at start-up by LoadFonts, ui/widgets/Fonts.cpp)
    // Per size preset the slots small, body, emphasis, heading; null where
    // the font file was missing.
    static constexpr int kFontPresets = 3;
    static constexpr int kFontSlots = 4;
    ImFont* regularFontTable[kFontPresets][kFontSlots] = {};
    ImFont* boldFontTable[kFontPresets][kFontSlots] = {};
    ImFont* smallFont = nullptr;
    ImFont* bodyFont = nullptr;
    ImFont* emphasisFont = nullptr;
    ImFont* headingFont = nullptr;
    ImFont* displayFont = nullptr; // 42 px bold for the busy card; null without Roboto-Bold

    // [SECTION] main window commands: modes, focus, scenes, trace review
    bool playing = false;
    bool aboutOpen = false;
    double mixerFlashUntil = 0.0; // GUI seconds; the pinned mixer highlights itself until then
    bool findOpen = false;        // the Find face of the Events tab
    // The in-window unsaved-changes question shows (>= 1); 1: before New or
    // Open (documents/ProjectRequests.h answers it).
    int32_t unsavedConfirm = 0;
    // Draw, spatial and EQ modes of the timeline and inspector.
    bool drawMode = false;
    bool drawModeViewSaved = false;
    float drawModeSavedStart = 0.0f, drawModeSavedSpan = 30.0f;
    int32_t drawModeSavedLaneMode = 0;
    float drawModeRange[2] = {0.0f, 0.0f}; // earliest start, latest end of the events drawn
    bool spaceMode = false;
    bool eqMode = false;
    bool eventsLaneExpanded = false;
    int32_t timelineLaneMode = 0;
    // The events lane's gestures (ui/timeline/EventsLane.h): the end drag, the
    // armed move and the rubber band. ResetTimelineDrag clears them.
    int32_t eventResizeIndex = -1;
    bool eventMoveArmed = false;
    bool eventMoveStarted = false;
    float eventPressTime = 0.0f;  // s, the time under the last left press in the lane
    float eventGrabOffset = 0.0f; // s, press time minus the anchor's time
    bool bandActive = false;
    bool bandInTracks = false; // the band started in the track area
    float bandStartX = 0.0f, bandEndX = 0.0f, bandStartY = 0.0f, bandEndY = 0.0f;
    // The track area: which buses show their rows (per bus slot; a hidden one
    // is a thin strip), the rows' vertical offset in px, Audio Focus (the
    // toolbar's switch and the focused events, in order) and the block picked
    // for single-block listening (result index, -1 none).
    bool busShown[16] = {true, true, true, true, true, true, true, true,
                         true, true, true, true, true, true, true, true};
    float trackScrollY = 0.0f;
    bool audioFocusOn = false;
    std::set<int32_t> audioFocusEvents;
    int32_t auditionLayer = -1;
    // A stroke painting a curve in the Weight or Intensity lane (one at a
    // time): the last brush point (-1: none yet), the samples touched (lo
    // above hi: none) and the curve painted this frame, null when the pointer
    // is over no event it may paint. ResetTimelineDrag ends it.
    bool weightStrokeActive = false;
    bool intensityStrokeActive = false;
    bool strokeUndoPushed = false;
    float strokeLastX = -1.0f, strokeLastY = -1.0f;
    int32_t strokeDirtyLo = 256, strokeDirtyHi = -1;
    Curve* strokeCurve = nullptr;
    // Focus: the view zoomed to a selection, and the view to return to.
    bool focusActive = false;
    float focusSavedStart = 0.0f, focusSavedSpan = 30.0f;
    std::set<int32_t> focusSelection;
    bool focusLatched = false; // preference "audioFocusLatched"
    double lastNudgeTime = -1.0e9; // GUI seconds of the previous nudge
    // Scenes: drawing one with the mouse, the name field, the highlight.
    bool sceneDrawArmed = false;
    int32_t sceneRenameIndex = -1;
    char sceneRenameText[64] = {};
    bool sceneRenameFocus = false;
    bool sceneRenameIsNew = false;
    float sceneHighlight[2] = {-1.0f, -1.0f};
    // The timeline's ruler and scenes lane: the In or Out flag dragged (0 none,
    // 1 In, 2 Out), the view saved by zoom-to-scene (-1, -1 none) and the
    // scene whose background popup is asked for (-1 none).
    int32_t workAreaHandleDrag = 0;
    float sceneZoomSavedView[2] = {-1.0f, -1.0f};
    int32_t sceneBackgroundFor = -1;
    // What the create commands give new events.
    char newEventKeywords[256] = {};
    int32_t newFillCurveMode = 0;
    // Group naming: the Events tab's folder-name field and its folder headers.
    std::string folderEditName;
    char folderEditBuffer[64] = {};
    bool folderEditOpen = false;
    std::set<std::string> folderHeaderNames;
    // Trace review: picture-analysis proposals and imported markers.
    struct TraceProposal {
        float time = 0.0f;
        bool accepted = false;
    };
    using ParsedImportMarker = ::ParsedImportMarker;
    using ParsedImportScene = ::ParsedImportScene;
    // Picture-analysis data is present: the trace worker's detection raises it
    // after writing the events, so a reader that sees it may read them.
    std::atomic<bool> opticalValid{false};
    // The picture trace of the session's movie as the project stores it, and
    // its two trace settings.
    PictureTrace optical;
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    int32_t traceSource = 2;   // 0 picture only, 1 markers only, else both (the Trace tab writes -1)
    std::vector<TraceProposal> traceCandidates;
    // The picture trace's mode, kept by the Trace tab: 1 while curves may be
    // traced from the analysed frames of the loaded movie, else 0.
    int32_t pictureTraceMode = 0;
    std::vector<ParsedImportMarker> importedMarkerRows;
    std::vector<int32_t> traceSelCandidates, traceSelMarkers;
    int32_t traceFocusKind = -1; // 0 proposal, 1 marker
    int32_t traceFocusIndex = -1;
    std::vector<int32_t> tracePlaceCandidates, tracePlaceMarkers;
    bool tracePlaceRequest = false;
    // The timeline's trace overlay: rows the trace worker has written so far
    // (it writes, the overlay reads), what the pointer is over this frame (the
    // Trace tab resets both to -1 each frame), the threshold drag and the
    // marker rubber band with the selection a Shift band keeps.
    std::atomic<int32_t> traceFramesRead{0};
    int32_t traceHoverEvent = -1, traceHoverMarker = -1;
    bool traceThresholdDrag = false;
    bool traceBandActive = false, traceBandShift = false;
    float traceBandStartX = 0.0f, traceBandEndX = 0.0f;
    std::vector<int32_t> traceBandBaseEvents, traceBandBaseMarkers;
    // The analyser's last fed frame (the worker writes it while it runs;
    // the resets empty it).
    VideoAnalyzerPrevFrame tracePrevFrame;
    // The Trace tab (ui/panels/TraceTab.h): its worker, whether the user
    // stopped the analysis (it then does not start by itself), a Clear waiting for the worker to stop, the
    // timeline's growth (view start, span and length saved before it grew;
    // -1 each when none), the last trace mark and the marker file's scenes.
    Worker traceThread{"picture trace"};
    bool traceStopped = false;
    bool tracePendingClear = false;
    bool traceRefitRequest = false;
    float traceSavedView[3] = {-1.0f, -1.0f, -1.0f};
    int32_t traceMarkLast[2] = {-1, -1};
    std::string markerFilePath;
    std::vector<ParsedImportScene> importedScenes;
    // The chosen recipe's keywords, for imported entries that bring none;
    // emptied after a button import and with a new or opened project.
    char traceKeywords[256] = {};
    // Set by the main window's Import Markers when it brought rows; the Trace
    // tab takes it (fits the timeline to them) and clears it.
    bool markerImportArrived = false;
    bool activityListOpen = false; // the activity centre's list
    // One-shot requests of the activity list: the event list scrolls to the
    // anchor event, and the inspector's keyword field takes the keyboard.
    bool revealAnchor = false;
    // The Events tab's inspector: the panner or the EQ shown large in place
    // of the lanes, and a one-shot request to put the keyboard into the
    // keyword field (kept until a frame draws that field).
    bool panViewOpen = false;
    bool eqViewOpen = false;
    bool keywordFocusRequest = false;
    // The Events tab's event list: the expanded event (its layer rows shown),
    // the layer being auditioned, the collapsed sections, the group rename,
    // the scene rename in the list, and the reveal requests that the timeline
    // and the commands raise when they select an event or a layer.
    int32_t expandedEvent = -1;
    int32_t lastAuditionLayer = -1;
    std::set<std::string> collapsedGroups;
    std::string renamingGroup;
    char groupRenameBuffer[64] = {};
    bool groupRenameFocus = false;
    bool sceneListRenaming = false;
    int32_t revealLayer = -1;
    // The event list's cache (RebuildEventListCache): event indices by time
    // (NaN last), the layer count of each event and up to five weight marks.
    std::vector<int> eventListOrder;
    std::vector<int> eventLayerCounts;
    std::vector<std::array<float, 5>> eventWeightMarks;
    std::vector<int> eventWeightMarkCount;
    int32_t eventListStatsKey[3] = {-1, -1, -1}; // event count, result count, results generation
    int64_t eventListStatsBuilds = 0;             // how often the statistics were recomputed
    // The track area's gestures (ui/timeline/TrackGestures.h): a clip edge
    // trim (edge 1 left, 2 right) and a clip fade drag (1 in, 2 out) by
    // result index, -1 none; the fill chunk under the last right-click.
    // ResetTimelineDrag clears them.
    int32_t clipTrimBlock = -1;
    int32_t clipTrimEdge = 0;
    float clipTrimPress[2] = {0.0f, 0.0f};
    int32_t clipFadeBlock = -1;
    int32_t clipFadeWhich = 0;
    float clipFadeStart = 0.0f;
    int32_t menuFillBlock = -1;
    int32_t menuFillChunk = -1;

    UIState() = default;
    ~UIState();
    UIState(const UIState&) = delete;
    UIState& operator=(const UIState&) = delete;

    // Keeps every event index held here (selection, anchor, build and recache
    // requests, the fill re-pick memo) pointing at the same events after event
    // i was deleted; indices of i itself are dropped. The render cache's own
    // requests follow in SyncMixerAfterDelete.
    void OnEventDeleted(int i);

    void SelectOnly(int i);
    void SelectOnlyWithGroup(int i, const std::vector<SyncEvent>& events, bool noGroup);
    // Selects the display-order range from the anchor to i; without a usable
    // anchor selects i alone.
    void SelectRange(int i, const std::vector<int>& order);
    void ToggleSelect(int i);
    void ExpandSelectionToGroups(const std::vector<SyncEvent>& events);
    bool IsGroupLinked(const char* name) const;
    // Brings the event list's cache up to date: re-sorts the order only when
    // its length differs or (eventsMayHaveChanged) it is no longer by time;
    // recomputes the layer counts and weight marks when the event count, the
    // result count or resultsGen changed (or eventListKey asks, -2). Defined
    // in ui/inspector/EventListCache.cpp.
    void RebuildEventListCache(const std::vector<SyncEvent>& events, const LayerList& results,
                               const LibraryState& library, int32_t resultsGen, bool eventsMayHaveChanged);
    // Zooms the view by factor around anchorTime on a timeline of `length` seconds.
    void ZoomTimeline(float factor, float anchorTime, float length);

    // The busy step without a window: starts, joins and tears down the blocking
    // job (model/BusyWork.h).
    void PollBusyWork();
    // Asks the blocking job to stop and joins it (StopAllWorkers does the same
    // for every worker at exit).
    void StopBusyWork();

    // Picks the four fonts of size preset 0..2 (clamped) from the regular or
    // bold table into fontPreset and the font slots; the body font becomes
    // Dear ImGui's default. Empty slots keep the current body font. Defined in
    // ui/widgets/Fonts.cpp.
    void ApplyFontPreset(int preset);

    // A recent-list entry must name a file in a folder and hold no control
    // bytes (tabs aside), so it can never break the preferences' lines.
    static bool IsRecentPathUsable(const std::string& path);
    // Moves path to the front of recentProjects (at most 10, no duplicates)
    // and asks for the menu to be rebuilt; an unusable path is ignored.
    void AddRecentProject(const std::string& path);
};

extern UIState ui;

// A busy job or an export holds the session; background edits wait for it.
inline bool BlockingWorkRuns() { return ui.busyRunning.load() || ui.exportRunning; }
