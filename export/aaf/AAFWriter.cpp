#include "export/aaf/AAFWriter.h"

#include "export/aaf/AAFComposition.h"
#include "export/aaf/AAFFile.h"
#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

bool g_aafInited = false;
AAFRESULT (*g_aafCallHook)(const char* call) = nullptr;

// The hook's answer for call, 0 to make the call.
static AAFRESULT AwHook(const char* call)
{
    return g_aafCallHook ? g_aafCallHook(call) : AAFRESULT_SUCCESS;
}

static unsigned long AwHex(AAFRESULT r)
{
    return (unsigned long)(uint32_t)r;
}

std::wstring ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = (uint8_t)text[i];
        auto next = [&](size_t k) { return (uint32_t)((uint8_t)text[i + k] & 0x3F); };
        if (b < 0x80) {
            out += (wchar_t)b;
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
            out += (wchar_t)(((uint32_t)(b & 0x1F) << 6) | next(1));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
            out += (wchar_t)(((uint32_t)(b & 0x0F) << 12) | (next(1) << 6) | next(2));
            i += 3;
        } else if ((b & 0xF8) == 0xF0 && i + 3 < n) {
            // The SDK's text is 16-bit on the receiving side: no room past U+FFFF.
            const uint32_t c = ((uint32_t)(b & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
            out += c > 0xFFFF ? L'?' : (wchar_t)c;
            i += 4;
        } else {
            out += L'?';
            i += 1;
        }
    }
    return out;
}

bool AAFContext::Open(const std::string& path, int32_t sampleRate)
{
    (void)sampleRate;
    if (!g_aafInited) {
        AAFRESULT r = AwHook("AAFLoad");
        if (r == AAFRESULT_SUCCESS)
            r = AAFLoad(nullptr);
        if (AAFRESULT_FAILED(r) && r != AAFRESULT_ALREADY_LOADED) {
            printf("[AAF] AAFLoad FAILED hr=0x%08lX\n", AwHex(r));
            return false;
        }
        IAAFPluginManager manager;
        if (AAFRESULT_SUCCEEDED(AAFGetPluginManager(&manager))) {
            manager.RegisterSharedPlugins();
            manager.Release();
        }
        g_aafInited = true;
    }

    AAFStored::ProductVersion version = {1, 0, 0, 0, 0};
    aafProductIdentification_t ident;
    ident.companyName = L"Tarnwell";
    ident.productName = L"Tarnwell";
    ident.productVersion = &version;
    const std::wstring wpath = ToWide(path);
    AAFRESULT r = AwHook("OpenNewModifyEx");
    if (r == AAFRESULT_SUCCESS)
        r = AAFFileOpenNewModifyEx(wpath.c_str(), &kAAFFileKind_Aaf512Binary, 0, &ident, &file);
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] OpenNewModifyEx FAILED hr=0x%08lX path='%s'\n", AwHex(r), path.c_str());
        return false;
    }
    r = AwHook("GetHeader");
    if (r == AAFRESULT_SUCCESS)
        r = file.GetHeader(&header);
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] GetHeader FAILED hr=0x%08lX\n", AwHex(r));
        return false;
    }
    r = AwHook("GetDictionary");
    if (r == AAFRESULT_SUCCESS)
        r = header.GetDictionary(&dictionary);
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] GetDictionary FAILED hr=0x%08lX\n", AwHex(r));
        return false;
    }
    r = AwHook("LookupDataDef");
    if (r == AAFRESULT_SUCCESS)
        r = dictionary.LookupDataDef(kAAFDataDef_Sound, &soundDef);
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] LookupDataDef FAILED hr=0x%08lX\n", AwHex(r));
        return false;
    }
    return true;
}

void AAFContext::Release()
{
    if (!soundDef.IsNull())
        soundDef.Release();
    if (!dictionary.IsNull())
        dictionary.Release();
    if (!header.IsNull())
        header.Release();
    if (!file.IsNull()) {
        // A writer that stops before its Close would leave the file open in
        // memory until exit; closing an unsaved file writes nothing.
        (void)file.Close();
        file.Release();
    }
    *this = AAFContext();
}

