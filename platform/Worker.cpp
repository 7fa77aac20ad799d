#include "platform/Worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Worker*> workers; // in order of first start
};

// Never destroyed: workers that are globals unregister in their destructors,
// whatever order those run in.
Registry& GetRegistry()
{
    static Registry* s_registry = new Registry();
    return *s_registry;
}

std::vector<Worker*> RegisteredWorkers()
{
    Registry& reg = GetRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.workers;
}

} // namespace

// The body of a worker with its own stack size: std::thread cannot be given
// one, so the worker's thread runs the body on a sized thread and waits for
// it. Start, Poll, Join and Stop stay the same for both kinds.
static void* WorkerSizedBody(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

static bool WorkerRunSized(size_t stackBytes, std::function<void()>& run)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0;
    pthread_t t;
    ok = ok && pthread_create(&t, &attr, WorkerSizedBody, &run) == 0;
    pthread_attr_destroy(&attr);
    if (ok)
        pthread_join(t, nullptr);
    return ok;
}

Worker::~Worker()
{
    Stop();
    Registry& reg = GetRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (registered_)
        reg.workers.erase(std::remove(reg.workers.begin(), reg.workers.end(), this), reg.workers.end());
}

bool Worker::Start(std::function<void()> body, std::function<void()> onStop)
{
    {
        Registry& reg = GetRegistry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        if (!registered_) {
            reg.workers.push_back(this);
            registered_ = true;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
        thread_.join();
    joinable_.store(false);
    cancel.store(false);
    done.store(false);
    onStop_ = std::move(onStop);
    try {
        thread_ = std::thread([this, body = std::move(body), stack = stackBytes]() {
            std::function<void()> run = [this, &body]() {
                // Named for the system's thread lists (at most 15 bytes there).
                char shortName[16];
                snprintf(shortName, sizeof(shortName), "%s", name);
                pthread_setname_np(pthread_self(), shortName);
                try {
                    if (body)
                        body();
                } catch (const std::exception& e) {
                    printf("[Worker] %s failed: %s\n", name, e.what());
                } catch (...) {
                    printf("[Worker] %s failed: %s\n", name, "unknown exception");
                }
            };
            // A sized thread that cannot be made runs nothing, as a failed
            // Start would; the owner sees the run end at once.
            if (stack == 0)
                run();
            else if (!WorkerRunSized(stack, run))
                printf("[Worker] %s: no thread with a %zu-byte stack\n", name, stack);
            done.store(true, std::memory_order_release);
        });
    } catch (...) {
        onStop_ = nullptr;
        started.store(false);
        joinable_.store(false);
        return false;
    }
    joinable_.store(true);
    started.store(true, std::memory_order_release);
    return true;
}

bool Worker::Poll()
{
    if (!started.load(std::memory_order_acquire) || !done.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
        thread_.join();
    joinable_.store(false);
    started.store(false);
    return true;
}

void Worker::RequestStop()
{
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return;
        cancel.store(true);
        wake = onStop_;
    }
    if (wake)
        wake();
}

void Worker::Join()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
        thread_.join();
    joinable_.store(false);
}

void Worker::Stop()
{
    RequestStop();
    Join();
    started.store(false);
}

bool Worker::Joinable() const
{
    return joinable_.load();
}

std::thread::id Worker::ThreadId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.get_id();
}

void StopAllWorkers()
{
    // A body may start another worker before it sees its cancel flag (a job
    // that posts work), so go round until nothing is left running.
    for (int round = 0; round < 8; round++) {
        const std::vector<Worker*> workers = RegisteredWorkers();
        // Every worker hears the stop before any is waited for, so none waits
        // on one that has not been told yet.
        for (Worker* w : workers)
            w->RequestStop();
        for (Worker* w : workers)
            w->Join();
        if (JoinableWorkers().empty())
            return;
    }
}

std::vector<std::string> JoinableWorkers()
{
    std::vector<std::string> names;
    for (Worker* w : RegisteredWorkers())
        if (w->Joinable())
            names.push_back(w->name);
    return names;
}

std::vector<std::string> RunningWorkers()
{
    std::vector<std::string> names;
    for (Worker* w : RegisteredWorkers())
        if (w->Running())
            names.push_back(w->name);
    return names;
}
