/*
 * Puts one AAF through gsf, olecfinfo, a Python script and the program's own reader, and gathers
 * the outcome in a Readings whose failure stays empty when they accept the file and agree. Read
 * does the opening and the comparison. Check calls it, adds the rules and the mob tree from the
 * same script, and copies the results to the output folder. The tools' output is left beside the
 * file, so a failed test can be looked into afterwards.
 */
#include "tests/export/aaf/AAFTestFile.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"

#include <filesystem>

namespace AAFTestFile {

std::string OutDir()
{
    const std::string dir = std::string(TW_TEST_OUTPUT_DIR) + "/aaf";
    std::filesystem::create_directories(dir);
    return dir;
}

std::string OutPath(const std::string& name)
{
    return OutDir() + "/" + name;
}

// Stops at the first reader that refuses, so a Readings with a failure may have an empty root,
// graph or listing. A tool's output is written before its status is looked at.
Readings Read(const std::string& path)
{
    Readings r;
    int status = 0;
    const std::string list = TestShell::Run("gsf list '" + path + "' 2>&1", &status);
    TestEnv::WriteBytes(path + ".gsf-list.txt", list);
    if (status != 0) {
        r.failure = "gsf list refused the file: " + list;
        return r;
    }
    const std::string info = TestShell::Run("olecfinfo '" + path + "' 2>&1", &status);
    TestEnv::WriteBytes(path + ".olecfinfo.txt", info);
    if (status != 0) {
        r.failure = "olecfinfo refused the file: " + info;
        return r;
    }
    const std::string errPath = path + ".py-err.txt";
    // The errors go to a file of their own, unlike the 2>&1 above, because this output is compared
    // byte for byte with our listing below.
    r.python = TestShell::Run(TestShell::Python() + " '" + TW_AAF_OBJECTS_PY + "' '" + path + "' 2>'" + errPath + "'",
                              &status);
    TestEnv::WriteBytes(path + ".py-listing.txt", r.python);
    if (status != 0) {
        r.failure = "the Python reading refused the file: " + TestEnv::ReadBytes(errPath);
        return r;
    }
    std::string reason;
    if (!CompoundFile::ReadFile(path, r.root, reason) || !AAFObjects::ReadGraph(r.root, r.graph, reason)) {
        r.failure = "our reader refused the file: " + reason;
        return r;
    }
    r.listing = AAFObjects::Listing(r.graph);
    TestEnv::WriteBytes(path + ".listing.txt", r.listing);
    if (r.listing != r.python)
        r.failure = "the two readings differ (compare " + path + ".listing.txt and .py-listing.txt)";
    else if (!r.graph.notes.empty())
        r.failure = "our reader noted: " + r.graph.notes[0];
    return r;
}

// Returns the match numbered nth from 0, or -1. The && tests the class first, so nth counts down
// only on objects of that class.
int FindObject(const AAFObjects::Graph& g, const char* classAUID, int nth)
{
    AAFStored::AUID id;
    AAFStored::ParseAUID(classAUID, id);
    for (size_t i = 0; i < g.objects.size(); i++)
        if (g.objects[i].classId == id && nth-- == 0)
            return (int)i;
    return -1;
}

int CountObjects(const AAFObjects::Graph& g, const char* classAUID)
{
    AAFStored::AUID id;
    AAFStored::ParseAUID(classAUID, id);
    int n = 0;
    for (const AAFObjects::ReadObject& o : g.objects)
        n += o.classId == id;
    return n;
}

// Answers null for the -1 of FindObject, so the two calls can be nested without a check between
// them.
const AAFObjects::ReadProperty* Prop(const AAFObjects::Graph& g, int object, uint16_t pid)
{
    if (object < 0 || (size_t)object >= g.objects.size())
        return nullptr;
    for (const AAFObjects::ReadProperty& p : g.objects[(size_t)object].properties)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

std::string Hex(const std::vector<uint8_t>& b)
{
    static const char* kDigits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += kDigits[x >> 4];
        s += kDigits[x & 15];
    }
    return s;
}

// An absent property and one whose bytes do not read as a string both give an empty string.
std::string Text(const AAFObjects::ReadProperty* p)
{
    if (!p)
        return "";
    AAFStored::Reader r(p->value);
    const std::string s = r.String();
    return r.failed ? "" : s;
}

} // namespace AAFTestFile

namespace AAFTestFile {

std::string Rules(const std::string& path)
{
    int status = 0;
    const std::string out =
        TestShell::Run(TestShell::Python() + " '" + TW_AAF_OBJECTS_PY + "' --rules '" + path + "' 2>&1", &status);
    // Check takes an empty result as a pass, so a script that ended badly without a word must give
    // some text. Status 3 is let through with whatever it printed.
    if (status != 0 && status != 3 && out.empty())
        return "the rules could not be checked";
    return out;
}

std::string Tree(const std::string& path)
{
    return TestShell::Run(TestShell::Python() + " '" + TW_AAF_OBJECTS_PY + "' --tree '" + path + "' 2>&1");
}

Readings Check(const std::string& path, const std::string& expectedTree, int withoutRule)
{
    Readings r = Read(path);
    std::string rules = Rules(path);
    TestEnv::WriteBytes(path + ".rules.txt", rules);
    // Drops the whole lines that begin with the skipped rule. The colon in the prefix keeps rule 1
    // from matching rule 10 as well. The .rules.txt written above still has them.
    if (withoutRule != 0) {
        const std::string skip = "rule " + std::to_string(withoutRule) + ":";
        std::string kept;
        size_t at = 0;
        while (at < rules.size()) {
            size_t end = rules.find('\n', at);
            end = end == std::string::npos ? rules.size() : end + 1;
            if (rules.compare(at, skip.size(), skip) != 0)
                kept += rules.substr(at, end - at);
            at = end;
        }
        rules = kept;
    }
    const std::string tree = Tree(path);
    TestEnv::WriteBytes(path + ".tree.txt", tree);
    if (r.failure.empty() && !rules.empty())
        r.failure = "the strict rules: " + rules;
    if (r.failure.empty() && !expectedTree.empty() && tree != expectedTree)
        r.failure = "the tree differs from the expected one (see " + path + ".tree.txt)";
    const std::filesystem::path from(path);
    // A side file that Read did not get as far as writing is passed over, since ec takes the error
    // in place of an exception.
    if (from.parent_path() != std::filesystem::path(OutDir())) {
        std::error_code ec;
        for (const char* ext :
             {"", ".gsf-list.txt", ".olecfinfo.txt", ".listing.txt", ".py-listing.txt", ".rules.txt", ".tree.txt"})
            std::filesystem::copy_file(path + ext, OutPath(from.filename().string() + ext),
                                       std::filesystem::copy_options::overwrite_existing, ec);
    }
    return r;
}

} // namespace AAFTestFile
