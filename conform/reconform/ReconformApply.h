#pragma once
// Applying a reconform plan to the session, on the UI thread, as one undo
// step: the events of every traced print made again where the mix put them,
// returned clips that trace to nothing brought in as locked Clip events,
// every new event routed to a bus of the project's layout (made when
// missing), rendered or asked to be built, a report on standard output and
// the outcome on the status line. A plan with nothing to bring in changes
// nothing and records no undo step.
#include "conform/reconform/AafImportSession.h"
#include "conform/reconform/ReconformPlan.h"
#include "model/ShapeType.h"
#include "model/TrackLayout.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct Engine;

// How the new events of one apply were routed.
struct ReconformRouting {
    int32_t madeOn = 0;  // to the bus they were made on
    int32_t homed = 0;   // left on the project's home bus for their shape
    int32_t byTrack = 0; // to the bus of their returned track's name
    std::vector<std::string> createdBuses; // in the order they were made
};

// Adds an event of the shape at time (seconds) and gives its index.
using ReconformAddEvent = std::function<int32_t(float time, ShapeType shape)>;

// (channel format 0 mono .. 3 7.1, track count) pairs of a new bus.
using ReconformSlots = std::vector<std::pair<int32_t, int32_t>>;

// Longest names a bus, a Clip event's keywords and its file keep, in bytes.
constexpr size_t kReconformBusNameBytes = 31;
constexpr size_t kReconformKeywordBytes = 255;
constexpr size_t kReconformClipPathBytes = 511;
// Longest summary on the status line, in bytes.
constexpr size_t kReconformSummaryBytes = 383;

// The identity of the bus named name (its first 31 bytes, cut on a character
// boundary), made at the next position when missing: reset as a new bus,
// with the loudness target, the position as its colour and one track group
// per slot (at most 8), its name appended to createdBuses. -1 when the
// layout is full (16 buses) and has no such bus.
int32_t ReconformBusNamed(TrackLayout& layout, const std::string& name, const ReconformSlots& slots,
                          float targetLUFS, std::vector<std::string>& createdBuses);

// Whether an item has something to bring in: a returned file or events of
// its print.
bool ReconformItemImportable(const ReconformItem& item);

// Where a restored event of a print goes when the session still has it.
struct ReconformOwnMove {
    int32_t event = -1;  // the session's event; -1 none (one is made), -2 moved by another placement
    float time = 0.0f;   // its time once the return is applied
};

// The session's own events of the returned prints, found before anything
// changes. A returned print whose event the session still holds moves that
// event (it and its layers keep their identity) instead of adding a second.
struct ReconformOwnEvents {
    // Per plan item: per placement (print items) or per event of its
    // provenance (clip items with events); empty for other items.
    std::vector<std::vector<ReconformOwnMove>> of;
    int32_t inPlace = 0; // found where the return puts them
    int32_t moved = 0;   // found elsewhere, to be moved
    // "[Reconform] ..." lines for events whose layers came back moved apart
    // and were moved as one, by the layer that moved least.
    std::vector<std::string> apart;
};

// The events of the session that the plan's restored events are: the same
// shape, keywords and length, at the time the print recorded (else carrying
// the same layer files, the nearest to it), each session event at most once.
// An event placed several times moves once, by its placement that moved
// least. A move of less than half a sample at rate leaves it in place.
ReconformOwnEvents ReconformFindOwnEvents(const Engine& engine, const ReconformPlan& plan, double rate);

// The events of every importable item, in plan order, through addEvent;
// every new event's index goes to newEvents, a Clip event's to clipEvents
// too. Routes each to a bus of engine's layout, making buses as needed. An
// event own finds in the session is moved there instead (movedEvents gets
// it when its time changes) and keeps its bus.
void ReconformCreateEvents(Engine& engine, const ReconformPlan& plan, const ReconformOwnEvents& own,
                           const ReconformAddEvent& addEvent, std::vector<int32_t>& newEvents,
                           std::vector<int32_t>& clipEvents, std::vector<int32_t>& movedEvents,
                           ReconformRouting& routing);

// The lines the apply prints after making the events, each ending in "\n":
// the routing, what became of the session's own events, the warnings, the
// prints not restored, the host pieces, the moves and the report.
std::vector<std::string> ReconformReportLines(const ReconformPlan& plan, const ReconformRouting& routing,
                                              const ReconformOwnEvents& own, int32_t made);

// The outcome for the status line, cut to 383 bytes on a character boundary.
// newEvents counts the events made, own the session's events found.
std::string ReconformSummary(const ReconformPlan& plan, int32_t newEvents, int32_t clipEvents,
                             const ReconformOwnEvents& own = ReconformOwnEvents());

// The text for a plan with nothing to bring in.
std::string ReconformNothingText(const AafImportSession& session, const ReconformPlan& plan);

// The apply itself, with the session record and the plan the landing took.
void ApplyReconformPlan(const AafImportSession& session, const ReconformPlan& plan);

// Milliseconds the last apply held the mixer's cache mutex in all and at
// its longest single hold (for the bench).
extern double g_reconformLockedMs;
extern double g_reconformLongestLockMs;
