/*
 * Fills the game's font list from JSON and turns that list into the bytes of the FONT chunk.
 * FontsReader appends a GameFont per array element and, for a font with a page or an atlas, first
 * adds the texture page entry and keeps its index. BuildFontChunk later walks the same list,
 * writing zero words and recording in bodyRefs and stringRefs what they must point at, because
 * file offsets are not known while the body grows. Both report faults in the caller's error list
 * and carry on, and loading has to come before building.
 */
#include "tools/qvgame/FontChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"
#include "tools/qvgame/TextureChunk.h"

#include <json-c/json.h>

#include <cstring>

namespace qvgame {

namespace {

// The body offset at which the next written byte will land. Take it before the Put calls of the
// thing it marks; taken afterwards it marks the end instead.
uint32_t Here(const RawChunk& c) { return static_cast<uint32_t>(c.body.size()); }

// Far past the end of any test file; the engine must refuse it.
constexpr uint32_t kPastEnd = 0x7FFFFFF0u;

} // namespace

// Replaces whatever `out` held. A fault does not stop the writing, so a false result can come with
// a filled chunk; it only tells that errors were added during this call.
bool BuildFontChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t errorsBefore = errors.size();
    const bool late = game.general.bytecodeVersion >= 17;
    out = RawChunk{};
    out.tag = "FONT";
    const uint32_t n = static_cast<uint32_t>(game.fonts.size());
    Put32(out.body, n);
    // One slot per font, zero for now. A missing font keeps its zero, so positions in this list
    // stay equal to the indices of game.fonts.
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    for (uint32_t fi = 0; fi < n; ++fi) {
        const GameFont& f = game.fonts[fi];
        if (f.missing) continue;
        if (f.name.empty()) errors.push_back("font " + std::to_string(fi) + " has no name");
        const uint32_t rec = Here(out);
        // The slots follow the count word: font 2 has its slot at 4 + 4 * 2 = 12.
        out.bodyRefs.emplace_back(4 + 4 * fi, rec);
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, f.name);
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec + 4, f.face);
        // The fraction survives only from version 17 on; before that the cast cuts it off, so 12.7
        // is written as 12.
        if (late) PutF(out.body, f.size);
        else Put32(out.body, static_cast<uint32_t>(static_cast<int32_t>(f.size)));
        Put32(out.body, f.bold ? 1 : 0);
        Put32(out.body, f.italic ? 1 : 0);
        // 254 is the largest usable level: it becomes 255, while 255 would become 256 and be
        // masked to 0, which stands for the default. The JSON reader keeps to the same limit.
        const uint32_t aa = f.antialias >= 0 ? static_cast<uint32_t>(f.antialias + 1) & 0xFF : 0;
        // Three values share one word: first character in bits 0 to 15, charset in 16 to 23,
        // antialias byte in 24 to 31. With first 32, charset 1 and antialias 3 the word is
        // 0x04010020.
        Put32(out.body, uint32_t(f.first) | uint32_t(f.charset) << 16 | aa << 24);
        Put32(out.body, static_cast<uint32_t>(f.last));
        // Kept because the page is settled only after the glyphs; the word stays 0 for a font
        // without a page.
        const uint32_t pageSlot = Here(out);
        Put32(out.body, f.broken.pagePastEnd ? kPastEnd : 0);
        PutF(out.body, f.scaleX);
        PutF(out.body, f.scaleY);
        if (late) {
            Put32(out.body, static_cast<uint32_t>(f.ascenderOffset));
            Put32(out.body, static_cast<uint32_t>(f.ascender));
            Put32(out.body, static_cast<uint32_t>(f.sdfSpread));
            Put32(out.body, static_cast<uint32_t>(f.lineHeight));
        }
        const uint32_t count = static_cast<uint32_t>(f.glyphs.size());
        // A test value changes only the written number; the offset list and the glyphs below still
        // follow `count`.
        Put32(out.body, f.broken.glyphCount >= 0 ? static_cast<uint32_t>(f.broken.glyphCount)
                                                 : (f.broken.glyphCount == -2 ? 0xFFFFFFFFu : count));
        const uint32_t list = Here(out);
        for (uint32_t g = 0; g < count; ++g) Put32(out.body, 0);
        for (uint32_t g = 0; g < count; ++g) {
            const GameFontGlyph& glyph = f.glyphs[g];
            if (g == 0 && f.broken.glyphPastEnd) {
                // Written directly and without a bodyRefs entry, so the value stays as it is
                // instead of becoming the glyph's file offset.
                Set32(out.body, list, kPastEnd);
            } else {
                out.bodyRefs.emplace_back(list + 4 * g, Here(out));
            }
            Put16(out.body, static_cast<int16_t>(glyph.ch));
            for (int16_t v : {glyph.x, glyph.y, glyph.w, glyph.h, glyph.shift, glyph.offset, glyph.yoffset}) Put16(out.body, v);
            // The default 0x10000 does not fit 16 bits and so means "no fault". A value such as -1
            // lies below it and is written as 0xFFFF, while the pairs that follow still match the
            // real list.
            const bool badCount = g == 0 && f.broken.kerningCount < 0x10000;
            Put16(out.body, badCount ? static_cast<int16_t>(f.broken.kerningCount)
                                     : static_cast<int16_t>(glyph.kerning.size()));
            for (const auto& [previous, amount] : glyph.kerning) {
                Put16(out.body, previous);
                Put16(out.body, amount);
            }
        }
        // An entry index wins over the inline page. With pagePastEnd neither branch runs, since a
        // reference for pageSlot would replace the bad offset put there on purpose.
        if (f.pageEntry >= 0 && !f.broken.pagePastEnd) {
            if (!ReferToTexturePageEntry(game, out, pageSlot, uint32_t(f.pageEntry)))
                errors.push_back("font " + std::to_string(fi) + ": there is no texture page entry " +
                                 std::to_string(f.pageEntry));
        } else if (f.hasPage && !f.broken.pagePastEnd) {
            // The inline page is eleven 16-bit fields right after the glyphs; the padding that
            // follows brings the body back to a multiple of four before the next record.
            out.bodyRefs.emplace_back(pageSlot, Here(out));
            for (int16_t v : f.page.fields) Put16(out.body, v);
        }
        while (out.body.size() % 4) out.body.push_back(0);
    }
    return errors.size() == errorsBefore;
}

