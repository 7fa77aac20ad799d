/*
 * Starts a thread for each task after the first, notes those that could not start, runs these on
 * the caller and then joins the threads.
 */
#include "platform/ForkJoin.h"

#include <thread>
#include <vector>

void ForkJoin(size_t count, const std::function<void(size_t k)>& task)
{
    if (count == 0)
        return;
    std::vector<std::thread> threads;
    std::vector<size_t> here;
    try {
        threads.reserve(count - 1);
        here.reserve(count);
    } catch (...) {
    }
    here.push_back(0);
    for (size_t k = 1; k < count; k++) {
        try {
            threads.emplace_back(task, k);
        } catch (...) {
            here.push_back(k);
        }
    }
    for (size_t k : here)
        task(k);
    for (std::thread& t : threads)
        t.join();
}