std::array<uint8_t, 44> AAFWaveSummary(int64_t length, int32_t sampleRate)
{
    const uint64_t kMax = 0xFFFFFFFFu;
    const uint64_t data = length <= 0 ? 0 : (uint64_t)length > kMax / 3 ? kMax : (uint64_t)length * 3;
    const uint64_t riff = data + 36 > kMax ? kMax : data + 36;
    const uint32_t rate = (uint32_t)sampleRate;
    std::array<uint8_t, 44> s = {};
    size_t at = 0;
    auto text = [&](const char* t) {
        for (int k = 0; k < 4; k++)
            s[at++] = (uint8_t)t[k];
    };
    auto u16 = [&](uint32_t v) {
        s[at++] = (uint8_t)v;
        s[at++] = (uint8_t)(v >> 8);
    };
    auto u32 = [&](uint64_t v) {
        u16((uint32_t)(v & 0xFFFF));
        u16((uint32_t)((v >> 16) & 0xFFFF));
    };
    text("RIFF");
    u32(riff);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32((uint64_t)rate * 3 & kMax);
    u16(3);  // block align
    u16(24); // bits
    text("data");
    u32(data);
    return s;
}

// True when path is absolute and already in normal form: no empty, "." or
// ".." part, so lexically_normal would give it back unchanged.
static bool AwPlainAbsolute(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    size_t from = 1;
    while (from < path.size()) {
        size_t to = path.find('/', from);
        if (to == std::string::npos)
            to = path.size();
        const size_t n = to - from;
        if (n == 0 || (n == 1 && path[from] == '.') || (n == 2 && path[from] == '.' && path[from + 1] == '.'))
            return false;
        from = to + 1;
    }
    return path.size() == 1 || path.back() != '/';
}

