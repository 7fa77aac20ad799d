/*
 * Two flags limit a drag to one undo step: arming clears the pushed flag, the first change sets
 * it, and the end clears both.
 */
#include "ui/events/DragUndo.h"

#include "model/UIState.h"
#include "model/Undo.h"

namespace {
bool s_armed = false;
bool s_pushed = false;
} // namespace

void DragUndoArm()
{
    s_armed = true;
    s_pushed = false;
}

void DragUndoBeforeChange()
{
    if (!s_armed || s_pushed)
        return;
    PushUndo();
    s_pushed = true;
    ui.projectModified = true;
}

void DragUndoEnd() { s_armed = s_pushed = false; }

bool DragUndoArmed() { return s_armed; }
bool DragUndoPushed() { return s_pushed; }
