// The SHDR chunk's entries on writer-made files: what is read, and the
// broken lists that refuse the file.
#include "graphics/shader/ShaderEntries.h"
#include "graphics/shader/ShaderReflection.h"
#include "tools/qvgame/GameWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// Builds game files from JSON, opens them and checks what ReadShaderEntries and CopyErrorText
// return. Build gives the image bytes, Opened keeps them beside the GameData that reads them, and
// the fault cases patch words in place after Open has accepted the file, so a refusal comes from
// the entry reader. Build's check is non-fatal: on bad JSON it returns an empty vector, and the
// tests stop at their own check of shdr.
std::vector<uint8_t> Build(const std::string& json)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> out;
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(out, errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    return out;
}

// GameData reads straight from bytes, so a later Set is visible through data, and bytes must not
// be resized while it is open. The destructor body closes data before the members are destroyed.
// gtest's ASSERT macros cannot be used in a constructor, hence the EXPECTs here.
struct Opened {
    std::vector<uint8_t> bytes;
    GameData data;
    const GameChunk* shdr = nullptr;
    explicit Opened(std::vector<uint8_t> b) : bytes(std::move(b))
    {
        EXPECT_EQ(data.Open(bytes.data(), uint32_t(bytes.size())), GameData::Status::Ok);
        shdr = data.Find(ChunkTag("SHDR"));
        EXPECT_NE(shdr, nullptr);
    }
    ~Opened() { data.Close(); }
    // Offsets count from the start of the file and are not checked: at + 4 must not exceed
    // bytes.size(). memcpy allows unaligned offsets.
    void Set(uint64_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
    uint32_t Get(uint64_t at) const
    {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    }
};

const char* kGame = R"J({ "shaders": [
  { "name": "sh_a", "type": 3, "attributes": ["in_Position", "in_Colour"],
    "vertex": { "program": "dcl_output_siv o0.xyzw, position\nmov o0.xyzw, l(0.0, 0.0, 0.0, 1.0)\nret\n",
                "outputs": [{"semantic": "SV_POSITION", "systemValue": 1}] },
    "pixel": { "program": "dcl_output o0.xyzw\nmov o0.xyzw, l(1.0, 0.0, 0.0, 1.0)\nret\n",
               "outputs": [{"semantic": "SV_TARGET"}] } },
  { "missing": true },
  { "name": "sh_b", "pixelError": "bad pixel code", "extended": {"version": 1, "targets": [1, 2, 3, 4, 5, 6, 7, 8]} }
]})J";

} // namespace

TEST(ShaderEntries, ReadsEntriesBlocksAndErrorTexts)
{
    Opened f(Build(kGame));
    ASSERT_NE(f.shdr, nullptr);
    std::vector<std::optional<graphics::ShaderEntry>> entries;
    std::string why;
    ASSERT_TRUE(graphics::ReadShaderEntries(ChunkView(f.data, *f.shdr), &entries, &why)) << why;
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_TRUE(entries[0]);
    EXPECT_STREQ(entries[0]->name, "sh_a");
    EXPECT_EQ(entries[0]->type, 3u);
    EXPECT_FALSE(entries[0]->extended);
    ASSERT_EQ(entries[0]->attributes.size(), 2u);
    EXPECT_STREQ(entries[0]->attributes[1], "in_Colour");
    graphics::ShaderReflection r;
    // Block offsets are relative to the file, so the reader's limit is what remains of the file
    // after the block's start.
    uint32_t at = entries[0]->pixelBlock;
    EXPECT_TRUE(graphics::ReadStageBlock(f.data.Base() + at, f.data.Size() - at, &r, &why)) << why;
    // A missing shader keeps its place as an empty optional, so sh_b stays at index 2.
    EXPECT_FALSE(entries[1]);
    ASSERT_TRUE(entries[2]);
    EXPECT_TRUE(entries[2]->extended);
    EXPECT_EQ(entries[2]->version, 1u);
    EXPECT_EQ(entries[2]->furtherTargets[7], 8u);
    // Offset 0 stands for a stage the entry does not have.
    EXPECT_EQ(entries[2]->vertexBlock, 0u);
    // For a stage that failed to compile, the block offset leads to the error text instead of a
    // container.
    EXPECT_EQ(graphics::CopyErrorText(f.data, entries[2]->pixelBlock), "bad pixel code");
    EXPECT_EQ(graphics::CopyErrorText(f.data, entries[2]->pixelBlock, 3), "bad");
    EXPECT_EQ(graphics::CopyErrorText(f.data, 0xFFFFFFF0u), "");
}

