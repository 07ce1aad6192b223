// The game-data writer's texture pages and page entries: TPAG and TXTR laid
// out as the loader reads them, references from other chunks to entries,
// page data forms and the broken variants.
#include "tools/qvgame/GameWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Test view of a built file, with offsets counted from its start. The unnamed namespace keeps it
// apart from a type of the same name in another test source.
struct File {
    std::vector<uint8_t> data;

    uint32_t U32(size_t at) const
    {
        if (at + 4 > data.size()) {
            // Recorded without ending the test; the caller continues with 0.
            ADD_FAILURE() << "read past the end at " << at;
            return 0;
        }
        uint32_t v;
        memcpy(&v, data.data() + at, 4);
        return v;
    }
    // Page entry fields are signed 16-bit values, read in host byte order like U32().
    int16_t S16(size_t at) const
    {
        int16_t v = 0;
        if (at + 2 <= data.size()) memcpy(&v, data.data() + at, 2);
        else ADD_FAILURE() << "read past the end at " << at;
        return v;
    }
    // Body offset of the first chunk with this tag, 0 when none.
    uint32_t Body(const char* tag) const
    {
        // Steps over the 8-byte file header, then from chunk to chunk by tag, length and body. A
        // real body can't start before byte 16, which leaves 0 free to mean "not found"; an empty
        // file also gives 0.
        for (size_t at = 8; at + 8 <= data.size(); at += 8 + U32(at + 4))
            if (memcmp(data.data() + at, tag, 4) == 0) return uint32_t(at + 8);
        return 0;
    }
};

File Build(const std::string& json, std::vector<std::string>* errorsOut = nullptr)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    File f;
    // The directory doesn't exist on purpose. Image files are looked up beside the description, so
    // the missing-PNG case gets a predictable path in its message.
    if (qvgame::LoadGameJson(json, "/nowhere/g.json", g, errors)) g.Build(f.data, errors);
    if (errorsOut) {
        *errorsOut = errors;
    } else {
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        EXPECT_TRUE(errors.empty()) << all;
    }
    return f;
}

