/*
 * Turns the texture pages, page entries and embedded images held in `game.textures` into chunk
 * bodies. The lists are filled from a JSON description or through the Add functions, and
 * BuildTextureChunks then serializes them. File offsets are not known at that stage, so a
 * reference is written as a 0 word and its place noted beside the body: `bodyRefs` for targets in
 * the same chunk, `chunkRefs` for TPAG entries, `stringRefs` for names. Entries must be added
 * before anything refers to one, because an entry's place depends on how many there are.
 */
#include "tools/qvgame/TextureChunk.h"
#include "tools/qvgame/ChunkBytes.h"

#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/JsonFields.h"

#include <json-c/json.h>
#include <png.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qvgame {

namespace {

// Must equal the eleven 16-bit fields BuildTextureChunks writes per entry (11 * 2), since
// EntryPlace computes places from it instead of looking them up.
constexpr uint32_t kEntryBytes = 22;
constexpr uint32_t kPageRecordBytes = 28;

// Aligns to the body's own start: a 30-byte body grows to 32, and a length already divisible by 4
// stays as it is.
void Pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}
// Each byte is widened before the shift, as a plain int would overflow for a first byte of 0x80 or
// more.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Copies through memcpy because `p` need not be aligned for a 32-bit read.
uint32_t Le32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The size an image's header gives, for the record's width and height.
bool HeaderSize(const std::vector<uint8_t>& d, int32_t& w, int32_t& h)
{
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A PNG starts with the 8-byte signature, then the IHDR chunk: length at 8, type at 12,
    // big-endian width at 16 and height at 20. Hence 24 bytes are the least that can be read.
    if (d.size() >= 24 && memcmp(d.data(), png, 8) == 0 && memcmp(d.data() + 12, "IHDR", 4) == 0) {
        w = int32_t(Be32(d.data() + 16));
        h = int32_t(Be32(d.data() + 20));
        return true;
    }
    if (d.size() >= 16 && memcmp(d.data(), "RAW ", 4) == 0) {
        w = int32_t(Le32(d.data() + 4));
        h = int32_t(Le32(d.data() + 8));
        return true;
    }
    // `w` and `h` are left untouched, so the caller's defaults stand.
    return false;
}

// Body offset of TPAG entry i: after the count and the reference list.
uint32_t EntryPlace(const TextureData& t, uint32_t i)
{
    // With 3 entries, entry 1 lies at 4 + 12 + 22 = 38. The whole reference list comes first, so
    // one more entry moves every place by 4. This has to agree with the layout BuildTextureChunks
    // writes.
    return 4 + 4 * uint32_t(t.entries.size()) + kEntryBytes * i;
}

} // namespace

// The pixel count is not compared with the size here; the JSON reader does that before calling. A
// 2 x 1 page gives 16 header bytes and 8 pixel bytes.
std::vector<uint8_t> MakeRawPage(int32_t width, int32_t height, const std::vector<uint8_t>& rgba)
{
    std::vector<uint8_t> b = {'R', 'A', 'W', ' '};
    Put32(b, uint32_t(width));
    Put32(b, uint32_t(height));
    Put32(b, 0);
    b.insert(b.end(), rgba.begin(), rgba.end());
    return b;
}

std::vector<uint8_t> MakePngPage(int32_t width, int32_t height, const std::vector<uint8_t>& rgba)
{
    // libpng gets just a pointer and reads as many rows as the header says, so the buffer length
    // has to match beforehand.
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) return {};
    png_image image;
    // libpng's simplified API requires the control structure to be zeroed before the version is
    // set.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer this call just computes the size needed; the second call writes the image. A
    // row stride of 0 means tightly packed rows.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    // The second call sets `size` to the bytes really written.
    out.resize(size);
    return out;
}

// Pages are appended, so an index handed out earlier stays valid; it is the number an entry's
// `page` field holds.
uint32_t AddTexturePage(GameWriter& game, TexturePage page)
{
    game.textures.pages.push_back(std::move(page));
    return uint32_t(game.textures.pages.size() - 1);
}

uint32_t AddTexturePageEntry(GameWriter& game, const TexturePageEntry& entry)
{
    game.textures.entries.push_back(entry);
    return uint32_t(game.textures.entries.size() - 1);
}

bool ReferToTexturePageEntry(const GameWriter& game, RawChunk& out, uint32_t at, uint32_t index)
{
    // Checked against the real number of entries, not against `entryCountWord`, which may be
    // deliberately different.
    if (index >= game.textures.entries.size()) return false;
    out.chunkRefs.push_back({at, "TPAG", EntryPlace(game.textures, index)});
    return true;
}

