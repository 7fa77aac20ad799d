#include "library/ChannelInterpretation.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sndfile.h>

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace Downmix;

namespace {

struct SndFile {
    SNDFILE* f = nullptr;
    SF_INFO info{};
    explicit SndFile(const std::string& path) { f = sf_open(path.c_str(), SFM_READ, &info); }
    ~SndFile() { if (f) sf_close(f); }
};

std::string Fixture(const std::string& name, const WavFixture::Spec& spec)
{
    static std::string dir = TestEnv::MakeScratchDir("interp");
    return WavFixture::WriteChecked(dir + "/" + name, spec);
}

WavFixture::Spec Plain(int channels, int64_t frames = 64)
{
    WavFixture::Spec s;
    s.channels = channels;
    s.frames = frames;
    return s;
}

std::string TrackList(const std::vector<std::string>& names, bool withIndex = false)
{
    std::string x = "<?xml version=\"1.0\"?><BWFXML><TRACK_LIST><TRACK_COUNT>" + std::to_string(names.size()) +
                    "</TRACK_COUNT>";
    for (size_t i = 0; i < names.size(); ++i) {
        x += "<TRACK>";
        if (withIndex)
            x += "<CHANNEL_INDEX>" + std::to_string(i + 1) + "</CHANNEL_INDEX><INTERLEAVE_INDEX>" +
                 std::to_string(i + 1) + "</INTERLEAVE_INDEX>";
        x += "<NAME>" + names[i] + "</NAME></TRACK>";
    }
    return x + "</TRACK_LIST></BWFXML>";
}

Layout ResolveAt(const std::string& path, int fallback, int interp, std::vector<std::string>* names = nullptr)
{
    SndFile sf(path);
    EXPECT_NE(sf.f, nullptr) << sf_strerror(nullptr);
    return ResolveFile(sf.f, path, sf.info.channels, fallback, interp, names);
}

} // namespace

TEST(ChannelInterpretation, ResolveByCountAndInterpretation)
{
    struct Case { int n, fallback, interp; std::vector<Role> roles; bool known, ambi, discrete; } cases[] = {
        {0, 0, 0, {}, false, false, false},
        {1, 0, 3, {C}, true, false, false},
        {2, 0, 0, {L, R}, true, false, false},
        {2, 0, 2, {Other, Other}, false, false, true},
        {2, 0, 3, {Other, Other}, false, true, false},
        {3, 1, 0, {L, C, R}, true, false, false},
        {3, 0, 0, {L, R, C}, true, false, false},
        {4, 1, 0, {L, R, Ls, Rs}, true, false, false},
        {4, 0, 1, {L, R, Ls, Rs}, true, false, false},
        {5, 1, 1, {L, C, R, Ls, Rs}, true, false, false},
        {6, 0, 0, {L, R, C, LFE, Ls, Rs}, true, false, false},
        {6, 2, 0, {L, R, C, LFE, Ls, Rs}, true, false, false},
        {6, 1, 0, {L, C, R, Ls, Rs, LFE}, true, false, false},
        {8, 1, 0, {L, C, R, Ls, Rs, Lrs, Rrs, LFE}, true, false, false},
        {8, 0, 0, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}, true, false, false},
        {10, 1, 0, std::vector<Role>(10, Other), false, false, false},
        {10, 0, 0, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf}, true, false, false},
        {12, 0, 1, {L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, true, false, false},
        {9, 0, 0, std::vector<Role>(9, Other), false, true, false},
        {9, 0, 1, std::vector<Role>(9, Other), false, false, false},
        {16, 0, 0, std::vector<Role>(16, Other), false, true, false},
        {7, 0, 0, std::vector<Role>(7, Other), false, false, false},
        {6, 0, 2, std::vector<Role>(6, Other), false, false, true},
    };
    for (const Case& c : cases) {
        Layout lay = Resolve(nullptr, c.n, c.fallback, c.interp);
        EXPECT_EQ(lay.roles, c.roles) << c.n << "/" << c.fallback << "/" << c.interp;
        EXPECT_EQ(lay.known, c.known) << c.n << "/" << c.fallback << "/" << c.interp;
        EXPECT_EQ(lay.ambisonic, c.ambi) << c.n;
        EXPECT_EQ(lay.discrete, c.discrete) << c.n;
        EXPECT_FALSE(lay.labelled);
    }
}

