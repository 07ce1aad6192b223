// font_get_info: glyphs by UTF-8 name with their kerning pairs, the one-key
// glyphs of a sprite font, and the answers for deleted and unknown fonts.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/images/PngWriter.h"
#include "graphics/fonts/Font.h"
#include "tests/TempFolder.h"
#include "tests/graphics/FontFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "tests/TestPath.h"

void FontInfo_RegisterBuiltins();

using namespace fonttest;

namespace {

const std::string kReference = TestPath(QV_SOURCE_DIR) + "/tests/graphics/fonttools/font_reference.py";

// Kept in a function so that the error hook, which captures nothing, and the tests reach the same
// list. SetUp empties it for each test.
std::vector<std::string>& Errors()
{
    static std::vector<std::string> e;
    return e;
}

// Stands in for the sprite table: only sprite 2 exists, with five frames. For any other index it
// returns false and leaves the outputs untouched.
bool Describe(int32_t sprite, const char** name, int32_t* frames, bool* hasFrames)
{
    if (sprite != 2) return false;
    *name = "spr_QVDigits";
    *frames = 5;
    *hasFrames = true;
    return true;
}
bool FrameInfo(int32_t sprite, int32_t* w, int32_t* h, int32_t* xo, int32_t* yo)
{
    if (sprite != 2) return false;
    *w = 12, *h = 16, *xo = 0, *yo = 0;
    return true;
}

class FontInfoTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        // The hooks are saved before they are replaced, and TearDown puts this copy back.
        saved = g_FontSpriteHooks;
        g_FontSpriteHooks.describe = Describe;
        g_FontSpriteHooks.info = FrameInfo;
        Function_FreeAll();
        FontInfo_RegisterBuiltins();
        Errors().clear();
        // Script errors are collected as text instead of ending the test, so a test can check both
        // that an error came and that none did.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { Errors().emplace_back(r.message); }, [] { return true; });
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
        g_FontSpriteHooks = saved;
        FontTest::TearDown();
    }
    // The result starts out as undefined, and the tests for deleted and unknown fonts expect to
    // find it so after the call.
    RValue InfoOf(int32_t font)
    {
        std::vector<RValue> args;
        args.push_back(RValue_MakeReal(font));
        RValue r = RValue_MakeUndefined();
        vmtest::CallBuiltin(r, "font_get_info", args);
        return r;
    }
    // Null means either that the value is no object or that it has no such member. The pointer
    // leads into the object held by v, so callers keep the info value in a local while they use
    // it.
    static const RValue* Member(const RValue& v, const char* name)
    {
        if (RValue_GetKind(&v) != VALUE_OBJECT) return nullptr;
        return v.obj->FindVariable(name);
    }
    static double Num(const RValue& v, const char* name)
    {
        const RValue* m = Member(v, name);
        // The odd number stands for a missing member: the comparison then fails with a visible
        // value instead of reading through null.
        return m ? RValue_ToReal(m) : -12345;
    }
    FontSpriteHooks saved;
};

} // namespace

