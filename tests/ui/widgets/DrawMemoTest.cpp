/*
 * Checks the memo that keeps a drawing's triangles under a key and replays them while the key is
 * used in consecutive frames. A use calls Begin; true means the stored drawing was added to the
 * list, otherwise the caller draws and calls End, which can store the result. The state that spans
 * frames lives in the DrawMemo, so each test owns one, whereas the replay counter is global and is
 * compared with its value at the start. The last tests cover the hashes that tell keys and
 * contents apart.
 */
#include "ui/widgets/DrawMemo.h"

#include "tests/support/ImGuiHarness.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

// Fifty small rectangles in one colour: 200 vertices, one draw command.
void DrawSample(ImDrawList* l, ImU32 colour, float y = 10.0f)
{
    // Square corners cost exactly 4 vertices and 6 indices per rectangle, with no smoothing
    // fringe. The counts of 200 vertices and 300 indices in the tests depend on that.
    for (int i = 0; i < 50; i++)
        l->AddRectFilled(ImVec2(10.0f + (float)i * 3, y), ImVec2(12.0f + (float)i * 3, y + 20), colour);
}

DrawMemoKey KeyOf(uint32_t a, float b = 0.5f)
{
    DrawMemoKey k;
    k.Add(a);
    k.AddFloat(b);
    return k;
}

// What the drawing shows from index idxFrom on: every triangle's vertices
// resolved through their command's vertex offset, so lists split at
// different places compare equal when they draw the same.
std::vector<ImDrawVert> Triangles(const ImDrawList* l, int idxFrom)
{
    std::vector<ImDrawVert> out;
    // Index positions run through the whole buffer, across commands, so those below idxFrom belong
    // to earlier drawing and are left out.
    for (const ImDrawCmd& cmd : l->CmdBuffer)
        for (unsigned int i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; i++)
            if ((int)i >= idxFrom) out.push_back(l->VtxBuffer[(int)(cmd.VtxOffset + l->IdxBuffer[(int)i])]);
    return out;
}

// Compares floats exactly, with no tolerance: a replay has to reproduce the drawing, not come
// close to it.
bool SameVertices(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].pos.x != b[i].pos.x || a[i].pos.y != b[i].pos.y || a[i].uv.x != b[i].uv.x ||
            a[i].uv.y != b[i].uv.y || a[i].col != b[i].col)
            return false;
    return true;
}

// Both flags false means the sample was drawn without being stored.
struct Use {
    bool replayed = false;
    bool recording = false;
};

// One memoised use of DrawSample.
Use Memoised(DrawMemo& memo, const DrawMemoKey& key, ImU32 colour, bool pushClip = false)
{
    ImDrawList* l = ImGui::GetWindowDrawList();
    DrawMemoUse use;
    Use u;
    // Begin decides both flags: its return value tells of a replay, and `record`, read before End,
    // tells whether this drawing is to be stored.
    u.replayed = use.Begin(memo, l, key);
    u.recording = use.record;
    if (!u.replayed) {
        // A clip push makes ImGui start another draw command. It is popped before End, so the clip
        // stack is back where Begin found it.
        if (pushClip) l->PushClipRect(ImVec2(0, 0), ImVec2(100, 100), true);
        DrawSample(l, colour);
        if (pushClip) l->PopClipRect();
        use.End();
    }
    return u;
}

const ImU32 kRed = IM_COL32(250, 10, 10, 255), kBlue = IM_COL32(10, 10, 250, 255);

} // namespace

TEST(DrawMemo, ComputesTwiceRecordsOnTheSecondFrameThenReplaysWhileUsedEveryFrame)
{
    ImGuiHarness h;
    DrawMemo memo;
    const DrawMemoKey key = KeyOf(7);
    const uint64_t replays = g_drawMemoReplays;
    std::vector<ImDrawVert> fresh, replayed;
    struct Want {
        bool skip, replayed, recording;
    };
    // Frame 4 skips the key: it starts over on frame 5.
    const Want frames[] = {{false, false, false}, {false, false, true}, {false, true, false},
                           {true, false, false},  {false, false, false}, {false, false, true},
                           {false, true, false}};
    // The trace counts from 0, so the skipped fourth frame shows up as 3.
    int frame = 0;
    for (const Want& w : frames) {
        SCOPED_TRACE(frame++);
        h.Frame([&] {
            if (w.skip) return;
            ImDrawList* l = ImGui::GetWindowDrawList();
            // The window's own drawing may come before this point; starting here keeps it out of
            // the comparison.
            const int from = l->IdxBuffer.Size;
            Use u = Memoised(memo, key, kRed);
            EXPECT_EQ(u.replayed, w.replayed);
            EXPECT_EQ(u.recording, w.recording);
            (u.replayed ? replayed : fresh) = Triangles(l, from);
        });
        EXPECT_EQ(h.CountVertices(kRed), w.skip ? 0 : 200);
    }
    // The replays are the third and the seventh frame. `fresh` then holds the sixth frame's
    // drawing and `replayed` the seventh's.
    EXPECT_EQ(g_drawMemoReplays - replays, 2u);
    EXPECT_TRUE(SameVertices(fresh, replayed));
}