TEST(ChannelInterpretation, WavexQuadFromChannelMap)
{
    // FL FR BL BR: rear pair read as sides.
    WavFixture::Spec s = Plain(4);
    s.container = WavFixture::Container::WavEx;
    s.channelMask = 0x33;
    std::string path = Fixture("quad.wav", s);
    EXPECT_NE(TestShell::Run("sndfile-info '" + path + "'").find("Channel Mask  : 0x33 (L, R, Ls, Rs)"), std::string::npos);
    EXPECT_NE(TestShell::Run("ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 '" + path + "'").find("quad"),
              std::string::npos);
    Layout lay = ResolveAt(path, 0, 0);
    EXPECT_EQ(lay.roles, (std::vector<Role>{L, R, Ls, Rs}));
    EXPECT_TRUE(lay.known);
    EXPECT_TRUE(lay.labelled);
    EXPECT_EQ(Resolve(SndFile(path).f, 4, 0, 0).roles, (std::vector<Role>{L, R, Lrs, Rrs}));
}

TEST(ChannelInterpretation, SevenOneReadsBackEachRoleInPlace)
{
    // What the delivery writer produces for 7.1: channels in mask-bit order
    // under 0x63F. Each channel carries its in-memory role index as its level.
    const TargetLayout& t = TargetRef(kTarget71);
    std::vector<int> order;
    FileChannelOrder(t, order);
    WavFixture::Spec s = Plain(8, 16);
    s.container = WavFixture::Container::WavEx;
    s.channelMask = t.channelMask;
    s.bits = 32;
    s.isFloat = true;
    s.gen = [&](int64_t, int ch) { return 0.1f * (float)(t.roles[(size_t)order[(size_t)ch]] + 1); };
    std::string path = Fixture("71.wav", s);

    std::string info = TestShell::Run("sndfile-info '" + path + "'");
    // libsndfile's own labels: back pair as Ls Rs, side pair as Sl Sr.
    EXPECT_NE(info.find("Channel Mask  : 0x63F (L, R, C, LFE, Ls, Rs, Sl, Sr)"), std::string::npos) << info;
    // FFmpeg's 7.1 is FL FR FC LFE BL BR SL SR in file order.
    std::string ffLayout = TestShell::Run("ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 '" + path + "'");
    EXPECT_EQ(ffLayout, "7.1\n");

    SndFile sf(path);
    ASSERT_NE(sf.f, nullptr);
    Layout lay = ResolveFile(sf.f, path, 8, 0, 0, nullptr);
    EXPECT_TRUE(lay.known);
    EXPECT_TRUE(lay.labelled);
    std::vector<float> frame(8);
    ASSERT_EQ(sf_readf_float(sf.f, frame.data(), 1), 1);
    for (int c = 0; c < 8; ++c)
        EXPECT_NEAR(frame[(size_t)c], 0.1f * (float)(lay.roles[(size_t)c] + 1), 1e-6) << "channel " << c;
    EXPECT_EQ(lay.roles, (std::vector<Role>{L, R, C, LFE, Lrs, Rrs, Ls, Rs}));
}

TEST(ChannelInterpretation, AmbixSubformatIsAmbisonic)
{
    // Our own AmbiX deliveries are WAVEX or RF64 with the B-format sub-format.
    for (auto container : {WavFixture::Container::WavEx, WavFixture::Container::Rf64}) {
        WavFixture::Spec s = Plain(4);
        s.container = container;
        s.ambisonicSubformat = true;
        std::string p = Fixture(container == WavFixture::Container::Rf64 ? "ambix64.wav" : "ambix.wav", s);
        EXPECT_NE(TestShell::Run("sndfile-info '" + p + "'").find("Ambisonic B"), std::string::npos);
        Layout lay = ResolveAt(p, 0, 0);
        EXPECT_TRUE(lay.ambisonic);
        EXPECT_TRUE(lay.labelled);
        EXPECT_FALSE(lay.known);
        EXPECT_EQ(lay.roles, std::vector<Role>(4, Other));
    }
    std::string path = Fixture("ambix.wav", [] {
        WavFixture::Spec s = Plain(4);
        s.container = WavFixture::Container::WavEx;
        s.ambisonicSubformat = true;
        return s;
    }());
    Layout lay;
    // Surround overrides it: quad by count.
    lay = ResolveAt(path, 0, 1);
    EXPECT_FALSE(lay.ambisonic);
    EXPECT_EQ(lay.roles, (std::vector<Role>{L, R, Ls, Rs}));
}

