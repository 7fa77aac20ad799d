#pragma once
// A small cast session for the variations and bounce tests: four stereo
// tones named as UCS AIRBlow files in a generated library, and two Spot
// events with the keyword "gust" at 1 s and 2.5 s, cast once.
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/WavFixture.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

namespace CastAirSession {

inline void Make(const std::string& libDir, double amp = 0.4)
{
    SyntheticLibrary::Builder b("Air", libDir);
    const char* stems[] = {"AIRBlow_Big Gust 01", "AIRBlow-gust", "AIRBlow_Soft Gust 02", "AIRBlow_Long Gust 03"};
    int n = 0;
    for (const char* s : stems) {
        const double f = 200.0 + 90.0 * n++;
        WavFixture::WriteFloat(libDir + "/" + s + ".wav", 2, 48000, 1.0, [f, amp](int64_t i, int c) {
            return (float)(amp * std::sin(2.0 * M_PI * f * (double)i / 48000.0 + c));
        });
        AudioFileInfo& r = b.Add(s, "gust air blow");
        r.fileId = "00000000000000c" + std::to_string(n);
    }
    sfxLib.libraries.push_back(b.Build());
    for (float t : {1.0f, 2.5f}) {
        const int i = eng.AddEvent(t, ShapeType::Spot, 0.5f);
        snprintf(eng.events[(size_t)i].keywords, sizeof(eng.events[0].keywords), "gust");
    }
    eng.built = true;
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    eng.Render(sfxLib, -1, -1.0f, -1.0f, false, false, 0);
}

} // namespace CastAirSession
