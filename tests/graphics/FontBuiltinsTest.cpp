// The font builtins on the recording device: which indices are reported,
// the replacement and deletion messages, and the anti-aliasing switch that
// fonts made from files take when they are made.
#include "graphics/fonts/FontBuiltins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/images/PngWriter.h"
#include "graphics/fonts/Font.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/runner/TimeTestSupport.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::Errors;
using timetest::TextArgs;

namespace {

// Builds a font record without any file or glyphs, enough for the getters to read. Bold is set so
// that a live font answers 1 where the default for a missing one is 0. Nothing here frees the
// block; the tests hand it straight to Font_Add.
CFont* MadeFont(float size, int32_t first, int32_t last)
{
    void* block = QV_ALLOC(sizeof(CFont));
    memset(block, 0, sizeof(CFont));
    CFont* f = new (block) CFont();
    f->size = size;
    f->first = first;
    f->last = last;
    f->bold = true;
    return f;
}

// Makes a font reference for any index, including -1 and slots that were never filled, so the
// tests can pass bad references on purpose.
RValue FontRef(int32_t i)
{
    RValue v;
    RValue_SetRef(&v, REFTAG_FONT, i);
    return v;
}

class FontBuiltinsTest : public qvtest::GraphicsTest {
protected:
    void SetUp() override
    {
        qvtest::GraphicsTest::SetUp();
        Font_Reset();
        Function_FreeAll();
        // Call finds a builtin by its name, so the rows have to be registered before a test body
        // runs.
        for (const FontBuiltinRow& r : g_FontBuiltinRows) Function_Add(r.name, r.impl, r.argCount);
        g_FontServices.antialias = FontBuiltins_Antialias;
        GR_SetSaveDirectoryProvider([] { return "/nonexistent-qv-save/"; });
    }
    void TearDown() override
    {
        // The switch outlives a single test, so it is put back on for the next one. This goes
        // through Call and therefore has to come before Function_FreeAll.
        RValue on = RValue_MakeBool(true);
        Call("font_add_enable_aa", {on});
        Font_Reset();
        Function_FreeAll();
        g_FontServices = FontServices{};
        GR_SetSaveDirectoryProvider(nullptr);
        qvtest::GraphicsTest::TearDown();
    }
};

TEST_F(FontBuiltinsTest, RangeReportsOnlyOutsideTheTable)
{
    CaptureScope capture;
    Font_Add(MadeFont(14, 40, 90));
    const int32_t gone = Font_Add(MadeFont(10, 32, 127));
    // Deleting slot 1 does not shrink the table: the reports below still give 2 as the limit, so
    // index 1 counts as inside and 2 would be the first outside.
    Font_Delete(gone);
    // A deleted slot inside the table: defaults without a report.
    EXPECT_EQ(Call("font_get_size", {FontRef(gone)}).real, 0.0);
    EXPECT_EQ(Call("font_get_first", {FontRef(gone)}).real, -1.0);
    EXPECT_EQ(Call("font_get_bold", {FontRef(gone)}).real, 0.0);
    RValue name = Call("font_get_name", {FontRef(gone)});
    EXPECT_STREQ(RValue_StringText(&name), "<undefined>");
    RValue_Free(&name);
    EXPECT_TRUE(Errors().empty());
    // Outside it: the report, then the default.
    EXPECT_EQ(Call("font_get_size", {FontRef(9999)}).real, 0.0);
    EXPECT_EQ(Call("font_get_last", {FontRef(-1)}).real, -1.0);
    // This out-of-range lookup adds no entry to the list below, unlike the size and last getters.
    name = Call("font_get_name", {FontRef(9999)}); // quiet
    RValue_Free(&name);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "font_get_size argument 1 invalid reference to (font) - requested 9999 max is 2",
                            "font_get_last argument 1 invalid reference to (font) - requested -1 max is 2"}));
    // Emptied here so that the final check covers just the valid reads and the font_exists calls.
    Errors().clear();
    EXPECT_EQ(Call("font_get_size", {FontRef(0)}).real, 14.0);
    EXPECT_EQ(Call("font_get_first", {FontRef(0)}).real, 40.0);
    EXPECT_EQ(Call("font_get_last", {FontRef(0)}).real, 90.0);
    EXPECT_EQ(Call("font_get_bold", {FontRef(0)}).real, 1.0);
    // A plain number works as an index too, not just a tagged reference.
    EXPECT_EQ(Call("font_get_italic", {RValue_MakeReal(0)}).real, 0.0);

    RValue sprite;
    // Index 0 is a live font, so only the tag can make font_exists answer 0 for this value.
    RValue_SetRef(&sprite, REFTAG_SPRITE, 0);
    struct {
        RValue value;
        double want;
    } exists[] = {{FontRef(0), 1}, {RValue_MakeReal(0), 1}, {FontRef(gone), 0}, {FontRef(77), 0},
                  {sprite, 0}, {RValue_MakeUndefined(), 0}};
    for (auto& c : exists) EXPECT_EQ(Call("font_exists", {c.value}).real, c.want);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(FontBuiltinsTest, DeleteAndReplaceSayWhatIsMissing)
{
    CaptureScope capture;
    const int32_t font = Font_Add(MadeFont(14, 40, 90));
    const int32_t gone = Font_Add(MadeFont(10, 32, 127));
    Font_Delete(gone);
    // No sprite 99 is ever made, so each replacement fails whatever the font is, and the messages
    // show which checks ran.
    auto replace = [](int32_t f) {
        return Call("font_replace_sprite", {FontRef(f), RValue_MakeReal(99), RValue_MakeReal(48), RValue_MakeReal(0),
                                            RValue_MakeReal(0)})
            .real;
    };
    EXPECT_EQ(replace(font), 0.0);
    EXPECT_EQ(replace(gone), 0.0);
    EXPECT_EQ(replace(-1), 0.0);
    // The checks do not stop at the first failure. The live font gives one message, the deleted
    // one two, and -1 three, as the range report comes first: six in all, in call order.
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Trying to replace font from non-existing sprite.",
                            "Trying to replace non-existing font.", "Trying to replace font from non-existing sprite.",
                            "font_replace_sprite argument 1 invalid reference to (font) - requested -1 max is 2",
                            "Trying to replace non-existing font.", "Trying to replace font from non-existing sprite."}));
    // A failed replacement must leave the old font in its slot.
    EXPECT_NE(Font_Get(font), nullptr);
    Errors().clear();
    EXPECT_EQ(Call("font_delete", {FontRef(font)}).real, 1.0);
    // The second delete finds an empty slot that is still inside the table, so it gives the
    // missing-font message and no range report.
    EXPECT_EQ(Call("font_delete", {FontRef(font)}).real, 0.0);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Trying to delete non-existing font."});
    Errors().clear();
    const RValue none =
        Call("font_add_sprite", {RValue_MakeReal(5), RValue_MakeReal(48), RValue_MakeReal(0), RValue_MakeReal(0)});
    // Failure here is an undefined value, whereas font_add answers with a reference holding -1.
    EXPECT_EQ(RValue_GetKind(&none), uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Trying to create font from non-existing sprite."});
}