TEST(TextureChunk, PagesEntriesAndEmbeddedImagesAsTheLoaderReadsThem)
{
    // The first entry gives its fields the values 1 to 10 in stored order, so a swapped pair shows
    // up at once, and the second leaves out all it can to show the defaults.
    const File f = Build(R"({
        "texturePages": [
            {"rgba": "ff000080 00ff00ff", "width": 2, "height": 1, "flags": 1, "scale": 2, "groupPage": 5},
            {"external": true, "width": 64, "height": 32},
            {"rgba": "01020304", "width": 1, "height": 1, "encode": "png"}
        ],
        "texturePageEntries": [
            {"x": 1, "y": 2, "width": 3, "height": 4, "xOffset": 5, "yOffset": 6, "cropWidth": 7,
             "cropHeight": 8, "untrimmedWidth": 9, "untrimmedHeight": 10, "page": 1},
            {"width": 2, "height": 1}
        ],
        "embeddedImages": [{"name": "my_fallbacktexture", "entry": 1}]
    })");
    ASSERT_FALSE(f.data.empty());
    const uint32_t tpag = f.Body("TPAG"), txtr = f.Body("TXTR"), embi = f.Body("EMBI");
    ASSERT_NE(tpag, 0u);
    ASSERT_NE(txtr, 0u);
    ASSERT_NE(embi, 0u);
    EXPECT_LT(tpag, txtr) << "the page reader rewrites TPAG, so it must come first";

    ASSERT_EQ(f.U32(tpag), 2u);
    const uint32_t e0 = f.U32(tpag + 4), e1 = f.U32(tpag + 8);
    // An entry is eleven 16-bit fields, 22 bytes. The first ten hold 1 to 10, and the page index
    // follows at byte 20.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(f.S16(e0 + 2 * i), i + 1) << "field " << i;
    EXPECT_EQ(f.S16(e0 + 20), 1);
    // Crop and untrimmed sizes default to the stored size.
    const int16_t second[11] = {0, 0, 2, 1, 0, 0, 2, 1, 2, 1, 0};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(f.S16(e1 + 2 * i), second[i]) << "field " << i;

    ASSERT_EQ(f.U32(txtr), 3u);
    const uint32_t r0 = f.U32(txtr + 4), r1 = f.U32(txtr + 8), r2 = f.U32(txtr + 12);
    // A page record is seven words: flags, scale, data size, width, height, group page and the
    // file offset of the data.
    EXPECT_EQ(f.U32(r0), 1u);
    EXPECT_EQ(f.U32(r0 + 4), 2u);
    // A raw page has a 16-byte header (tag, width, height and a zero word) before its pixels: 2 *
    // 1 pixels of 4 bytes make the other 8.
    EXPECT_EQ(f.U32(r0 + 8), 16u + 8u);
    EXPECT_EQ(f.U32(r0 + 12), 2u);
    EXPECT_EQ(f.U32(r0 + 16), 1u);
    EXPECT_EQ(f.U32(r0 + 20), 5u);
    const uint32_t d0 = f.U32(r0 + 24);
    ASSERT_EQ(memcmp(f.data.data() + d0, "RAW ", 4), 0);
    EXPECT_EQ(f.U32(d0 + 4), 2u);
    EXPECT_EQ(f.U32(d0 + 8), 1u);
    EXPECT_EQ(f.U32(d0 + 12), 0u);
    // Pixels are stored in the order red, green, blue, alpha. The bytes ff 00 00 80 read as a
    // little-endian word give 0x800000FF.
    EXPECT_EQ(f.U32(d0 + 16), 0x800000FFu);
    EXPECT_EQ(f.U32(d0 + 20), 0xFF00FF00u);
    // External page: no data, the given size.
    EXPECT_EQ(f.U32(r1 + 8), 0u);
    EXPECT_EQ(f.U32(r1 + 12), 64u);
    EXPECT_EQ(f.U32(r1 + 16), 32u);
    EXPECT_EQ(f.U32(r1 + 24), 0u);
    // PNG page: the PNG signature, its size from the header.
    const uint32_t d2 = f.U32(r2 + 24);
    // The data must be longer than the 8-byte signature before its first bytes are looked at.
    ASSERT_GT(f.U32(r2 + 8), 8u);
    EXPECT_EQ(f.data[d2], 0x89);
    EXPECT_EQ(memcmp(f.data.data() + d2 + 1, "PNG", 3), 0);
    EXPECT_EQ(f.U32(r2 + 12), 1u);

    EXPECT_EQ(f.U32(embi), 1u);
    EXPECT_EQ(f.U32(embi + 4), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data.data() + f.U32(embi + 8)), "my_fallbacktexture");
    // The description names entry 1 by index; the file holds the offset of that entry, the same
    // value as in the TPAG table.
    EXPECT_EQ(f.U32(embi + 12), e1);
}

TEST(TextureChunk, AnotherChunkRefersToAnEntryByIndex)
{
    qvgame::GameWriter g;
    qvgame::TexturePageEntry a, b;
    a.x = 11;
    b.x = 22;
    qvgame::AddTexturePageEntry(g, a);
    // The returned index is the entry's position in the order of adding, so b gets 1.
    const uint32_t ib = qvgame::AddTexturePageEntry(g, b);
    qvgame::TexturePage page;
    page.data = qvgame::MakeRawPage(1, 1, {1, 2, 3, 4});
    qvgame::AddTexturePage(g, page);
    // The way a sprite writer points at its frames: a body with an entry
    // reference, resolved when the file is laid out.
    qvgame::RawChunk sprt{"SPRT", std::vector<uint8_t>(8, 0), {}, ""};
    EXPECT_TRUE(qvgame::ReferToTexturePageEntry(g, sprt, 4, ib));
    // Only entries 0 and 1 exist, so index 2 is refused.
    EXPECT_FALSE(qvgame::ReferToTexturePageEntry(g, sprt, 0, 2));
    // The chunk is copied into the writer, so its references have to be made before this line.
    g.chunks.push_back(sprt);
    std::vector<uint8_t> out;
    std::vector<std::string> errors;
    ASSERT_TRUE(g.Build(out, errors)) << (errors.empty() ? "" : errors[0]);
    File f{out};
    const uint32_t s = f.Body("SPRT");
    ASSERT_NE(s, 0u);
    EXPECT_EQ(f.U32(s), 0u);
    // Following the word at 4 leads to the entry itself, whose first field is x, set to 22 for b.
    EXPECT_EQ(f.S16(f.U32(s + 4)), 22);
    EXPECT_EQ(f.U32(s + 4), f.U32(f.Body("TPAG") + 8));
}

