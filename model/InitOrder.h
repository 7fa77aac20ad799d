#pragma once
// Construction order of the process-wide singletons that live in different
// files. Lower numbers are constructed first and destroyed last, so each one
// outlives everything that may still use it while the process exits: the
// session outlives the library, the mixer and the picture, and the UI state
// (whose busy job may touch all of them) goes first. The file resolver is never
// destroyed at all (GetFileResolver).
//
//   Engine eng TW_INIT_ORDER(TW_INIT_ENGINE);
//
// Objects without a priority are constructed after all of these, so the
// constructors of these globals must not rely on them (no iostreams), and a job
// still running at exit must not touch them.
#define TW_INIT_ORDER(n) __attribute__((init_priority(n)))

// The decoded-audio caches come first and go last: they hold no reference to
// anything else, and every reader of audio (blocks, jobs, the mixer) uses them.
#define TW_INIT_DECODED_AUDIO 1050
#define TW_INIT_ENGINE 1100
#define TW_INIT_LIBRARY 1200
#define TW_INIT_MIXER 1300
#define TW_INIT_CLIP_RECACHE 1350
#define TW_INIT_VIDEO 1400
#define TW_INIT_UNDO 1500
#define TW_INIT_UI 1900
