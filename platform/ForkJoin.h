#pragma once
// Short-lived parallel work inside one call: the threads start and are joined
// before the call returns, so nothing outlives it and the clean-exit step has
// nothing to stop. Long-running background work uses the Worker type instead.
#include <cstddef>
#include <functional>

// Runs task(k) once for every k in [0, count) and returns when all are done.
// Task 0 runs on the calling thread, the others on threads of their own; a task
// whose thread cannot be started runs on the calling thread after the others
// have started.
void ForkJoin(size_t count, const std::function<void(size_t k)>& task);
