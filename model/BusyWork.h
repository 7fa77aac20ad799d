#pragma once
#include <string>
// The life of the single blocking job after StartBusyWork stored it: its
// thread start, the finish (failure message, the hold at a full ring) and the
// tear-down that runs the completion on the UI thread. The window calls
// BusyWorkStep once per frame; PollBusyWork calls it without a window.
//
// The order matters: the thread of an ordinary job starts only once the frame
// that stored it has been drawn and copied (that frame still reads the
// session), and it is always joined before its completion runs, so the
// completion sees everything the job wrote.

// Seconds the card holds its full ring after a job that showed progress.
constexpr double kBusyHoldSeconds = 0.8;
// Seconds before the card starts to appear, and its fade-in.
constexpr double kBusyCardDelay = 0.5;
constexpr double kBusyCardFadeIn = 0.15;

// One frame's step (UI thread). now: monotonic seconds; escape: Escape was
// pressed this frame and no widget took the keyboard. True when the frame
// must draw only the frozen image under the card and nothing else.
bool BusyWorkStep(double now, bool escape);

// The card's opacity for a job stored at startedAt: 0 before 0.5 s, then
// rising to 1 over 0.15 s.
float BusyCardAlpha(double now, double startedAt);

// The failure text for a job's exception message.
std::string BusyFailureMessage(const char* error);
