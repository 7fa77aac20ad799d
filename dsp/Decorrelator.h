#pragma once
// Storage of the multichannel paths' decorrelating filter: the delay lines of
// its four stages, owned by the object and released with it. Its processing
// belongs to the renders that build and run it.
#include <vector>

namespace Spatial {

struct Decorrelator {
    static constexpr int kStages = 4;
    std::vector<float> stage[kStages];
    int writePos[kStages] = {};
};

} // namespace Spatial
