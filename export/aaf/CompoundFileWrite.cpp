#include "export/aaf/CompoundFile.h"

#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-impl.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace CompoundFile {

void Startup()
{
    gsf_init();
}

void Shutdown()
{
    gsf_shutdown();
}

int CompareNames(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); i++) {
        uint32_t x = a[i], y = b[i];
        // Surrogate halves have no case; everything else takes its simple
        // upper-case mapping when that stays one unit.
        if (x < 0xD800 || x > 0xDFFF) {
            const uint32_t u = g_unichar_toupper(x);
            if (u <= 0xFFFF)
                x = u;
        }
        if (y < 0xD800 || y > 0xDFFF) {
            const uint32_t u = g_unichar_toupper(y);
            if (u <= 0xFFFF)
                y = u;
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool ToUtf16(const std::string& text, std::u16string& out)
{
    out.clear();
    const unsigned char* s = (const unsigned char*)text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        uint32_t c = s[i];
        int more = 0;
        uint32_t least = 0;
        if (c < 0x80) {
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, c &= 0x07, least = 0x10000;
        } else {
            return false;
        }
        for (int k = 1; k <= more; k++) {
            if (i + (size_t)k >= n || (s[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += (size_t)more + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back((char16_t)c);
        }
    }
    return true;
}

// "a/b/c" of an entry for reasons.
static std::string CfwPath(const std::vector<const Entry*>& chain, const Entry& e)
{
    std::string p;
    for (size_t i = 1; i < chain.size(); i++)
        p += chain[i]->name + "/";
    return p + e.name;
}

bool CheckTree(const Entry& root, std::string& reason)
{
    if (!root.storage) {
        reason = "compound file not written: its root is not a storage";
        return false;
    }
    // Depth-first over storages without recursion; the chain names each
    // refused entry by its whole path.
    struct Frame {
        const Entry* storage;
        std::vector<const Entry*> chain;
    };
    std::vector<Frame> stack;
    stack.push_back({&root, {&root}});
    std::vector<std::pair<std::u16string, const Entry*>> names;
    while (!stack.empty()) {
        Frame fr = std::move(stack.back());
        stack.pop_back();
        names.clear();
        for (const Entry& c : fr.storage->children) {
            std::u16string u;
            if (!ToUtf16(c.name, u)) {
                reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) + "\" is not valid UTF-8";
                return false;
            }
            if (u.empty()) {
                reason = "compound file not written: an entry under \"" + CfwPath(fr.chain, *fr.storage) +
                         "\" has an empty name";
                return false;
            }
            if ((int)u.size() > kMaxNameUnits) {
                char n[32];
                std::snprintf(n, sizeof(n), "%zu", u.size());
                reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) + "\" is " + n +
                         " UTF-16 units long (at most 31)";
                return false;
            }
            for (char16_t ch : u)
                if (ch == u'/' || ch == u'\\' || ch == u':' || ch == u'!') {
                    reason = "compound file not written: the name \"" + CfwPath(fr.chain, c) +
                             "\" holds one of / \\ : !";
                    return false;
                }
            names.emplace_back(std::move(u), &c);
            if (c.storage) {
                Frame next{&c, fr.chain};
                next.chain.push_back(&c);
                stack.push_back(std::move(next));
            }
        }
        std::sort(names.begin(), names.end(),
                  [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
        for (size_t i = 1; i < names.size(); i++)
            if (CompareNames(names[i - 1].first, names[i].first) == 0) {
                reason = "compound file not written: \"" + CfwPath(fr.chain, *names[i - 1].second) + "\" and \"" +
                         CfwPath(fr.chain, *names[i].second) + "\" differ only in case";
                return false;
            }
    }
    return true;
}

// Adds a storage's children under dir, noting each one's directory index
// (libgsf numbers entries in the order they are made, the root 0) under its
// storage's; recursion follows the tree's storage nesting, which the export
// keeps a few levels deep.
//
// libgsf keeps each storage's children in a list sorted by name, walked on
// every insert and again for every entry when the directory is written: both
// grow with the square of a storage's children, and an AAF's element
// storages run to tens of thousands under one parent. A placeholder name that
// sorts before any other puts each new child at the list's head, the real
// name following at once; a closed child is detached from its storage so the
// directory is written without the search. The sibling links libgsf derives
// from that list are all rewritten afterwards from the tree noted here.
static bool CfwAddChildren(GsfOutfile* dir, uint32_t dirIndex, const Entry& storage, uint32_t& count,
                           std::vector<std::vector<uint32_t>>& kids, std::string& reason)
{
    for (const Entry& c : storage.children) {
        GsfOutput* out = gsf_outfile_new_child(dir, "\x01", c.storage ? TRUE : FALSE);
        if (!out || !gsf_output_set_name(out, c.name.c_str())) {
            if (out)
                g_object_unref(out);
            reason = "compound file not written: libgsf refused the entry \"" + c.name + "\"";
            return false;
        }
        const uint32_t index = ++count;
        kids[dirIndex].push_back(index);
        bool ok = true;
        if (c.storage) {
            gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out), c.classId);
            kids.resize(std::max<size_t>(kids.size(), (size_t)index + 1));
            ok = CfwAddChildren(GSF_OUTFILE(out), index, c, count, kids, reason);
        } else if (!c.data.empty()) {
            ok = gsf_output_write(out, c.data.size(), c.data.data()) != FALSE;
            if (!ok)
                reason = "compound file not written: the stream \"" + c.name + "\" could not be stored";
        }
        if (!gsf_output_close(out) && ok) {
            reason = "compound file not written: the entry \"" + c.name + "\" could not be closed";
            ok = false;
        }
        gsf_output_set_container(out, nullptr);
        g_object_unref(out);
        if (!ok)
            return false;
    }
    return true;
}

static bool CfwBalanceTree(std::vector<uint8_t>& bytes, std::vector<std::vector<uint32_t>>& kids,
                           std::string& reason);

bool WriteMemory(const Entry& root, std::vector<uint8_t>& out, std::string& reason, uint32_t sectorBytes)
{
    out.clear();
    if (sectorBytes != 512 && sectorBytes != 4096) {
        reason = "compound file not written: sectors are 512 or 4,096 bytes";
        return false;
    }
    if (!CheckTree(root, reason))
        return false;
    // Memory only: libgsf's own file sink follows links at the target, makes
    // its own temporary beside it and changes the umask while it saves.
    GsfOutput* sink = gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new_full(sink, sectorBytes, 64);
    if (!ole) {
        g_object_unref(sink);
        reason = "compound file not written: libgsf could not start the file";
        return false;
    }
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), root.classId);
    uint32_t count = 0;
    std::vector<std::vector<uint32_t>> kids(1);
    bool ok = CfwAddChildren(ole, 0, root, count, kids, reason);
    // Closing the root writes the directory and the allocation tables.
    if (!gsf_output_close(GSF_OUTPUT(ole)) && ok) {
        reason = "compound file not written: libgsf could not finish the file";
        ok = false;
    }
    g_object_unref(ole);
    if (ok) {
        const gsf_off_t n = gsf_output_size(sink);
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
        if (n <= 0 || !bytes) {
            reason = "compound file not written: libgsf gave no bytes";
            ok = false;
        } else {
            out.assign(bytes, bytes + n);
        }
    }
    // The root's close closes its sink too.
    if (!gsf_output_is_closed(sink))
        gsf_output_close(sink);
    g_object_unref(sink);
    if (!ok)
        return false;
    if (!CfwBalanceTree(out, kids, reason)) {
        out.clear();
        reason = "compound file not written: " + reason;
        return false;
    }
    return true;
}

