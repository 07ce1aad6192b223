// The game-data writer's shaders: the SHDR chunk as described, the stage
// blocks read back by the engine's reader and translated, error texts,
// extended entries, and the broken forms.
#include "graphics/shader/ShaderReflection.h"
#include "graphics/shader/ShaderTranslate.h"
#include "tools/qvgame/GameWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "tests/TestPath.h"

namespace {

// Test view of a built game file. Find() locates the SHDR body and stores it in shdr, so it has to
// succeed before Entry() gives a meaningful answer. U32() and Text() take offsets from the start
// of the file, which is also how the offsets stored in the chunk are written, so a value that was
// read can be passed straight back in.
struct File {
    std::vector<uint8_t> data;
    uint32_t shdr = 0;   // body offset

    uint32_t U32(size_t at) const
    {
        // The failure recorded here doesn't stop the test: the caller gets 0 and carries on, so
        // one bad offset can lead to further mismatches below it. The bound is on all four bytes:
        // in a 10-byte file, offset 6 is the last readable one.
        if (at + 4 > data.size()) {
            ADD_FAILURE() << "read past the end at " << at;
            return 0;
        }
        uint32_t v;
        // Copying avoids a misaligned read, since an offset may be any byte position. The bytes
        // are taken in host order, so the expected values assume a little-endian machine.
        memcpy(&v, data.data() + at, 4);
        return v;
    }
    std::string Text(uint32_t at) const
    {
        // Offset 0 is the file header and stands for "nothing here" in the entries, so it is never
        // text. The bracketed results are returned instead of failing, and show up in the caller's
        // comparison.
        if (at == 0 || at >= data.size()) return "<bad>";
        // The terminator is looked for only within the file, which keeps the string constructor on
        // the next lines from running past the buffer.
        const void* end = memchr(data.data() + at, 0, data.size() - at);
        if (!end) return "<unterminated>";
        return std::string(reinterpret_cast<const char*>(data.data() + at));
    }
    bool Find()
    {
        // The word at 4 must count everything after the 8-byte header. The length test comes first
        // so that an empty file, left by a failed build, returns false without a read failure; the
        // 64-bit 8 keeps a huge size word from wrapping round to a match.
        if (data.size() < 8 || U32(4) + 8ull != data.size()) return false;
        // Each chunk is a 4-byte tag, a 4-byte body length and the body, so the step is 8 plus
        // that length.
        for (size_t at = 8; at + 8 <= data.size(); at += 8 + U32(at + 4))
            if (memcmp(data.data() + at, "SHDR", 4) == 0) {
                shdr = uint32_t(at + 8);
                return true;
            }
        return false;
    }
    // The body starts with the entry count, followed by one file offset per entry. Entry 2, for
    // example, has its offset at shdr + 12.
    uint32_t Entry(uint32_t i) const { return U32(shdr + 4 + 4 * i); }
};

// Loads the description and lays out the file. With errorsOut the caller judges the messages;
// without it, any message fails the test, so a plain Build(json) also asserts that the description
// was accepted.
File Build(const std::string& json, std::vector<std::string>* errorsOut = nullptr)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    File f;
    // A description that fails to load is never laid out, so data stays empty and Find() returns
    // false.
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(f.data, errors);
    if (errorsOut) *errorsOut = errors;
    else {
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        EXPECT_TRUE(errors.empty()) << all;
    }
    return f;
}