bool BuildTextureChunks(const GameWriter& game, std::vector<RawChunk>& out, std::vector<std::string>& errors)
{
    const TextureData& t = game.textures;
    // Errors may already be in the list from earlier steps; just those added here make the result
    // false.
    const size_t errorsBefore = errors.size();
    if (!t.entries.empty() || !t.pages.empty() || t.entryCountWord) {
        RawChunk c;
        c.tag = "TPAG";
        c.before = "SCPT";
        const uint32_t n = uint32_t(t.entries.size());
        // The override changes this word alone. The reference list and the entries still follow
        // the real count, so EntryPlace remains right.
        Put32(c.body, t.entryCountWord.value_or(n));
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const TexturePageEntry& e = t.entries[i];
            // Taken before the fields are appended, so it is the entry's first byte.
            const uint32_t place = uint32_t(c.body.size());
            for (int16_t f : {e.x, e.y, e.width, e.height, e.xOffset, e.yOffset, e.cropWidth, e.cropHeight,
                              e.untrimmedWidth, e.untrimmedHeight, e.page})
                Put16(c.body, f);
            // A given word wins over `missing`. A missing entry keeps its 0 reference, but its 22
            // bytes are still written, so later entries do not move.
            if (e.offsetWord) Set32(c.body, 4 + 4 * i, *e.offsetWord);
            else if (!e.missing) c.bodyRefs.push_back({4 + 4 * i, place});
        }
        // An odd number of entries ends off a 4-byte boundary: one entry gives 4 + 4 + 22 = 30
        // bytes, padded to 32.
        Pad4(c.body);
        out.push_back(std::move(c));
    }
    if (!t.pages.empty() || t.pageCountWord) {
        RawChunk c;
        c.tag = "TXTR";
        c.before = "SCPT";
        const uint32_t n = uint32_t(t.pages.size());
        Put32(c.body, t.pageCountWord.value_or(n));
        for (uint32_t i = 0; i < n; ++i) Put32(c.body, 0);
        const uint32_t records = uint32_t(c.body.size());
        // Zeroed records mean that a page without data or an override keeps 0 as its data
        // reference at offset 24.
        c.body.resize(records + size_t(kPageRecordBytes) * n, 0);
        for (uint32_t i = 0; i < n; ++i) {
            const TexturePage& p = t.pages[i];
            const uint32_t rec = records + kPageRecordBytes * i;
            if (!p.missing) c.bodyRefs.push_back({4 + 4 * i, rec});
            // Kept when HeaderSize does not recognise the data; a width or height given for the
            // page overrides either result.
            int32_t w = 1, h = 1;
            HeaderSize(p.data, w, h);
            if (p.data.size() > 0xFFFFFFFFu) {
                errors.push_back("texture page " + std::to_string(i) + ": the image data is too large");
                continue;
            }
            Set32(c.body, rec + 0, p.flags);
            Set32(c.body, rec + 4, p.scale);
            Set32(c.body, rec + 8, p.dataSizeWord.value_or(uint32_t(p.data.size())));
            Set32(c.body, rec + 12, uint32_t(p.width.value_or(w)));
            Set32(c.body, rec + 16, uint32_t(p.height.value_or(h)));
            Set32(c.body, rec + 20, p.groupPage);
            if (p.dataOffsetWord) Set32(c.body, rec + 24, *p.dataOffsetWord);
        }
        // Image data goes in a second pass because the records must be contiguous. With two pages
        // they end at 4 + 8 + 56 = 68, where the first image starts.
        for (uint32_t i = 0; i < n; ++i) {
            const TexturePage& p = t.pages[i];
            if (p.data.empty()) continue;
            Pad4(c.body);
            // Noted after the padding, so the reference points at the image's first byte. With an
            // override the data is still stored, but the record does not point to it.
            if (!p.dataOffsetWord)
                c.bodyRefs.push_back({records + kPageRecordBytes * i + 24, uint32_t(c.body.size())});
            c.body.insert(c.body.end(), p.data.begin(), p.data.end());
        }
        Pad4(c.body);
        out.push_back(std::move(c));
    }
    if (!t.embedded.empty()) {
        RawChunk c;
        c.tag = "EMBI";
        c.before = "SCPT";
        const uint32_t n = uint32_t(t.embedded.size());
        Put32(c.body, 1);
        Put32(c.body, n);
        for (uint32_t i = 0; i < n; ++i) {
            // After the version and count words, each image takes 8 bytes: the name reference at 8
            // + 8 * i, the entry reference at 12 + 8 * i.
            c.stringRefs.push_back({8 + 8 * i, t.embedded[i].name});
            Put32(c.body, 0);
            Put32(c.body, 0);
            if (!ReferToTexturePageEntry(game, c, 12 + 8 * i, t.embedded[i].entry))
                errors.push_back("embedded image " + std::to_string(i) + ": there is no texture page entry " +
                                 std::to_string(t.embedded[i].entry));
        }
        out.push_back(std::move(c));
    }
    return errors.size() == errorsBefore;
}

