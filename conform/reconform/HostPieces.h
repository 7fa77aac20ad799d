#pragma once
// The tests that decide where a mixing host's own pieces (its rendered fades
// and edits) belong: whether a piece is its neighbour's audio, a mix of both
// neighbours, or neither, and how long the fades it renders are. Pure
// functions over first-channel samples (full scale 2^31) and timeline
// positions in samples; no file access. Never throws; any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace HostPieces {

// Reference samples under this magnitude say nothing about a piece's sign.
constexpr int32_t kVerdictMinReference = 16384;
constexpr int64_t kVerdictMinCounted = 16;
constexpr int64_t kVerdictAgreePercent = 98;
constexpr int64_t kMixBlock = 128;
constexpr double kMixMinEnergy = 1.28e-7;
constexpr double kMixMinDeterminant = 1e-18;
constexpr double kMixNegativeGain = -0.001;
constexpr double kMixMinScore = 0.95;
constexpr int32_t kFadeMinMagnitude = 65536;
constexpr size_t kFadeMinPairs = 32;
constexpr size_t kFadeMaxSettled = 127;
constexpr double kFadeSettledFraction = 0.98;

struct Audio {
    const int32_t* data = nullptr;
    int64_t count = 0;
};

// The neighbour's own file over a piece: entry k is the file's sample at
// timeline position piecePos + k, where the file's first sample lies at
// filePos; 0 outside the file. Empty when no position falls inside.
std::vector<int32_t> OwnReference(int64_t pieceCount, int64_t piecePos, Audio file, int64_t filePos);

// How a neighbour was found in its delivered file (the fields of its anchor).
struct Located {
    int32_t kind = 0;
    bool found = false;
    double score = 0.0;
    int64_t deliveredZero = 0;
    int64_t returnedZero = 0;
    int64_t lag = 0;
    int64_t usedEnd = 0;
};
// Whether the anchor maps timeline positions into the delivered file well
// enough to judge a piece by: exact, reversed, or a correlation of 0.9 or more.
bool LocatedUsable(const Located& at);
// The delivered file over a piece through the anchor; empty when no position
// falls inside the file or the anchor is not usable.
std::vector<int32_t> DeliveredReference(int64_t pieceCount, int64_t piecePos, const Located& at, Audio delivered);

// 1 the piece is the reference's audio (its signs agree, or it is silent),
// 0 it is other audio, -1 cannot tell (no reference, too few loud samples).
int Verdict(Audio piece, const std::vector<int32_t>& reference);

// The mix test in blocks of kMixBlock: y ~ a1 x1 + a2 x2 with x1 the after
// reference and x2 the before one. checked false: too short, or fewer than
// two blocks scored.
struct Mix {
    bool checked = false;
    bool isMix = false;
    double median = 0.0;
    int64_t blocks = 0;   // blocks scored
};
Mix MixTest(Audio piece, const std::vector<int32_t>& before, const std::vector<int32_t>& after);

// A fade measured from the pieces on one side of a clip, in samples (0 no
// fade, -1 not measurable). head: the pieces before the clip, measured from
// `earliest`; tail: the pieces from the clip's start on, measured to `latest`.
struct PieceAt {
    Audio audio;
    int64_t pos = 0;   // timeline position of the piece file's first sample
};
int64_t FadeLength(const std::vector<PieceAt>& pieces, Audio clip, int64_t clipPos, bool head, int64_t earliest,
                   int64_t latest);

// The first and one past the last non-zero sample of a piece; false when it
// has none.
bool AudibleSpan(Audio piece, int64_t& first, int64_t& end);

// "same audio", "different audio", "cannot tell", or "no clip" for a
// missing neighbour (hasNeighbour false).
const char* VerdictText(int verdict, bool hasNeighbour);
// The report line of a piece kept as a clip. mix: 0 not checked, 1 not a
// mix, 2 cannot be checked.
std::string KeptLine(const std::string& clipName, double startSeconds, const std::string& trackName,
                     const char* before, const char* after, int mix);
std::string NotCoveredLine(const std::string& clipName);

} // namespace HostPieces
