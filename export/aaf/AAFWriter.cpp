#include "export/aaf/AAFWriter.h"

#include "export/aaf/AAFComposition.h"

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

// A new object of class cls seen through View; its class definition is
// released at once. Null when the class or the instance cannot be had.
template <class View> static AAFRESULT AwCreate(IAAFDictionary dictionary, const aafUID_t& cls, View* out)
{
    IAAFClassDef classDef;
    AAFRESULT r = dictionary.LookupClassDef(cls, &classDef);
    if (AAFRESULT_FAILED(r))
        return r;
    r = classDef.CreateInstance(out);
    classDef.Release();
    return r;
}

template <class To, class From> static To AwAs(const From& from)
{
    To to;
    from.QueryInterface(&to);
    return to;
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

bool CreateMobChain(IAAFHeader header, IAAFDictionary dictionary, IAAFDataDef soundDef, const std::string& essencePath,
                    const std::string& name, int64_t length, int32_t sampleRate, aafMobID_t* mobID,
                    IAAFMob* masterMob)
{
    const aafRational_t rate = {sampleRate, 1};
    const std::wstring wname = ToWide(name);

    // The file source mob: the end of the chain, pointing at the WAV.
    IAAFSourceMob source;
    IAAFMob sourceMob;
    AAFRESULT r = AwHook("SourceMob");
    if (r == AAFRESULT_SUCCESS)
        r = AwCreate(dictionary, AUID_AAFSourceMob, &source);
    if (AAFRESULT_SUCCEEDED(r))
        r = source.QueryInterface(&sourceMob);
    if (AAFRESULT_FAILED(r)) {
        AwRelease(source, sourceMob);
        return false;
    }
    sourceMob.SetName(wname.c_str());

    IAAFWAVEDescriptor wave;
    AwCreate(dictionary, AUID_AAFWAVEDescriptor, &wave);
    IAAFFileDescriptor fileDesc = AwAs<IAAFFileDescriptor>(wave);
    fileDesc.SetSampleRate(rate);
    fileDesc.SetLength(length);
    const std::array<uint8_t, 44> summary = AAFWaveSummary(length, sampleRate);
    wave.SetSummary((aafUInt32)summary.size(), summary.data());

    IAAFNetworkLocator network;
    AwCreate(dictionary, AUID_AAFNetworkLocator, &network);
    IAAFLocator locator = AwAs<IAAFLocator>(network);
    const std::wstring url = ToWide(AAFLocatorURL(essencePath));
    locator.SetPath(url.c_str());
    IAAFEssenceDescriptor essence = AwAs<IAAFEssenceDescriptor>(wave);
    essence.AppendLocator(locator);
    source.SetEssenceDescriptor(essence);
    AwRelease(locator, network, essence, fileDesc, wave);

    IAAFSourceClip endClip;
    AwCreate(dictionary, AUID_AAFSourceClip, &endClip);
    endClip.Initialize(soundDef, length, aafSourceRef_t());
    IAAFSegment endSegment = AwAs<IAAFSegment>(endClip);
    sourceMob.AppendNewTimelineSlot(rate, endSegment, 1, L"Audio", 0, nullptr);
    AwRelease(endSegment, endClip);
    aafMobID_t fileID;
    sourceMob.GetMobID(&fileID);
    header.AddMob(sourceMob);
    AwRelease(sourceMob, source);

    // The master mob the composition's clips reference.
    IAAFMasterMob master;
    IAAFMob mob;
    r = AwHook("MasterMob");
    if (r == AAFRESULT_SUCCESS)
        r = AwCreate(dictionary, AUID_AAFMasterMob, &master);
    if (AAFRESULT_SUCCEEDED(r))
        r = master.QueryInterface(&mob);
    if (AAFRESULT_FAILED(r)) {
        AwRelease(master, mob);
        return false;
    }
    mob.SetName(wname.c_str());
    IAAFSourceClip clip;
    AwCreate(dictionary, AUID_AAFSourceClip, &clip);
    aafSourceRef_t ref;
    ref.sourceID = fileID;
    ref.sourceSlotID = 1;
    ref.startTime = 0;
    clip.Initialize(soundDef, length, ref);
    IAAFSegment segment = AwAs<IAAFSegment>(clip);
    mob.AppendNewTimelineSlot(rate, segment, 1, L"Audio", 0, nullptr);
    AwRelease(segment, clip);
    if (mobID)
        mob.GetMobID(mobID);
    header.AddMob(mob);
    master.Release();
    if (masterMob)
        *masterMob = mob;
    else
        mob.Release();
    return true;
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
    AAFRESULT r = AwHook("Save");
    if (r == AAFRESULT_SUCCESS)
        r = context.file.Save();
    if (AAFRESULT_FAILED(r)) {
        printf("[AAF] Save FAILED hr=0x%08lX\n", AwHex(r));
        ok = false;
    } else {
        r = AwHook("Close");
        if (r == AAFRESULT_SUCCESS)
            r = context.file.Close();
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
    std::vector<IAAFMob> masters(rows);
    for (size_t i = 0; i < rows; i++) {
        if (!CreateMobChain(context.header, context.dictionary, context.soundDef, files[i], clipNames[i],
                            fileLengths[i], sampleRate, &mobIDs[i], &masters[i])) {
            for (const IAAFMob& m : masters)
                AwRelease(m);
            context.Release();
            return false;
        }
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
    for (size_t i = 0; i < rows; i++) {
        const auto [at, fresh] = firstRow.try_emplace(files[i], i);
        if (!fresh) {
            mobIDs[i] = mobIDs[at->second];
            continue;
        }
        IAAFMob master;
        if (!CreateMobChain(context.header, context.dictionary, context.soundDef, files[i], clipNames[i],
                            fileLengths[i], sampleRate, &mobIDs[i], &master)) {
            for (const IAAFMob& m : masters)
                AwRelease(m);
            context.Release();
            return false;
        }
        masters.push_back(master);
    }
    const IAAFMob composition =
        BuildCompositionMob(context, mobIDs, starts, lengths, sourceOffsets, tracks, trackNames, sampleRate, fadeIns,
                            fadeOuts, automation, gains, plan, fps, start, dropFrame);
    return AwFinish(context, masters, composition, markers, sampleRate, fps, start, dropFrame);
}
