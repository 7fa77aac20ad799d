#pragma once
// What the session model asks of the reference movie (the global `video`).
// Declared here, defined in picture/.

// A movie is loaded.
// Defined in picture/VideoPlayer.cpp.
bool PictureLoaded();
// Where movie time 0 sits on the timeline, seconds.
// Defined in picture/VideoPlayer.cpp.
float PictureOffset();
// Defined in picture/VideoPlayer.cpp.
void SetPictureOffset(float seconds);