namespace {

class FontsReader : JsonFields {
public:
    FontsReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Read(json_object* fonts)
    {
        if (!json_object_is_type(fonts, json_type_array)) {
            Error("fonts", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(fonts); ++i) {
            json_object* o = json_object_array_get_idx(fonts, i);
            const std::string p = "fonts[" + std::to_string(i) + "]";
            GameFont f;
            // The default name comes from the index, so a font without a "name" key still passes
            // the name check in BuildFontChunk.
            f.name = "font" + std::to_string(i);
            if (Keys(o, p, {"name", "face", "size", "bold", "italic", "first", "charset", "antialias", "last",
                            "scale", "ascenderOffset", "ascender", "sdfSpread", "lineHeight", "page", "atlas",
                            "glyphs", "missing"})) {
                Text(o, p, "name", f.name);
                Text(o, p, "face", f.face);
                Float(o, p, "size", f.size);
                Bool(o, p, "bold", f.bold);
                Bool(o, p, "italic", f.italic);
                Bool(o, p, "missing", f.missing);
                // Int fills this only when it returns true, so an absent or refused key leaves the
                // field's default in place.
                int64_t v;
                if (Int(o, p, "first", 0, 0xFFFF, v)) f.first = static_cast<uint16_t>(v);
                if (Int(o, p, "charset", 0, 255, v)) f.charset = static_cast<uint8_t>(v);
                if (Int(o, p, "antialias", -1, 254, v)) f.antialias = static_cast<int32_t>(v);
                if (Int(o, p, "last", INT32_MIN, INT32_MAX, v)) f.last = static_cast<int32_t>(v);
                if (Int(o, p, "ascenderOffset", INT32_MIN, INT32_MAX, v)) f.ascenderOffset = static_cast<int32_t>(v);
                if (Int(o, p, "ascender", INT32_MIN, INT32_MAX, v)) f.ascender = static_cast<int32_t>(v);
                if (Int(o, p, "sdfSpread", INT32_MIN, INT32_MAX, v)) f.sdfSpread = static_cast<int32_t>(v);
                if (Int(o, p, "lineHeight", INT32_MIN, INT32_MAX, v)) f.lineHeight = static_cast<int32_t>(v);
                if (json_object* s = Member(o, "scale")) {
                    std::vector<int64_t> unused;
                    if (json_object_is_type(s, json_type_array) && json_object_array_length(s) == 2) {
                        f.scaleX = static_cast<float>(json_object_get_double(json_object_array_get_idx(s, 0)));
                        f.scaleY = static_cast<float>(json_object_get_double(json_object_array_get_idx(s, 1)));
                    } else {
                        Error(p + ".scale", "expected [x, y]");
                    }
                }
                json_object* pg = Member(o, "page");
                json_object* atlas = Member(o, "atlas");
                std::vector<int64_t> fields;
                if (pg != nullptr && atlas != nullptr) {
                    Error(p, "give \"page\" or \"atlas\", not both");
                } else if (pg != nullptr && Shorts(pg, p + ".page", 11, 11, fields)) {
                    // An entry of its own in TPAG, naming a page by number.
                    TexturePageEntry e;
                    // The targets stand in the order of the JSON array; exchanging two of them
                    // would swap those fields without any error.
                    int16_t* to[11] = {&e.x, &e.y, &e.width, &e.height, &e.xOffset, &e.yOffset, &e.cropWidth,
                                       &e.cropHeight, &e.untrimmedWidth, &e.untrimmedHeight, &e.page};
                    for (int k = 0; k < 11; ++k) *to[k] = static_cast<int16_t>(fields[size_t(k)]);
                    f.pageEntry = int32_t(AddTexturePageEntry(m_game, e));
                } else if (atlas != nullptr && Keys(atlas, p + ".atlas", {"png", "rgba", "width", "height"})) {
                    // The glyph atlas on a page of its own, its entry the whole page.
                    SpriteImage image;
                    if (Image(atlas, p + ".atlas", image)) {
                        // The entry's sizes are signed 16-bit numbers, so 32767 is the largest
                        // that survives the casts below.
                        if (image.width > 32767 || image.height > 32767) {
                            Error(p + ".atlas", "larger than 32767 pixels");
                        } else {
                            TexturePage tp;
                            tp.data = MakePngPage(image.width, image.height, image.rgba);
                            TexturePageEntry e;
                            e.width = e.cropWidth = e.untrimmedWidth = int16_t(image.width);
                            e.height = e.cropHeight = e.untrimmedHeight = int16_t(image.height);
                            // The page goes in before its entry, because the entry names it by the
                            // number returned here.
                            e.page = int16_t(AddTexturePage(m_game, std::move(tp)));
                            f.pageEntry = int32_t(AddTexturePageEntry(m_game, e));
                        }
                    }
                }
                if (json_object* g = Member(o, "glyphs")) Glyphs(g, p + ".glyphs", f);
            }
            // Pushed even after an error, so a faulty element does not shift the indices of the
            // fonts after it.
            m_game.fonts.push_back(std::move(f));
        }
    }

private:
    bool Int(json_object* o, const std::string& p, const char* key, int64_t lo, int64_t hi, int64_t& out)
    {
        // An absent key is no error: false comes back without a message, and `out` is untouched
        // whenever the result is false.
        json_object* v = Member(o, key);
        if (v == nullptr) return false;
        const auto value = AsInt(v, p + "." + key);
        if (!value) return false;
        if (*value < lo || *value > hi) {
            Error(p + "." + key, "out of range");
            return false;
        }
        out = *value;
        return true;
    }

    // An array of `min`..`max` signed 16-bit numbers.
    bool Shorts(json_object* a, const std::string& p, size_t min, size_t max, std::vector<int64_t>& out)
    {
        if (!json_object_is_type(a, json_type_array) || json_object_array_length(a) < min ||
            json_object_array_length(a) > max) {
            Error(p, "expected an array of " + std::to_string(min) + " to " + std::to_string(max) + " numbers");
            return false;
        }
        out.clear();
        for (size_t k = 0; k < json_object_array_length(a); ++k) {
            const auto value = AsInt(json_object_array_get_idx(a, k), p + "[" + std::to_string(k) + "]");
            if (!value) return false;
            // Signed and unsigned spellings are both accepted, since character codes run up to
            // 65535 while offsets may be negative. The callers' 16-bit casts give 65535 and -1 the
            // same bits.
            if (*value < -32768 || *value > 65535) {
                Error(p + "[" + std::to_string(k) + "]", "does not fit 16 bits");
                return false;
            }
            out.push_back(*value);
        }
        return true;
    }

    // [char, x, y, w, h, shift, offset, yoffset, [[previous, amount], ...]]
    void Glyphs(json_object* a, const std::string& p, GameFont& f)
    {
        if (!json_object_is_type(a, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(a); ++k) {
            json_object* g = json_object_array_get_idx(a, k);
            const std::string gp = p + "[" + std::to_string(k) + "]";
            if (!json_object_is_type(g, json_type_array) || json_object_array_length(g) < 8 ||
                json_object_array_length(g) > 9) {
                Error(gp, "expected [char, x, y, w, h, shift, offset, yoffset, kerning?]");
                continue;
            }
            // The first eight elements go into a temporary array so that Shorts can check them
            // without the kerning list. json_object_array_add takes over a reference, so
            // json_object_get adds one for it; releasing `head` then leaves the elements alive in
            // `g`.
            json_object* head = json_object_new_array();
            for (size_t m = 0; m < 8; ++m) json_object_array_add(head, json_object_get(json_object_array_get_idx(g, m)));
            std::vector<int64_t> v;
            const bool ok = Shorts(head, gp, 8, 8, v);
            json_object_put(head);
            if (!ok) continue;
            GameFontGlyph glyph{static_cast<uint16_t>(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3]),
                                int16_t(v[4]), int16_t(v[5]), int16_t(v[6]), int16_t(v[7]), {}};
            if (json_object_array_length(g) == 9) {
                json_object* pairs = json_object_array_get_idx(g, 8);
                // A glyph whose kerning is not an array is left out whole, whereas a bad pair in
                // the loop below loses only that pair.
                if (!json_object_is_type(pairs, json_type_array)) {
                    Error(gp + "[8]", "expected an array of [previous, amount]");
                    continue;
                }
                for (size_t m = 0; m < json_object_array_length(pairs); ++m) {
                    std::vector<int64_t> pair;
                    if (Shorts(json_object_array_get_idx(pairs, m), gp + "[8][" + std::to_string(m) + "]", 2, 2, pair))
                        glyph.kerning.emplace_back(int16_t(pair[0]), int16_t(pair[1]));
                }
            }
            f.glyphs.push_back(std::move(glyph));
        }
    }

    GameWriter& m_game;
};

} // namespace

void LoadFontsJson(json_object* fonts, const std::string& fileName, GameWriter& game, std::vector<std::string>& errors)
{
    FontsReader(fileName, game, errors).Read(fonts);
}

} // namespace qvgame