std::string AAFLocatorURL(const std::string& essencePath)
{
    // Every clip's file is named: the path is taken apart only when it needs it.
    std::string abs;
    if (AwPlainAbsolute(essencePath)) {
        abs = essencePath;
    } else {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(essencePath, ec);
        abs = ec ? essencePath : p.lexically_normal().string();
    }
    static const char* kHex = "0123456789ABCDEF";
    std::string url = "file://";
    url.reserve(8 + abs.size() + abs.size() / 4);
    if (abs.empty() || abs[0] != '/')
        url += '/';
    for (char ch : abs) {
        const uint8_t c = (uint8_t)ch;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '/' || c == '_' || c == '~') {
            url += (char)c;
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// The classes and local ids a mob chain writes, found once per file: each
// chain then makes its eight records itself, value by value in the order
// the interface calls would set them.
struct AwChainKit {
    AAFFile::File* f = nullptr;
    AAFHandle header;
    int sourceMob = -1, masterMob = -1, wave = -1, network = -1, slot = -1;
    AAFClipIds clip;
    uint16_t mobID = 0, created = 0, modified = 0, name = 0, slots = 0, essence = 0, mobs = 0;
    uint16_t sampleRate = 0, fileLength = 0, summary = 0, locator = 0, url = 0;
    uint16_t slotID = 0, slotName = 0, editRate = 0, origin = 0, segment = 0;
    std::vector<uint8_t> soundKey; // empty when the definition has no identification
};

static bool AwKit(IAAFHeader header, IAAFDictionary dictionary, IAAFDataDef soundDef, AwChainKit& k)
{
    AAFFile::File* f = nullptr;
    AAFFile::File* df = nullptr;
    AAFFile::File* sf = nullptr;
    uint32_t h = 0, d = 0, s = 0;
    if (AAFRESULT_FAILED(AAFInterfaces::Resolve(header.h, "Header", f, h)) ||
        AAFRESULT_FAILED(AAFInterfaces::Resolve(dictionary.h, "Dictionary", df, d)) || df != f)
        return false;
    k.f = f;
    k.header = header.h;
    if (AAFRESULT_SUCCEEDED(AAFInterfaces::Resolve(soundDef.h, "DataDefinition", sf, s)) && sf == f) {
        const AAFFile::Value* id = AAFFile::Find(*f, s, "Identification");
        if (id && id->data.size() == 16)
            k.soundKey = id->data;
    }
    k.sourceMob = AAFFile::ClassIndex(*f, "SourceMob");
    k.masterMob = AAFFile::ClassIndex(*f, "MasterMob");
    k.wave = AAFFile::ClassIndex(*f, "WAVEDescriptor");
    k.network = AAFFile::ClassIndex(*f, "NetworkLocator");
    k.slot = AAFFile::ClassIndex(*f, "TimelineMobSlot");
    const int content = f->content ? f->objects[f->content].cls : -1;
    const uint16_t data = AAFStored::kFormData;
    auto pid = [&](uint16_t& out, int cls, const char* prop, uint16_t form) {
        out = AAFFile::PropertyPid(*f, cls, prop, form);
        return out != 0;
    };
    return AAFFile::PrepareClass(*f, k.sourceMob) && AAFFile::PrepareClass(*f, k.masterMob) &&
        AAFFile::PrepareClass(*f, k.wave) && AAFFile::PrepareClass(*f, k.network) &&
        AAFFile::PrepareClass(*f, k.slot) &&
        AAFClipIdsOf(*f, k.clip) &&
        pid(k.mobID, k.sourceMob, "MobID", data) && pid(k.created, k.sourceMob, "CreationTime", data) &&
        pid(k.modified, k.sourceMob, "LastModified", data) && pid(k.name, k.sourceMob, "Name", data) &&
        pid(k.slots, k.sourceMob, "Slots", AAFStored::kFormStrongVector) &&
        pid(k.essence, k.sourceMob, "EssenceDescription", AAFStored::kFormStrongRef) &&
        pid(k.mobs, content, "Mobs", AAFStored::kFormStrongSet) && pid(k.sampleRate, k.wave, "SampleRate", data) &&
        pid(k.fileLength, k.wave, "Length", data) && pid(k.summary, k.wave, "Summary", data) &&
        pid(k.locator, k.wave, "Locator", AAFStored::kFormStrongVector) && pid(k.url, k.network, "URLString", data) &&
        pid(k.slotID, k.slot, "SlotID", data) && pid(k.slotName, k.slot, "SlotName", data) &&
        pid(k.editRate, k.slot, "EditRate", data) && pid(k.origin, k.slot, "Origin", data) &&
        pid(k.segment, k.slot, "Segment", AAFStored::kFormStrongRef);
}

// What a chain draws on the calling thread, in row order, before its
// records are made: the two MobIDs and the two mobs' times.
struct AwChainIds {
    aafMobID_t file, master;
    AAFStored::TimeStamp fileTime, masterTime;
};

// The chain's hooks and draws in the order its calls make them; false where
// one stops it (a draw's reason kept for the caller's report).
static bool AwChainStart(const AwChainKit& k, AwChainIds& ids)
{
    std::string reason;
    if (AwHook("SourceMob") != AAFRESULT_SUCCESS)
        return false;
    if (!AAFFile::MintMobID(*k.f, ids.file, reason)) {
        AAFInterfaces::NoteFailure(reason);
        return false;
    }
    ids.fileTime = AAFFile::StampNow();
    if (AwHook("MasterMob") != AAFRESULT_SUCCESS)
        return false;
    if (!AAFFile::MintMobID(*k.f, ids.master, reason)) {
        AAFInterfaces::NoteFailure(reason);
        return false;
    }
    ids.masterTime = AAFFile::StampNow();
    return true;
}

// A new mob with its ID and times, as creating its instance makes it.
static AAFFile::ObjectId AwMob(const AwChainKit& k, AAFFile::Records& r, int cls, const AAFStored::MobID& id,
                               const AAFStored::TimeStamp& time)
{
    const AAFFile::ObjectId m = AAFFile::NewObjectIn(*k.f, r, cls);
    const std::vector<uint8_t> now = AAFFile::BytesTime(time);
    AAFFile::Slot(r, m, k.mobID).data = AAFFile::BytesMobID(id);
    AAFFile::Slot(r, m, k.created).data = now;
    AAFFile::Slot(r, m, k.modified).data = now;
    return m;
}

// A source clip of the sound definition holding segment, in a new timeline
// slot 1 named "Audio" at the end of the mob's slots.
static void AwSlot(const AwChainKit& k, AAFFile::Records& r, AAFFile::ObjectId mob, int64_t length,
                   const aafMobID_t& source, uint32_t sourceSlot, const std::vector<uint8_t>& rate)
{
    const AAFFile::ObjectId clip = AAFNewClip(*k.f, r, k.clip, k.soundKey, length, source, sourceSlot, 0);
    static const uint8_t kAudio[] = {'A', 0, 'u', 0, 'd', 0, 'i', 0, 'o', 0, 0, 0};
    const AAFFile::ObjectId slot = AAFFile::NewObjectIn(*k.f, r, k.slot);
    AAFFile::Slot(r, slot, k.slotID).data = AAFFile::BytesU32(1);
    AAFFile::Slot(r, slot, k.slotName).data.assign(kAudio, kAudio + sizeof(kAudio));
    AAFFile::Slot(r, slot, k.editRate).data = rate;
    AAFFile::Slot(r, slot, k.origin).data = AAFFile::BytesI64(0);
    AAFFile::SetStrongAt(r, slot, k.segment, clip);
    AAFFile::AppendStrongAt(r, mob, k.slots, slot);
}

// UTF-8 text as the file stores it, the same bytes TextBytes gives its wide
// form: names and URLs are nearly always ASCII, widened here byte by byte.
static bool AwText(const std::string& text, std::vector<uint8_t>& out)
{
    size_t n = 0;
    while (n < text.size() && text[n] != 0 && (uint8_t)text[n] < 0x80)
        n++;
    if (n < text.size() && text[n] != 0)
        return AAFInterfaces::TextBytes(ToWide(text).c_str(), out);
    out.assign(2 * (n + 1), 0);
    for (size_t k = 0; k < n; k++)
        out[2 * k] = (uint8_t)text[k];
    return true;
}

// The eight records of a chain at the end of r, the file source mob's
// first and the master mob fifth.
constexpr AAFFile::ObjectId kAwChainRecords = 8, kAwChainMaster = 5;

static void AwChainRecords(const AwChainKit& k, AAFFile::Records& r, const AwChainIds& ids,
                           const std::string& essencePath, const std::string& name, int64_t length,
                           int32_t sampleRate)
{
    const AAFFile::File& f = *k.f;
    const std::vector<uint8_t> rate = AAFFile::BytesRational({sampleRate, 1});
    std::vector<uint8_t> nameBytes;
    const bool named = AwText(name, nameBytes);

    // The file source mob: the end of the chain, pointing at the WAV.
    const AAFFile::ObjectId source = AwMob(k, r, k.sourceMob, ids.file, ids.fileTime);
    if (named)
        AAFFile::Slot(r, source, k.name).data = nameBytes;
    const AAFFile::ObjectId wave = AAFFile::NewObjectIn(f, r, k.wave);
    AAFFile::Slot(r, wave, k.sampleRate).data = rate;
    AAFFile::Slot(r, wave, k.fileLength).data = AAFFile::BytesI64(length);
    const std::array<uint8_t, 44> summary = AAFWaveSummary(length, sampleRate);
    AAFFile::Slot(r, wave, k.summary).data.assign(summary.begin(), summary.end());
    const AAFFile::ObjectId network = AAFFile::NewObjectIn(f, r, k.network);
    std::vector<uint8_t> url;
    if (AwText(AAFLocatorURL(essencePath), url))
        AAFFile::Slot(r, network, k.url).data = std::move(url);
    AAFFile::AppendStrongAt(r, wave, k.locator, network);
    AAFFile::SetStrongAt(r, source, k.essence, wave);
    AwSlot(k, r, source, length, aafMobID_t(), 0, rate);

    // The master mob the composition's clips reference.
    const AAFFile::ObjectId master = AwMob(k, r, k.masterMob, ids.master, ids.masterTime);
    if (named)
        AAFFile::Slot(r, master, k.name).data = std::move(nameBytes);
    AwSlot(k, r, master, length, ids.file, 1, rate);
}

// Puts a chain the file has taken (its source mob at id source) into the
// content's mobs, as each mob's AddMob would.
static void AwChainJoin(const AwChainKit& k, AAFFile::ObjectId source, const AwChainIds& ids, aafMobID_t* mobID,
                        IAAFMob* masterMob)
{
    AAFFile::File& f = *k.f;
    const AAFFile::ObjectId master = source + kAwChainMaster;
    AAFFile::AppendToSetAt(f, f.content, k.mobs, source, AAFFile::BytesMobID(ids.file));
    AAFFile::AppendToSetAt(f, f.content, k.mobs, master, AAFFile::BytesMobID(ids.master));
    if (mobID)
        *mobID = ids.master;
    if (masterMob)
        masterMob->h = AAFInterfaces::NewHandle(k.header, master);
}

bool CreateMobChain(IAAFHeader header, IAAFDictionary dictionary, IAAFDataDef soundDef, const std::string& essencePath,
                    const std::string& name, int64_t length, int32_t sampleRate, aafMobID_t* mobID,
                    IAAFMob* masterMob)
{
    AwChainKit kit;
    AwChainIds ids;
    if (!AwKit(header, dictionary, soundDef, kit) || !AwChainStart(kit, ids))
        return false;
    std::vector<AAFFile::Object> run(1);
    AAFFile::Records r(run);
    AwChainRecords(kit, r, ids, essencePath, name, length, sampleRate);
    AwChainJoin(kit, AAFFile::Take(*kit.f, run), ids, mobID, masterMob);
    return true;
}

// The chains of the rows given, in their order: each master mob's ID for
// its row and a view of it. Hooks and draws happen here in row order; a
// chain they stop stops the writer before any record is made. The records
// are made on up to six workers, each a run of whole chains, and the file
// takes the runs in order, so the ids and records are those made one chain
// after another.
static bool AwChains(const AwChainKit& k, const std::vector<size_t>& rows, const std::vector<std::string>& files,
                     const std::vector<std::string>& clipNames, const std::vector<int64_t>& fileLengths,
                     int32_t sampleRate, std::vector<aafMobID_t>& mobIDs, std::vector<IAAFMob>& masters)
{
    const size_t n = rows.size();
    std::vector<AwChainIds> ids(n);
    for (size_t c = 0; c < n; c++)
        if (!AwChainStart(k, ids[c]))
            return false;
    // A worker's share of fewer chains than this costs more to start than
    // it saves.
    const size_t kChainsPerWorker = 256;
    const size_t workers = std::max<size_t>(
        1, std::min({n / kChainsPerWorker, (size_t)6, (size_t)std::max(Seams::HardwareThreads(), 1u)}));
    std::vector<std::vector<AAFFile::Object>> runs(workers);
    ForkJoin(workers, [&](size_t w) {
        const size_t from = n * w / workers, to = n * (w + 1) / workers;
        std::vector<AAFFile::Object>& run = runs[w];
        run.reserve(1 + (to - from) * kAwChainRecords);
        run.resize(1);
        AAFFile::Records r(run);
        for (size_t c = from; c < to; c++) {
            const size_t i = rows[c];
            AwChainRecords(k, r, ids[c], files[i], clipNames[i], fileLengths[i], sampleRate);
        }
    });
    k.f->objects.reserve(k.f->objects.size() + n * kAwChainRecords);
    auto& mobSet = k.f->setIndex[{k.f->content, k.mobs}];
    mobSet.reserve(mobSet.size() + 2 * n);
    masters.reserve(masters.size() + n);
    for (size_t w = 0; w < workers; w++) {
        const size_t from = n * w / workers, to = n * (w + 1) / workers;
        const AAFFile::ObjectId first = AAFFile::Take(*k.f, runs[w]);
        for (size_t c = from; c < to; c++) {
            IAAFMob master;
            AwChainJoin(k, first + (AAFFile::ObjectId)((c - from) * kAwChainRecords), ids[c], &mobIDs[rows[c]],
                        &master);
            masters.push_back(master);
        }
    }
    return true;
}

// Drops one reference of each view that holds one.
template <class... Views> static void AwRelease(const Views&... views)
{
    auto one = [](const auto& v) {
        if (!v.IsNull())
            v.Release();
    };
    (one(views), ...);
}

// Saves and closes the file after the mobs: the common tail of both writers.
static bool AwFinish(AAFContext& context, const std::vector<IAAFMob>& masters, IAAFMob composition,
                     const std::vector<AAFMarker>& markers, int32_t sampleRate, float fps, float start, bool dropFrame)
{
    if (!composition.IsNull()) {
        if (!markers.empty())
            AddMarkersToComposition(context, composition, markers, sampleRate,
                                    AAFTimecodeStartSamples(AAFTimecodeFor(fps, dropFrame, start), sampleRate));
        composition.Release();
    }
    for (const IAAFMob& m : masters)
        AwRelease(m);
    bool ok = true;
    // The file is closed by the save: nothing is made after it, and its
    // records are freed while the bytes are written. A refused close still
    // fails the writer, as it always did; the file is freed either way.
    AAFRESULT r = AwHook("Save");
    if (r == AAFRESULT_SUCCESS)
        r = context.file.SaveAndClose();
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] Save FAILED hr=0x%08lX\n", AwHex(r));
        ok = false;
    } else {
        r = AwHook("Close");
        if (AAFRESULT_FAILED(r)) {
            printf("[AAF] Close FAILED hr=0x%08lX\n", AwHex(r));
            ok = false;
        }
    }
    context.Release();
    return ok;
}

