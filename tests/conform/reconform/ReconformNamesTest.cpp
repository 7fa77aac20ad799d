// The names that tie returned clips back to delivered ones: clip keys and
// their channel legs, track base names, host pieces, reverb stems, and a
// ledger record turned into provenance.
#include "conform/reconform/ReconformNames.h"

#include <gtest/gtest.h>

TEST(ReconformNames, ClipKeysAndLegLabels)
{
    const struct {
        const char* name;
        const char* key;
        const char* leg;
    } cases[] = {
        {"Door Slam-t000048000.L.wav", "Door Slam-t000048000", ".L"},
        {"Door Slam-t000048000.wav", "Door Slam-t000048000", ""},
        {"Door Slam-t000048000.wav.Ls", "Door Slam-t000048000", ".Ls"},
        {"Door Slam-t000048000.wav.LFE", "Door Slam-t000048000", ".LFE"},
        // Four letters after ".wav" are no seat: the part before ".wav" is the label.
        {"Door Slam-t000048000_2.wav.Left", "Door Slam-t000048000", "_2"},
        {"Door Slam-t000048000_A", "Door Slam-t000048000", "_A"},
        {"Door-t12345.wav", "", ""},
        {"A-t12345 B-t0000012.wav", "A-t12345 B-t0000012", ""},
        {"Hit ~TWab12CD34.R.wav", "Hit ~TWab12CD34", ".R"},
        {"Hit ~TWab12CD3.wav", "", ""},
        // Only the last token is read: a damaged one hides an earlier good one.
        {"Hit ~TWab12CD34 ~TW12.wav", "", ""},
    };
    for (const auto& c : cases) {
        const std::string key = DeliveredClipKey(c.name);
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(ReconformLegLabel(c.name, key), c.leg) << c.name;
    }
    EXPECT_EQ(ReconformLegLabel("Other-t000048000.L.wav", "Door Slam-t000048000"), "");
}

TEST(ReconformNames, TrackBaseNames)
{
    const struct {
        const char* track;
        const char* base;
    } cases[] = {
        {"FX A.L", "FX A"}, {"FX A.R", "FX A"}, {"FX A", "FX A"},     {"FX A.Lfe", "FX A"},
        {"Dialog 2", "Dialog"}, {"Music-1", "Music"}, {"123", "123"}, {"Mix.1234", "Mix."},
        {"-", "-"},             {"Amb 1.Ls", "Amb"},  {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReconformTrackBaseName(c.track), c.base) << c.track;
}

TEST(ReconformNames, HostPiecesAndReverbStems)
{
    const struct {
        const char* name;
        bool hostPiece;
        bool reverb;
    } cases[] = {
        {"Fade 3", true, false},
        {"Fade", true, false},
        {"Sample accurate edit 12", true, false},
        {"Fade In", false, false},
        {"fade 3", false, false},
        {"Reverb.L.wav", false, true},
        {"Reverb.R.wav", false, true},
        {"Reverb", false, true},
        {"Reverb.Ls.wav", false, false},
        {"reverb.wav", false, false},
        {"Reverb.wav.wav", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReconformIsHostPiece(c.name), c.hostPiece) << c.name;
        EXPECT_EQ(ReconformIsReverbStemName(c.name), c.reverb) << c.name;
    }
}

TEST(ReconformNames, LedgerRecordBecomesProvenanceKeepingItsFlags)
{
    RenderManifest m;
    m.printId = "0123456789abcdef0123456789abcdef";
    m.operation = "export_aaf";
    m.t0 = 12.5;
    m.events.resize(2);
    m.results.resize(3);
    m.outputPath = "/deliveries/reel1.aaf";
    m.deliveredClips["Door-t000001000"] = {0, 2};
    m.originBuses.resize(1);
    m.shapeHome = {1, 2, 3, 4, 5, 6, 7};

    ReconformProvenance p;
    p.foundWithoutToken = true;
    p.fileManifest = true;
    ReconformFromLedger(p, m);
    EXPECT_EQ(p.source, 0);
    EXPECT_TRUE(p.aafExport);
    EXPECT_TRUE(p.foundWithoutToken);
    EXPECT_TRUE(p.fileManifest);
    EXPECT_FLOAT_EQ(p.t0, 12.5f);
    EXPECT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.results.size(), 3u);
    EXPECT_EQ(p.printId, m.printId);
    EXPECT_EQ(p.outputPath, m.outputPath);
    EXPECT_EQ(p.deliveredClips, m.deliveredClips);
    EXPECT_EQ(p.originBuses.size(), 1u);
    EXPECT_EQ(p.shapeHome, m.shapeHome);

    // Another operation is no editor session; a start no float holds is none.
    m.operation = "export_aaf ";
    m.t0 = 1e300;
    ReconformFromLedger(p, m);
    EXPECT_FALSE(p.aafExport);
    EXPECT_EQ(p.t0, 0.0f);
}
