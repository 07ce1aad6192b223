/*
 * Turns sprite descriptions into the SPRT chunk and, on the way, into packed texture pages.
 * SpritesReader parses each JSON object into a GameSprite and hands it to AddSprite, which packs
 * the frames into one page, registers the page and its entries with the game, and settles size and
 * bounding box. BuildSpriteChunk then only reads the stored sprites. Frame pixels stay with the
 * sprite because masks are cut from them at build time, while the chunk itself refers to page
 * entries by the indexes in `frameEntries`. Sprites must therefore be added before the chunk is
 * built.
 */
#include "tools/qvgame/SpriteChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"
#include "tools/qvgame/TextureChunk.h"
#include "tools/qvgame/VectorChunk.h"

#include <json-c/json.h>
#include <png.h>

#include <cctype>
#include <cstring>

namespace qvgame {

namespace {

// Position of the next byte in the body; taken just before a Put32, it names the word about to be
// written.
uint32_t Here(const RawChunk& c) { return uint32_t(c.body.size()); }

// Pixels are row by row, four bytes each, alpha last: in a frame 4 wide, pixel (2, 1) has its
// alpha at (4 + 2) * 4 + 3 = 27. There is no range check, so callers must stay inside the frame.
uint8_t AlphaAt(const SpriteImage& f, int32_t x, int32_t y) { return f.rgba[(size_t(y) * f.width + x) * 4 + 3]; }

// Opaque bounds (left, top, right, bottom) of a frame; none when empty.
std::optional<std::array<int32_t, 4>> OpaqueBounds(const SpriteImage& f)
{
    // All four sides are inclusive, so a lone pixel at (3, 5) gives 3, 5, 3, 5. Any alpha other
    // than 0 counts as opaque.
    std::optional<std::array<int32_t, 4>> b;
    for (int32_t y = 0; y < f.height; ++y)
        for (int32_t x = 0; x < f.width; ++x) {
            if (AlphaAt(f, x, y) == 0) continue;
            if (!b) b = std::array<int32_t, 4>{x, y, x, y};
            auto& r = *b;
            r[0] = std::min(r[0], x), r[1] = std::min(r[1], y), r[2] = std::max(r[2], x), r[3] = std::max(r[3], y);
        }
    return b;
}

// Joins the masks with nothing between them. The modes must be handled in step with MaskCount,
// whose result is written in front of these bytes. Given masks are copied as they are; "none"
// yields nothing.
std::vector<uint8_t> MasksOf(const GameSprite& s, const std::array<int32_t, 4>& box)
{
    std::vector<uint8_t> out;
    if (s.maskMode == "given") {
        for (const auto& m : s.masks) out.insert(out.end(), m.begin(), m.end());
    } else if (s.maskMode == "alpha") {
        for (const SpriteImage& f : s.frames) {
            auto m = SpriteMaskFromAlpha(f, box, s.transparent);
            out.insert(out.end(), m.begin(), m.end());
        }
    } else if (s.maskMode == "shared" && !s.frames.empty()) {
        out = SpriteMaskFromAlpha(s.frames[0], box, s.transparent);
    }
    return out;
}

// Counts `frames`, not `frameEntries`: a sprite made only from existing page entries has no pixels
// to cut masks from, so "alpha" and "shared" give 0.
int32_t MaskCount(const GameSprite& s)
{
    if (s.maskMode == "given") return int32_t(s.masks.size());
    if (s.maskMode == "alpha") return int32_t(s.frames.size());
    if (s.maskMode == "shared") return s.frames.empty() ? 0 : 1;
    return 0;
}

} // namespace

// Makes one bit per pixel of the box, not of the whole frame. With `transparent` off, every pixel
// inside the frame is solid whatever its alpha. A box with right left of left, or bottom above
// top, gives an empty mask.
std::vector<uint8_t> SpriteMaskFromAlpha(const SpriteImage& f, const std::array<int32_t, 4>& box, bool transparent)
{
    const int32_t w = box[2] - box[0] + 1, h = box[3] - box[1] + 1;
    if (w <= 0 || h <= 0) return {};
    // Each row starts on a new byte: a box 10 wide takes (10 + 7) >> 3 = 2 bytes a row.
    const int32_t rowBytes = (w + 7) >> 3;
    std::vector<uint8_t> m(size_t(rowBytes) * h, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t fx = box[0] + x, fy = box[1] + y;
            // The box may reach past the frame; pixels out there stay clear and their alpha is not
            // read.
            const bool inside = fx >= 0 && fy >= 0 && fx < f.width && fy < f.height;
            const bool solid = inside && (!transparent || AlphaAt(f, fx, fy) != 0);
            // The leftmost pixel is the highest bit. For x = 10 this sets 0x80 >> 2 = 0x20 in the
            // row's second byte.
            if (solid) m[size_t(y) * rowBytes + (x >> 3)] |= uint8_t(0x80 >> (x & 7));
        }
    return m;
}

// Works on its own copy of the sprite and stores it once it is complete. The only failure,
// mismatched frames, is found before a page is made, so on false the game is unchanged.
bool AddSprite(GameWriter& game, GameSprite s, std::vector<std::string>& errors)
{
    const std::string who = "sprite \"" + s.name + "\"";
    // Only the versioned layout holds a kind, a sequence or a nine-slice.
    if (s.kind != 0 || s.sequence || s.sequenceModel || s.nineSlice) s.layout = "versioned";
    // Without frames nothing is packed and the `frameEntries` already in the sprite are used.
    if (!s.frames.empty()) {
        const int32_t w = s.frames[0].width, h = s.frames[0].height;
        for (const SpriteImage& f : s.frames) {
            // The copy loop below indexes every frame with the common width and without checks, so
            // this test has to hold for all of them first.
            if (f.width != w || f.height != h || w <= 0 || h <= 0 || f.rgba.size() != size_t(w) * h * 4) {
                errors.push_back(who + ": frames must share one positive size and hold its pixels");
                return false;
            }
        }
        // A size of 0 means not given; an explicit size may differ from that of the frames.
        if (s.width == 0) s.width = w;
        if (s.height == 0) s.height = h;
        // A box that was given is kept. Otherwise it is the union of the opaque bounds of all
        // frames, so one box fits the whole animation; wholly clear frames do not widen it.
        if (!s.bbox) {
            std::optional<std::array<int32_t, 4>> all;
            for (const SpriteImage& f : s.frames) {
                auto b = OpaqueBounds(f);
                if (!b) continue;
                if (!all) all = b;
                else
                    for (int i = 0; i < 2; ++i)
                        (*all)[i] = std::min((*all)[i], (*b)[i]), (*all)[i + 2] = std::max((*all)[i + 2], (*b)[i + 2]);
            }
            // The full frame is used for a sprite that is not transparent, and also when no frame
            // has an opaque pixel.
            s.bbox = s.transparent && all ? *all : std::array<int32_t, 4>{0, 0, w - 1, h - 1};
        }
        // Pack: each frame's stored rectangle side by side, one pixel apart.
        struct Placed { int32_t x, sw, sh, xo, yo, cw, ch; };
        // `x` is the column in the page (the row is always 0), `sw` and `sh` the stored size, `xo`
        // and `yo` the rectangle's place in the frame, `cw` and `ch` its size before halving.
        std::vector<Placed> placed;
        int32_t pageW = 0, pageH = 1;
        for (const SpriteImage& f : s.frames) {
            std::array<int32_t, 4> r{0, 0, w - 1, h - 1};
            // A wholly clear frame shrinks to its pixel (0, 0), so a stored rectangle is never
            // empty.
            if (s.trim) r = OpaqueBounds(f).value_or(std::array<int32_t, 4>{0, 0, 0, 0});
            Placed p{pageW, 0, 0, r[0], r[1], r[2] - r[0] + 1, r[3] - r[1] + 1};
            // Halving rounds up: 5 columns are stored as 3, sampled from columns 0, 2 and 4, so
            // the last sample still lies inside the rectangle.
            p.sw = s.halfSize ? (p.cw + 1) / 2 : p.cw;
            p.sh = s.halfSize ? (p.ch + 1) / 2 : p.ch;
            placed.push_back(p);
            // Two frames 8 wide land at x = 0 and x = 9, and the page becomes 18 wide, with a
            // spare column after the last one too.
            pageW += p.sw + 1;
            pageH = std::max(pageH, p.sh);
        }
        // Starting from zeros leaves the gaps and the space below shorter frames fully
        // transparent.
        std::vector<uint8_t> page(size_t(pageW) * pageH * 4, 0);
        for (size_t i = 0; i < placed.size(); ++i) {
            const Placed& p = placed[i];
            const int32_t step = s.halfSize ? 2 : 1;
            for (int32_t y = 0; y < p.sh; ++y)
                for (int32_t x = 0; x < p.sw; ++x) {
                    const int32_t sx = p.xo + x * step, sy = p.yo + y * step;
                    // Half size keeps every second pixel of every second row; nothing is averaged.
                    memcpy(&page[(size_t(y) * pageW + p.x + x) * 4], &s.frames[i].rgba[(size_t(sy) * w + sx) * 4], 4);
                }
        }
        TexturePage tp;
        tp.data = s.pngPage ? MakePngPage(pageW, pageH, page) : MakeRawPage(pageW, pageH, page);
        // The page goes in before its entries because each entry stores the page's index.
        const uint32_t pageIndex = AddTexturePage(game, std::move(tp));
        // Packed frames replace any entry list the sprite came with.
        s.frameEntries.clear();
        for (const Placed& p : placed) {
            TexturePageEntry e;
            e.x = int16_t(p.x), e.y = 0, e.width = int16_t(p.sw), e.height = int16_t(p.sh);
            e.xOffset = int16_t(p.xo), e.yOffset = int16_t(p.yo);
            // The entry keeps both sizes: for the 5 column example above the width is 3 and the
            // crop width 5.
            e.cropWidth = int16_t(p.cw), e.cropHeight = int16_t(p.ch);
            e.untrimmedWidth = int16_t(w), e.untrimmedHeight = int16_t(h);
            e.page = int16_t(pageIndex);
            s.frameEntries.push_back(int32_t(AddTexturePageEntry(game, e)));
        }
    }
    // A sprite with neither frames nor a size becomes 1 by 1. This comes before the box default,
    // which is computed from the final size.
    if (s.width == 0) s.width = 1;
    if (s.height == 0) s.height = 1;
    if (!s.bbox) s.bbox = std::array<int32_t, 4>{0, 0, s.width - 1, s.height - 1};
    game.sprites.sprites.push_back(std::move(s));
    return true;
}

// Replaces whatever `out` held. Most errors do not stop the loop, so one run reports the problems
// of all sprites; the result looks only at errors added here, not at those already in the list.
bool BuildSpriteChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors)
{
    const size_t errorsBefore = errors.size();
    const SpriteData& d = game.sprites;
    out = RawChunk{};
    out.tag = "SPRT";
    const uint32_t n = uint32_t(d.sprites.size());
    // A replaced count changes this word alone; the list below still has one slot per sprite.
    Put32(out.body, d.countWord.value_or(n));
    for (uint32_t i = 0; i < n; ++i) Put32(out.body, 0);
    // Writes one word per index, so the list length always matches the count written elsewhere. A
    // negative index leaves its word 0 without an error, while an index with no page entry is
    // reported.
    auto pageRefs = [&](const std::vector<int32_t>& list, const std::string& who) {
        for (int32_t e : list) {
            const uint32_t at = Here(out);
            Put32(out.body, 0);
            if (e >= 0 && !ReferToTexturePageEntry(game, out, at, uint32_t(e)))
                errors.push_back(who + ": there is no texture page entry " + std::to_string(e));
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        const GameSprite& s = d.sprites[i];
        const std::string who = "sprite " + std::to_string(i) + " \"" + s.name + "\"";
        if (s.missing) continue;
        const uint32_t rec = Here(out);
        // A given offset goes in as a plain number with no reference; the record itself is still
        // written.
        if (s.offsetWord) Set32(out.body, 4 + 4 * i, *s.offsetWord);
        else out.bodyRefs.emplace_back(4 + 4 * i, rec);
        const std::array<int32_t, 4> box = s.bbox.value_or(std::array<int32_t, 4>{0, 0, s.width - 1, s.height - 1});
        Put32(out.body, 0);
        out.stringRefs.emplace_back(rec, s.name);
        // The box is held as left, top, right, bottom but written as left, right, bottom, top,
        // hence the indexes 0, 2, 3, 1. With the name these 13 words fill 56 bytes, so the
        // layout-dependent part starts at rec + 56.
        for (int32_t v : {s.width, s.height, box[0], box[2], box[3], box[1], int32_t(s.transparent), int32_t(s.smooth),
                          int32_t(s.preload), s.bboxMode, s.collisionKind, s.originX, s.originY})
            Put32(out.body, uint32_t(v));
        const int32_t frames = int32_t(s.frameEntries.size());
        uint32_t sequenceWord = 0, nineWord = 0;
        // "count" puts the frame count where "zero" has a 0 word followed by the count. A count of
        // 0 would look just like that leading 0, which is why "count" needs a frame.
        if (s.layout == "count" || s.layout == "zero") {
            if (s.layout == "zero") Put32(out.body, 0);
            else if (frames == 0) errors.push_back(who + ": the \"count\" layout needs at least one frame");
            Put32(out.body, uint32_t(frames));
        } else if (s.layout == "versioned") {
            // This word stands where the other layouts have a count or a 0, and so tells the
            // versioned layout apart.
            Put32(out.body, 0xFFFFFFFFu);
            Put32(out.body, uint32_t(s.version));
            Put32(out.body, uint32_t(s.kind));
            uint32_t speed;
            memcpy(&speed, &s.speed, 4);
            Put32(out.body, speed);
            Put32(out.body, uint32_t(s.speedType));
            // Remembers where the two offset words lie, to be filled once their data is written.
            // Version 1 has neither, version 2 the first, version 3 both. A position of 0 can mean
            // "no such word" because byte 0 holds the chunk's count.
            if (s.version >= 2) sequenceWord = Here(out), Put32(out.body, 0);
            if (s.version >= 3) nineWord = Here(out), Put32(out.body, 0);
            if (s.kind == 0) Put32(out.body, uint32_t(frames));
        } else {
            errors.push_back(who + ": unknown layout \"" + s.layout + "\"");
            // Leaves the record unfinished; the error above already makes the function return
            // false.
            continue;
        }
        // The two older layouts have no kind word, so they always hold frames.
        const bool bitmap = s.layout != "versioned" || s.kind == 0;
        if (bitmap) {
            pageRefs(s.frameEntries, who);
            const std::vector<uint8_t> masks = MasksOf(s, box);
            // The masks are padded once, after the last one: three masks of 6 bytes take 18 bytes
            // and two of padding.
            Put32(out.body, uint32_t(MaskCount(s)));
            out.body.insert(out.body.end(), masks.begin(), masks.end());
            while (out.body.size() % 4) out.body.push_back(0);
        } else if (s.kind == 2) {
            // Kind 2 has its page list in front of the whole block.
            Put32(out.body, uint32_t(s.kindPageEntries.size()));
            pageRefs(s.kindPageEntries, who);
            out.body.insert(out.body.end(), s.kindBlock.begin(), s.kindBlock.end());
        } else {
            size_t from = 0;
            // The page list goes between the block's first word and its remainder. A 12-byte block
            // with two entries becomes its first 4 bytes, the count 2, two references and the last
            // 8 bytes.
            if (s.kindHasPageList) {
                if (s.kindBlock.size() < 4) errors.push_back(who + ": the kind block needs its format word first");
                // Keeps the copy inside a block shorter than four bytes, which has been reported
                // but is still written.
                from = std::min<size_t>(4, s.kindBlock.size());
                out.body.insert(out.body.end(), s.kindBlock.begin(), s.kindBlock.begin() + ptrdiff_t(from));
                Put32(out.body, uint32_t(s.kindPageEntries.size()));
                pageRefs(s.kindPageEntries, who);
            }
            out.body.insert(out.body.end(), s.kindBlock.begin() + ptrdiff_t(from), s.kindBlock.end());
        }
        while (out.body.size() % 4) out.body.push_back(0);
        if (s.sequence || s.sequenceModel) {
            if (!sequenceWord) errors.push_back(who + ": a sequence needs version 2 or later");
            else out.bodyRefs.emplace_back(sequenceWord, Here(out));
            // The reference made above points at this 0 word, not at the sequence data after it.
            // If both forms are set, the model is written and the raw bytes are ignored.
            Put32(out.body, 0);
            if (s.sequenceModel) PutSequenceRecord(out, *s.sequenceModel, errors, who + " sequence");
            else out.body.insert(out.body.end(), s.sequence->begin(), s.sequence->end());
            while (out.body.size() % 4) out.body.push_back(0);
        }
        if (s.nineSlice) {
            if (!nineWord) errors.push_back(who + ": a nine-slice needs version 3 or later");
            else out.bodyRefs.emplace_back(nineWord, Here(out));
            // Ten whole words on an already aligned body, so no padding follows.
            for (int32_t v : *s.nineSlice) Put32(out.body, uint32_t(v));
        }
        // Comes last, when the whole record is in the body, so that no later step undoes a
        // replaced word.
        RawChunk_OverwriteWords(out, rec, s.words, who, errors);
    }
    return errors.size() == errorsBefore;
}

namespace {

// An 8-bit RGBA image of a PNG file.
bool ReadPng(const std::string& path, SpriteImage& out, std::string& why)
{
    png_image image;
    memset(&image, 0, sizeof image);
    // libpng's simplified interface needs a zeroed structure with its version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        why = image.message;
        return false;
    }
    // Asking for this format makes libpng convert palette, grey and other images, so AlphaAt can
    // rely on four bytes a pixel.
    image.format = PNG_FORMAT_RGBA;
    out.width = int32_t(image.width);
    out.height = int32_t(image.height);
    out.rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        why = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

} // namespace

// "png" wins when both forms are present. Every false result comes with an error in the list, so a
// caller may ignore the result if it checks the list.
bool JsonFields::Image(json_object* o, const std::string& p, SpriteImage& image)
{
    if (json_object* png = Member(o, "png")) {
        const std::string name = json_object_get_string(png);
        // A name starting with a slash is used as it is; others are taken from the description's
        // folder.
        const std::string path = (!name.empty() && name[0] == '/') ? name : Folder() + name;
        std::string why;
        if (ReadPng(path, image, why)) return true;
        Error(p + ".png", "cannot read \"" + path + "\": " + why);
        return false;
    }
    if (json_object* rgba = Member(o, "rgba")) {
        for (const char* key : {"width", "height"})
            if (json_object* v = Member(o, key))
                if (auto i = AsInt(v, p + "." + key)) (key[0] == 'w' ? image.width : image.height) = int32_t(*i);
        Hex(rgba, p + ".rgba", image.rgba);
        // The byte count must match exactly: 2 by 3 pixels need 24 bytes.
        if (image.width > 0 && image.height > 0 && image.rgba.size() == size_t(image.width) * image.height * 4)
            return true;
        Error(p, "\"rgba\" needs a positive \"width\" and \"height\" and four bytes a pixel");
        return false;
    }
    Error(p, "give \"png\" or \"rgba\"");
    return false;
}

namespace {

class SpritesReader : JsonFields {
public:
    SpritesReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game), m_errs(errors)
    {
    }

    void Read(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("sprites", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "sprites[" + std::to_string(i) + "]";
            GameSprite s;
            s.name = "sprite" + std::to_string(i);
            // A sprite reaches AddSprite only if reading it added no error, so half-read data is
            // never packed.
            const size_t before = m_errs.size();
            if (Keys(o, p, {"name", "missing", "width", "height", "origin", "bbox", "bboxMode", "collisionKind",
                            "transparent", "smooth", "preload", "frames", "entries", "trim", "halfSize", "encode",
                            "masks", "layout", "version", "kind", "speed", "speedType", "kindBlock",
                            "kindEntries", "kindPageList", "nineSlice", "sequence", "words", "offset", "vector"}))
                Sprite(o, p, s);
            if (m_errs.size() == before) AddSprite(m_game, std::move(s), m_errs);
        }
    }

    void Defects(json_object* o)
    {
        if (!Keys(o, "spriteDefects", {"count"})) return;
        if (json_object* v = Member(o, "count"))
            if (auto i = AsInt(v, "spriteDefects.count")) m_game.sprites.countWord = uint32_t(*i);
    }

private:
    // The order of reading matters in places: "version" and "kind" act on the layout after
    // "layout" is read, the vector reader needs the kind, and "kindPageList" comes after "vector".
    void Sprite(json_object* o, const std::string& p, GameSprite& s)
    {
        Text(o, p, "name", s.name);
        Bool(o, p, "missing", s.missing);
        Int(o, p, "width", s.width);
        Int(o, p, "height", s.height);
        if (json_object* v = Member(o, "origin")) {
            std::vector<int32_t> xy;
            if (Ints(v, p + ".origin", xy, 2)) s.originX = xy[0], s.originY = xy[1];
        }
        if (json_object* v = Member(o, "bbox")) {
            std::vector<int32_t> b;
            if (Ints(v, p + ".bbox", b, 4)) s.bbox = std::array<int32_t, 4>{b[0], b[1], b[2], b[3]};
        }
        Int(o, p, "bboxMode", s.bboxMode);
        Int(o, p, "collisionKind", s.collisionKind);
        Bool(o, p, "transparent", s.transparent);
        Bool(o, p, "smooth", s.smooth);
        Bool(o, p, "preload", s.preload);
        Bool(o, p, "trim", s.trim);
        Bool(o, p, "halfSize", s.halfSize);
        std::string encode = "raw";
        Text(o, p, "encode", encode);
        if (encode != "raw" && encode != "png") Error(p + ".encode", "expected \"raw\" or \"png\"");
        s.pngPage = encode == "png";
        if (json_object* v = Member(o, "frames")) Frames(v, p + ".frames", s);
        if (json_object* v = Member(o, "entries")) Ints(v, p + ".entries", s.frameEntries, -1);
        if (json_object* v = Member(o, "masks")) {
            if (json_object_is_type(v, json_type_string)) {
                // The text "given" is refused: that mode is set only for an array of masks.
                s.maskMode = json_object_get_string(v);
                if (s.maskMode != "alpha" && s.maskMode != "shared" && s.maskMode != "none")
                    Error(p + ".masks", "expected \"alpha\", \"shared\", \"none\" or an array of hex texts");
            } else if (json_object_is_type(v, json_type_array)) {
                s.maskMode = "given";
                for (size_t k = 0; k < json_object_array_length(v); ++k) {
                    std::vector<uint8_t> m;
                    Hex(json_object_array_get_idx(v, k), p + ".masks[" + std::to_string(k) + "]", m);
                    s.masks.push_back(std::move(m));
                }
            } else {
                Error(p + ".masks", "expected a text or an array");
            }
        }
        Text(o, p, "layout", s.layout);
        // Either key forces the versioned layout, even over an explicit "layout", since the others
        // have no room for them.
        if (Member(o, "version") || Member(o, "kind")) s.layout = "versioned";
        Int(o, p, "version", s.version);
        Int(o, p, "kind", s.kind);
        Float(o, p, "speed", s.speed);
        Int(o, p, "speedType", s.speedType);
        if (json_object* v = Member(o, "kindBlock")) Hex(v, p + ".kindBlock", s.kindBlock);
        if (json_object* v = Member(o, "kindEntries")) Ints(v, p + ".kindEntries", s.kindPageEntries, -1);
        if (json_object* v = Member(o, "vector")) {
            // Both keys would fill the same block, so only one may be given.
            if (Member(o, "kindBlock")) Error(p + ".vector", "give either \"vector\" or \"kindBlock\"");
            else if (VectorJson_Read(v, m_file, p + ".vector", s.kind, s.kindBlock, m_errors)) {
                // The format word decides whether the reader expects a page list.
                int32_t format = 0;
                memcpy(&format, s.kindBlock.data(), 4);
                // For kind 1 a page list starts at format 8, for other kinds at format 1: format 7
                // has none in kind 1 but has one in kind 3.
                s.kindHasPageList = format >= (s.kind == 1 ? 8 : 1);
            }
        }
        // Read after the vector, so an explicit value overrides the one derived from the format.
        Bool(o, p, "kindPageList", s.kindHasPageList);
        if (json_object* v = Member(o, "nineSlice")) {
            std::vector<int32_t> w;
            if (Ints(v, p + ".nineSlice", w, 10)) {
                s.nineSlice.emplace();
                for (int k = 0; k < 10; ++k) (*s.nineSlice)[k] = w[k];
            }
        }
        if (json_object* v = Member(o, "sequence")) {
            // An object is parsed into a model; anything else is taken as hex text for the raw
            // bytes.
            if (json_object_is_type(v, json_type_object)) {
                s.sequenceModel.emplace();
                ReadSequenceJson(v, m_file, p + ".sequence", m_game, *s.sequenceModel, m_errors);
            } else {
                s.sequence.emplace();
                Hex(v, p + ".sequence", *s.sequence);
            }
        }
        if (json_object* v = Member(o, "words")) {
            if (!json_object_is_type(v, json_type_object)) {
                Error(p + ".words", "expected an object of offset: value");
            } else {
                json_object_object_foreach(v, key, val)
                {
                    char* end = nullptr;
                    // Base 0 accepts decimal and hex keys, so "16" and "0x10" name the same word.
                    const long at = strtol(key, &end, 0);
                    auto value = AsInt(val, p + ".words." + key);
                    // Refuses a key with no digits, trailing characters, a negative offset or one
                    // off a word boundary, such as "6".
                    if (end == key || *end || at < 0 || at % 4) Error(p + ".words", std::string("bad offset \"") + key + "\"");
                    else if (value) s.words[uint32_t(at)] = uint32_t(*value);
                }
            }
        }
        if (json_object* v = Member(o, "offset"))
            if (auto i = AsInt(v, p + ".offset")) s.offsetWord = uint32_t(*i);
    }

    void Frames(json_object* v, const std::string& p, GameSprite& s)
    {
        if (!json_object_is_type(v, json_type_array)) {
            Error(p, "expected an array");
            return;
        }
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            json_object* f = json_object_array_get_idx(v, k);
            const std::string fp = p + "[" + std::to_string(k) + "]";
            // Skipping a frame cannot shift the frames of a stored sprite, because the error keeps
            // the whole sprite out. The ignored result of Image below relies on the same rule.
            if (!Keys(f, fp, {"png", "rgba", "width", "height"})) continue;
            SpriteImage image;
            Image(f, fp, image);
            s.frames.push_back(std::move(image));
        }
    }

    void Int(json_object* o, const std::string& p, const char* key, int32_t& out)
    {
        if (json_object* v = Member(o, key))
            if (auto i = AsInt(v, p + "." + key)) out = int32_t(*i);
    }

    // An array of integers; `count` -1 for any length.
    bool Ints(json_object* v, const std::string& p, std::vector<int32_t>& out, int count)
    {
        if (!json_object_is_type(v, json_type_array) || (count >= 0 && json_object_array_length(v) != size_t(count))) {
            Error(p, count >= 0 ? "expected an array of " + std::to_string(count) + " integers" : "expected an array");
            return false;
        }
        out.clear();
        for (size_t k = 0; k < json_object_array_length(v); ++k) {
            auto i = AsInt(json_object_array_get_idx(v, k), p + "[" + std::to_string(k) + "]");
            // Elements before the bad one stay in `out`, so the list is usable only when the
            // result is true.
            if (!i) return false;
            out.push_back(int32_t(*i));
        }
        return true;
    }

    GameWriter& m_game;
    std::vector<std::string>& m_errs;
};

} // namespace

// Sprites are appended to those the game already has, and the defects are applied independently,
// so either argument may be null.
void LoadSpritesJson(json_object* sprites, json_object* defects, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors)
{
    SpritesReader r(fileName, game, errors);
    if (sprites) r.Read(sprites);
    if (defects) r.Defects(defects);
}

} // namespace qvgame
