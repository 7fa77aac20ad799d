/*
 * Rewrites two fixed records of a session: where its timeline starts, and which program it names
 * as its creator. SetSessionStart and SetCreator each run their Impl under Atomically. Both Impls
 * find their one record among the top-level blocks, compare its layout with what they expect,
 * collect splices and apply them in one ApplySplices call. For drop frame, DropFrameStrings adds
 * splices for the timecode texts that other blocks display. Offsets are taken from the unchanged
 * bytes, so the checks must come before the edit.
 */
#include "export/protools/PtxSessionStart.h"

namespace Ptx {

constexpr uint16_t kStartRecord = 0x204D;
constexpr uint32_t kStartRecordSize = 69;
constexpr uint16_t kCreatorRecord = 0x0003;
constexpr uint16_t kTimecodeDisplay = 0x207B;
constexpr uint16_t kTimecodeDisplayText = 0x4530;
constexpr uint16_t kCounterDisplayA = 0x2530;
constexpr uint16_t kCounterDisplayB = 0x2066;

static std::vector<uint8_t> StartLe32(uint32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// A text is stored as a 32-bit length and its bytes, with no terminator; CreatorText reads the
// same form.
static std::vector<uint8_t> StartText(const std::string& t)
{
    std::vector<uint8_t> out = StartLe32((uint32_t)t.size());
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

static bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// dd:dd:dd:dd (n = 11) or dd:dd:dd:dd.dd (n = 14) at p.
static bool IsTimecodeText(const std::vector<uint8_t>& b, uint64_t p, int n)
{
    for (int i = 0; i < n; i++) {
        const uint8_t c = b[p + (uint64_t)i];
        // Colons belong at 2, 5 and 8, and in the long form a point at 11. A text that already has
        // a semicolon at 8 does not match. The caller guarantees that n bytes are there.
        const bool ok = i == 2 || i == 5 || i == 8 ? c == ':' : (n == 14 && i == 11) ? c == '.' : IsDigit(c);
        if (!ok)
            return false;
    }
    return true;
}

// Positions of length-prefixed timecode texts in a block, children's bytes
// included, in ascending order.
static void FindTimecodeTexts(const std::vector<uint8_t>& b, const Block& blk, int n, std::vector<uint32_t>& out)
{
    const uint64_t end = std::min<uint64_t>(blk.End(), b.size());
    // The first text can start at byte 13, as its length takes the four bytes from 9. Testing that
    // length as well keeps the first 11 characters of a 14-character text from counting as a short
    // one.
    for (uint64_t p = (uint64_t)blk.offset + 13; p + (uint64_t)n <= end; p++)
        if (Get32(b, p - 4) == (uint32_t)n && IsTimecodeText(b, p, n))
            out.push_back((uint32_t)p);
}

// Collects the one-byte edits that turn the third separator of displayed timecodes into a
// semicolon: 01:00:00:00 becomes 01:00:00;00. The digits stay. The caller's splices are extended
// only after the counts have passed, so a failure leaves them as they were.
bool DropFrameStrings(File& session, std::vector<Splice>& splices)
{
    int a = 0, bCount = 0;
    std::vector<Splice> found;
    std::vector<uint32_t> texts;
    Walk(session.blocks, [&](const Block& blk, int) {
        if (blk.contentType == kTimecodeDisplay) {
            for (const Block& c : blk.children) {
                if (c.contentType != kTimecodeDisplayText)
                    continue;
                texts.clear();
                FindTimecodeTexts(session.bytes, c, 11, texts);
                if (!texts.empty()) {
                    // Only the first text of the block is changed; + 8 is the colon before the
                    // frames.
                    found.push_back(Splice{texts[0] + 8, 1, {';'}, 0});
                    a++;
                }
            }
        } else if ((blk.contentType == kCounterDisplayA || blk.contentType == kCounterDisplayB) &&
                   blk.children.empty()) {
            // The search covers children's bytes too, so blocks with children are left out here:
            // they could match on a text that belongs to a block inside them. Of two or more texts
            // the first is changed.
            texts.clear();
            FindTimecodeTexts(session.bytes, blk, 14, texts);
            if (texts.size() >= 2) {
                found.push_back(Splice{texts[0] + 8, 1, {';'}, 0});
                bCount++;
            }
        }
    });
    // Exactly one short display text is expected, but one or more counters.
    if (a != 1 || bCount < 1) {
        session.error = "drop frame: the display's timecode strings are not as expected";
        return false;
    }
    splices.insert(splices.end(), found.begin(), found.end());
    return true;
}

bool SetSessionStartImpl(File& session, int32_t rateCode, bool dropFrame, uint32_t startFrame, std::string* note)
{
    const Block* rec = nullptr;
    for (const Block& b : session.blocks) {
        if (b.contentType != kStartRecord)
            continue;
        if (rec) {
            session.error = "two session start records";
            return false;
        }
        rec = &b;
    }
    // The exact size puts the record's end at byte 7 + 69 = 76, so the fixed offsets used below,
    // up to 73, lie inside it.
    if (!rec || rec->size != kStartRecordSize || rec->End() > session.bytes.size()) {
        session.error = "session start record not as expected";
        return false;
    }
    const std::vector<uint8_t>& b = session.bytes;
    const uint32_t o = rec->offset;
    // The record holds its values twice: the rate code at 9 and 49 and again at 30 and 57, the
    // start frame at 18 and 53. Copies that differ mean another layout, and nothing is written.
    if (Get32(b, o + 9) != Get32(b, o + 49) || Get32(b, o + 30) != Get32(b, o + 57) ||
        Get32(b, o + 18) != Get32(b, o + 53)) {
        session.error = "session start record not as expected";
        return false;
    }
    // The two 11-character timecodes have their lengths at 34 and 61 and their text from 38 and
    // 65, so 46 and 73 are the colons before the frames. This is required even when dropFrame is
    // false: a session with semicolons there is refused either way.
    if (b[o + 46] != ':' || b[o + 73] != ':' || Get32(b, o + 34) != 11 || Get32(b, o + 61) != 11) {
        session.error = "session start record not as expected (already drop frame?)";
        return false;
    }
    std::vector<Splice> splices;
    // All four copies of the rate code, and below both copies of the start frame, are written
    // together; otherwise the comparison above would refuse the session next time.
    for (uint32_t at : {9u, 30u, 49u, 57u})
        splices.push_back(Splice{o + at, 4, StartLe32((uint32_t)rateCode), 0});
    for (uint32_t at : {18u, 53u})
        splices.push_back(Splice{o + at, 4, StartLe32(startFrame), 0});
    if (dropFrame) {
        splices.push_back(Splice{o + 46, 1, {';'}, 0});
        splices.push_back(Splice{o + 73, 1, {';'}, 0});
        if (!DropFrameStrings(session, splices))
            return false;
    }
    if (!ApplySplices(session, std::move(splices), 0))
        return false;
    if (note)
        *note = "session starts at frame " + std::to_string(startFrame) + " (rate code " + std::to_string(rateCode) +
                (dropFrame ? ", drop frame)" : ")");
    return true;
}

bool SetSessionStart(File& session, int32_t rateCode, bool dropFrame, uint32_t startFrame, std::string* note)
{
    return Atomically(session, [&] { return SetSessionStartImpl(session, rateCode, dropFrame, startFrame, note); });
}

// A length-prefixed text at p inside [.., end): its bytes and where the next
// field starts.
static bool CreatorText(const std::vector<uint8_t>& b, uint64_t p, uint64_t end, std::string& text, uint64_t& next)
{
    if (p + 4 > end)
        return false;
    const uint32_t n = Get32(b, p);
    // A length of 256 or more counts as a sign that no text starts here. On failure text and next
    // keep their old values.
    if (n >= 256 || p + 4 + n > end)
        return false;
    text.assign((const char*)b.data() + p + 4, n);
    next = p + 4 + n;
    return true;
}

bool SetCreatorImpl(File& session, const std::string& product, const std::string& version,
                    const std::string& platform, std::string* note)
{
    if (platform != "MacOS" && platform != "Windows") {
        session.error = "platform is MacOS or Windows";
        return false;
    }
    // Both limits stay below the 256 that CreatorText accepts, so a record written here can be
    // read again.
    if (product.empty() || product.size() > 64 || version.empty() || version.size() > 32) {
        session.error = "bad product or version";
        return false;
    }
    const Block* rec = nullptr;
    for (const Block& b : session.blocks) {
        if (b.contentType != kCreatorRecord)
            continue;
        if (rec) {
            session.error = "two creator records";
            return false;
        }
        rec = &b;
    }
    if (!rec || !rec->children.empty()) {
        session.error = "no creator record";
        return false;
    }
    const std::vector<uint8_t>& b = session.bytes;
    const uint64_t end = std::min<uint64_t>(rec->End(), b.size());
    const uint64_t o = rec->offset;
    std::string textA, textB, release, kind, textE;
    uint64_t e = 0, v = 0, r = 0, g = 0, h = 0;
    // Walks the record field by field. Each CreatorText sets the offset the next test starts from,
    // so the order of the && terms matters. The marks between the texts must have the expected
    // values, and the platform byte must agree with the platform text: 1 with Windows, 0 with
    // MacOS. The 12 bytes from e + 4 are not compared and stay as they are.
    const bool ok = o + 10 <= end && b[o + 9] == 0 && CreatorText(b, o + 10, end, textA, e) && e + 4 <= end &&
                    Get32(b, e) == 3 && CreatorText(b, e + 16, end, textB, v) && v + 1 <= end && b[v] == 1 &&
                    CreatorText(b, v + 1, end, release, r) && release == "Release" && r + 1 <= end && b[r] == 0 &&
                    CreatorText(b, r + 1, end, kind, g) && kind == "Pro Tools Session File" && g + 2 <= end &&
                    b[g] == 6 && b[g + 1] <= 1 && CreatorText(b, g + 2, end, textE, h) &&
                    (textE == "Windows" ? b[g + 1] == 1 : textE == "MacOS" && b[g + 1] == 0);
    if (!ok) {
        session.error = "creator record not as expected";
        return false;
    }
    std::vector<Splice> splices;
    // From byte 10 to e lie the old length and text, and both are replaced, so the new product may
    // be longer or shorter.
    splices.push_back(Splice{(uint32_t)o + 10, (uint32_t)(e - o - 10), StartText(product), (uint32_t)o});
    splices.push_back(Splice{(uint32_t)e + 16, (uint32_t)(v - e - 16), StartText(version), (uint32_t)o});
    std::vector<uint8_t> plat = {(uint8_t)(platform == "Windows" ? 1 : 0)};
    const std::vector<uint8_t> pt = StartText(platform);
    plat.insert(plat.end(), pt.begin(), pt.end());
    // Platform byte, length and text are exchanged as one piece so that they keep agreeing: going
    // from MacOS to Windows, 1 + 4 + 5 = 10 bytes give way to 1 + 4 + 7 = 12.
    splices.push_back(Splice{(uint32_t)g + 1, (uint32_t)(h - g - 1), plat, (uint32_t)o});
    if (!ApplySplices(session, std::move(splices), 0))
        return false;
    // The old values are copies made by CreatorText, so they can still be named after the edit.
    if (note)
        *note = "created by: " + product + "/" + platform + " " + version + " (was " + textA + "/" + textE + " " +
                textB + ")";
    return true;
}

bool SetCreator(File& session, const std::string& product, const std::string& version, const std::string& platform,
                std::string* note)
{
    return Atomically(session, [&] { return SetCreatorImpl(session, product, version, platform, note); });
}

} // namespace Ptx
