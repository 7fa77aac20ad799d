#pragma once
// The program's own file browser, drawn with Dear ImGui inside a modal loop
// (FilePanels::Browse runs it). One FileBrowser is one panel: Draw is called
// once per frame until it returns false, and result then holds the chosen
// path (empty when cancelled).
//
// Keys while no text field is being edited: arrows, Page Up/Down, Home/End
// move the selection; Enter opens a folder or takes the selection;
// Backspace goes up a folder; letters jump to the first name starting with
// what was typed; "/" or "~" start typing a path; Ctrl+Shift+N makes a new
// folder. Escape cancels (or closes the question on top).
#include "platform/FilePanels.h"
#include "platform/FolderListing.h"

#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

struct FileBrowser {
    explicit FileBrowser(const FilePanels::Request& request);

    // One frame of the panel, drawn as a window centred in the display.
    bool Draw();

    // Goes to a folder (or a typed path: a file there is taken as the
    // answer where the mode allows).
    void Navigate(const std::string& path);

    // Whether a file of this name may be picked: its extension is one of the
    // allowed ones (any when none are given).
    bool Allowed(const FolderEntry& e) const;

    FilePanels::Request request;
    std::vector<std::string> extensions; // parsed, for Open and Save
    bool done = false;
    std::string result;

    // What is shown: the current folder's listing, and a typed path being
    // looked at before it becomes the current folder.
    std::string folder;
    std::unique_ptr<FolderListing> listing;
    std::unique_ptr<FolderListing> probe;
    std::string probeFallback; // where to go when the probe finds nothing

    int selected = -1;          // index into listing->entries
    std::string selectedName;   // kept across the re-sort when the listing completes
    bool scrollToSelected = false;
    bool showHidden = false;

    char pathText[4096] = {};
    char nameText[1024] = {};
    bool focusPath = false;
    bool focusName = false;
    // Where a field's cursor goes when it next takes the focus, and text
    // typed before it did.
    struct FieldCursor {
        int placement = 0;
        std::string pending;
    };
    FieldCursor pathField, nameField, newFolderField;
    bool pathTyping = false; // a path is being typed; the field has not taken the focus yet
    bool pathActive = false; // the path field was being edited last frame

    std::string typeAhead;
    double typeAheadAt = -1.0e9;
    std::string status; // a line under the list (errors, what is going on)

    // The questions on top of the panel.
    bool newFolderOpen = false;
    char newFolderText[256] = {};
    std::string newFolderError;
    bool overwriteOpen = false;
    std::string overwritePath;

    // The side list: home and its usual folders, the file system's root.
    std::vector<std::pair<std::string, std::string>> places; // label, path
    // Where the Cancel button was drawn last frame (tests click it).
    ImVec2 cancelButtonCentre;

private:
    void Answer(const std::string& path);
    void Cancel();
    void TakeSelection();
    void ConfirmSave(const std::string& inFolder, const std::string& name);
    void TakeProbe();
    void Select(int index);
    void JumpTo(const std::string& prefix);
    void DrawPlaces(float height);
    void DrawList(float height);
    void DrawNewFolder();
    void DrawOverwrite();
    void HandleKeys(bool popupWasOpen);
    void TakeTypedPath(bool popupWasOpen);
};
