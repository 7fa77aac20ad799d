// The presenter and sampler threads until their real bodies land: the
// presenter waits for refresh ticks and draws nothing; the sampler returns.
#include "picture/PictureOutputEngine.h"

#include <chrono>

namespace pe {

void PresenterMain()
{
    State& s = S();
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(s.linkLock);
    while (!s.presenterThread.Cancelled()) {
        s.linkCond.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return s.presenterThread.Cancelled() || s.linkTicks != seen; });
        seen = s.linkTicks;
    }
}

void SamplerMain() {}

} // namespace pe
