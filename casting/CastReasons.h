#pragma once
// Why the last cast of an event used a library file or passed it over, in a
// few words for the Material panel: the layer it plays, a support layer
// (chosen by weight and character alone), a file that matches fewer of the
// event's words than the files cast (a word found only among its category's
// UCS synonyms), or one whose weight lies beyond what every layer took.
// A snapshot of the event and its layers; made and read on the UI thread.
#include "casting/KeywordQuery.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <string>
#include <vector>

struct AudioFileInfo;
struct Engine;
struct LibraryState;

struct CastReasons {
    struct Layer {
        std::string identity; // MultiMonoAssembly::SetIdentity of a file it plays
        int number = 0;       // 1-based among the event's layers, in layer order
        bool support = false;
        bool pinned = false;
        bool searched = false; // cast from the event's words and weight
        float wants = 0.0f;    // the file weight the layer looked for (0.8 t + 0.1)
        float took = 0.0f;     // the weight of the file it took
        // A file farther than this from wants was narrowed out: the nearest
        // file the event took, plus the narrowing's 0.05.
        float reach = 0.0f;
    };
    int eventIdx = -1;
    std::vector<KeywordToken> tokens;
    bool words = false;  // the query has a word to match
    bool judged = false; // a shape whose layers follow words and weight
    bool weightAny = false;
    std::vector<Layer> layers;
    int castTier = -1; // the best keyword tier among the searched layers' files; -1 unknown
};

struct CastReasonNote {
    std::string text; // empty when there is nothing to say
    bool used = false; // the file plays in the event
};

// The reasons for event eventIdx as its layers stand. The caller holds the
// results lock (or owns the engine alone); an invalid index gives reasons
// that say nothing.
CastReasons MakeCastReasons(const Engine& e, LibraryState& lib, int eventIdx);
// The note for one library file.
CastReasonNote CastReasonFor(const CastReasons& reasons, const AudioFileInfo& file);