TEST(DrawMemo, TwoUsesOfOneKeyInAFrameBothReplayAndCountTheFrameOnce)
{
    ImGuiHarness h;
    DrawMemo memo;
    const DrawMemoKey key = KeyOf(3);
    for (int frame = 0; frame < 3; frame++) {
        h.Frame([&] {
            Use first = Memoised(memo, key, kRed);
            Use second = Memoised(memo, key, kRed);
            // The first use of the second frame records; the second already replays it.
            EXPECT_EQ(first.replayed, frame == 2) << frame;
            EXPECT_EQ(second.replayed, frame >= 1) << frame;
        });
        EXPECT_EQ(h.CountVertices(kRed), 400);
        ASSERT_EQ(memo.current.size(), 1u);
        // `seen` goes 1, 2, 3 although the key is used twice a frame. If it counted uses, the
        // second use of the first frame would already record.
        EXPECT_EQ(memo.current.begin()->second.seen, frame + 1);
    }
}

TEST(DrawMemo, DrawingThatPushesAClipRectangleIsNeverRecorded)
{
    ImGuiHarness h;
    DrawMemo memo;
    const uint64_t replays = g_drawMemoReplays;
    // Four frames are enough to tell: a recordable drawing would be stored in the second and
    // replayed from the third.
    for (int frame = 0; frame < 4; frame++)
        h.Frame([&] { EXPECT_FALSE(Memoised(memo, KeyOf(1), kRed, true).replayed); });
    EXPECT_EQ(g_drawMemoReplays, replays);
    EXPECT_FALSE(memo.current.begin()->second.recorded);
}

TEST(DrawMemo, KeysWhoseHashesCollideRedrawInsteadOfReplayingEachOther)
{
    ImGuiHarness h;
    DrawMemo memo;
    // Forces all keys onto one hash, so just a comparison of the keys themselves can tell them
    // apart.
    memo.keyHash = [](const DrawMemoKey&) { return (uint64_t)42; };
    // Red is recorded under the shared hash; blue must not show red's drawing.
    for (int frame = 0; frame < 2; frame++) h.Frame([&] { Memoised(memo, KeyOf(1), kRed); });
    EXPECT_TRUE(memo.current.begin()->second.recorded);
    h.Frame([&] { EXPECT_FALSE(Memoised(memo, KeyOf(2), kBlue).replayed); });
    EXPECT_EQ(h.CountVertices(kBlue), 200);
    EXPECT_EQ(h.CountVertices(kRed), 0);
    // Both in every frame: each resets the other, so neither ever replays.
    for (int frame = 0; frame < 3; frame++) {
        h.Frame([&] {
            EXPECT_FALSE(Memoised(memo, KeyOf(1), kRed).replayed);
            EXPECT_FALSE(Memoised(memo, KeyOf(2), kBlue).replayed);
        });
        EXPECT_EQ(h.CountVertices(kRed), 200);
        EXPECT_EQ(h.CountVertices(kBlue), 200);
    }
}

TEST(DrawMemo, ReplayPastSixtyFourThousandVerticesEqualsAFreshDraw)
{
    ImGuiHarness h;
    // Lets ImGui move a command's vertex offset when 16-bit indices run out; the split this test
    // needs depends on it.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    DrawMemo memo;
    const DrawMemoKey key = KeyOf(9);
    // Near the end of the 16-bit index range, so the next 200 vertices need
    // a new vertex offset.
    auto pad = [](ImDrawList* l) {
        while (l->_VtxCurrentIdx < 65500) l->AddRectFilled(ImVec2(0, 0), ImVec2(1, 1), IM_COL32(1, 2, 3, 255));
    };
    std::vector<ImDrawVert> fresh, replayed;
    h.Frame([&] {
        ImDrawList* l = ImGui::GetWindowDrawList();
        pad(l);
        const int from = l->IdxBuffer.Size;
        const unsigned int offset = l->_CmdHeader.VtxOffset;
        DrawSample(l, kRed);
        // From about 65500, another 200 vertices would reach 65700, beyond the 65536 that 16 bits
        // can address, so the offset has to move partway through the sample.
        EXPECT_NE(l->_CmdHeader.VtxOffset, offset);
        fresh = Triangles(l, from);
    });
    for (int frame = 0; frame < 3; frame++) {
        h.Frame([&] {
            ImDrawList* l = ImGui::GetWindowDrawList();
            // The recording is made on the second frame at low vertex numbers, and only the replay
            // is pushed to the end of the range. Stored indices therefore cannot be reused as they
            // were; they must be rebased onto the new offset.
            if (frame == 2) pad(l);
            const int from = l->IdxBuffer.Size;
            const unsigned int offset = l->_CmdHeader.VtxOffset;
            EXPECT_EQ(Memoised(memo, key, kRed).replayed, frame == 2);
            if (frame == 2) {
                EXPECT_NE(l->_CmdHeader.VtxOffset, offset);
                replayed = Triangles(l, from);
            }
        });
    }
    ASSERT_EQ(fresh.size(), 300u); // 50 rectangles, 6 indices each
    EXPECT_TRUE(SameVertices(fresh, replayed));
}