static void CfwPut32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

// Walks without the depth limit: the directory as libgsf wrote it is not yet
// a tree, which is what the balancing below makes it.
bool WalkUnbounded(const uint8_t* data, size_t size, Layout& out, std::string& reason);

// Each storage's children (entry indexes) as a balanced tree; layout gives
// the entries' names and places, children which entries each storage holds.
static void CfwBalance(std::vector<uint8_t>& bytes, const Layout& layout,
                       const std::vector<std::vector<uint32_t>>& children)
{
    const uint32_t kNone = 0xFFFFFFFFu;
    struct Range {
        uint32_t lo, hi, level;
    };
    std::vector<Range> stack;
    std::vector<uint32_t> sorted;
    for (size_t s = 0; s < layout.entries.size(); s++) {
        static const std::vector<uint32_t> s_none;
        const std::vector<uint32_t>& kids = s < children.size() ? children[s] : s_none;
        uint8_t* storage = bytes.data() + layout.entries[s].offset;
        if (kids.empty()) {
            if (layout.entries[s].type == 1 || layout.entries[s].type == 5)
                CfwPut32(storage + 0x4C, kNone);
            continue;
        }
        sorted = kids;
        std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
            return CompareNames(layout.entries[a].name, layout.entries[b].name) < 0;
        });
        const uint32_t n = (uint32_t)sorted.size();
        // Levels 0 .. height-1; a tree short of perfect has its last level red,
        // which keeps every path's black count equal.
        uint32_t height = 0;
        while (height < 32 && ((uint64_t)1 << height) - 1 < n)
            height++;
        const bool perfect = ((uint64_t)1 << height) - 1 == n;
        stack.clear();
        stack.push_back({0, n, 0});
        uint32_t rootIndex = kNone;
        // Each range writes its middle's links; the parent already points at it.
        while (!stack.empty()) {
            const Range r = stack.back();
            stack.pop_back();
            const uint32_t mid = r.lo + (r.hi - r.lo) / 2;
            const uint32_t e = sorted[mid];
            uint8_t* p = bytes.data() + layout.entries[e].offset;
            if (r.level == 0)
                rootIndex = e;
            p[0x43] = (!perfect && r.level + 1 == height) ? 0 : 1;
            CfwPut32(p + 0x44, mid > r.lo ? sorted[r.lo + (mid - r.lo) / 2] : kNone);
            CfwPut32(p + 0x48, mid + 1 < r.hi ? sorted[mid + 1 + (r.hi - mid - 1) / 2] : kNone);
            if (mid > r.lo)
                stack.push_back({r.lo, mid, r.level + 1});
            if (mid + 1 < r.hi)
                stack.push_back({mid + 1, r.hi, r.level + 1});
        }
        CfwPut32(storage + 0x4C, rootIndex);
    }
}

