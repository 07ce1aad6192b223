// The shader bytecode writer: checksum known answers, program tokens, the
// container's chunk layout and the stage data block (read back through the
// engine's reader).
#include "graphics/shader/ShaderReflection.h"
#include "graphics/shader/ShaderTranslate.h"
#include "tests/graphics/ShaderFixtures.h"
#include "tools/qvshader/ContainerChecksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace shaderfixtures;

namespace {

// Digests are written in lower case with the high half of each byte first, so the byte 0xD4 gives
// "d4" and the result compares directly with the published strings.
std::string Hex(const qvshader::Digest& d)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Reads four bytes at a byte offset in the host's order. Nothing checks the range, so at + 4 must
// not exceed b.size(); the tests assert a size first where a short buffer would be read past its
// end.
uint32_t Word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

} // namespace

// The compression function is plain MD5's: the published test vectors, with
// inputs that end in each padding case.
TEST(ShaderChecksum, Md5KnownAnswers)
{
    struct Case { std::string in; const char* md5; };
    // The lengths are 0, 3, 14, 26, 62 and 80. MD5 adds a 0x80 byte and an 8-byte bit count, so up
    // to 55 tail bytes fit in the last block. The 62-byte input needs an extra block, and the
    // 80-byte one leaves a tail of 16 after a full block.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(qvshader::Md5(c.in.data(), c.in.size())), c.md5) << '"' << c.in << '"';
}

