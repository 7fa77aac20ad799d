#pragma once
// Every AAF a test writes goes through here: the file is opened by libgsf's
// gsf list, by python3-olefile (the second object reading) and by libolecf's
// olecfinfo, read back by our own reader, and left with its listings in
// build/test-output/aaf/ for the maintainers' outside readers.
#include "export/aaf/AAFInterfaces.h"
#include "export/aaf/AAFObjects.h"
#include "export/aaf/CompoundFile.h"

#include <string>

namespace AAFTestFile {

// build/test-output/aaf, made on first use.
std::string OutDir();
// OutDir() + "/" + name.
std::string OutPath(const std::string& name);

struct Readings {
    std::string failure; // empty when every reader opened the file and both
                         // readings agree
    CompoundFile::Entry root;
    AAFObjects::Graph graph;
    std::string listing; // ours
    std::string python;  // the Python reading's
};

// Reads path every way; writes "<path>.gsf-list.txt", ".olecfinfo.txt",
// ".listing.txt" and ".py-listing.txt" beside it.
Readings Read(const std::string& path);

// Graph helpers.
int FindObject(const AAFObjects::Graph& g, const char* classAUID, int nth = 0);
int CountObjects(const AAFObjects::Graph& g, const char* classAUID);
const AAFObjects::ReadProperty* Prop(const AAFObjects::Graph& g, int object, uint16_t pid);
std::string Hex(const std::vector<uint8_t>& b);
std::string Text(const AAFObjects::ReadProperty* p); // a stored string, "" when absent

// A new object of class cls through the dictionary, as a program using the
// interface makes one; a null view when the class is not there.
template <class View> View NewInstance(IAAFDictionary dictionary, const aafUID_t& cls)
{
    IAAFClassDef def;
    View v;
    if (AAFRESULT_SUCCEEDED(dictionary.LookupClassDef(cls, &def))) {
        def.CreateInstance(&v);
        def.Release();
    }
    return v;
}

} // namespace AAFTestFile

namespace AAFTestFile {

// The strict receivers' rules (tests/support/aaf_rules.py) over path: one
// line per fault, empty when the file keeps them all.
std::string Rules(const std::string& path);
// The Python reading's tree of the mobs.
std::string Tree(const std::string& path);

// What every AAF test calls: Read, the rules, the tree compared with
// expectedTree when one is given, and the file with its listings copied to
// OutDir() when it lies elsewhere. The failure names the first fault.
// withoutRule, when not 0, is a rule the file is not held to (rule 1 for
// files written before the writer makes a composition).
Readings Check(const std::string& path, const std::string& expectedTree = "", int withoutRule = 0);

} // namespace AAFTestFile
