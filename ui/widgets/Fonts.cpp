#include "ui/widgets/Fonts.h"

#include "model/ShapeType.h"
#include "model/UIState.h"

#include <imgui.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <utility>

// The Font Awesome 6 solid glyphs drawn somewhere in the program.
const uint32_t kProgramIcons[] = {
    0xE06E, 0xE09A, 0xE131, 0xE477, 0xE47A, 0xE4C0, 0xE51E,
    0xF001, 0xF002, 0xF008, 0xF00B, 0xF00C, 0xF00D, 0xF00E, 0xF010, 0xF011, 0xF021, 0xF023,
    0xF025, 0xF028, 0xF02E, 0xF048, 0xF04B, 0xF04D, 0xF051, 0xF053, 0xF054, 0xF060, 0xF063,
    0xF065, 0xF067, 0xF074, 0xF07B, 0xF09C, 0xF0AB, 0xF0C1, 0xF0C7, 0xF0D7, 0xF0DA, 0xF0F3,
    0xF127, 0xF137, 0xF138, 0xF140, 0xF141, 0xF142, 0xF144, 0xF164, 0xF165, 0xF1DE, 0xF1F8,
    0xF204, 0xF205, 0xF24D, 0xF26C, 0xF276, 0xF28B, 0xF28D, 0xF303, 0xF3A5, 0xF5D2, 0xF5FD,
    0xF621, 0xF65E, 0xF682, 0xF6A9, 0xF828,
};
const int kProgramIconCount = (int)(sizeof(kProgramIcons) / sizeof(kProgramIcons[0]));

