// Undo learns which events and layers changed from the marks their storage
// keeps: a write through any kind of access must be marked, or a step would
// keep the old record and undo would silently restore the wrong state.
#include "model/Engine.h"
#include "model/TrackedVector.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

void MakeSession()
{
    ResetSessionForTest();
    for (int i = 0; i < 6; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 5), 0.5f);
        ev.time = (float)i;
        eng.events.push_back(ev);
        for (int k = 0; k < 3; k++) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = (float)i + 0.1f * (float)k;
            r.duration = 1.0f;
            r.name = "layer_" + std::to_string(i * 3 + k) + "_with_a_name_past_the_short_buffer.wav";
            eng.results.push_back(r);
        }
    }
}

// The edits below change these values only (and the lists' shape).
void Touch(SyncEvent& ev) { ev.gain += 0.125f; }
void Touch(ResultBlock& r) { r.userVolume += 0.125f; }
SyncEvent Twin(const SyncEvent& ev)
{
    SyncEvent t = ev;
    t.time += 100.0f;
    return t;
}
ResultBlock Twin(const ResultBlock& r)
{
    ResultBlock t = r;
    t.uid = g_nextResultUid.fetch_add(1);
    return t;
}

// What the session holds, as far as the edits can change it.
std::vector<std::pair<float, float>> Signature()
{
    std::vector<std::pair<float, float>> s;
    for (const SyncEvent& ev : eng.events.View())
        s.push_back({ev.time, ev.gain});
    for (const ResultBlock& r : eng.results.View())
        s.push_back({(float)r.uid, r.userVolume});
    return s;
}

template <class V>
using Access = std::pair<const char*, std::function<void(V&)>>;

// One write through each kind of access the storage offers.
template <class V>
std::vector<Access<V>> Accesses()
{
    using T = typename V::value_type;
    using W = typename V::Vec;
    std::vector<Access<V>> all = {
        {"operator[]", [](V& v) { Touch(v[2]); }},
        {"at", [](V& v) { Touch(v.at(2)); }},
        {"front", [](V& v) { Touch(v.front()); }},
        {"back", [](V& v) { Touch(v.back()); }},
        {"begin", [](V& v) { Touch(*(v.begin() + 2)); }},
        {"end", [](V& v) { Touch(*(v.end() - 1)); }},
        {"rbegin", [](V& v) { Touch(*v.rbegin()); }},
        {"range for", [](V& v) {
             for (T& x : v) {
                 Touch(x);
                 break;
             }
         }},
        {"Edit", [](V& v) { Touch(v.Edit()[2]); }},
        {"push_back", [](V& v) { v.push_back(Twin(v.View()[1])); }},
        {"emplace_back", [](V& v) { v.emplace_back(Twin(v.View()[1])); }},
        {"insert", [](V& v) { v.insert(v.cbegin() + 2, Twin(v.View()[0])); }},
        {"emplace", [](V& v) { v.emplace(v.cbegin() + 2, Twin(v.View()[0])); }},
        {"erase", [](V& v) { v.erase(v.cbegin() + 2); }},
        {"erase range", [](V& v) { v.erase(v.cbegin() + 1, v.cbegin() + 3); }},
        {"pop_back", [](V& v) { v.pop_back(); }},
        {"resize smaller", [](V& v) { v.resize(v.size() - 2); }},
        {"resize larger", [](V& v) { v.resize(v.size() + 1, Twin(v.View()[0])); }},
        {"assign", [](V& v) {
             W w = v.View();
             Touch(w[2]);
             v.assign(w.begin(), w.end());
         }},
        {"= vector", [](V& v) {
             W w = v.View();
             Touch(w[2]);
             v = w;
         }},
        {"= list", [](V& v) { v = {Twin(v.View()[0])}; }},
        {"swap", [](V& v) {
             W w = v.View();
             Touch(w[2]);
             v.swap(w);
         }},
        {"clear", [](V& v) {
             const T first = v.View()[0];
             v.clear();
             v.push_back(Twin(first));
         }},
    };
    if constexpr (std::is_same_v<W, std::vector<T>>) // a tiered list has no data()
        all.push_back({"data", [](V& v) { Touch(v.data()[2]); }});
    return all;
}

// Each access, twice in a row (the second after a restore started new marks):
// undo brings back the state before the write, redo the state after it. The
// check that compares unmarked records is off, so only the marks decide.
template <class V>
void CheckEveryAccess(V& (*list)(), const char* what)
{
    for (const Access<V>& a : Accesses<V>()) {
        MakeSession();
        g_undoCheckMarks = false;
        std::vector<std::pair<float, float>> before = Signature();
        for (int round = 0; round < 2; round++) {
            PushUndo();
            a.second(list());
            const std::vector<std::pair<float, float>> after = Signature();
            ASSERT_NE(after, before) << what << " " << a.first;
            ASSERT_TRUE(Undo());
            EXPECT_EQ(Signature(), before) << what << " " << a.first << " round " << round;
            ASSERT_TRUE(Redo());
            EXPECT_EQ(Signature(), after) << what << " " << a.first << " round " << round;
            before = after;
        }
    }
    g_undoCheckMarks = true;
}

TEST(UndoMarks, WriteThroughEveryAccessIsCaptured)
{
    CheckEveryAccess<TrackedVector<SyncEvent>>([]() -> TrackedVector<SyncEvent>& { return eng.events; }, "events");
    CheckEveryAccess<TrackedVector<ResultBlock, LayerList>>(
        []() -> TrackedVector<ResultBlock, LayerList>& { return eng.results; }, "layers");
}

