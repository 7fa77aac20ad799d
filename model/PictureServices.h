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
// Cancels a running picture trace and joins its worker, which writes the
// trace state in `ui` while it runs: anything that resets that state (a new
// or opened project, the movie closed or replaced) calls this first. Returns
// quickly, the worker checks its cancel often; safe when it never started.
// Defined in picture/PictureTraceWorker.cpp.
void StopPictureTraceWorker();