// The vertex and pixel members of one shader, without enclosing braces, to be spliced into a
// shader object. The J delimiter is required: program lines such as "mov r0.w, l(1.0)" contain a
// parenthesis followed by a quote, which would end a plain raw string. The two stages also cover
// both spellings of a program (list of lines, single string) and of systemValue (name, number).
// The variable gives no size on purpose, since the test checks the default; cb0[16] to cb0[19] are
// the fifth of its five matrices, at four registers each.
const char* kPair = R"J(
  "vertex": {
    "program": ["dcl_constantbuffer cb0[20], immediateIndexed", "dcl_input v0.xyz", "dcl_input v1.xy",
                "dcl_output_siv o0.xyzw, position", "dcl_output o1.xy", "dcl_temps 1",
                "mov r0.xyz, v0.xyz", "mov r0.w, l(1.0)",
                "dp4 o0.x, r0.xyzw, cb0[16].xyzw", "dp4 o0.y, r0.xyzw, cb0[17].xyzw",
                "dp4 o0.z, r0.xyzw, cb0[18].xyzw", "dp4 o0.w, r0.xyzw, cb0[19].xyzw",
                "mov o1.xy, v1.xy", "ret"],
    "inputs": [{"semantic": "POSITION", "register": 0, "mask": "xyz"},
               {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
    "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "register": 0, "mask": "xyzw", "readMask": 0},
                {"semantic": "TEXCOORD", "register": 1, "mask": "xy", "readMask": "zw"}],
    "buffers": [{"name": "Matrices", "slot": 0, "size": 320,
                 "variables": [{"name": "qv_Matrices", "offset": 0, "typeCode": 5, "columns": 4, "rows": 4, "elements": 5}]}]
  },
  "pixel": {
    "program": "dcl_sampler s0, mode_default\ndcl_resource_texture2d (float,float,float,float) t0\ndcl_input_ps linear v1.xy\ndcl_output o0.xyzw\nsample o0.xyzw, v1.xy, t0.xyzw, s0\nret\n",
    "inputs": [{"semantic": "SV_POSITION", "systemValue": 1, "register": 0, "mask": "xyzw", "readMask": 0},
               {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
    "outputs": [{"semantic": "SV_TARGET", "register": 0, "mask": "xyzw", "readMask": 0}],
    "samplers": [{"name": "qv_BaseTexture", "slot": 0}]
  })J";

} // namespace

TEST(ShaderChunk, EntriesBlocksErrorTextsAndExtendedEntries)
{
    // One shader per entry form: complete with both stages, error text in place of a stage,
    // missing, extended with targets, and extended with version 0. The checks below address them
    // by position, so a new shader belongs at the end.
    std::string json = std::string(R"J({ "shaders": [
  { "name": "sh_tex", "type": 1, "attributes": ["in_Position", "in_TextureCoord"], )J") + kPair + R"J( },
  { "name": "sh_broken", "vertexError": "error X3000: syntax error" },
  { "missing": true },
  { "name": "sh_ext", "type": 2, "extended": {"version": 1, "targets": [100, 4, 0, 0, 7, 8]}, "pixelError": "no" },
  { "name": "sh_old_ext", "extended": {"version": 0} }
]})J";
    File f = Build(json);
    ASSERT_TRUE(f.Find());
    ASSERT_EQ(f.U32(f.shdr), 5u);
    // A missing shader still counts towards the five and keeps its place in the table, with a zero
    // offset.
    EXPECT_EQ(f.Entry(2), 0u);

    uint32_t e = f.Entry(0);
    EXPECT_EQ(f.Text(f.U32(e)), "sh_tex");
    EXPECT_EQ(f.U32(e + 4), 1u);
    // Words 2 to 7, bytes 8 to 31, lie between the type and the two stage offsets and are zero for
    // a shader with ordinary stages.
    for (int w = 2; w < 8; ++w) EXPECT_EQ(f.U32(e + 4 * w), 0u) << w;
    ASSERT_EQ(f.U32(e + 40), 2u);
    EXPECT_EQ(f.Text(f.U32(e + 44)), "in_Position");
    EXPECT_EQ(f.Text(f.U32(e + 48)), "in_TextureCoord");
    // The stage offsets are adjacent words: vertex at 32, pixel at 36. Each block goes through the
    // engine's own reader, and the bytecode that comes out goes to the translator, so writer and
    // loader are checked against each other.
    for (int st = 0; st < 2; ++st) {
        uint32_t at = f.U32(e + 32 + 4 * st);
        ASSERT_GT(at, 0u);
        graphics::ShaderReflection r;
        std::string why;
        // The reader is given everything up to the end of the file, not the length of this block.
        ASSERT_TRUE(graphics::ReadStageBlock(f.data.data() + at, f.data.size() - at, &r, &why)) << why;
        graphics::TranslatedShader t;
        auto stage = st == 0 ? graphics::ShaderStage::Vertex : graphics::ShaderStage::Pixel;
        EXPECT_TRUE(graphics::TranslateShader(stage, r.bytecode.data(), r.bytecode.size(), &t, &why)) << why;
        if (st == 0) {
            ASSERT_EQ(r.variables.size(), 1u);
            EXPECT_EQ(r.variables[0].name, "qv_Matrices");
            // 5 elements of 4 by 4 floats at 4 bytes each: 5 * 64 = 320, the same as the buffer's
            // declared size.
            EXPECT_EQ(r.variables[0].size, 320u) << "default size of 5 float4x4";
            EXPECT_EQ(r.inputs.size(), 2u);
        } else {
            ASSERT_EQ(r.samplers.size(), 1u);
            EXPECT_EQ(r.samplers[0].name, "qv_BaseTexture");
            EXPECT_TRUE(t.glsl.find("qv_Tex0") != std::string::npos);
        }
    }

    e = f.Entry(1);
    EXPECT_EQ(f.Text(f.U32(e)), "sh_broken");
    // The stage word holds the offset of a text here, where sh_tex has the offset of a block. The
    // pixel stage was not described, so its word is 0.
    EXPECT_EQ(f.Text(f.U32(e + 32)), "error X3000: syntax error");
    EXPECT_EQ(f.U32(e + 36), 0u);
    EXPECT_EQ(f.U32(e + 40), 0u);

    e = f.Entry(3);
    // An extended entry has the top bit of its type word set: type 2 becomes 0x80000002. The last
    // shader gives no type and so has the bit alone.
    EXPECT_EQ(f.U32(e + 4), 0x80000002u);
    EXPECT_EQ(f.U32(e + 32), 0u);
    EXPECT_EQ(f.Text(f.U32(e + 36)), "no");
    EXPECT_EQ(f.U32(e + 44), 1u);   // version after no attributes
    // Six targets were given; the entry always being read as eight words here, the last two must
    // come out as zero.
    const uint32_t targets[] = {100, 4, 0, 0, 7, 8, 0, 0};
    for (int w = 0; w < 8; ++w) EXPECT_EQ(f.U32(e + 48 + 4 * w), targets[w]) << w;

    e = f.Entry(4);
    EXPECT_EQ(f.U32(e + 4), 0x80000000u);
    EXPECT_EQ(f.U32(e + 44), 0u);   // version 0: nothing follows
    EXPECT_EQ(f.U32(f.shdr + 4 + 4 * 4) + 48, f.Entry(4) + 48u);
}