TEST(DrawMemo, ContentHashesChangeWithEveryBitAndTheLength)
{
    std::vector<unsigned char> bytes(100);
    // 37 is odd, so the values do not repeat within 256 steps and all 100 bytes differ: 11, 48, 85
    // and so on.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (unsigned char)(i * 37 + 11);
    // Lengths without a whole stride, one stride, a stride and a tail, several.
    for (size_t len : {0u, 5u, 31u, 32u, 33u, 64u, 100u}) {
        SCOPED_TRACE(len);
        std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + (long)len);
        const uint64_t content = MemoContentHash(bytes.data(), len, kMemoSeedData);
        const uint64_t coverage = MemoContentHash(bytes.data(), len, 0);
        const uint64_t mixed = HashMixBytes(1234, bytes.data(), len);
        // The same bytes at another address must hash alike, so neither the pointer nor its
        // alignment may enter the result.
        EXPECT_EQ(MemoContentHash(copy.data(), len, kMemoSeedData), content);
        EXPECT_EQ(HashMixBytes(1234, copy.data(), len), mixed);
        // The seed alone has to separate the two hashes, even at length 0 where there are no bytes
        // to mix.
        EXPECT_NE(content, coverage);
        if (len > 0) {
            EXPECT_NE(MemoContentHash(bytes.data(), len - 1, kMemoSeedData), content);
            EXPECT_NE(HashMixBytes(1234, bytes.data(), len - 1), mixed);
        }
        // Every single-bit change of every byte gives a hash of its own: the
        // top bits of a float (sign, exponent) must not cancel between words.
        std::set<uint64_t> seenContent{content}, seenMixed{mixed};
        for (size_t i = 0; i < len; i++)
            for (int bit = 0; bit < 8; bit++) {
                copy[i] ^= (unsigned char)(1 << bit);
                seenContent.insert(MemoContentHash(copy.data(), len, kMemoSeedData));
                seenMixed.insert(HashMixBytes(1234, copy.data(), len));
                // The same XOR again restores the byte, so each hash differs from the original by
                // a single bit.
                copy[i] ^= (unsigned char)(1 << bit);
            }
        EXPECT_EQ(seenContent.size(), len * 8 + 1);
        EXPECT_EQ(seenMixed.size(), len * 8 + 1);
    }
    // The running hash carries through: another start, another result.
    EXPECT_NE(HashMixBytes(1, bytes.data(), 16), HashMixBytes(2, bytes.data(), 16));
    // A null pointer with length 0 is valid input, and the running hash must still show in the
    // result.
    EXPECT_NE(HashMixBytes(1, nullptr, 0), HashMixBytes(2, nullptr, 0));
}

TEST(DrawMemo, KeyHashTellsWordOrderAndCountApart)
{
    DrawMemoKey a = KeyOf(1, 2.0f), b = KeyOf(1, 2.0f), swapped, longer = KeyOf(1, 2.0f);
    swapped.AddFloat(2.0f);
    swapped.Add(1);
    // The extra word is zero, so a hash that ignored the count or padded with zeros could miss it.
    longer.Add(0);
    EXPECT_EQ(DrawMemoKeyHash(a), DrawMemoKeyHash(b));
    EXPECT_NE(DrawMemoKeyHash(a), DrawMemoKeyHash(swapped));
    EXPECT_NE(DrawMemoKeyHash(a), DrawMemoKeyHash(longer));
    DrawMemoKey wide;
    // A 64-bit value takes two of the key's 32-bit words, which is why the count becomes 2.
    wide.Add64(0x1122334455667788ull);
    EXPECT_EQ(wide.count, 2);
    EXPECT_EQ(wide.words[0], 0x55667788u); // low word first
}
