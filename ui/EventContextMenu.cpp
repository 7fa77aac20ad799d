/*
 * Draws an event's popup menu and carries out the picked item on the selection after the popup has
 * ended; the result is true only when the delete command was run.
 */
#include "ui/EventContextMenu.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/Commands.h"

#include <imgui.h>

bool EventContextMenu(const char* popupId)
{
    if (!ImGui::BeginPopup(popupId))
        return false;
    // Chosen inside the popup, run after it closes.
    int chosen = 0;
    if (ImGui::MenuItem("Delete"))
        chosen = 1;
    if (ImGui::MenuItem("Mark OK"))
        chosen = 2;
    ImGui::EndPopup();
    if (chosen == 1) {
        Commands::DeleteCommand();
        return true;
    }
    if (chosen == 2)
        for (int i : ui.selectedEvents)
            if (i >= 0 && i < (int)eng.events.size() && eng.events.View()[(size_t)i].conformFlags != 0) {
                // Reached only for an in-range event with flags set, so a selection without marks
                // leaves the project unmodified.
                eng.events[(size_t)i].conformFlags = 0;
                ui.projectModified = true;
            }
    return false;
}