// Broken forms: entry words, block words, truncation, bytecode patches with
// and without a valid checksum, and bytecode given as hex.
TEST(ShaderChunk, BrokenForms)
{
    std::string json = std::string(R"J({ "shaders": [
  { "name": "a", "patch": [[0, 4294967280], [10, 1000000]] )J") + R"J(, "vertexError": "x" },
  { "name": "b", "vertex": { "program": "dcl_output_siv o0.xyzw, position\nmov o0.xyzw, l(0.0, 0.0, 0.0, 1.0)\nret\n",
                             "outputs": [{"semantic": "SV_POSITION", "systemValue": 1}],
                             "patchBlock": [[4, 99999]] },
    "pixel": { "program": "ret\n", "truncate": 30 } },
  { "name": "c", "vertex": { "program": "dcl_output_siv o0.xyzw, position\nmov o0.xyzw, l(0.0, 0.0, 0.0, 1.0)\nret\n",
                             "outputs": [{"semantic": "SV_POSITION", "systemValue": 1}],
                             "patchBytecode": [[28, 1]] },
    "pixel": { "program": "ret\n", "badChecksum": true } },
  { "name": "d", "vertex": { "hex": "0011223344" }, "pixel": { "blockHex": "00000000" } }
]})J";
    // No error list is passed, so deliberately broken values must be written without complaint.
    // They are requests, unlike the faults in the next test.
    File f = Build(json);
    ASSERT_TRUE(f.Find());
    uint32_t e = f.Entry(0);
    // Patches name words of the entry, not bytes: 4294967280 is 0xFFFFFFF0 in word 0, the name,
    // and word 10 is byte 40, the attribute count.
    EXPECT_EQ(f.U32(e), 0xFFFFFFF0u);
    EXPECT_EQ(f.U32(e + 40), 1000000u);

    // Gives the result of the reader together with what it read. An offset of 0 or beyond the file
    // is false without calling the reader, and why then keeps its earlier text.
    auto read = [&](uint32_t at, std::string* why) {
        graphics::ShaderReflection r;
        bool ok = at && at < f.data.size() && graphics::ReadStageBlock(f.data.data() + at, f.data.size() - at, &r, why);
        return std::make_pair(ok, r);
    };
    // False when either reading or translating fails. To show that the translator is the one
    // refusing, a caller must first check that read() succeeds, as is done for shader c.
    auto translates = [&](uint32_t at, graphics::ShaderStage stage) {
        std::string why;
        auto [ok, r] = read(at, &why);
        graphics::TranslatedShader t;
        return ok && graphics::TranslateShader(stage, r.bytecode.data(), r.bytecode.size(), &t, &why);
    };
    e = f.Entry(1);
    std::string why;
    EXPECT_FALSE(read(f.U32(e + 32), &why).first);
    EXPECT_EQ(why, "constant-buffer table outside the stage block");
    // Truncated to 30 bytes (its bytecode size word still says what was
    // built); the next block starts at the next word boundary.
    uint32_t truncated = f.U32(e + 36);
    // The size word occupies bytes 24 to 27, so it survives a cut at 30.
    EXPECT_GT(f.U32(truncated + 24), 30u);
    // 30 rounded up to a multiple of four is 32, where the vertex block of shader c begins.
    EXPECT_EQ(f.U32(f.Entry(2) + 32), truncated + 32);

    e = f.Entry(2);
    // The chunk count patched to 1 and the checksum restamped: the loader's
    // structure check refuses it; a bad checksum is refused by the bytecode reader.
    EXPECT_TRUE(read(f.U32(e + 32), &why).first);
    EXPECT_FALSE(translates(f.U32(e + 32), graphics::ShaderStage::Vertex));
    EXPECT_TRUE(read(f.U32(e + 36), &why).first);
    EXPECT_FALSE(translates(f.U32(e + 36), graphics::ShaderStage::Pixel));

    e = f.Entry(3);
    auto [ok, r] = read(f.U32(e + 32), &why);
    ASSERT_TRUE(ok) << why;
    // Five bytes that are no shader at all come back unchanged: the block reader hands bytecode
    // over without judging it.
    EXPECT_EQ(r.bytecode, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44}));
    uint32_t raw = f.U32(e + 36);
    EXPECT_EQ(f.U32(raw), 0u);
}