namespace {

// Text ranges: Latin-1 plus the punctuation labels use (dashes, quotes,
// bullet, ellipsis, minus, arrows, multiplication sign and plus-minus are in Latin-1).
const ImWchar kTextRanges[] = {
    0x0020, 0x00FF,
    0x2010, 0x2027, // dashes, quotes, bullet, ellipsis
    0x2030, 0x203A, // per mille, primes, angle quotes
    0x2190, 0x2195, // arrows
    0x2212, 0x2212, // minus
    0x221E, 0x221E, // infinity
    0x2318, 0x2318, // place of interest sign
    0x25B2, 0x25BC, // triangles
    0,
};

// One pair per icon, built once; the atlas keeps pointing at it.
ImWchar s_iconRanges[2 * 80 + 1];

const ImWchar* IconRanges()
{
    static_assert(sizeof(kProgramIcons) / sizeof(kProgramIcons[0]) <= 80);
    if (s_iconRanges[0] == 0) {
        for (int i = 0; i < kProgramIconCount; i++) {
            s_iconRanges[2 * i] = (ImWchar)kProgramIcons[i];
            s_iconRanges[2 * i + 1] = (ImWchar)kProgramIcons[i];
        }
        s_iconRanges[2 * kProgramIconCount] = 0;
    }
    return s_iconRanges;
}

struct ShapeRect {
    int rectId;
    uint32_t codePoint;
};
std::vector<ShapeRect> s_shapeRects;

// Arrows labels use that Roboto lacks: drawn like the shapes when the text
// font has no glyph for them.
constexpr uint32_t kArrowFirst = 0x2190; // left, up, right, down
constexpr int kArrowCount = 4;

// Coverage of a right-pointing arrow at (x, y) in the unit square.
bool ArrowRightInside(float x, float y)
{
    if (x >= 0.04f && x <= 0.6f && std::fabs(y - 0.5f) <= 0.09f) return true;
    return x >= 0.46f && x <= 0.96f && std::fabs(y - 0.5f) <= (0.96f - x) * 0.9f;
}

// Coverage of drawn glyph `codePoint` at (x, y) in the unit square (y down).
bool GlyphInside(uint32_t codePoint, float x, float y)
{
    switch (codePoint) {
    case kArrowFirst + 0: return ArrowRightInside(1.0f - x, y);
    case kArrowFirst + 1: return ArrowRightInside(1.0f - y, x);
    case kArrowFirst + 2: return ArrowRightInside(x, y);
    case kArrowFirst + 3: return ArrowRightInside(y, x);
    default: break;
    }
    int shape = (int)(codePoint - kShapeGlyphFirst);
    auto disc = [](float x, float y, float cx, float cy, float r) {
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    switch (shape) {
    case 0: // Spot: one point in time
        return disc(x, y, 0.5f, 0.5f, 0.34f);
    case 1: { // Bloom: fast rise, long decay
        if (x < 0.06f || x > 0.94f || y > 0.86f) return false;
        float h = x < 0.3f ? (x - 0.06f) / 0.24f * 0.74f : 0.74f * std::exp(-(x - 0.3f) * 4.0f);
        return y >= 0.86f - h;
    }
    case 2: { // Contour: a shaped line
        if (x < 0.06f || x > 0.94f) return false;
        float c = 0.5f - 0.26f * std::sin((x - 0.06f) / 0.88f * 6.2831853f);
        return std::fabs(y - c) <= 0.1f;
    }
    case 3: // Fill: a steady block
        return x >= 0.08f && x <= 0.92f && y >= 0.3f && y <= 0.78f;
    case 4: // Bed: stacked layers
        if (x < 0.08f || x > 0.92f) return false;
        return (y >= 0.18f && y <= 0.32f) || (y >= 0.43f && y <= 0.57f) || (y >= 0.68f && y <= 0.82f);
    case 5: { // Clip: a framed sound
        bool frame = x >= 0.06f && x <= 0.94f && y >= 0.2f && y <= 0.8f &&
                     !(x > 0.16f && x < 0.84f && y > 0.3f && y < 0.7f);
        bool wave = std::fabs(x - 0.5f) <= 0.06f && y >= 0.38f && y <= 0.62f;
        return frame || wave;
    }
    default: { // Scatter: grains
        static const float kDots[5][2] = {{0.2f, 0.3f}, {0.52f, 0.2f}, {0.8f, 0.42f}, {0.32f, 0.72f}, {0.68f, 0.78f}};
        for (const auto& d : kDots)
            if (disc(x, y, d[0], d[1], 0.12f)) return true;
        return false;
    }
    }
}

void AddShapeGlyphs(ImFontAtlas* atlas, ImFont* font, float size)
{
    int h = (int)std::lround(size * 0.8f);
    if (h < 4) h = 4;
    int w = h;
    float advance = (float)w + std::round(size * 0.15f);
    ImVec2 offset(std::round(size * 0.075f), std::round((size - (float)h) * 0.5f));
    for (int s = 0; s < kShapeGlyphCount; s++) {
        int id = atlas->AddCustomRectFontGlyph(font, (ImWchar)(kShapeGlyphFirst + s), w, h, advance, offset);
        s_shapeRects.push_back({id, kShapeGlyphFirst + (uint32_t)s});
    }
}

// The arrows the text font lacks (all of them for the built-in font, data null).
void AddArrowGlyphs(ImFontAtlas* atlas, ImFont* font, float size, const void* data)
{
    stbtt_fontinfo info;
    bool haveInfo = data && stbtt_InitFont(&info, (const unsigned char*)data,
                                           stbtt_GetFontOffsetForIndex((const unsigned char*)data, 0));
    int w = (int)std::lround(size * 0.62f), h = (int)std::lround(size * 0.5f);
    if (w < 3) w = 3;
    if (h < 3) h = 3;
    ImVec2 offset(std::round(size * 0.08f), std::round(size * 0.3f));
    for (int a = 0; a < kArrowCount; a++) {
        uint32_t cp = kArrowFirst + (uint32_t)a;
        if (haveInfo && stbtt_FindGlyphIndex(&info, (int)cp) != 0) continue;
        bool vertical = a == 1 || a == 3;
        int gw = vertical ? h : w, gh = vertical ? w : h;
        ImVec2 off = vertical ? ImVec2(offset.x, std::round(size * 0.22f)) : offset;
        int id = atlas->AddCustomRectFontGlyph(font, (ImWchar)cp, gw, gh, (float)gw + std::round(size * 0.16f), off);
        s_shapeRects.push_back({id, cp});
    }
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file in a buffer from ImGui's allocator (the atlas frees it), or
// null when it cannot be read or is not a font stb_truetype can open: the
// library asserts on a bad font, so nothing unchecked reaches it.
void* ReadFontFile(const std::string& path, int* size)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    void* data = nullptr;
    long n = 0;
    if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 12 && n < (64l << 20) && fseek(f, 0, SEEK_SET) == 0) {
        data = ImGui::MemAlloc((size_t)n);
        if (fread(data, 1, (size_t)n, f) != (size_t)n) {
            ImGui::MemFree(data);
            data = nullptr;
        }
    }
    fclose(f);
    if (!data) return nullptr;
    stbtt_fontinfo info;
    int offset = stbtt_GetFontOffsetForIndex((const unsigned char*)data, 0);
    if (offset < 0 || !stbtt_InitFont(&info, (const unsigned char*)data, offset)) {
        ImGui::MemFree(data);
        return nullptr;
    }
    *size = (int)n;
    return data;
}

struct FontFiles {
    std::string folder;
    FontLoadReport* report = nullptr;
    std::map<std::string, std::pair<void*, int>> loaded; // name -> data; null when missing
    std::map<std::pair<std::string, int>, ImFont*> baked;
    bool iconsPresent = false;

