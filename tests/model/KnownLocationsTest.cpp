/*
 * Checks how file ids are tied to paths on disk: loading the stored table, adding to it, and using
 * the ids to repair paths in an engine's data and in imported events. Loading fills a map and also
 * feeds the resolver, which the later tests drive through Acquire, Relink and RegisterKnown. The
 * table file, the map and the resolver are reached through global functions and outlive a single
 * test, so the tests use different ids and scratch directories to keep out of each other's way.
 */
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/KnownLocations.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

// Returns the path so that a file can be created and named in one expression. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
std::string Put(const std::string& path, const std::string& bytes)
{
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    return path;
}

TEST(KnownLocations, ReadsTabsInPathsAndCrlf)
{
    const std::string file = KnownLocationsPath();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file, GetAppDataDir() + "/file_locations.tsv");
    // A row is id, hash in hex, size in decimal, then the path, which takes the rest of the line;
    // only the first three tabs separate, so a path may contain one. The rows with too few fields,
    // no id or no path are dropped. The id ending in a2 occurs twice and the later row wins,
    // leaving two entries.
    Put(file,
        "00000000000000a1\t00000000000000ff\t12\t/x/with\ttab.wav\n"
        "00000000000000a2\t0000000000000010\t5\t/x/crlf.wav\r\n"
        "short\tline\n"
        "\tab\t1\t/x/noid.wav\n"
        "00000000000000a3\t1\t2\t\n"
        "00000000000000a2\t0000000000000011\t6\t/x/later.wav\n");
    LoadKnownLocations();
    auto& map = KnownLocations();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["00000000000000a1"].path, "/x/with\ttab.wav");
    EXPECT_EQ(map["00000000000000a1"].hash, 0xffu);
    EXPECT_EQ(map["00000000000000a1"].size, 12u);
    EXPECT_EQ(map["00000000000000a2"].path, "/x/later.wav");
    FileRef ref;
    // Loading must also make the entries known to the resolver, not just to the map.
    ASSERT_TRUE(GetFileResolver().Lookup("00000000000000a1", ref));
    EXPECT_EQ(ref.path, "/x/with\ttab.wav");
}

TEST(KnownLocations, CrlfLineReadsAsPlain)
{
    // In the test above a later row replaces the CRLF one, so its path is never seen. Here it
    // stands alone, and a carriage return left on the path would show.
    Put(KnownLocationsPath(), "00000000000000c1\t0000000000000010\t5\t/x/crlf.wav\r\n");
    LoadKnownLocations();
    EXPECT_EQ(KnownLocations()["00000000000000c1"].path, "/x/crlf.wav");
    EXPECT_EQ(KnownLocations()["00000000000000c1"].size, 5u);
}

TEST(KnownLocations, RememberWritesOnceAndOnlyAbsolutePaths)
{
    FileResolver& fr = GetFileResolver();
    const std::string dir = TestEnv::MakeScratchDir("known");
    const std::string a = Put(dir + "/a.wav", "remember me");
    const FileRef ra = fr.Acquire(a);
    const std::string gone = Put(dir + "/gone.wav", "soon missing");
    // The id is taken while the file still exists. Deleting it afterwards shows that a location is
    // remembered from what the resolver knows, not from what is on disk.
    const FileRef rg = fr.Acquire(gone);
    ASSERT_EQ(remove(gone.c_str()), 0);
    fr.RegisterKnown(FileRef{"00000000000000e1", "relative/b.wav", 0, 0});

    const std::string file = KnownLocationsPath();
    // Two usable ids, then one with a relative path, an empty one and one the resolver was never
    // given; the last three must not disturb the rest.
    RememberLocations({ra.id, rg.id, "00000000000000e1", "", "00000000000000e9"});
    const std::string text = TestEnv::ReadBytes(file);
    char line[256];
    // Spells out the row layout the loader reads: the hash as 16 zero-padded hex digits and the
    // size in decimal.
    snprintf(line, sizeof(line), "%s\t%016llx\t%llu\t%s\n", ra.id.c_str(), (unsigned long long)ra.hash,
             (unsigned long long)ra.size, a.c_str());
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("\t" + gone + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("relative"), std::string::npos);

    // Same ids again: the file is not rewritten.
    ASSERT_EQ(remove(file.c_str()), 0);
    RememberLocations({ra.id, rg.id});
    // With the file deleted first, any write would bring it back, so its absence proves that
    // nothing was written without relying on timestamps.
    EXPECT_FALSE(Files::Exists(file));
    RememberLocations({});
    EXPECT_FALSE(Files::Exists(file));
}

