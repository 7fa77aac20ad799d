/*
 * Pins down how library names are cleaned, compared and made unique. The sanitising and comparing
 * functions need no object, while the others weigh a wanted name against the loaded libraries, the
 * pending ones, a running scan and the files in dataDir. The tests set those fields directly,
 * without running a scan. Names are compared without regard to ASCII case, but folder paths are
 * case-sensitive.
 */
#include "library/LibraryState.h"
#include "platform/Seams.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

namespace {

SFXLibrary Named(const std::string& name, const std::string& folder = "")
{
    SFXLibrary lib;
    lib.name = name;
    lib.folder = folder;
    return lib;
}

double PinnedWall() { return 1700001234.0; }

} // namespace

TEST(LibraryNames, SanitizeTable)
{
    // Reserved characters turn into underscores one for one, control characters vanish, runs of
    // dots shrink to one, and dots and spaces at either end go. Windows device names get a leading
    // underscore, judged by the part before the first dot in any case; com0, com10 and console are
    // near misses that stay as they are.
    struct Case { std::string in, want; } cases[] = {
        {"a/b:c", "a_b_c"},
        {"\\*?\"<>|", "_______"},
        {"..  Rain....Heavy . .", "Rain.Heavy"},
        {"bell\x01\x1f\x7f\n", "bell"},
        {"con", "_con"},
        {"COM3.take", "_COM3.take"},
        {"lpt9", "_lpt9"},
        {"Nul.x.y", "_Nul.x.y"},
        {"com0", "com0"},
        {"console", "console"},
        {"com10", "com10"},
        {". . ..", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"-lead", "-lead"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LibraryState::SanitizeLibraryName(c.in), c.want) << c.in;
}

TEST(LibraryNames, SanitizeNeverCutsAUtf8Character)
{
    // The limit of 120 bytes falls between the two bytes of the last accented character, so the
    // whole character is dropped and 119 bytes remain. The plain ASCII name below keeps the full
    // 120.
    std::string name(119, 'a');
    name += "\xc3\xa9";          // bytes 120 and 121
    name += std::string(9, 'b'); // 130 bytes in all
    ASSERT_EQ(name.size(), 130u);
    EXPECT_EQ(LibraryState::SanitizeLibraryName(name), std::string(119, 'a'));
    EXPECT_EQ(LibraryState::SanitizeLibraryName(std::string(130, 'z')).size(), 120u);
}

TEST(LibraryNames, SameFolderPath)
{
    EXPECT_TRUE(LibraryState::SameFolderPath("/sfx/rain/", "/sfx/rain"));
    EXPECT_TRUE(LibraryState::SameFolderPath("/sfx/rain//\\", "/sfx/rain"));
    EXPECT_TRUE(LibraryState::SameFolderPath("/", "/"));
    // Trailing separators are ignored, but the root is not reduced to an empty path.
    EXPECT_FALSE(LibraryState::SameFolderPath("/", ""));
    EXPECT_FALSE(LibraryState::SameFolderPath("/SFX/Rain", "/sfx/rain"));
    EXPECT_TRUE(LibraryState::EqualsNoCase("Foley", "fOLEY"));
    // Only ASCII letters are folded, so the UTF-8 bytes of the accented letters still differ.
    EXPECT_FALSE(LibraryState::EqualsNoCase("caf\xc3\xa9", "CAF\xc3\x89"));
}

TEST(LibraryNames, TakenChecksLibrariesPendingScanAndDataFolder)
{
    LibraryState st;
    st.dataDir = TestEnv::MakeScratchDir("names");
    st.libraries = {Named("Foley"), Named("Rain"), Named("Doors")};
    // The second argument is the index of a library to leave out, with -1 for none. "foley" at
    // index 1 still clashes with library 0, while "DOORS" at index 2 meets only itself.
    EXPECT_TRUE(st.LibraryNameTaken("foley", -1));
    EXPECT_TRUE(st.LibraryNameTaken("foley", 1));
    EXPECT_FALSE(st.LibraryNameTaken("DOORS", 2)); // a library renamed to itself
    EXPECT_FALSE(st.LibraryNameTaken("Wind", -1));

    st.scanning = true;
    st.scanName = "Wind";
    EXPECT_TRUE(st.LibraryNameTaken("Wind", -1));
    // scanName still holds "Wind", but it reserves the name only while scanning is set.
    st.scanning = false;
    EXPECT_FALSE(st.LibraryNameTaken("Wind", -1));

    st.pending.push_back(Named("Ambience"));
    EXPECT_TRUE(st.LibraryNameTaken("ambience", -1));

    // A library file that is not loaded holds its name, whatever its letter case.
    ASSERT_TRUE(TestEnv::WriteBytes(st.dataDir + "/Archive.twlib", "# folder: /x\n"));
    EXPECT_TRUE(st.LibraryNameTaken("Archive", -1));
    EXPECT_TRUE(st.LibraryNameTaken("ARCHIVE", -1));
    EXPECT_FALSE(st.LibraryNameTaken("Archive2", -1));

    // Archive.twlib is still on disk; without a data folder it is no longer consulted.
    st.dataDir.clear();
    EXPECT_FALSE(st.LibraryNameTaken("Archive", -1));
}

TEST(LibraryNames, UniqueNamesNumberFromTwo)
{
    LibraryState st;
    st.libraries = {Named("Foley"), Named("foley 2")};
    // "foley 2" blocks the number 2 despite its case, so 3 is next. The result keeps the caller's
    // spelling.
    EXPECT_EQ(st.UniqueLibraryName("FOLEY", -1), "FOLEY 3");
    EXPECT_EQ(st.UniqueLibraryName("Rain", -1), "Rain");
    // Nothing is left after sanitising, so the fixed name "Palette" steps in and is then numbered
    // like any other.
    EXPECT_EQ(st.UniquePaletteName(" .. "), "Palette");
    st.libraries.push_back(Named("Palette"));
    EXPECT_EQ(st.UniquePaletteName("..."), "Palette 2");
    EXPECT_EQ(st.UniquePaletteName("My/Palette"), "My_Palette");

    // All 98 numbered variants taken: the time decides, untested.
    st.libraries = {Named("Full")};
    for (int n = 2; n <= 99; n++)
        st.libraries.push_back(Named("Full " + std::to_string(n)));
    Seams::g_wallSeconds = PinnedWall;
    // The suffix matches the last four digits of the pinned time, 1700001234.
    EXPECT_EQ(st.UniqueLibraryName("Full", -1), "Full 1234");
    Seams::g_wallSeconds = nullptr;
}

TEST(LibraryNames, NameForFolder)
{
    LibraryState st;
    SFXLibrary palette = Named("Project Palette", "/sfx/Doors");
    palette.savedPalette = true;
    st.libraries = {palette, Named("My Doors", "/sfx/Doors")};
    // The palette comes first and has the same folder, yet it is passed over; the trailing slash
    // makes no difference.
    EXPECT_EQ(st.LibraryNameForFolder("/sfx/Doors/"), "My Doors");

    st.libraries = {palette};
    EXPECT_EQ(st.LibraryNameForFolder("/sfx/Doors"), "Doors"); // the palette is skipped

    st.pending.push_back(Named("Queued Rain", "/sfx/Rain"));
    EXPECT_EQ(st.LibraryNameForFolder("/sfx/Rain/"), "Queued Rain");
    // The part after the dot is dropped as if it were a file extension, which leaves "Rain".
    EXPECT_EQ(st.LibraryNameForFolder("/sfx/Rain.Heavy"), "Rain");
    EXPECT_EQ(st.LibraryNameForFolder("/"), "Library");
    st.libraries.push_back(Named("Wind"));
    // The library called Wind belongs to no folder, so its name is not reused for this one, and
    // the new name is numbered.
    EXPECT_EQ(st.LibraryNameForFolder("/other/Wind/"), "Wind 2");
    // A folder name that could not stand as a file name is sanitised.
    EXPECT_EQ(st.LibraryNameForFolder("/sfx/Line\nBreak"), "LineBreak");
}