TEST(ShaderChunk, DescriptionFaultsAreReported)
{
    struct Case { const char* json; const char* message; };
    // The message only has to occur somewhere in the collected errors. For the patch case, an
    // entry with no attributes or extension ends with the attribute count in word 10, so word 11
    // is the first one outside.
    const Case cases[] = {
        {R"J({"shaders": [{"vertex": {"program": "ret"}, "vertexError": "x"}]})J",
         "g.json: shaders[0]: give \"vertex\" or \"vertexError\", not both"},
        {R"J({"shaders": [{"pixel": {"program": "ret\nfrob r0"}}]})J",
         "shaders[0].pixel.program: line 2: unknown instruction 'frob'"},
        {R"J({"shaders": [{"vertex": {"program": "ret", "hex": "00"}}]})J",
         "g.json: shaders[0].vertex: give exactly one of \"program\", \"hex\" and \"blockHex\""},
        {R"J({"shaders": [{"vertex": {"hex": "0g"}}]})J", "g.json: shaders[0].vertex.hex: bad hexadecimal digits \"0g\""},
        {R"J({"shaders": [{"colour": 1}]})J", "g.json: shaders[0]: unknown key \"colour\""},
        {R"J({"shaders": [{"vertex": {"program": "ret", "inputs": [{"mask": "xyzq"}]}}]})J",
         "g.json: shaders[0].vertex.inputs[0].mask: expected components of \"xyzw\""},
        {R"J({"shaders": [{"patch": [[11, 0]]}]})J", "shaders[0]: patch of word 11 outside the entry"},
        {R"J({"shaders": [{"pixel": {"blockHex": "00", "buffers": []}}]})J",
         "g.json: shaders[0].pixel: a whole block given as \"blockHex\" takes no tables or bytecode changes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        // Passing the list keeps Build() from failing the test over the errors wanted here.
        Build(c.json, &errors);
        std::string all;
        for (const std::string& e : errors) all += e + "\n";
        EXPECT_NE(all.find(c.message), std::string::npos) << c.json << "\n" << all;
    }
}

// The example of the tools' documentation builds and both its stages translate.
TEST(ShaderChunk, DocumentedExampleTranslates)
{
    // Opened as binary so the text reaches the loader byte for byte; the assertion after it ends
    // the test before a null stream is read.
    FILE* in = fopen((TestPath(QVGAME_EXAMPLES) + "/shaders.json").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string json;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, in)) json.append(buf, n);
    fclose(in);
    File f = Build(json);
    ASSERT_TRUE(f.Find());
    ASSERT_EQ(f.U32(f.shdr), 2u);
    uint32_t e = f.Entry(0);
    for (int st = 0; st < 2; ++st) {
        uint32_t at = f.U32(e + 32 + 4 * st);
        graphics::ShaderReflection r;
        std::string why;
        ASSERT_TRUE(graphics::ReadStageBlock(f.data.data() + at, f.data.size() - at, &r, &why)) << why;
        graphics::TranslatedShader t;
        EXPECT_TRUE(graphics::TranslateShader(st ? graphics::ShaderStage::Pixel : graphics::ShaderStage::Vertex,
                                              r.bytecode.data(), r.bytecode.size(), &t, &why))
            << why;
    }
    // The example's second shader describes its vertex stage by an error text, so the word at 32
    // leads to a string.
    EXPECT_EQ(f.Text(f.U32(f.Entry(1) + 32)), "error: undeclared identifier");
}
