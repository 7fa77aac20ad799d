#pragma once
// What the session model asks of the reference movie (the global `video`).
// Declared here, defined in picture/.

// A movie is loaded.
bool PictureLoaded();
// Where movie time 0 sits on the timeline, seconds.
float PictureOffset();
void SetPictureOffset(float seconds);