    // The file's bytes, read once per process (the atlas does not own them,
    // so every atlas of the process shares one copy); a failure is reported
    // the first time in each load.
    std::pair<void*, int> Get(const std::string& name)
    {
        auto it = loaded.find(name);
        if (it != loaded.end()) return it->second;
        std::string path = folder + "/" + name + ".ttf";
        std::pair<void*, int> r(nullptr, 0);
        if (!IsRegularFile(path)) {
            report->missing.push_back(name + ".ttf");
        } else {
            // Never destroyed: an atlas may still point into the bytes
            // while the process exits.
            static auto* s_read = new std::map<std::string, std::pair<void*, int>>();
            auto cached = s_read->find(path);
            if (cached != s_read->end())
                r = cached->second;
            else if ((r.first = ReadFontFile(path, &r.second)))
                (*s_read)[path] = r;
            if (!r.first)
                report->unreadable.push_back(name + ".ttf");
        }
        loaded[name] = r;
        return r;
    }

    // The font `name` at `size` with icons and shape glyphs merged, baked once.
    ImFont* Bake(const std::string& name, int size, bool withIcons)
    {
        auto key = std::make_pair(name, size * (withIcons ? 1 : -1));
        auto it = baked.find(key);
        if (it != baked.end()) return it->second;
        ImFont* font = nullptr;
        std::pair<void*, int> data = Get(name);
        if (data.first) {
            ImGuiIO& io = ImGui::GetIO();
            ImFontConfig base;
            base.FontDataOwnedByAtlas = false; // one buffer serves every size
            base.OversampleH = 3;
            base.OversampleV = 2;
            base.PixelSnapH = false;
            snprintf(base.Name, sizeof(base.Name), "%s, %dpx", name.c_str(), size);
            font = io.Fonts->AddFontFromMemoryTTF(data.first, data.second, (float)size, &base, kTextRanges);
            if (font && withIcons) {
                std::pair<void*, int> icons = Get("fa-solid-900");
                if (icons.first) {
                    ImFontConfig merge;
                    merge.FontDataOwnedByAtlas = false;
                    merge.MergeMode = true;
                    merge.PixelSnapH = true;
                    merge.OversampleH = 2;
                    merge.OversampleV = 1;
                    io.Fonts->AddFontFromMemoryTTF(icons.first, icons.second, (float)size * kIconScale,
                                                   &merge, IconRanges());
                }
                AddShapeGlyphs(io.Fonts, font, (float)size);
                AddArrowGlyphs(io.Fonts, font, (float)size, data.first);
            }
        }
        baked[key] = font;
        return font;
    }
};

} // namespace

void Utf8Into(uint32_t c, char out[5])
{
    out[0] = out[1] = out[2] = out[3] = out[4] = 0;
    if (c < 0x80) {
        out[0] = (char)c;
    } else if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out[0] = (char)(0xF0 | (c >> 18));
        out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[3] = (char)(0x80 | (c & 0x3F));
    }
}

std::string Utf8(uint32_t c)
{
    char b[5];
    Utf8Into(c, b);
    return b;
}

std::vector<std::string> FontLoadReport::Messages() const
{
    std::vector<std::string> out;
    for (const std::string& f : missing)
        out.push_back("Font file missing: " + folder + "/" + f);
    for (const std::string& f : unreadable)
        out.push_back("Font file could not be read: " + folder + "/" + f);
    if (defaultFont)
        out.push_back("Using Dear ImGui's built-in font: the interface fonts are missing");
    if (!missingIcons.empty()) {
        std::string line = "Icons missing from the font atlas:";
        char buf[16];
        for (uint32_t c : missingIcons) {
            snprintf(buf, sizeof(buf), " U+%04X", c);
            line += buf;
        }
        out.push_back(line);
    }
    return out;
}