TEST_F(FontBuiltinsTest, FontsKeepTheAntialiasingTheyWereMadeWith)
{
    CaptureScope capture;
    TextArgs text;
    EXPECT_EQ(Call("font_add_get_enable_aa", {}).real, 1.0);
    Call("font_add_enable_aa", {RValue_MakeBool(false)});
    EXPECT_EQ(Call("font_add_get_enable_aa", {}).real, 0.0);
    // Adds the same face with the same arguments each time, so the switch is the one thing that
    // differs between the two fonts. The tag is in the upper 32 bits of the result and the slot
    // index in the lower 32.
    auto add = [&text] {
        RValue r = Call("font_add", {text("DejaVuSans.ttf"), RValue_MakeReal(12), RValue_MakeReal(0),
                                     RValue_MakeReal(0), RValue_MakeReal(32), RValue_MakeReal(127)});
        EXPECT_EQ(uint32_t(uint64_t(r.v64) >> 32), REFTAG_FONT);
        return r.v32;
    };
    const int32_t plain = add();
    // Stops the test if the face could not be loaded, since Font_Get is dereferenced further down.
    ASSERT_GE(plain, 0);
    Call("font_add_enable_aa", {RValue_MakeBool(true)});
    const int32_t smooth = add();
    ASSERT_GE(smooth, 0);
    // Read after the switch went back on: a font that looked up the switch live would show 3 here,
    // so 0 proves the setting was stored when the font was made.
    EXPECT_EQ(Font_Get(plain)->antialias, 0);
    EXPECT_EQ(Font_Get(smooth)->antialias, 3);
    RValue name = Call("font_get_name", {FontRef(smooth)});
    // The name is built from the slot index, so a font in slot 1 is called __newfont1.
    EXPECT_EQ(std::string(RValue_StringText(&name)), "__newfont" + std::to_string(smooth));
    RValue_Free(&name);
    // A file that is not there: a reference to -1 and no slot left behind.
    const int32_t count = Font_GetCount();
    RValue missing = Call("font_add", {text("qv_missing_face.ttf"), RValue_MakeReal(12), RValue_MakeReal(0),
                                       RValue_MakeReal(0), RValue_MakeReal(32), RValue_MakeReal(127)});
    EXPECT_EQ(missing.v32, -1);
    EXPECT_EQ(Font_GetCount(), count);
    // The missing file is signalled by the returned -1 alone; no error is reported.
    EXPECT_TRUE(Errors().empty());
}

} // namespace