TEST(ChannelInterpretation, PlainSixChannelsFollowFallbackOrder)
{
    std::string path = Fixture("six.wav", Plain(6));
    for (int fb : {0, 2})
        EXPECT_EQ(ResolveAt(path, fb, 0).roles, (std::vector<Role>{L, R, C, LFE, Ls, Rs})) << fb;
    Layout film = ResolveAt(path, 1, 0);
    EXPECT_EQ(film.roles, (std::vector<Role>{L, C, R, Ls, Rs, LFE}));
    EXPECT_TRUE(film.known);
    EXPECT_FALSE(film.labelled);
}

TEST(ChannelInterpretation, NineChannelsAmbisonicOrDiscrete)
{
    std::string path = Fixture("nine.wav", Plain(9));
    EXPECT_TRUE(ResolveAt(path, 0, 0).ambisonic);
    Layout surround = ResolveAt(path, 0, 1);
    EXPECT_FALSE(surround.ambisonic);
    EXPECT_FALSE(surround.known);
    Layout discrete = ResolveAt(path, 0, 2);
    EXPECT_TRUE(discrete.discrete);
    EXPECT_FALSE(discrete.ambisonic);
}

TEST(ChannelInterpretation, TrackNamesDecideTheLayout)
{
    struct Case {
        const char* file; int channels; std::vector<std::string> names; int interp;
        std::vector<Role> roles; bool known, labelled, ambi, discrete, namesOut;
    } cases[] = {
        {"wxyz.wav", 4, {"W", "X", "Y", "Z"}, 0, std::vector<Role>(4, Other), false, false, true, false, true},
        {"wwyz.wav", 4, {"w", "W", "y", "z"}, 0, std::vector<Role>(4, Other), false, false, true, false, true},
        {"lrlsrs.wav", 4, {"L", "R", "Ls", "Rs"}, 0, {L, R, Ls, Rs}, true, true, false, false, true},
        {"stems.wav", 6, {"Dialog", "Music", "Effects", "Foley", "Amb", "Walla"}, 0,
         std::vector<Role>(6, Other), false, false, false, true, true},
        {"stems_surround.wav", 6, {"Dialog", "Music", "Effects", "Foley", "Amb", "Walla"}, 1,
         {L, R, C, LFE, Ls, Rs}, true, false, false, false, true},
        {"dup.wav", 3, {"Left", "Left", "Centre"}, 0, std::vector<Role>(3, Other), false, false, false, true, true},
        {"short.wav", 4, {"L", "R", "C"}, 0, {L, R, Ls, Rs}, true, false, false, false, false},
        {"xy5.wav", 5, {"W", "X", "Y", "Z", "W"}, 0, std::vector<Role>(5, Other), false, false, false, true, true},
        {"wxyz_surround.wav", 4, {"W", "X", "Y", "Z"}, 1, {L, R, Ls, Rs}, true, false, false, false, true},
        // Names override a discrete-by-count answer only for interpretations 0 and 1.
        {"named_amb.wav", 4, {"Left", "Right", "Rear Left", "Rear Right"}, 3, std::vector<Role>(4, Other),
         false, false, true, false, false},
        // Rear pair without sides becomes sides.
        {"rears.wav", 4, {"Left", "Right", "Rear Left", "Rear Right"}, 0, {L, R, Ls, Rs}, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        WavFixture::Spec s = Plain(c.channels);
        s.chunks.push_back({"iXML", TrackList(c.names)});
        std::string path = Fixture(c.file, s);
        std::vector<std::string> names{"stale"};
        Layout lay = ResolveAt(path, 0, c.interp, &names);
        EXPECT_EQ(lay.roles, c.roles) << c.file;
        EXPECT_EQ(lay.known, c.known) << c.file;
        EXPECT_EQ(lay.labelled, c.labelled) << c.file;
        EXPECT_EQ(lay.ambisonic, c.ambi) << c.file;
        EXPECT_EQ(lay.discrete, c.discrete) << c.file;
        if (c.namesOut)
            EXPECT_EQ(names, c.names) << c.file;
        else
            EXPECT_TRUE(names.empty()) << c.file;
    }
}

TEST(ChannelInterpretation, LabelledFileKeepsChannelMapOverOddNames)
{
    WavFixture::Spec s = Plain(6);
    s.container = WavFixture::Container::WavEx;
    s.channelMask = 0x60F; // FL FR FC LFE SL SR
    s.chunks.push_back({"iXML", TrackList({"a1", "a2", "a3", "a4", "a5", "a6"})});
    std::string path = Fixture("mask_names.wav", s);
    Layout lay = ResolveAt(path, 0, 0);
    EXPECT_EQ(lay.roles, (std::vector<Role>{L, R, C, LFE, Ls, Rs}));
    EXPECT_TRUE(lay.labelled);
    EXPECT_FALSE(lay.discrete);
}

namespace {

// A track as exporters write it: name nullptr leaves the NAME element out,
// "" writes it empty (as some DAWs do when only FUNCTION carries the role).
struct Track { const char* name; const char* function; };

std::string FunctionTrackList(const std::vector<Track>& tracks)
{
    std::string x = "<?xml version=\"1.0\"?><BWFXML><TRACK_LIST><TRACK_COUNT>" + std::to_string(tracks.size()) +
                    "</TRACK_COUNT>";
    for (size_t i = 0; i < tracks.size(); ++i) {
        x += "<TRACK><CHANNEL_INDEX>" + std::to_string(i + 1) + "</CHANNEL_INDEX><INTERLEAVE_INDEX>" +
             std::to_string(i + 1) + "</INTERLEAVE_INDEX>";
        if (tracks[i].name)
            x += std::string("<NAME>") + tracks[i].name + "</NAME>";
        if (tracks[i].function)
            x += std::string("<FUNCTION>") + tracks[i].function + "</FUNCTION>";
        x += "</TRACK>";
    }
    return x + "</TRACK_LIST></BWFXML>";
}

std::vector<Track> Functions(const std::vector<const char*>& functions, const char* name = "")
{
    std::vector<Track> t;
    for (const char* f : functions)
        t.push_back({name, f});
    return t;
}

std::vector<Track> AcnTracks(int count, const char* suffix)
{
    static std::deque<std::string> texts; // stable addresses as it grows
    std::vector<Track> t;
    for (int i = 0; i < count; ++i) {
        texts.push_back("ACN" + std::to_string(i) + suffix);
        t.push_back({nullptr, texts.back().c_str()});
    }
    return t;
}

} // namespace

TEST(ChannelInterpretation, TrackFunctionsDecideTheLayout)
{
    const std::vector<Role> other4(4, Other), other6(6, Other), other8(8, Other);
    struct Case {
        const char* file; int channels; std::vector<Track> tracks; uint32_t mask; int interp;
        std::vector<Role> roles; bool known, labelled, ambi, discrete;
    } cases[] = {
        // 5.1 in the iXML enumeration's order, which the count alone would misread.
        {"f51.wav", 6, Functions({"L-5.1", "C-5.1", "R-5.1", "Ls-5.1", "Rs-5.1", "LFE-5.1"}), 0, 0,
         {L, C, R, Ls, Rs, LFE}, true, true, false, false},
        {"f71.wav", 8, Functions({"L-7.1", "R-7.1", "C-7.1", "LFE-7.1", "Lss-7.1", "Rss-7.1", "Lsr-7.1", "Rsr-7.1"}, nullptr),
         0, 0, {L, R, C, LFE, Ls, Rs, Lrs, Rrs}, true, true, false, false},
        // A first-order export: 4 channels, mask 0, empty NAME elements. Not quad.
        {"foa.wav", 4, Functions({"ACN0-FOA", "ACN1-FOA", "ACN2-FOA", "ACN3-FOA"}), 0, 0, other4, false, false, true, false},
        {"hoa2.wav", 9, AcnTracks(9, "-2OA"), 0, 0, std::vector<Role>(9, Other), false, false, true, false},
        {"hoa3.wav", 16, AcnTracks(16, "-3OA"), 0, 0, std::vector<Role>(16, Other), false, false, true, false},
        // ACN by NAME.
        {"acn_names.wav", 4, {{"ACN0", nullptr}, {"ACN1", nullptr}, {"acn2", nullptr}, {"Acn 3", nullptr}}, 0, 0,
         other4, false, false, true, false},
        // A gap or a non-ACN order is not an ambisonic set: independent tracks.
        {"acn_gap.wav", 4, Functions({"ACN0-FOA", "ACN1-FOA", "ACN2-FOA", "ACN4-FOA"}), 0, 0, other4, false, false, false, true},
        {"acn_fuma.wav", 4, Functions({"ACN0-FOA", "ACN3-FOA", "ACN1-FOA", "ACN2-FOA"}), 0, 0, other4, false, false, false, true},
        {"acn_short.wav", 6, {{nullptr, "ACN0-FOA"}, {nullptr, "ACN1-FOA"}, {nullptr, "ACN2-FOA"}, {nullptr, "ACN3-FOA"},
                              {nullptr, "ACN4-FOA"}, {nullptr, "ACN5-FOA"}}, 0, 0, other6, false, false, false, true},
        // Names where present, FUNCTION for the rest.
        {"mixed.wav", 6, {{"Left", "L-5.1"}, {"Right", nullptr}, {" Centre ", "C-5.1"}, {"", "LFE-5.1"}, {nullptr, "Ls-5.1"},
                          {" ", "Rs-5.1"}}, 0, 0, {L, R, C, LFE, Ls, Rs}, true, true, false, false},
        // FUNCTION texts without a role among ours (the iXML 7.1 has Lc and Rc;
        // mid-side pairs have none): independent tracks.
        {"sdds.wav", 8, Functions({"L-7.1", "Lc-7.1", "C-7.1", "Rc-7.1", "R-7.1", "Ls-7.1", "Rs-7.1", "LFE-7.1"}), 0, 0,
         other8, false, false, false, true},
        {"ms.wav", 3, Functions({"M-MID_SIDE", "S-MID_SIDE", "MIX"}), 0, 0, std::vector<Role>(3, Other), false, false,
         false, true},
        // A FUNCTION without a dash is a role word whole.
        {"lcr.wav", 3, Functions({"LEFT", "CENTER", "RIGHT"}), 0, 0, {L, C, R}, true, true, false, false},
        // A channel mask that assigns every channel stands over FUNCTION texts.
        {"mask_foa.wav", 4, Functions({"ACN0-FOA", "ACN1-FOA", "ACN2-FOA", "ACN3-FOA"}), 0x33, 0, {L, R, Ls, Rs}, true, true,
         false, false},
        {"mask_51.wav", 6, Functions({"L-5.1", "C-5.1", "R-5.1", "Ls-5.1", "Rs-5.1", "LFE-5.1"}), 0x60F, 0,
         {L, R, C, LFE, Ls, Rs}, true, true, false, false},
        // Surround as the user's reading keeps the speaker layout.
        {"foa_surround.wav", 4, Functions({"ACN0-FOA", "ACN1-FOA", "ACN2-FOA", "ACN3-FOA"}), 0, 1, {L, R, Ls, Rs}, true,
         false, false, false},
    };
    for (const Case& c : cases) {
        WavFixture::Spec s = Plain(c.channels);
        if (c.mask) {
            s.container = WavFixture::Container::WavEx;
            s.channelMask = c.mask;
        } else if (c.channels == 4) {
            s.container = WavFixture::Container::WavEx; // extensible with mask 0, as such exports are
        }
        s.chunks.push_back({"iXML", FunctionTrackList(c.tracks)});
        std::string path = Fixture(c.file, s);
        std::vector<std::string> names{"stale"};
        Layout lay = ResolveAt(path, 0, c.interp, &names);
        EXPECT_EQ(lay.roles, c.roles) << c.file;
        EXPECT_EQ(lay.known, c.known) << c.file;
        EXPECT_EQ(lay.labelled, c.labelled) << c.file;
        EXPECT_EQ(lay.ambisonic, c.ambi) << c.file;
        EXPECT_EQ(lay.discrete, c.discrete) << c.file;
        if (c.mask == 0) {
            EXPECT_EQ(names.size(), (size_t)c.channels) << c.file;
        }
    }
}

TEST(ChannelInterpretation, TrackLabelsHandOutNamesAndFunctions)
{
    WavFixture::Spec s = Plain(4);
    s.chunks.push_back({"iXML", FunctionTrackList({{"W mic", "ACN0-FOA"}, {nullptr, " ACN1-FOA "}, {"", "ACN2-FOA"},
                                                   {"\t", "ACN3-FOA"}})});
    std::string path = Fixture("labels.wav", s);
    std::vector<std::string> names;
    Layout lay = ResolveAt(path, 0, 0, &names);
    // A named track keeps its name, so this is not an ACN set.
    EXPECT_TRUE(lay.discrete);
    EXPECT_EQ(names, (std::vector<std::string>{"W mic", "ACN1-FOA", "ACN2-FOA", "ACN3-FOA"}));
    // Names alone stay as they were: this set of names is incomplete.
    EXPECT_TRUE(ReadIXMLTrackNames(path, 4).empty());

    // A track with neither leaves the set short: the count decides.
    WavFixture::Spec t = Plain(6);
    t.chunks.push_back({"iXML", FunctionTrackList({{nullptr, "L-5.1"}, {nullptr, "R-5.1"}, {nullptr, "C-5.1"},
                                                   {nullptr, "LFE-5.1"}, {"", ""}, {nullptr, "Rs-5.1"}})});
    lay = ResolveAt(Fixture("labels_short.wav", t), 1, 0, &names);
    EXPECT_EQ(lay.roles, (std::vector<Role>{L, C, R, Ls, Rs, LFE}));
    EXPECT_FALSE(lay.labelled);
    EXPECT_TRUE(names.empty());
}

TEST(ChannelInterpretation, TrackListParsing)
{
    auto track = [](const std::string& inner) { return "<TRACK>" + inner + "</TRACK>"; };
    auto list = [](const std::string& inner) { return "<BWFXML><TRACK_LIST>" + inner + "</TRACK_LIST></BWFXML>"; };
    using V = std::vector<std::string>;
    struct Case { std::string xml; int channels; V want; } cases[] = {
        // INTERLEAVE_INDEX 2, 1 fill slots 2 and 1.
        {list(track("<INTERLEAVE_INDEX>2</INTERLEAVE_INDEX><NAME>B</NAME>") +
              track("<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>A</NAME>")), 2, {"A", "B"}},
        // CHANNEL_INDEX when INTERLEAVE_INDEX is absent; names trimmed.
        {list(track("<CHANNEL_INDEX>2</CHANNEL_INDEX><NAME>  B \n</NAME>") +
              track("<CHANNEL_INDEX>1</CHANNEL_INDEX><NAME>\tA</NAME>")), 2, {"A", "B"}},
        // No indices: tracks number themselves.
        {list(track("<NAME>A</NAME>") + track("<NAME>B</NAME>") + track("<NAME>C</NAME>")), 3, {"A", "B", "C"}},
        // Three names for four channels.
        {list(track("<NAME>A</NAME>") + track("<NAME>B</NAME>") + track("<NAME>C</NAME>")), 4, {}},
        // A slot taken twice: the first name stays, the set is short.
        {list(track("<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>A</NAME>") +
              track("<INTERLEAVE_INDEX>1</INTERLEAVE_INDEX><NAME>B</NAME>")), 2, {}},
        // Out-of-range and huge indices are ignored; the counter still moves.
        {list(track("<INTERLEAVE_INDEX>99999999999999999999999</INTERLEAVE_INDEX><NAME>X</NAME>") +
              track("<INTERLEAVE_INDEX>0</INTERLEAVE_INDEX><NAME>Y</NAME>") + track("<NAME>C</NAME>") +
              track("<INTERLEAVE_INDEX>-1</INTERLEAVE_INDEX><NAME>Z</NAME>") +
              track("<INTERLEAVE_INDEX>1x</INTERLEAVE_INDEX><NAME>A</NAME>") +
              track("<INTERLEAVE_INDEX>2</INTERLEAVE_INDEX><NAME>B</NAME>")), 3, {"A", "B", "C"}},
        // Text without digits is index 0: ignored.
        {list(track("<INTERLEAVE_INDEX>abc</INTERLEAVE_INDEX><NAME>A</NAME>") + track("<NAME>B</NAME>")), 2, {}},
        // Empty names do not count.
        {list(track("<NAME> </NAME>") + track("<NAME>B</NAME>")), 2, {}},
        // A tag belonging to the next track is not this one's.
        {list(track("<INTERLEAVE_INDEX>2</INTERLEAVE_INDEX>") + track("<NAME>A</NAME>") +
              track("<NAME>B</NAME>")), 2, {}},
        // Missing list end, missing list, missing track close.
        {"<TRACK_LIST>" + track("<NAME>A</NAME>") + track("<NAME>B</NAME>"), 2, {}},
        {track("<NAME>A</NAME>") + track("<NAME>B</NAME>"), 2, {}},
        {list(track("<NAME>A</NAME>") + "<TRACK><NAME>B</NAME>"), 2, {}},
        // Tracks after the list end are not read.
        {list(track("<NAME>A</NAME>")) + track("<NAME>B</NAME>"), 2, {}},
        // Values verbatim: no entity decoding.
        {list(track("<NAME>A&amp;B</NAME>") + track("<NAME>C</NAME>")), 2, {"A&amp;B", "C"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(TrackNamesFromIXML(cases[i].xml, cases[i].channels), cases[i].want) << i << ": " << cases[i].xml;
}

// CPU time of this thread, so other processes on the machine do not count.
static double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

TEST(ChannelInterpretation, NestedTracksStayLinear)
{
    // Many opening tags and one close. Each tag search is amortised, so twice
    // the tags take about twice the time; a search that rescanned from each
    // tag would take four times.
    auto nested = [](int n) {
        std::string xml = "<TRACK_LIST>";
        for (int i = 0; i < n; ++i)
            xml += "<TRACK><INTERLEAVE_INDEX>7</INTERLEAVE_INDEX>";
        return xml + "<NAME>A</NAME></TRACK></TRACK_LIST>";
    };
    auto fastest = [](const std::string& xml) {
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const double t = ThreadSeconds();
            EXPECT_TRUE(TrackNamesFromIXML(xml, 2).empty());
            best = std::min(best, ThreadSeconds() - t);
        }
        return best;
    };
    // Four times the tags: linear takes four times as long, rescanning
    // sixteen (about 0.2 s and 3.2 s); halfway between leaves room for cache
    // effects and instrumented builds (the slack absorbs timer noise).
    const std::string one = nested(5000), two = nested(20000);
    const double t1 = fastest(one), t2 = fastest(two);
    ASSERT_LT(t2, 8.0 * t1 + 0.002) << "5000 tags " << t1 << " s, 20000 tags " << t2 << " s";
    // And a large chunk of them is still read at once.
    EXPECT_TRUE(TrackNamesFromIXML(nested(200000), 2).empty());
}

TEST(ChannelInterpretation, IXMLSizeLimit)
{
    // The chunk is padded with NUL bytes after the XML to the wanted size.
    auto chunkOf = [](size_t size) {
        std::string x = TrackList({"L", "R", "C"});
        x.resize(size, '\0');
        return x;
    };
    WavFixture::Spec s = Plain(3, 4);
    s.chunks.push_back({"iXML", chunkOf(kIXMLTrackNamesCap)});
    std::string atCap = Fixture("ixml_cap.wav", s);
    EXPECT_EQ(ReadIXMLTrackNames(atCap, 3), (std::vector<std::string>{"L", "R", "C"}));
    s.chunks[0].data = chunkOf(kIXMLTrackNamesCap + 1);
    std::string over = Fixture("ixml_over.wav", s);
    EXPECT_TRUE(ReadIXMLTrackNames(over, 3).empty());
}

TEST(ChannelInterpretation, ChunkWalk)
{
    const std::string ixml = TrackList({"L", "R", "C"}, true);
    const std::vector<std::string> want{"L", "R", "C"};

    // RF64 with its data size in ds64 and the iXML chunk after the audio.
    WavFixture::Spec rf = Plain(3, 1001);
    rf.container = WavFixture::Container::Rf64;
    rf.chunks.push_back({"iXML", ixml, true});
    std::string rfPath = Fixture("rf64_after.wav", rf);
    EXPECT_EQ(TestEnv::ReadBytes(rfPath).substr(0, 4), "RF64");
    EXPECT_EQ(ReadIXMLTrackNames(rfPath, 3), want);

    // Odd-sized chunks before and after the data (8-bit mono data is odd).
    WavFixture::Spec odd = Plain(3, 3);
    odd.bits = 8;
    odd.chunks.push_back({"junk", "abc"});
    odd.chunks.push_back({"LIST", WavFixture::InfoList({{"INAM", "x"}}), true});
    odd.chunks.push_back({"iXML", ixml, true});
    EXPECT_EQ(ReadIXMLTrackNames(Fixture("odd.wav", odd), 3), want);

    // 64 chunks before the iXML are too many; 63 are fine.
    for (int extra : {62, 63}) {
        WavFixture::Spec many = Plain(3, 2);
        for (int i = 0; i < extra; ++i)
            many.chunks.push_back({"pad ", "z"});
        many.chunks.push_back({"iXML", ixml});
        // fmt, the pads, then iXML: with 62 pads it is the 64th header.
        std::string p = Fixture("many" + std::to_string(extra) + ".wav", many);
        EXPECT_EQ(ReadIXMLTrackNames(p, 3).empty(), extra == 63) << extra;
    }

    // Not a WAVE file, truncated header, empty path, too few channels.
    std::string dir = TestEnv::MakeScratchDir("walk");
    TestEnv::WriteBytes(dir + "/text.wav", "RIFF\x10\0\0\0AIFF" + ixml);
    EXPECT_TRUE(ReadIXMLTrackNames(dir + "/text.wav", 3).empty());
    std::string good = TestEnv::ReadBytes(Fixture("trunc_src.wav", [&] {
        WavFixture::Spec t = Plain(3, 10);
        t.chunks.push_back({"iXML", ixml, true});
        return t;
    }()));
    TestEnv::WriteBytes(dir + "/trunc.wav", good.substr(0, good.size() - 20));
    EXPECT_TRUE(ReadIXMLTrackNames(dir + "/trunc.wav", 3).empty());
    EXPECT_TRUE(ReadIXMLTrackNames("", 3).empty());
    EXPECT_TRUE(ReadIXMLTrackNames(dir + "/missing.wav", 3).empty());
    EXPECT_TRUE(ReadIXMLTrackNames(dir, 3).empty()); // a folder is not a regular file
    EXPECT_TRUE(ReadIXMLTrackNames(rfPath, 1).empty());

    // A chunk size pointing past the end ends the walk without reading.
    std::string bogus = good.substr(0, 12) + "junk" + std::string("\xF0\xFF\xFF\x7F", 4) + good.substr(12);
    TestEnv::WriteBytes(dir + "/bogus.wav", bogus);
    EXPECT_TRUE(ReadIXMLTrackNames(dir + "/bogus.wav", 3).empty());
}

TEST(ChannelInterpretation, PathMapAndFallbackPreference)
{
    EXPECT_EQ(InterpretationForPath("/a.wav"), 0);
    PublishInterpretations({{"/a.wav", 2}, {"/b.wav", 0}, {"/c.wav", 3}});
    EXPECT_EQ(InterpretationForPath("/a.wav"), 2);
    EXPECT_EQ(InterpretationForPath("/b.wav"), 0);
    EXPECT_EQ(InterpretationForPath("/A.wav"), 0);
    EXPECT_EQ(InterpretationForPath(""), 0);
    {
        std::lock_guard<std::mutex> lock(g_interpretMtx);
        EXPECT_EQ(g_interpretByPath.size(), 2u); // zeros are not kept
    }

    std::string path = Fixture("mapped.wav", Plain(6));
    PublishInterpretations({{path, kInterpretDiscrete}});
    EXPECT_TRUE(ResolvePath(nullptr, path, 6).discrete);
    PublishInterpretations({});
    EXPECT_EQ(g_fallbackOrder.load(), 0);
    EXPECT_EQ(ResolvePath(nullptr, path, 6).roles, (std::vector<Role>{L, R, C, LFE, Ls, Rs}));

    struct Pref { const char* text; int want; } prefs[] = {
        {"1", 1}, {"2", 2}, {"7", 2}, {"-4", 0}, {"", 0}, {"x", 0}, {" 1", 1}, {"99999999999999999999", 2},
    };
    for (const Pref& p : prefs)
        EXPECT_EQ(SetFallbackOrderFromPref(p.text), p.want) << p.text;
    EXPECT_EQ(SetFallbackOrderFromPref(nullptr), 0);
    SetFallbackOrderFromPref("1");
    EXPECT_EQ(ResolvePath(nullptr, path, 6).roles, (std::vector<Role>{L, C, R, Ls, Rs, LFE}));
    EXPECT_STREQ(kPrefChannelOrderFallback, "channelOrderFallback");

    EXPECT_STREQ(ChannelInterpretationLabel(0), "Auto");
    EXPECT_STREQ(ChannelInterpretationLabel(1), "Surround");
    EXPECT_STREQ(ChannelInterpretationLabel(2), "Discrete (multi-mono)");
    EXPECT_STREQ(ChannelInterpretationLabel(3), "Ambisonic");
}

TEST(ChannelInterpretation, MapSwapsWhileReadersLookUp)
{
    // The library republishes the map while cache readers look paths up.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        int seen = 0;
        while (!stop.load()) {
            int v = InterpretationForPath("/lib/a.wav");
            EXPECT_TRUE(v == 0 || v == 2 || v == 3);
            seen += v != 0;
            (void)g_fallbackOrder.load();
        }
    });
    for (int i = 0; i < 200; ++i) {
        PublishInterpretations({{"/lib/a.wav", (i & 1) ? 2 : 3}, {"/lib/b.wav", 1}});
        SetFallbackOrderFromPref((i & 1) ? "1" : "0");
    }
    PublishInterpretations({});
    stop = true;
    reader.join();
    EXPECT_EQ(InterpretationForPath("/lib/a.wav"), 0);
}