// The container variant on inputs whose tail takes each layout of the last
// block (bit count first; a block of its own from 56 bytes of tail). The
// values were checked by the bytecode loader accepting containers stamped
// with this code at every tail length (next test).
TEST(ShaderChecksum, ContainerDigestKnownAnswers)
{
    struct Case { std::string in; const char* digest; };
    // 55 and 56 sit on either side of the point where the tail needs another block, 63 is the
    // longest tail, 64 leaves an empty tail after one full block, and 120 leaves a tail of 56
    // after one.
    const Case cases[] = {
        {"", "140d60f6b775e2ba4e4abed401b2e9a1"},
        {"abc", "fbf0ffb01d1f9d12864dff8830d1b4a3"},
        {std::string(55, 'a'), "f979840fe348e7c4c941bcd3981d64aa"},
        {std::string(56, 'a'), "7d6225a164b12eea0af60115a6279783"},
        {std::string(63, 'a'), "f61575c47c970ebb9f3c727fa34ac9b1"},
        {std::string(64, 'a'), "05ff5ba08392b825f860a7ae74f148a9"},
        {std::string(120, 'q'), "d5bc680d0307af03c25872b295a9367b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(qvshader::ContainerDigest(c.in.data(), c.in.size())), c.digest) << c.in.size() << " bytes";
    // Not plain MD5.
    EXPECT_NE(Hex(qvshader::ContainerDigest("abc", 3)), Hex(qvshader::Md5("abc", 3)));
}

// Containers of every length modulo 64 are accepted by the bytecode loader,
// and a container with any checksum byte changed is refused.
TEST(ShaderChecksum, LoaderAcceptsEveryTailAndRefusesAChangedChecksum)
{
    // The program is assembled once. Only the description changes in the loop, so every difference
    // in container size comes from the semantic name.
    std::vector<uint32_t> tokens;
    std::string error;
    ASSERT_TRUE(qvshader::AssembleProgram(qvshader::Stage::Vertex, kVertexProgram, &tokens, &error)) << error;
    std::set<size_t> tails;
    for (size_t len = 1; len <= 64; ++len) {
        qvshader::ShaderDesc desc = VertexDesc();
        // A longer name makes a longer container. Sizes move in steps of 4 bytes, so 64 successive
        // lengths pass through all 16 possible tails.
        desc.inputs[1].semantic = "T" + std::string(len, 'X');
        std::vector<uint8_t> c = qvshader::BuildContainer(desc, tokens);
        // The digest covers everything after the 4-byte tag and the 16 digest bytes, hence the 20.
        tails.insert((c.size() - 20) % 64);
        graphics::TranslatedShader out;
        std::string log;
        EXPECT_TRUE(graphics::TranslateShader(graphics::ShaderStage::Vertex, c.data(), c.size(), &out, &log))
            << "tail " << (c.size() - 20) % 64 << ": " << log;
        // Lengths 1, 17, 33 and 49 are enough for the refusal check.
        if (len % 16 == 1) {
            // Offsets 4, 9, 14 and 19 put one changed byte in each of the digest's four words, so
            // a loader that compared only some of them would be caught.
            for (size_t at = 4; at < 20; at += 5) {
                std::vector<uint8_t> bad = c;
                bad[at] ^= 0x01;
                EXPECT_FALSE(graphics::TranslateShader(graphics::ShaderStage::Vertex, bad.data(), bad.size(), &out))
                    << "checksum byte " << at;
            }
        }
    }
    // Guards the loop itself: if names stopped changing the size, the checks above would still
    // pass while covering fewer tails.
    EXPECT_EQ(tails.size(), 16u);   // every multiple of 4 below 64
}

TEST(ShaderWriter, ProgramTokens)
{
    // The expected words leave out the two header tokens, which the loop checks separately.
    struct Case { const char* line; std::vector<uint32_t> words; };
    // The top byte of an instruction's first word is its length in words: 0x05000036 starts a mov
    // of five. _sat adds 0x2000, and a negated source sets the operand's high bit and adds the
    // word 0x41. A swizzle takes two bits per component from bit 4 up, so .wzyx is 0x1B. In a
    // literal, a number with a decimal point is stored as float bits and one without as an
    // integer, so 0.5, 1, 0, 2.0 gives 0x3F000000, 1, 0, 0x40000000.
    const Case cases[] = {
        {"mov r0.xyzw, v0.xyzw", {0x05000036, 0x001000F2, 0, 0x00101E46, 0}},
        {"mov_sat o1.xy, -r2.wzyx", {0x06002036, 0x00102032, 1, 0x801001B6, 0x41, 2}},
        {"dp4 o0.x, r0.xyzw, cb0[16].xyzw", {0x08000011, 0x00102012, 0, 0x00100E46, 0, 0x00208E46, 0, 16}},
        {"mul r0.xyzw, r0.xyzw, l(0.5, 1, 0, 2.0)",
         {0x0A000038, 0x001000F2, 0, 0x00100E46, 0, 0x00004002, 0x3F000000, 1, 0, 0x40000000}},
        {"mov r0.w, l(1.0)", {0x05000036, 0x00100082, 0, 0x00004001, 0x3F800000}},
        {"mov r0.x, v1.y", {0x05000036, 0x00100012, 0, 0x0010101A, 1}},
        {"sample r0.xyzw, v1.xyxx, t0.xyzw, s0",
         {0x09000045, 0x001000F2, 0, 0x00101046, 1, 0x00107E46, 0, 0x00106000, 0}},
        {"dcl_constantbuffer cb2[4], dynamicIndexed", {0x04000859, 0x00208E46, 2, 4}},
        {"dcl_sampler s1, mode_default", {0x0300005A, 0x00106000, 1}},
        {"dcl_resource_texture2d (float,float,float,float) t3", {0x04001858, 0x00107000, 3, 0x5555}},
        {"dcl_input v2.xy", {0x0300005F, 0x00101032, 2}},
        {"dcl_input_ps linear v1.xy", {0x03001062, 0x00101032, 1}},
        {"dcl_input_ps_siv linear noperspective v0.xy, position", {0x04002064, 0x00101032, 0, 1}},
        {"dcl_output_siv o0.xyzw, position", {0x04000067, 0x001020F2, 0, 1}},
        {"dcl_output o1.xyzw", {0x03000065, 0x001020F2, 1}},
        {"dcl_temps 3", {0x02000068, 3}},
        {"dcl_globalFlags refactoringAllowed", {0x0100086A}},
        {"ret", {0x0100003E}},
        {".word 0x12345678 7", {0x12345678, 7}},
    };
    // Each line is assembled as a whole program, so no row depends on a declaration in another.
    for (const Case& c : cases) {
        std::vector<uint32_t> tokens;
        std::string error;
        ASSERT_TRUE(qvshader::AssembleProgram(qvshader::Stage::Pixel, c.line, &tokens, &error)) << c.line << ": " << error;
        // The slice from the third token below is only valid if both header tokens are there.
        ASSERT_GE(tokens.size(), 2u);
        EXPECT_EQ(tokens[0], 0x50u) << "pixel program, version 5.0";
        // The second token counts the whole program including the header, so a lone ret gives 3.
        EXPECT_EQ(tokens[1], tokens.size());
        EXPECT_EQ(std::vector<uint32_t>(tokens.begin() + 2, tokens.end()), c.words) << c.line;
    }
    std::vector<uint32_t> tokens;
    // A text with nothing but a comment still yields a header, and a null error pointer is
    // accepted. The stage is in the upper half of the first token: 1 for vertex here, 0 for pixel
    // above.
    ASSERT_TRUE(qvshader::AssembleProgram(qvshader::Stage::Vertex, "// nothing\n", &tokens, nullptr));
    EXPECT_EQ(tokens, (std::vector<uint32_t>{0x10050, 2}));
}

TEST(ShaderWriter, ProgramErrorsNameTheLine)
{
    const char* bad[] = {
        "frobnicate r0, r1", "mov r0.xyzq, v0", "mov r0.xx, v0", "mov q0, v0", "mov r0, -l(1.0, 2.0)",
        "mul r0, r1", "dcl_constantbuffer cb0", "dcl_input_ps sideways v1.xy", "dcl_output_siv o0, nowhere",
        "dcl_temps", "mov -r0, v0", "dcl_resource_texture2d (float,float) t0", ".word banana",
    };
    for (const char* line : bad) {
        std::vector<uint32_t> tokens;
        std::string error;
        std::string text = std::string("ret\n\n") + line + "\n";
        EXPECT_FALSE(qvshader::AssembleProgram(qvshader::Stage::Vertex, text, &tokens, &error)) << line;
        // rfind with position 0 matches only at the start of the message.
        EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << line << " -> " << error;
    }
}

// Header, chunk table, the four chunks in order, the signature records.
TEST(ShaderWriter, ContainerLayout)
{
    std::vector<uint8_t> c = Container(PixelDesc(), kPixelProgram);
    // 32 bytes of header plus four 4-byte chunk offsets make 48, so the fixed reads below stay in
    // range.
    ASSERT_GE(c.size(), 48u);
    EXPECT_EQ(memcmp(c.data(), "DXBC", 4), 0);
    EXPECT_EQ(Word(c, 20), 1u);
    EXPECT_EQ(Word(c, 24), c.size());
    ASSERT_EQ(Word(c, 28), 4u);
    const char* tags[] = {"RDEF", "ISGN", "OSGN", "SHEX"};
    for (int i = 0; i < 4; ++i) {
        // Offsets count from the start of the container. Each chunk there begins with a 4-byte tag
        // and a 4-byte data size, which is the 8 added below.
        uint32_t off = Word(c, 32 + 4 * i);
        ASSERT_LT(off + 8, c.size());
        EXPECT_EQ(memcmp(c.data() + off, tags[i], 4), 0) << i;
        EXPECT_LE(off + 8 + Word(c, off + 4), c.size());
    }
    qvshader::Digest d = qvshader::ContainerDigest(c.data() + 20, c.size() - 20);
    EXPECT_EQ(memcmp(c.data() + 4, d.data(), 16), 0);

    // ISGN: count, 8, then {name, index, system value, component type, register, mask, read mask}.
    uint32_t isgn = Word(c, 36) + 8;
    // The offset at 36 is the second chunk's, and the added 8 skips its tag and size. Offsets
    // inside a chunk count from that data start, not from the container.
    EXPECT_EQ(Word(c, isgn), 2u);
    EXPECT_EQ(Word(c, isgn + 4), 8u);
    // Records are 24 bytes each after an 8-byte head, so this is the second input.
    const uint8_t* e1 = c.data() + isgn + 8 + 24;
    EXPECT_STREQ(reinterpret_cast<const char*>(c.data() + isgn + Word(c, isgn + 8 + 24)), "TEXCOORD");
    EXPECT_EQ(Word(c, isgn + 8 + 24 + 16), 1u);   // register
    EXPECT_EQ(e1[20], 0x3);
    // RDEF: one buffer, a sampler and a texture binding and the buffer binding; shader model 5 pixel.
    uint32_t rdef = Word(c, 32) + 8;
    EXPECT_EQ(Word(c, rdef), 1u);
    EXPECT_EQ(Word(c, rdef + 8), 3u);
    EXPECT_EQ(Word(c, rdef + 16), 0xFFFF0500u);
    EXPECT_EQ(memcmp(c.data() + rdef + 28, "RD11", 4), 0);
    // The word at 4 locates the buffer descriptions, and the first word of a description locates
    // its name.
    uint32_t cbDesc = rdef + Word(c, rdef + 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(c.data() + rdef + Word(c, cbDesc)), "Tint");
    EXPECT_EQ(Word(c, cbDesc + 12), 16u);
}

// What the writer lays out is what the engine's reader gets back.
TEST(ShaderWriter, StageBlockReadsBack)
{
    qvshader::ShaderDesc desc = VertexDesc();
    // u_b starts at 16 although u_a ends at 8, so the reader must take offsets as given and not
    // add up sizes.
    desc.buffers.push_back({"Second", 3, 32, {{"u_a", 0, 8, 1, 2, 1, 0}, {"u_b", 16, 12, 1, 3, 1, 0}}});
    desc.samplers.push_back({"s_extra", 2});
    std::vector<uint8_t> code = Container(desc, kVertexProgram);
    std::vector<uint8_t> block = qvshader::BuildStageBlock(desc, code);
    EXPECT_EQ(Word(block, 16), 0u);   // the fourth table is always empty
    EXPECT_EQ(Word(block, 40), 0u);

    graphics::ShaderReflection r;
    std::string why;
    ASSERT_TRUE(graphics::ReadStageBlock(block.data(), block.size(), &r, &why)) << why;
    ASSERT_EQ(r.buffers.size(), 2u);
    EXPECT_EQ(r.buffers[0].name, "Matrices");
    EXPECT_EQ(r.buffers[1].slot, 3u);
    EXPECT_EQ(r.buffers[1].size, 32u);
    // Variables of all buffers form one list in buffer order: one from Matrices, then two from
    // Second.
    ASSERT_EQ(r.variables.size(), 3u);
    EXPECT_EQ(r.variables[0].name, "qv_Matrices");
    // Five elements of 64 bytes each.
    EXPECT_EQ(r.variables[0].size, 320u);
    EXPECT_EQ(r.variables[0].typeCode, 5u);
    EXPECT_EQ(r.variables[0].elements, 5u);
    EXPECT_EQ(r.variables[2].name, "u_b");
    // This is the index in the buffer list, not the slot, which is 3 for the same buffer.
    EXPECT_EQ(r.variables[2].buffer, 1u);
    EXPECT_EQ(r.variables[2].offset, 16u);
    EXPECT_EQ(r.variables[2].columns, 3u);
    ASSERT_EQ(r.samplers.size(), 1u);
    EXPECT_EQ(r.samplers[0].name, "s_extra");
    EXPECT_EQ(r.samplers[0].slot, 2u);
    ASSERT_EQ(r.inputs.size(), 2u);
    EXPECT_EQ(r.inputs[1].semantic, "TEXCOORD");
    EXPECT_EQ(r.bytecode, code);
}
