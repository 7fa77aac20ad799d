// libFuzzer harness for the compound-file reading a session import does
// (AAFRead::TreeFromMemory, the first step of AAFRead::FromPath: the checked
// walk, then every storage and stream read from the bytes in place), with
// libgsf's reading of the same bytes beside it as the oracle: a file both
// accept, libgsf without a warning of damage, gives the same storages, class
// ids and streams (libgsf reads on past damage it warns of, and what it reads
// then is no oracle). An accepted file's
// directory is balanced, as the writer does with its own output, and read
// again. Seeds: tests/fuzz/corpus/aaf/ (512- and 4,096-byte sectors).
#include "export/aaf/AAFRead.h"
#include "export/aaf/CompoundFile.h"

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a name sorts and compares by: libgsf gives "" for a name it cannot
// convert (an unpaired surrogate), where the import's reader puts U+FFFD.
std::string CfKey(const std::string& name) { return name.find("\xEF\xBF\xBD") == std::string::npos ? name : ""; }

bool s_gsfWarned = false;

void CfGsfLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) { s_gsfWarned = true; }

// An entry and everything below it as one string, children in sorted
// order: what orders two entries of the same name and kind (a damaged
// directory may hold a storage twice) whatever order a reader gives them in.
std::string CfFlat(const CompoundFile::Entry& e);

// Children in a reader-independent order: a reader may give a storage's
// entries in the order of its directory tree or sorted.
std::vector<const CompoundFile::Entry*> CfSorted(const CompoundFile::Entry& e)
{
    std::vector<std::pair<std::string, const CompoundFile::Entry*>> keyed;
    for (const CompoundFile::Entry& c : e.children)
        keyed.emplace_back(CfFlat(c), &c);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const CompoundFile::Entry*> out;
    for (const auto& k : keyed)
        out.push_back(k.second);
    return out;
}

std::string CfFlat(const CompoundFile::Entry& e)
{
    const std::string name = CfKey(e.name);
    std::string s = std::to_string(name.size()) + ":" + name + (e.storage ? "d" : "f");
    if (!e.storage) {
        // A large stream is read in place later: the import's tree holds it
        // empty, libgsf's whole, and both sort it by its name alone.
        if (e.data.size() > AAFRead::kLazyStreamBytes)
            return s;
        return s + std::string(e.data.begin(), e.data.end());
    }
    s.append((const char*)e.classId, 16);
    for (const CompoundFile::Entry* c : CfSorted(e))
        s += "(" + CfFlat(*c) + ")";
    return s;
}

// Where two trees differ first ("" when they do not), for the report of a crash.
std::string CfDiff(const CompoundFile::Entry& a, const CompoundFile::Entry& b, const std::string& at)
{
    const std::string here = at + "/" + a.name;
    if (a.storage != b.storage || CfKey(a.name) != CfKey(b.name))
        return here + ": a " + (a.storage ? "storage" : "stream") + " here, a " + (b.storage ? "storage" : "stream") +
               " \"" + b.name + "\" there";
    if (a.storage) {
        if (std::memcmp(a.classId, b.classId, 16) != 0)
            return here + ": the class ids differ";
        if (a.children.size() != b.children.size())
            return here + ": " + std::to_string(a.children.size()) + " entries here, " +
                   std::to_string(b.children.size()) + " there";
        const std::vector<const CompoundFile::Entry*> x = CfSorted(a), y = CfSorted(b);
        for (size_t i = 0; i < x.size(); i++)
            if (std::string d = CfDiff(*x[i], *y[i], here); !d.empty())
                return d;
        return "";
    }
    // Large streams are read in place later, not into the tree.
    const bool same = b.data.size() > AAFRead::kLazyStreamBytes ? a.data.empty() : a.data == b.data;
    return same ? "" : here + ": " + std::to_string(a.data.size()) + " bytes here, " + std::to_string(b.data.size()) +
                           " there" + (a.data.size() == b.data.size() ? ", not the same" : "");
}

void CfExpectSame(const CompoundFile::Entry& a, const CompoundFile::Entry& b, const char* what)
{
    const std::string d = CfDiff(a, b, "");
    if (d.empty())
        return;
    std::fprintf(stderr, "%s: %s\n", what, d.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_started = [] {
        CompoundFile::Startup();
        g_log_set_handler("libgsf:msole", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          CfGsfLog, nullptr);
        return true;
    }();
    (void)s_started;
    CompoundFile::Entry imported;
    std::string reason;
    if (!AAFRead::TreeFromMemory(data, size, imported, reason)) {
        if (reason.empty())
            std::abort();
        return 0;
    }
    CompoundFile::Entry gsf;
    s_gsfWarned = false;
    if (CompoundFile::ReadMemory(data, size, gsf, reason) && !s_gsfWarned) {
        imported.name = gsf.name;
        CfExpectSame(imported, gsf, "the import's reader and libgsf");
    }
    std::vector<uint8_t> copy(data, data + size);
    if (CompoundFile::BalanceDirectory(copy, reason)) {
        CompoundFile::Entry balanced;
        if (!AAFRead::TreeFromMemory(copy.data(), copy.size(), balanced, reason))
            std::abort();
        balanced.name = imported.name;
        CfExpectSame(balanced, imported, "balanced and as it was");
    }
    return 0;
}
