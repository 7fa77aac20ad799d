#pragma once
// One place that puts the process-wide session back to a fresh state between
// tests, so a field added to the session is reset for every test at once.

namespace testing {
class TestEventListener;
}

// Stops the blocking job, empties undo and redo, and resets the session (events,
// results, scenes, layout, flags), the UI state tests touch (selection, pending
// requests, job and status, project and picture paths), the library list, the
// mixer's block cache with its queue of events to re-cache, and the picture.
void ResetSessionForTest();

// Empties the process-wide file registry (ids, paths, aliases, content
// keys), for tests whose documents name fixed ids that another test's files
// may have claimed.
void ForgetKnownFilesForTest();

// Waits for the blocking job a test started, then runs its completion as the
// main window would.
void FinishBusyJobForTest();

// Fails the running test for every block of the mixer's cache whose kept
// overview peak is not the largest value of its overview: a writer of the
// overview did not stamp it, and the block's gain would follow the old one.
// ResetSessionForTest checks before it empties the cache, and the test main's
// listener when a test ends.
void ExpectOverviewsStampedForTest();
// Fails the test when the render's block index no longer looks for a block
// where it sounds now: a writer moved it (start, nominal start, duration or
// live edit) without noting the move. Checked at the same two points.
void ExpectBlockIndexCoversForTest();

// The listener the test main installs: the checks above at the end of every test.
testing::TestEventListener* NewSessionChecksForTest();