// Each fault of the entry list refuses the chunk.
TEST(ShaderEntries, BrokenListsAreRefused)
{
    struct Case {
        const char* what;
        // body is the offset of the entry count; entry is the offset of entry 0, read before the
        // fault is applied.
        std::function<void(Opened&, uint32_t body, uint32_t entry)> fault;
        const char* says = "";   // a part of the refusal, when the entry's name was read
    };
    // The word at body is the count, and the entry offsets follow: body + 4 for entry 0, body + 12
    // for entry 2. Within an entry, +0 is the name's offset, +40 the attribute count and +44 the
    // first attribute name. The huge counts probe size arithmetic: 0x40000000 * 4 is 2^32, which
    // is 0 in 32 bits.
    const Case cases[] = {
        {"count past the chunk", [](Opened& f, uint32_t body, uint32_t) { f.Set(body, 0x40000000); }},
        {"entry past the file", [](Opened& f, uint32_t body, uint32_t) { f.Set(body + 4, uint32_t(f.bytes.size() - 8)); }},
        {"name outside the file", [](Opened& f, uint32_t, uint32_t e) { f.Set(e, 0xFFFFFFF0u); }},
        {"name not a string", [](Opened& f, uint32_t, uint32_t e) { f.Set(e, e + 4); }},
        {"attribute count", [](Opened& f, uint32_t, uint32_t e) { f.Set(e + 40, 0x3FFFFFFF); },
         "shader 0 (\"sh_a\")"},
        {"attribute name", [](Opened& f, uint32_t, uint32_t e) { f.Set(e + 44, 7); }, "shader 0 (\"sh_a\")"},
        {"extended past the file", [](Opened& f, uint32_t body, uint32_t) {
             // Fetched first because the next line overwrites the offset of the real entry.
             uint32_t e2 = f.Get(body + 12);
             f.Set(body + 12, uint32_t(f.bytes.size() - 44));   // the 11 words fit, the version does not
             // The real entry's name offset is reused so that the name is valid and reading gets
             // as far as the version.
             f.Set(uint32_t(f.bytes.size() - 44), f.Get(e2));
             f.Set(uint32_t(f.bytes.size() - 40), 0x80000000u);
             // With no attributes, the version would start at size - 44 + 44, exactly the end of
             // the file.
             f.Set(uint32_t(f.bytes.size() - 4), 0);
         }},
    };
    for (const Case& c : cases) {
        // Each case damages its image, so each one starts from a new file.
        Opened f(Build(kGame));
        ASSERT_NE(f.shdr, nullptr);
        uint32_t body = f.shdr->body;
        c.fault(f, body, f.Get(body + 4));
        std::vector<std::optional<graphics::ShaderEntry>> entries;
        std::string why;
        EXPECT_FALSE(graphics::ReadShaderEntries(ChunkView(f.data, *f.shdr), &entries, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        // With the default empty says, find returns 0 and any message passes.
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
}

// A text that runs to the end of the image is cut there.
TEST(ShaderEntries, ErrorTextWithoutTerminatorStopsAtTheEnd)
{
    // The outer size 12 is the inner chunk's 8-byte header plus its 4 bytes of text, so the file
    // is 20 bytes long, the text starts at 16 and no zero byte follows it.
    std::vector<uint8_t> b = {'F', 'O', 'R', 'M', 12, 0, 0, 0, 'Z', 'Z', 'Z', 'Z', 4, 0, 0, 0, 'o', 'o', 'p', 's'};
    GameData d;
    ASSERT_EQ(d.Open(b.data(), uint32_t(b.size())), GameData::Status::Ok);
    EXPECT_EQ(graphics::CopyErrorText(d, 16), "oops");
    EXPECT_EQ(graphics::CopyErrorText(d, 19), "s");
    // Offset 20 is one past the last byte, which gives an empty text, not an error.
    EXPECT_EQ(graphics::CopyErrorText(d, 20), "");
    d.Close();
}