void DrawShapeGlyphs(ImFontAtlas* atlas)
{
    unsigned char* rgba = nullptr;
    int tw = 0, th = 0;
    atlas->GetTexDataAsRGBA32(&rgba, &tw, &th);
    unsigned char* alpha = atlas->TexPixelsAlpha8;
    const int kSub = 4; // coverage samples per pixel side
    for (const ShapeRect& sr : s_shapeRects) {
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(sr.rectId);
        if (!r || !r->IsPacked()) continue;
        for (int y = 0; y < r->Height; y++) {
            for (int x = 0; x < r->Width; x++) {
                int hits = 0;
                for (int sy = 0; sy < kSub; sy++)
                    for (int sx = 0; sx < kSub; sx++)
                        hits += GlyphInside(sr.codePoint, ((float)x + ((float)sx + 0.5f) / kSub) / (float)r->Width,
                                            ((float)y + ((float)sy + 0.5f) / kSub) / (float)r->Height);
                unsigned char a = (unsigned char)(hits * 255 / (kSub * kSub));
                size_t at = (size_t)(r->Y + y) * (size_t)tw + (size_t)(r->X + x);
                ((ImU32*)rgba)[at] = IM_COL32(255, 255, 255, a);
                if (alpha) alpha[at] = a;
            }
        }
    }
}

FontLoadReport LoadFonts(const std::string& resourcesDir)
{
    FontLoadReport report;
    report.folder = resourcesDir + "/Fonts";
    ImGuiIO& io = ImGui::GetIO();
    s_shapeRects.clear();

    FontFiles files;
    files.folder = report.folder;
    files.report = &report;
    for (const char* name : {"Roboto-Regular", "Roboto-Medium", "Roboto-Bold", "fa-solid-900"})
        files.Get(name); // every missing file is reported, in this order
    static const char* const kRegularSlot[4] = {"Roboto-Regular", "Roboto-Regular", "Roboto-Medium", "Roboto-Medium"};
    for (int p = 0; p < UIState::kFontPresets; p++)
        for (int s = 0; s < UIState::kFontSlots; s++)
            ui.regularFontTable[p][s] = files.Bake(kRegularSlot[s], kFontSizes[p][s], true);
    bool bold = files.Get("Roboto-Bold").first != nullptr;
    for (int p = 0; p < UIState::kFontPresets; p++)
        for (int s = 0; s < UIState::kFontSlots; s++)
            ui.boldFontTable[p][s] = bold ? files.Bake("Roboto-Bold", kFontSizes[p][s], true) : nullptr;
    ui.displayFont = bold ? files.Bake("Roboto-Bold", kDisplayFontSize, false) : nullptr;

    ui.bodyFont = nullptr;
    ui.ApplyFontPreset(1);
    if (!ui.bodyFont) {
        // No body font: the built-in one in every slot, with the shape glyphs.
        ImFont* def = io.Fonts->AddFontDefault();
        AddShapeGlyphs(io.Fonts, def, def->FontSize);
        AddArrowGlyphs(io.Fonts, def, def->FontSize, nullptr);
        ui.smallFont = ui.bodyFont = ui.emphasisFont = ui.headingFont = def;
        io.FontDefault = def;
        report.defaultFont = true;
    }
    io.Fonts->Build();
    DrawShapeGlyphs(io.Fonts);

    for (int i = 0; i < kProgramIconCount; i++)
        if (!ui.bodyFont->FindGlyphNoFallback((ImWchar)kProgramIcons[i]))
            report.missingIcons.push_back(kProgramIcons[i]);
    return report;
}

void UIState::ApplyFontPreset(int preset)
{
    preset = preset < 0 ? 0 : (preset >= kFontPresets ? kFontPresets - 1 : preset);
    fontPreset = preset;
    ImFont* const* row = boldFonts ? boldFontTable[preset] : regularFontTable[preset];
    smallFont = row[0] ? row[0] : bodyFont;
    bodyFont = row[1] ? row[1] : bodyFont;
    emphasisFont = row[2] ? row[2] : bodyFont;
    headingFont = row[3] ? row[3] : bodyFont;
    if (bodyFont && ImGui::GetCurrentContext())
        ImGui::GetIO().FontDefault = bodyFont;
}

uint32_t ShapeGlyph(int32_t shape)
{
    // The atlas holds Spot, Bloom, Contour, Fill, Bed, Clip, Scatter in turn.
    static const uint8_t kAtlasSlot[kShapeCount] = {0, 1, 2, 3, 6, 5, 4};
    static_assert(kShapeGlyphCount == kShapeCount, "one glyph per shape");
    return kShapeGlyphFirst + kAtlasSlot[std::clamp(shape, 0, kShapeCount - 1)];
}