// Reading marks nothing (a read loop would otherwise make every step compare
// the whole session); a write marks the element, a removal everything after.
TEST(UndoMarks, ReadsMarkNothingWritesMarkWhatTheyReach)
{
    TrackedVector<int> v = std::vector<int>(200, 7);
    std::vector<uint64_t> words;
    v.TakeMarks(words);

    const TrackedVector<int>& c = v;
    int sum = 0;
    for (int x : c)
        sum += x;
    for (size_t i = 0; i < c.size(); i++)
        sum += c[i] + v.View()[i];
    sum += c.front() + c.back() + c.at(3) + c.data()[4];
    EXPECT_EQ(sum, 200 * 7 * 3 + 4 * 7);
    size_t from = v.TakeMarks(words);
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_FALSE(TrackedVector<int>::Marked(words, from, i)) << i;

    v[3] = 1;
    v.at(130) = 1;
    from = v.TakeMarks(words);
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(TrackedVector<int>::Marked(words, from, i), i == 3 || i == 130) << i;

    v.erase(v.cbegin() + 150);
    v[10] = 2;
    from = v.TakeMarks(words);
    EXPECT_EQ(from, 150u);
    for (size_t i = 0; i < 150; i++)
        EXPECT_EQ(TrackedVector<int>::Marked(words, from, i), i == 10) << i;

    // Growing marks only the new place; what lies past the last taking
    // counts as marked.
    v.push_back(5);
    from = v.TakeMarks(words);
    EXPECT_EQ(from, 199u);
    EXPECT_TRUE(TrackedVector<int>::Marked(words, from, 250));
}

// An insert or erase in the middle is kept as a shift: marks move with their
// elements, and the elements after it count as unmarked, so a step takes them
// from the step before without comparing them.
TEST(UndoMarks, ShiftsMoveTheMarksWithTheElements)
{
    TrackedVector<int> v = std::vector<int>(300, 7);
    std::vector<uint64_t> words;
    std::vector<TrackedShift> shifts;
    v.TakeMarks(words, shifts);

    v[200] = 1;                                // then at 197, then at 198
    v.erase(v.cbegin() + 50, v.cbegin() + 53); // three gone
    v.insert(v.cbegin() + 100, 5);             // one new
    v[250] = 2;                                // written at its new place
    size_t from = v.TakeMarks(words, shifts);
    EXPECT_GE(from, v.size());
    ASSERT_EQ(shifts.size(), 2u);
    EXPECT_EQ(shifts[0].at, 50u);
    EXPECT_EQ(shifts[0].removed, 3u);
    EXPECT_EQ(shifts[0].added, 0u);
    EXPECT_EQ(shifts[1].at, 100u);
    EXPECT_EQ(shifts[1].removed, 0u);
    EXPECT_EQ(shifts[1].added, 1u);
    for (size_t i = 0; i < v.size(); i++)
        if (i != 100) // the new element is known as new from its shift
            EXPECT_EQ(TrackedVector<int>::Marked(words, from, i), i == 198 || i == 250) << i;

    // Past the shifts one step keeps, the rest mark from their place on.
    for (size_t k = 0; k < 20; k++)
        v.insert(v.cbegin() + (ptrdiff_t)(10 * k), 0);
    from = v.TakeMarks(words, shifts);
    EXPECT_EQ(shifts.size(), 16u);
    EXPECT_EQ(from, 160u);

    // A shift reaching into the marked end is not kept either.
    const size_t n = v.size();
    v.push_back(1);
    v.erase(v.cbegin() + (ptrdiff_t)n - 1, v.cend());
    from = v.TakeMarks(words, shifts);
    EXPECT_TRUE(shifts.empty());
    EXPECT_EQ(from, n - 1);
}

// The passes that follow an edit read every layer; they must write (and so
// mark) only what they change, or each step would compare the whole session.
TEST(UndoMarks, RepackAfterAOneEventEditMarksOnlyThatEvent)
{
    MakeSession();
    eng.RepackAllTracks();
    PushUndo();
    eng.events[2].gain = 0.5f;
    for (size_t i = 0; i < eng.results.size(); i++)
        if (eng.results.View()[i].eventIdx == 2)
            eng.results[i].userVolume = 0.5f;
    eng.RepackAllTracks();
    eng.SanitizeResultTimes();

    std::vector<uint64_t> words;
    size_t from = eng.events.TakeMarks(words);
    for (size_t i = 0; i < eng.events.size(); i++)
        EXPECT_EQ(TrackedVector<SyncEvent>::Marked(words, from, i), i == 2) << "event " << i;
    from = eng.results.TakeMarks(words);
    for (size_t i = 0; i < eng.results.size(); i++)
        EXPECT_EQ((TrackedVector<ResultBlock, LayerList>::Marked(words, from, i)), eng.results.View()[i].eventIdx == 2)
            << "layer " << i;
    ClearUndoHistory(); // the marks were taken here, not by a step
}

// A reference kept across a step writes without a mark: the check the tests
// run finds it instead of letting a step keep the stale record.
TEST(UndoMarksDeathTest, ReferenceKeptAcrossAStepIsFound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MakeSession();
    PushUndo();
    ResultBlock& kept = eng.results[4];
    PushUndo();
    kept.userVolume = 0.25f;
    EXPECT_DEATH(PushUndo(), "layer 4 changed without being marked");
    eng.results[4].userVolume = 1.0f; // marked now
}

} // namespace
