#pragma once
// After every blocking job: turns what the last casting pass left (events
// whose keywords matched nothing, results without sound) into notes and one
// status summary. The file and sound notes are refreshed only when their
// counts change, so repeated jobs do not keep moving them to the front.
void ReportBuildNotes();
// Forgets the counts of the previous report (a new session).
void ResetBuildReport();