bool BalanceDirectory(std::vector<uint8_t>& bytes, std::string& reason)
{
    Layout layout;
    if (!WalkUnbounded(bytes.data(), bytes.size(), layout, reason))
        return false;
    CfwBalance(bytes, layout, layout.children);
    return true;
}

// The file just written: its sibling links are not yet a tree, so each
// storage's children come from the order libgsf made the entries in. Every
// entry but the root must be some storage's child, once.
static bool CfwBalanceTree(std::vector<uint8_t>& bytes, std::vector<std::vector<uint32_t>>& kids,
                           std::string& reason)
{
    Layout layout;
    if (!WalkUnbounded(bytes.data(), bytes.size(), layout, reason))
        return false;
    const size_t n = layout.entries.size();
    std::vector<uint8_t> seen(n, 0);
    for (size_t s = 0; s < kids.size(); s++)
        for (uint32_t e : kids[s]) {
            if (s >= n || e == 0 || e >= n || seen[e] || (layout.entries[s].type != 1 && layout.entries[s].type != 5) ||
                (layout.entries[e].type != 1 && layout.entries[e].type != 2)) {
                reason = "the directory libgsf wrote does not match the tree";
                return false;
            }
            seen[e] = 1;
        }
    for (size_t e = 1; e < n; e++)
        if (!seen[e] && layout.entries[e].type != 0) {
            reason = "the directory libgsf wrote does not match the tree";
            return false;
        }
    CfwBalance(bytes, layout, kids);
    return true;
}

bool Save(const Entry& root, const std::string& path, std::string& reason, uint32_t sectorBytes)
{
    std::vector<uint8_t> bytes;
    if (!WriteMemory(root, bytes, reason, sectorBytes)) {
        NoteExportFailReason(reason);
        printf("[Export] %s - %s\n", reason.c_str(), path.c_str());
        return false;
    }
    // A save called on its own is its own transaction; under a caller's the
    // caller commits.
    std::unique_ptr<ExportCleanup> own;
    if (!g_exportCleanup)
        own.reset(new ExportCleanup());
    const std::string partial = ExportPartialPath(path);
    FileOps::File f;
    if (!ExportOpenPartial(path, f)) {
        const int err = errno;
        if (f.IsOpen())
            FileOps::Close(f);
        reason = DescribeWriteFailure(path, "could not create " + path + " (" + std::strerror(err) + ")");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    const bool wrote = FileOps::Write(f, bytes.data(), bytes.size());
    int err = errno;
    const bool closed = ExportClosePartial(f);
    if (wrote)
        err = errno;
    if (!wrote || !closed) {
        FileOps::Unlink(partial);
        reason = DescribeWriteFailure(path, "could not write " + path + " (" + std::strerror(err) + ")");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    if (own && !own->Commit()) {
        reason = DescribeWriteFailure(path, "could not put " + path + " in place");
        NoteExportFailReason(reason);
        printf("[Export] %s\n", reason.c_str());
        return false;
    }
    return true;
}

} // namespace CompoundFile
