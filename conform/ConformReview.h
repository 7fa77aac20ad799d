#pragma once
// Stepping through the review points of the current conform (the changes a
// conform made, in timeline order).
// Stand-in: no conform records review points yet, so there is nothing to
// step to; the conform issue fills the list and moves the playhead and the
// picture to each point, wrapping at both ends.

// Moves the playhead to the next (direction >= 1) or previous review point,
// wrapping around, and seeks the picture. Nothing without review points.
void ConformStep(int direction);