TEST(KnownLocations, RefreshRewritesSessionPaths)
{
    FileResolver& fr = GetFileResolver();
    const std::string dir = TestEnv::MakeScratchDir("refresh");
    const std::string a = Put(dir + "/a.wav", "file a");
    const std::string b = Put(dir + "/b.wav", "file b");
    const FileRef ra = fr.Acquire(a);
    const FileRef rb = fr.Acquire(b);
    const std::string a2 = dir + "/moved/a.wav";
    const std::string b2 = dir + "/moved/b.wav";
    ASSERT_TRUE(Files::MakeDirs(dir + "/moved"));
    ASSERT_EQ(rename(a.c_str(), a2.c_str()), 0);
    ASSERT_EQ(rename(b.c_str(), b2.c_str()), 0);
    // Relink tells the resolver the new place of a known id, and 0 is the result required here.
    // Until the refresh, the engine data below still holds the old paths.
    ASSERT_EQ(fr.Relink(ra.id, a2), 0);
    ASSERT_EQ(fr.Relink(rb.id, b2), 0);

    Engine e;
    ResultBlock r;
    r.filepath = a;
    r.fileId = ra.id;
    r.alloySources.Edit().mid = {b, rb.id, 0, 0, "b"};
    r.scatterParts.Edit().sources.push_back({a, ra.id, "a"});
    // This id is unknown to the resolver, so the path must stay as it is rather than be cleared.
    ResultBlock lost;
    lost.filepath = "/nowhere/x.wav";
    lost.fileId = "0000000000000bad";
    e.results = {r, lost};
    SyncEvent ev;
    CopyText(ev.pinnedFile, b.c_str());
    ev.pinnedFileId = rb.id;
    // Two paths but only one id: the first is updated to its new place, while the second has no id
    // to look up and keeps its old path.
    ev.pinnedFiles = {a, b};
    ev.pinnedFileIds = {ra.id};
    // The event and this test hold the same read-only list, as a snapshot would. The refresh must
    // give the event a new list and leave this one untouched.
    auto shared = std::make_shared<const LayerList>(LayerList{r});
    ev.preAlloy = shared;
    e.events.push_back(ev);
    e.bannedFiles = {b};
    e.bannedFileIds = {rb.id};

    RefreshResolvedPaths(e);
    EXPECT_EQ(e.results[0].filepath, a2);
    EXPECT_EQ(e.results[0].alloyMid().filepath, b2);
    EXPECT_EQ(e.results[0].scatterSources()[0].filepath, a2);
    EXPECT_EQ(e.results[1].filepath, "/nowhere/x.wav");
    EXPECT_STREQ(e.events[0].pinnedFile, b2.c_str());
    EXPECT_EQ(e.events[0].pinnedFiles, (std::vector<std::string>{a2, b}));
    EXPECT_EQ(e.bannedFiles[0], b2);
    ASSERT_NE(e.events[0].preAlloy, shared);
    EXPECT_EQ((*e.events[0].preAlloy)[0].filepath, a2);
    EXPECT_EQ((*shared)[0].filepath, a); // snapshots sharing the old list keep it
}

TEST(KnownLocations, ResolveImportedEventRegistersUnknownId)
{
    const std::string dir = TestEnv::MakeScratchDir("import");
    const std::string a = Put(dir + "/clip.wav", "imported clip");
    SyncEvent ev;
    CopyText(ev.pinnedFile, a.c_str());
    // The resolver has not seen this id. Because the path beside it exists, resolving the event
    // registers the pair.
    ev.pinnedFileId = "00000000000000f1";
    SyncEvent inner;
    // The relative path is no use by itself. It can only be repaired through the id the outer
    // event has just registered, so the outer pin has to be handled before bounceSource.
    inner.pinnedFiles = {"relative.wav"};
    inner.pinnedFileIds = {"00000000000000f1"};
    ev.bounceSource.push_back(inner);
    ResolveExportedEventPaths(ev);
    EXPECT_STREQ(ev.pinnedFile, a.c_str());
    EXPECT_EQ(GetFileResolver().Resolve("00000000000000f1"), a);
    EXPECT_EQ(ev.bounceSource[0].pinnedFiles[0], a);

    std::string p = "/missing/x.wav";
    // Without an id there is nothing to look up, and below an unknown id with a missing file gives
    // nothing either; in both cases the path is left alone.
    ResolveExportedPathsIn(p, "");
    EXPECT_EQ(p, "/missing/x.wav");
    ResolveExportedPathsIn(p, "00000000000000f2");
    EXPECT_EQ(p, "/missing/x.wav");
}

} // namespace
