#pragma once
// Renders the variations the window's variations request asks for into its
// folder and leaves the written folder and count in `ui` for the window to
// announce. Runs as busy work on the busy-work thread.
// Stand-in: the variation renderer is not built yet; it renders nothing,
// writes no file and leaves the result folder empty, so nothing is announced.
void RunExportVariations();
