#pragma once
// The preferences file.
// Stand-in: SavePrefs writes nothing yet; the preferences file with its
// reading at start-up comes with its own issue.

// Writes the preferences; true when they are stored (or nothing needs storing).
bool SavePrefs();