namespace {

// Appends what it reads to the game's lists and reports problems through the error list, carrying
// on with the next element so one run can show several mistakes.
class TexturesReader : JsonFields {
public:
    TexturesReader(const std::string& file, GameWriter& game, std::vector<std::string>& errors)
        : JsonFields(file, errors), m_game(game)
    {
    }

    void Pages(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("texturePages", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "texturePages[" + std::to_string(i) + "]";
            TexturePage page;
            if (Keys(o, p, {"png", "rgba", "hex", "external", "encode", "width", "height", "flags", "scale",
                            "groupPage", "missing", "dataOffset", "dataSize"}))
                Page(o, p, page);
            // Added even when its description was faulty, so later pages keep the indices that
            // entries use.
            m_game.textures.pages.push_back(std::move(page));
        }
    }

    void Entries(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("texturePageEntries", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "texturePageEntries[" + std::to_string(i) + "]";
            TexturePageEntry e;
            if (Keys(o, p, {"x", "y", "width", "height", "xOffset", "yOffset", "cropWidth", "cropHeight",
                            "untrimmedWidth", "untrimmedHeight", "page", "missing", "offset"})) {
                Short(o, p, "x", e.x);
                Short(o, p, "y", e.y);
                Short(o, p, "width", e.width);
                Short(o, p, "height", e.height);
                Short(o, p, "xOffset", e.xOffset);
                Short(o, p, "yOffset", e.yOffset);
                // The order matters: crop defaults to the size just read, and untrimmed to the
                // crop just read. Width 16 with cropWidth 20 gives untrimmedWidth 20.
                e.cropWidth = e.width, e.cropHeight = e.height;
                Short(o, p, "cropWidth", e.cropWidth);
                Short(o, p, "cropHeight", e.cropHeight);
                e.untrimmedWidth = e.cropWidth, e.untrimmedHeight = e.cropHeight;
                Short(o, p, "untrimmedWidth", e.untrimmedWidth);
                Short(o, p, "untrimmedHeight", e.untrimmedHeight);
                Short(o, p, "page", e.page);
                Bool(o, p, "missing", e.missing);
                OptWord(o, p, "offset", e.offsetWord);
            }
            m_game.textures.entries.push_back(e);
        }
    }

    void Embedded(json_object* list)
    {
        if (!json_object_is_type(list, json_type_array)) {
            Error("embeddedImages", "expected an array");
            return;
        }
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object* o = json_object_array_get_idx(list, i);
            const std::string p = "embeddedImages[" + std::to_string(i) + "]";
            EmbeddedImage image;
            if (Keys(o, p, {"name", "entry"})) {
                Text(o, p, "name", image.name);
                std::optional<uint32_t> entry;
                OptWord(o, p, "entry", entry);
                // Whether the entry exists is checked when the chunk is built, so images may be
                // read before their entries.
                image.entry = entry.value_or(0);
            }
            m_game.textures.embedded.push_back(std::move(image));
        }
    }

