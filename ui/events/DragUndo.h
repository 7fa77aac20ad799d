#pragma once
// The one undo rule of every timeline and inspector drag: the press only arms
// the drag; the undo step is pushed (and the project marked modified) just
// before the drag's first change, so a click that changes nothing leaves no
// step, and a drag that changes something records exactly one.
// UI thread only.

// At the press of a drag that may change the session.
void DragUndoArm();
// Before every change of the drag: pushes the step on the first call after
// DragUndoArm. Without an armed drag it pushes nothing.
void DragUndoBeforeChange();
// At the release, or when the drag is dropped (undo, redo, a build starting).
void DragUndoEnd();
bool DragUndoArmed();
bool DragUndoPushed();
