/*
 * Checks how KeywordIndex turns library text into counted, sorted search words and how it
 * completes a typed prefix from them. Each test fills SFXLibrary records through File, calls
 * Rebuild, then looks keys up through Find or asks for completions through the Complete helper.
 * Queries see the state of the last Rebuild, so a test that adds files later has to rebuild before
 * it asks again.
 */
#include "library/KeywordIndex.h"
#include "library/SFXLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

AudioFileInfo File(const std::string& path, const std::string& name, const std::string& description = "",
                   const std::string& keywords = "")
{
    AudioFileInfo f;
    f.path = path;
    f.name = name;
    f.description = description;
    f.keywords = keywords;
    return f;
}

// Null means the key is absent, which the tests use to show that a word was dropped. The pointer
// aims into index.entries, so it is good only until that vector changes.
const KeywordIndex::Entry* Find(const KeywordIndex& index, const std::string& key)
{
    for (const auto& e : index.entries)
        if (e.key == key)
            return &e;
    return nullptr;
}

// Copying into std::string makes the comparisons go by text; vectors of const char* would compare
// addresses.
std::vector<std::string> Complete(const KeywordIndex& index, const char* prefix, int max = 8)
{
    std::vector<const char*> out;
    index.Complete(prefix, out, max);
    return std::vector<std::string>(out.begin(), out.end());
}

} // namespace

TEST(KeywordIndex, FeedsNameFoldersDescriptionAndKeywords)
{
    std::vector<SFXLibrary> libs(1);
    libs[0].files.push_back(File("/SFX/Doors/MetalDoor_Slam_01.wav", "MetalDoor_Slam_01"));
    KeywordIndex index;
    index.Rebuild(libs);
    EXPECT_FALSE(index.dirty);
    // The name feeds metal, door and slam, and the last path component feeds them again, hence 2.
    // The words sfx, doors and wav occur in the path alone. "doors" is a key of its own and does
    // not add to "door".
    struct Want { const char* key; int count; } wants[] = {
        {"door", 2}, {"doors", 1}, {"wav", 1}, {"sfx", 1}, {"metal", 2}, {"slam", 2},
    };
    for (const Want& w : wants) {
        const auto* e = Find(index, w.key);
        ASSERT_NE(e, nullptr) << w.key;
        EXPECT_EQ(e->count, w.count) << w.key;
    }
    EXPECT_EQ(Find(index, "01"), nullptr);
    EXPECT_EQ(index.entries.size(), 6u);
    // Strict less-than proves two things at once: the keys are sorted and none occurs twice.
    for (size_t i = 1; i < index.entries.size(); i++)
        EXPECT_LT(index.entries[i - 1].key, index.entries[i].key);
}

TEST(KeywordIndex, SplitsOnlyAtTheListedBytesAndCaseChanges)
{
    std::vector<SFXLibrary> libs(1);
    // Only the last three path components, each after a "/"; a path without "/" feeds nothing.
    libs[0].files.push_back(File("deep/a1/b2/c3/d4", "", "rock&roll it's\tfine 5x b2b 2024 wood01 x"));
    libs[0].files.push_back(File("relative.wav", "", "", "(bang),[pop];thud\\crash"));
    KeywordIndex index;
    index.Rebuild(libs);
    for (const char* key : {"b2", "c3", "d4", "rock&roll", "it's\tfine", "5x", "b2b", "wood01", "bang", "pop",
                            "thud", "crash"})
        EXPECT_NE(Find(index, key), nullptr) << key;
    for (const char* key : {"a1", "deep", "2024", "x", "relative", "wav"})
        EXPECT_EQ(Find(index, key), nullptr) << key;
}

TEST(KeywordIndex, LongWordsAndExcludedLibrariesAreLeftOut)
{
    std::vector<SFXLibrary> libs(2);
    // Both sides of the length limit: 30 bytes are kept, 31 are dropped whole and not cut short.
    libs[0].files.push_back(File("", std::string(30, 'a') + " " + std::string(31, 'b')));
    libs[1].include = false;
    libs[1].files.push_back(File("/x/hidden.wav", "hidden"));
    KeywordIndex index;
    index.Rebuild(libs);
    EXPECT_NE(Find(index, std::string(30, 'a')), nullptr);
    EXPECT_EQ(Find(index, std::string(31, 'b')), nullptr);
    EXPECT_EQ(Find(index, "hidden"), nullptr);
    EXPECT_EQ(index.entries.size(), 1u);
}

TEST(KeywordIndex, CompletesByFrequencyWithTheMostFrequentForm)
{
    std::vector<SFXLibrary> libs(1);
    auto& files = libs[0].files;
    // Both spellings share the key "whoosh"; the capitalised one is shown because it occurs three
    // times against one.
    for (int i = 0; i < 3; i++)
        files.push_back(File("", "Whoosh"));
    files.push_back(File("", "whoosh"));
    // Counts are door 1, doors 2, doorbell 3. The prefix "door" then yields doorbell before doors,
    // and leaves out door itself because it adds nothing to what was typed.
    files.push_back(File("", "door doors doors doorbell doorbell doorbell"));
    KeywordIndex index;
    index.Rebuild(libs);
    EXPECT_EQ(Complete(index, "WHO"), std::vector<std::string>{"Whoosh"});
    EXPECT_EQ(Complete(index, "door"), (std::vector<std::string>{"doorbell", "doors"}));
    EXPECT_EQ(Complete(index, "do", 1), std::vector<std::string>{"doorbell"});
    EXPECT_TRUE(Complete(index, "whoosh").empty());
    EXPECT_TRUE(Complete(index, "").empty());
    EXPECT_TRUE(Complete(index, nullptr).empty());
    EXPECT_TRUE(Complete(index, "zz").empty());
    EXPECT_TRUE(Complete(index, "do", 0).empty());
}

TEST(KeywordIndex, OnlyTheFirst64KeysOfAPrefixTakePart)
{
    std::vector<SFXLibrary> libs(1);
    std::string text;
    for (int i = 0; i < 100; i++)
        text += "s" + std::to_string(100 + i) + " ";
    libs[0].files.push_back(File("", text));
    // A late key that is far more frequent than the rest.
    for (int i = 0; i < 5; i++)
        libs[0].files.push_back(File("", "szzz"));
    KeywordIndex index;
    index.Rebuild(libs);
    // s100 to s199 all sort before szzz, so the 64 candidates for "s" are s100 to s163 and the
    // higher count of szzz never comes into play. The prefix "sz" skips past them and finds it.
    auto got = Complete(index, "s");
    EXPECT_EQ(got.size(), 8u);
    for (const auto& w : got)
        EXPECT_NE(w, "szzz");
    EXPECT_EQ(Complete(index, "sz"), std::vector<std::string>{"szzz"});

    const std::string p63(63, 's'), p64(64, 's');
    libs[0].files.push_back(File("", std::string(30, 's')));
    index.Rebuild(libs);
    EXPECT_TRUE(Complete(index, p64.c_str()).empty());
    EXPECT_TRUE(Complete(index, p63.c_str()).empty()); // no key that long, but not refused
    // Keys have at most 30 bytes, so 29 is the longest prefix that can still be completed.
    EXPECT_EQ(Complete(index, std::string(29, 's').c_str()), std::vector<std::string>{std::string(30, 's')});
}