    void Defects(json_object* o)
    {
        if (!Keys(o, "textureDefects", {"pageCount", "entryCount"})) return;
        OptWord(o, "textureDefects", "pageCount", m_game.textures.pageCountWord);
        OptWord(o, "textureDefects", "entryCount", m_game.textures.entryCountWord);
    }

private:
    void Page(json_object* o, const std::string& p, TexturePage& page)
    {
        json_object* png = Member(o, "png");
        json_object* rgba = Member(o, "rgba");
        json_object* hex = Member(o, "hex");
        bool external = false;
        Bool(o, p, "external", external);
        // `external` counts as a source when true, so "external": false beside "png" is accepted.
        if ((png != nullptr) + (rgba != nullptr) + (hex != nullptr) + external != 1) {
            Error(p, "give exactly one of \"png\", \"rgba\", \"hex\" and \"external\"");
            return;
        }
        // For "rgba" these also describe the pixels; for the other sources they just override the
        // record's size.
        std::optional<int64_t> w, h;
        if (json_object* v = Member(o, "width")) w = AsInt(v, p + ".width");
        if (json_object* v = Member(o, "height")) h = AsInt(v, p + ".height");
        if (w) page.width = int32_t(*w);
        if (h) page.height = int32_t(*h);
        std::string encode = "raw";
        Text(o, p, "encode", encode);
        if (Member(o, "encode") && !rgba) Error(p + ".encode", "only \"rgba\" pages are encoded");
        if (png) {
            std::string name;
            Text(o, p, "png", name);
            const std::string path = (!name.empty() && name[0] == '/') ? name : Folder() + name;
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                Error(p + ".png", "cannot read \"" + path + "\"");
            } else {
                std::ostringstream ss;
                ss << in.rdbuf();
                const std::string s = ss.str();
                page.data.assign(s.begin(), s.end());
            }
        } else if (hex) {
            if (!json_object_is_type(hex, json_type_string)) Error(p + ".hex", "expected a text");
            else HexBytes(json_object_get_string(hex), p + ".hex", page.data);
        } else if (rgba) {
            std::vector<uint8_t> pixels;
            if (!json_object_is_type(rgba, json_type_string)) {
                Error(p + ".rgba", "expected a text");
                return;
            }
            if (!HexBytes(json_object_get_string(rgba), p + ".rgba", pixels)) return;
            // The upper limit keeps the byte count within 32 bits: 32767 * 32767 * 4 = 4294705156.
            if (!w || !h || *w <= 0 || *h <= 0 || *w > 0x7FFF || *h > 0x7FFF) {
                Error(p, "an \"rgba\" page needs a positive \"width\" and \"height\"");
                return;
            }
            if (pixels.size() != size_t(*w) * size_t(*h) * 4) {
                Error(p + ".rgba", "expected " + std::to_string(*w * *h * 4) + " bytes, got " +
                                       std::to_string(pixels.size()));
                return;
            }
            if (encode == "raw") page.data = MakeRawPage(int32_t(*w), int32_t(*h), pixels);
            else if (encode == "png") page.data = MakePngPage(int32_t(*w), int32_t(*h), pixels);
            else Error(p + ".encode", "expected \"raw\" or \"png\"");
        }
        std::optional<uint32_t> word;
        OptWord(o, p, "flags", word);
        page.flags = word.value_or(0);
        // OptWord leaves its target alone when the key is absent, so without the reset a page with
        // flags 1 and no scale would get scale 1.
        word.reset();
        OptWord(o, p, "scale", word);
        page.scale = word.value_or(0);
        word.reset();
        OptWord(o, p, "groupPage", word);
        page.groupPage = word.value_or(0);
        Bool(o, p, "missing", page.missing);
        OptWord(o, p, "dataOffset", page.dataOffsetWord);
        OptWord(o, p, "dataSize", page.dataSizeWord);
    }

    void Short(json_object* o, const std::string& p, const char* key, int16_t& out)
    {
        json_object* v = Member(o, key);
        // An absent key keeps the value already in `out`, which is how the chained defaults in
        // Entries work.
        if (!v) return;
        auto i = AsInt(v, p + "." + key);
        if (!i) return;
        if (*i < -32768 || *i > 32767) Error(p + "." + key, "does not fit 16 bits");
        else out = int16_t(*i);
    }

    void OptWord(json_object* o, const std::string& p, const char* key, std::optional<uint32_t>& out)
    {
        json_object* v = Member(o, key);
        if (!v) return;
        auto i = AsInt(v, p + "." + key);
        if (!i) return;
        // Accepts signed and unsigned spellings of a word: -1 and 4294967295 both store
        // 0xFFFFFFFF. The `ll` suffix matters, since negating an unsigned 32-bit 0x80000000 would
        // give a positive number.
        if (*i < -0x80000000ll || *i > 0xFFFFFFFFll) Error(p + "." + key, "does not fit 32 bits");
        else out = uint32_t(*i);
    }

    bool HexBytes(const std::string& text, const std::string& p, std::vector<uint8_t>& out)
    {
        // Whitespace is dropped before pairing, so "0a 1 b" reads as the bytes 10 and 27.
        std::string digits;
        for (char c : text)
            if (!isspace(static_cast<unsigned char>(c))) digits += c;
        if (digits.size() % 2) {
            Error(p, "odd number of hexadecimal digits");
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            // Both digits are tested first because strtol alone would accept a sign, as in "-1",
            // or return 0 for letters that are not digits.
            if (!isxdigit(static_cast<unsigned char>(digits[i])) || !isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
                Error(p, "bad hexadecimal digits \"" + digits.substr(i, 2) + "\"");
                return false;
            }
            out.push_back(uint8_t(strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
        }
        return true;
    }

    GameWriter& m_game;
};

} // namespace

void LoadTexturesJson(json_object* pages, json_object* entries, json_object* embedded, json_object* defects,
                      const std::string& fileName, GameWriter& game, std::vector<std::string>& errors)
{
    // The order of these calls is free: no reader checks an index against another list.
    TexturesReader r(fileName, game, errors);
    if (pages) r.Pages(pages);
    if (entries) r.Entries(entries);
    if (embedded) r.Embedded(embedded);
    if (defects) r.Defects(defects);
}

} // namespace qvgame