TEST_F(FontInfoTest, GlyphsByNameWithKerningPairs)
{
    TempFolder tmp;
    const std::string ttf = tmp.Path() + "QVKern.ttf";
    // The script writes the font to the given path and prints its kerning pairs. The output is
    // read to its end and the process closed before the font is added, so the file is complete by
    // then.
    FILE* p = popen((std::string("/usr/bin/python3 ") + kReference + " kernfont " + ttf + " 48").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string ref;
    while (fgets(buf, sizeof buf, p)) ref += buf;
    pclose(p);
    // Static because the lambda below captures nothing and hands out a pointer to the characters,
    // which must stay valid after it returns.
    static std::string dir;
    dir = tmp.Path();
    g_FontServices.gameDirectory = [] { return dir.c_str(); };
    const int32_t index = Font_AddFile("QVKern.ttf", 48, true, false, 32, 255);
    ASSERT_GE(index, 0);
    const RValue info = InfoOf(index);
    ASSERT_EQ(RValue_GetKind(&info), VALUE_OBJECT);
    EXPECT_EQ(Num(info, "size"), 48);
    EXPECT_EQ(RValue_ToBool(Member(info, "bold")), true);
    EXPECT_EQ(RValue_ToBool(Member(info, "freetype")), true);
    EXPECT_EQ(Num(info, "sdfSpread"), Font_Get(index)->sdfSpread);
    ASSERT_NE(Member(info, "effectParams"), nullptr);
    EXPECT_EQ(Num(*Member(info, "effectParams"), "glowEnd"), 32);
    const RValue* glyphs = Member(info, "glyphs");
    ASSERT_NE(glyphs, nullptr);
    const RValue* a = Member(*glyphs, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Num(*a, "char"), 65);

    // Each reference pair (left right amount) is in its right glyph's list.
    std::istringstream in(ref);
    int left, right, amount, pairs = 0;
    while (in >> left >> right >> amount) {
        ++pairs;
        // The glyphs are members named by their character, so the right-hand code becomes a
        // one-letter string.
        const RValue* g = Member(*glyphs, std::string(1, char(right)).c_str());
        ASSERT_NE(g, nullptr) << char(right);
        const RValue* k = Member(*g, "kerning");
        ASSERT_NE(k, nullptr) << char(right);
        ASSERT_EQ(RValue_GetKind(k), VALUE_ARRAY);
        const FontGlyph* fg = Font_Get(index)->GetGlyph(uint32_t(right), false);
        // The list is flat, with the previous character and the amount in turn: a glyph with one
        // pair has a list of length 2.
        ASSERT_EQ(k->arr->length, 2 * fg->kerningCount);
        // The pair may stand anywhere in the list, so the search goes through it in steps of two.
        bool found = false;
        for (int32_t i = 0; i + 1 < k->arr->length; i += 2)
            found |= RValue_ToReal(&k->arr->elements[i]) == left && RValue_ToReal(&k->arr->elements[i + 1]) == amount;
        EXPECT_TRUE(found) << char(left) << char(right);
    }
    // Without this count the test would pass on empty script output, as the loop would never run.
    EXPECT_EQ(pairs, 4);
    const RValue* space = Member(*glyphs, " ");
    ASSERT_NE(space, nullptr);
    // A glyph without pairs has no kerning member at all, rather than an empty list.
    EXPECT_EQ(Member(*space, "kerning"), nullptr);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(FontInfoTest, SpriteFontsDeletedAndUnknownFonts)
{
    // The three letters map to the first three of the sprite's five frames.
    const int32_t index = Font_AddSpriteExt(2, "ABC", true, 1);
    ASSERT_GE(index, 0);
    const RValue info = InfoOf(index);
    ASSERT_EQ(RValue_GetKind(&info), VALUE_OBJECT);
    const RValue* sprite = Member(info, "spriteIndex");
    ASSERT_NE(sprite, nullptr);
    EXPECT_EQ(RValue_GetKind(sprite), VALUE_REF);
    EXPECT_EQ(sprite->v32, 2);
    const RValue* glyphs = Member(info, "glyphs");
    ASSERT_NE(glyphs, nullptr);
    const char* names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        const RValue* g = Member(*glyphs, names[i]);
        ASSERT_NE(g, nullptr) << names[i];
        // Here "char" is the letter's position in "ABC", so A gives 0, where the glyph from a font
        // file gave the code 65. The missing "x" shows that the struct carries no place on a
        // texture.
        EXPECT_EQ(Num(*g, "char"), i) << names[i];
        EXPECT_EQ(Member(*g, "x"), nullptr);
    }

    ASSERT_TRUE(Font_Delete(index));
    const RValue deleted = InfoOf(index);
    EXPECT_EQ(RValue_GetKind(&deleted), VALUE_UNDEFINED);
    // A deleted font answers undefined without an error. This has to be checked before the next
    // call, which does raise one.
    EXPECT_TRUE(Errors().empty());
    // Three past the count is an index that no font has held, so besides undefined exactly one
    // error is expected.
    const RValue unknown = InfoOf(Font_GetCount() + 3);
    EXPECT_EQ(RValue_GetKind(&unknown), VALUE_UNDEFINED);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_NE(Errors()[0].find("invalid reference to (font)"), std::string::npos) << Errors()[0];
}
