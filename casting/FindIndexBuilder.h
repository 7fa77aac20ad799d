#pragma once
// The build thread of the library search's word indexes: the queue of copies
// to build, the finished indexes and failures handed back to the UI thread,
// replaced indexes freed off the UI thread, and the copy of a library's texts
// taken on the UI thread a slice per frame on pages the build thread touched
// beforehand.
#include "casting/FindIndexBuild.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SFXLibrary;

namespace FindIndexBuilder {

// Queues a copy for its build. Jobs for lists whose stamps are not in `live`
// are dropped unbuilt. False when the build thread cannot run.
bool Enqueue(std::unique_ptr<FindIndexBuild::Snapshot> snap, const std::vector<uint64_t>& live);

// Takes the finished indexes and the list stamps whose builds gave nothing.
void TakeResults(std::vector<std::shared_ptr<const FindIndex::Data>>& done, std::vector<uint64_t>& failed);

// Hands a replaced index or an abandoned copy to the build thread to free.
void Discard(std::shared_ptr<const void> item);

// Copies records of lib into s until it holds all of them (true), or budget
// bytes were copied or copyMs of the limits passed since t0 (false; budget is
// then used up).
bool ContinueSnapshot(const SFXLibrary& lib, FindIndexBuild::Snapshot& s, size_t& budget,
                      std::chrono::steady_clock::time_point t0);

// No copy is in progress any more: the spare pages go back to the system.
void CopiesEnded();

// Drops the queued jobs and stops the build thread (joined).
void Stop();

// Waits until a build is finished or nothing is queued or building. False in
// the second case when no finished build waits (a build was dropped).
bool WaitForResult();

} // namespace FindIndexBuilder
