#pragma once
// The main window: the function the frame loop runs once per frame, between
// the GUI's frame start and its render.
// Stand-in: DrawUI fills the window with the theme background, says what the
// program does so far, and answers a quit request with a plain question; the
// menu bar, title band, views, overlays and the start-up steps come with the
// main window.

void DrawUI();