bool BuildAAFFile(const std::string& path, const std::vector<std::string>& files,
                  const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                  const std::vector<int64_t>& lengths, const std::vector<int64_t>& fileLengths,
                  const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames, int32_t sampleRate,
                  const std::vector<AAFMarker>& markers, const std::vector<AAFClipAutomation>& automation,
                  const std::vector<float>& gains, const AAFMultichannelPlan* plan, float fps, float start,
                  bool dropFrame)
{
    AAFContext context;
    if (!context.Open(path, sampleRate)) {
        context.Release();
        return false;
    }
    const size_t rows = files.size();
    std::vector<aafMobID_t> mobIDs(rows);
    std::vector<IAAFMob> masters;
    std::vector<size_t> chainRows(rows);
    for (size_t i = 0; i < rows; i++)
        chainRows[i] = i;
    AwChainKit kit;
    if (rows > 0 && (!AwKit(context.header, context.dictionary, context.soundDef, kit) ||
                     !AwChains(kit, chainRows, files, clipNames, fileLengths, sampleRate, mobIDs, masters))) {
        context.Release();
        return false;
    }
    const std::vector<int64_t> noOffsets(rows, 0);
    const IAAFMob composition =
        BuildCompositionMob(context, mobIDs, starts, lengths, noOffsets, tracks, trackNames, sampleRate, {}, {},
                            automation, gains, plan, fps, start, dropFrame);
    return AwFinish(context, masters, composition, markers, sampleRate, fps, start, dropFrame);
}