TEST(TextureChunk, BrokenFormsAreWrittenAsAsked)
{
    // Values above the signed 32-bit range can be written as hexadecimal strings. No error list is
    // passed, so an entry naming page 300 or a false count must be accepted as described.
    const File f = Build(R"({
        "texturePages": [
            {"rgba": "01020304", "width": 1, "height": 1, "dataOffset": "0xFFFFFF00", "dataSize": 99},
            {"external": true, "missing": true}
        ],
        "texturePageEntries": [{"width": 1, "height": 1, "offset": 7}, {"missing": true, "page": 300}],
        "textureDefects": {"pageCount": 1000, "entryCount": "0x40000000"}
    })");
    const uint32_t tpag = f.Body("TPAG"), txtr = f.Body("TXTR");
    // Only the count is replaced; the table behind it still has two words. 0x40000000 offsets of 4
    // bytes come to 2^32, which is 0 in 32-bit arithmetic.
    EXPECT_EQ(f.U32(tpag), 0x40000000u);
    // "offset" replaces the pointer in the table, while a missing entry leaves 0 in its place.
    EXPECT_EQ(f.U32(tpag + 4), 7u);
    EXPECT_EQ(f.U32(tpag + 8), 0u);
    EXPECT_EQ(f.U32(txtr), 1000u);
    const uint32_t r0 = f.U32(txtr + 4);
    // The record itself is where it should be; the false size and offset are inside it.
    EXPECT_EQ(f.U32(r0 + 8), 99u);
    EXPECT_EQ(f.U32(r0 + 24), 0xFFFFFF00u);
    EXPECT_EQ(f.U32(txtr + 8), 0u);
}

TEST(TextureChunk, DescriptionErrorsNameTheField)
{
    struct Case { const char* json; const char* error; };
    // Each text is the part of the message that must appear. A 1 by 1 page needs 1 * 1 * 4 bytes
    // and gets two, and 40000 is above 32767, the largest signed 16-bit value.
    const Case cases[] = {
        {R"({"texturePages": [{"rgba": "0102", "width": 1, "height": 1}]})", "texturePages[0].rgba: expected 4 bytes"},
        {R"({"texturePages": [{"rgba": "01020304"}]})", "texturePages[0]: an \"rgba\" page needs"},
        {R"({"texturePages": [{"external": true, "hex": "00"}]})", "texturePages[0]: give exactly one"},
        {R"({"texturePages": [{"png": "no-such.png"}]})", "cannot read \"/nowhere/no-such.png\""},
        {R"({"texturePageEntries": [{"x": 40000}]})", "texturePageEntries[0].x: does not fit 16 bits"},
        {R"({"texturePageEntries": [], "embeddedImages": [{"name": "a", "entry": 3}]})",
         "embedded image 0: there is no texture page entry 3"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        Build(c.json, &errors);
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        // With no error reported the joined text is empty, and the search fails the case too.
        EXPECT_NE(all.find(c.error), std::string::npos) << c.json << "\n" << all;
    }
}

} // namespace
