#pragma once
// Stepping through the review points of the current conform: its change
// points, when the review belongs to the loaded picture, and every event the
// conform flagged, in timeline order.

// Moves the playhead to the next (direction >= 1) or previous review point,
// wrapping around; selects the flagged event there, brings the playhead into
// view and seeks the picture and the mixer. Nothing without review points.
void ConformStep(int direction);