bool BuildAAFFileWithHandles(const std::string& path, const std::vector<std::string>& files,
                             const std::vector<std::string>& clipNames, const std::vector<int64_t>& starts,
                             const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                             const std::vector<int64_t>& fileLengths, const std::vector<int32_t>& tracks,
                             const std::vector<std::string>& trackNames, int32_t sampleRate,
                             const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                             const std::vector<AAFMarker>& markers, const std::vector<AAFClipAutomation>& automation,
                             const std::vector<float>& gains, const AAFMultichannelPlan* plan, float fps, float start,
                             bool dropFrame)
{
    AAFContext context;
    if (!context.Open(path, sampleRate)) {
        context.Release();
        return false;
    }
    const size_t rows = files.size();
    std::vector<aafMobID_t> mobIDs(rows);
    std::vector<IAAFMob> masters; // one per distinct path
    std::map<std::string, size_t> firstRow;
    std::vector<size_t> chainRows, sameRows;
    for (size_t i = 0; i < rows; i++)
        (firstRow.try_emplace(files[i], i).second ? chainRows : sameRows).push_back(i);
    AwChainKit kit;
    if (rows > 0 && (!AwKit(context.header, context.dictionary, context.soundDef, kit) ||
                     !AwChains(kit, chainRows, files, clipNames, fileLengths, sampleRate, mobIDs, masters))) {
        context.Release();
        return false;
    }
    for (size_t i : sameRows)
        mobIDs[i] = mobIDs[firstRow[files[i]]];
    const IAAFMob composition =
        BuildCompositionMob(context, mobIDs, starts, lengths, sourceOffsets, tracks, trackNames, sampleRate, fadeIns,
                            fadeOuts, automation, gains, plan, fps, start, dropFrame);
    return AwFinish(context, masters, composition, markers, sampleRate, fps, start, dropFrame);
}
