#pragma once
// The main window's two calls into the picture output: its messages on the
// status line, and the transport it publishes every frame. UI thread.
#include <string>

// Puts a picture output message on the status line for 6 s (`seconds` is
// kept for callers' sake and does not change that); with attention it goes
// through StatusAttention instead of replacing the status text.
void SetPictureStatus(const std::string& text, float seconds, bool attention);

// Publishes the session's transport to the output (PE_Publish), then the
// movie it shows (PE_Open). The generation moves on a play-state change, a
// movie change and every stopped frame whose playhead moved.
void PublishPictureTransport();

// Tests: forgets the generation's history, as at start-up.
void ResetPictureTransportForTests();
