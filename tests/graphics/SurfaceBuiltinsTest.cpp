// The surface builtins on the recording device: their checks and texts, the
// debugger event lines, what the reads answer per format, the target stack
// around a copy, and the saved PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "host/debugger/DebugEventLog.h"
#include "graphics/device/SurfaceBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "runner/LoadGameData.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"

using namespace qvtest;

namespace {

// Messages of script errors in the order raised. Tests clear the list before a step and then
// expect an exact count.
std::vector<std::string> s_reports;
// Keeps a copy of the text, so a test can read it after the call that raised it has returned.
void Record(const VMErrorReport& r) { s_reports.emplace_back(r.message); }
bool OnMainThread() { return true; }
// SaveDir hands out a pointer into this string, so it must not change while the provider is in
// use.
std::string s_saveDir;
const char* SaveDir() { return s_saveDir.c_str(); }

RValue Real(double d) { return RValue_MakeReal(d); }
// The tag goes into the upper 32 bits of the value and the index into the lower, which is how the
// tests take a reference apart again.
RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}
// The value is made undefined first so that setting the string does not start from uninitialised
// memory. Call releases the string after use.
RValue Text(const std::string& s)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_SetString(&v, s.c_str());
    return v;
}

// Runs the builtins as a script would, by name through the registered table, with script errors
// collected in s_reports and saves directed to a temporary folder. Every test starts without
// surfaces, reports or event lines.
class SurfaceBuiltinsTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The table is emptied first, so it holds just this section's rows; the registration test
        // relies on the count and the order.
        Function_FreeAll();
        SurfaceBuiltins_Register();
        g_VariableNameTablesExist = true;
        VM_SetErrorThrowHook(Record, OnMainThread);
        s_reports.clear();
        DebugEventLog_Clear();
        // Event lines are written only while this byte is 0.
        g_GameHeader.debugFlag = 0;
        g_SurfacesHaveDepth = true;
        g_ApplicationSurfaceResize = {};
        // Without an application surface every resize acts at once instead of being put off.
        GR_Surface_SetApplicationSurface(kNoApplicationSurface);
        GR_SetScreenSize(64, 48);
        GR_SetViewport(0, 0, 64, 48);
        GR_SetOrthoView(0, 0, 64, 48, 0);
        // The string is filled before the provider that points into it is installed.
        s_saveDir = m_tmp.Path();
        GR_SetSaveDirectoryProvider(SaveDir);
    }
    void TearDown() override
    {
        while (g_SurfaceStackDepth > 0) GR_Surface_ResetTarget();
        // Targets are popped before this, because a surface still on the stack counts as in use.
        GR_Surface_FreeAll();
        GR_SetSaveDirectoryProvider(nullptr);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        g_GameHeader = GameHeader{};
        DebugEventLog_Clear();
        Function_FreeAll();
        // The base goes last, so the surfaces are freed while the device they live on still
        // exists.
        GraphicsTest::TearDown();
    }

    // The list is taken by value and its values are released after the call, so a caller must not
    // free what it passed. The result belongs to the caller, who has to free an array or a string.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue result;
        RValue_SetUndefined(&result);
        BuiltinFunction* entry = Function_GetBuiltin(id);
        // A missing name is already recorded as a failure; the undefined result lets the test go
        // on without a null call.
        if (entry == nullptr) return result;
        // The implementation runs with itself as the running builtin, as under the interpreter,
        // and the former value is put back afterwards.
        BuiltinFunction* saved = g_RunningBuiltin;
        g_RunningBuiltin = entry;
        entry->impl(result, nullptr, nullptr, int32_t(args.size()), args.data());
        g_RunningBuiltin = saved;
        for (RValue& a : args) RValue_Free(&a);
        return result;
    }
    // A real owns no memory, so the result needs no release here.
    double Number(const char* name, std::vector<RValue> args)
    {
        RValue r = Call(name, std::move(args));
        EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REAL)) << name;
        return r.real;
    }
    // A new surface's id (through surface_create).
    int32_t Create(int32_t w, int32_t h, int32_t format = 6)
    {
        RValue r = Call("surface_create", {Real(w), Real(h), Real(format)});
        EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REF));
        // Only the id is returned. The tag is dropped, so tests choose whether to pass a plain
        // number or a reference.
        return r.v32;
    }
    // Writes texels into the surface's colour texture.
    void Fill(int32_t id, const void* texels, int32_t w, int32_t h)
    {
        // The texels must be in the surface's own format and cover w * h of them, since nothing
        // here checks either. The assertion leaves only this helper, not the test that called it.
        Texture* r = GR_Texture_GetRecord(GR_Surface_GetTexture(id));
        ASSERT_NE(r, nullptr);
        GR_Texture_WriteRect(static_cast<const uint8_t*>(texels), r, w, h);
    }
    std::vector<std::string> LogLines()
    {
        std::vector<std::string> out;
        // Entries are taken in index order, which the tests compare as the order of events.
        for (int32_t i = 0; i < DebugEventLog_Count(); ++i) {
            const DebugLogEntry* e = DebugEventLog_Get(i);
            EXPECT_EQ(e->category, 4);   // graphics
            out.push_back(e->text);
        }
        return out;
    }

    TempFolder m_tmp;
};

TEST_F(SurfaceBuiltinsTest, CreationChecksAndEventLines)
{
    // Zero width, zero height and both negative: one bad side is enough for refusal.
    for (auto size : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-3, -3}}) {
        s_reports.clear();
        const RValue r = Call("surface_create", {Real(size.first), Real(size.second)});
        EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_UNDEFINED));
        ASSERT_EQ(s_reports.size(), 1u);
        EXPECT_EQ(s_reports[0],
                  "Can't create a surface with either a width or height with a value less than or equal to zero");
    }
    // A mix of codes: 7 and 8 are also denied by the support query below, and -1 shows that a
    // negative number is reported as it came.
    for (int format : {7, 8, 5, 16, -1}) {
        s_reports.clear();
        Call("surface_create", {Real(10), Real(10), Real(format)});
        ASSERT_EQ(s_reports.size(), 1u);
        EXPECT_EQ(s_reports[0], "Surface can't be created with format " + std::to_string(format) + "\n");
    }
    // A refused creation leaves no event line.
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Number("surface_format_is_supported", {Real(8)}), 0);
    EXPECT_EQ(Number("surface_format_is_supported", {Real(7)}), 0);
    EXPECT_EQ(Number("surface_format_is_supported", {Real(6)}), 1);

    s_reports.clear();
    // Without a third argument the format is 6, as the query below confirms.
    RValue r = Call("surface_create", {Real(10), Real(12)});
    ASSERT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REF));
    // The upper half of the result is the kind of reference and the lower half the surface's id.
    EXPECT_EQ(uint32_t(uint64_t(r.v64) >> 32), REFTAG_SURFACE);
    const int32_t id = r.v32;
    // The queries take a reference or a plain number for the same surface; both ways are used
    // here.
    EXPECT_EQ(Number("surface_get_width", {Ref(REFTAG_SURFACE, id)}), 10);
    EXPECT_EQ(Number("surface_get_height", {Real(id)}), 12);
    EXPECT_EQ(Number("surface_get_format", {Real(id)}), 6);
    const int32_t f = Create(4, 4, 10);
    EXPECT_EQ(Number("surface_get_format", {Real(f)}), 10);
    EXPECT_TRUE(s_reports.empty());
    EXPECT_EQ(LogLines(), std::vector<std::string>({"Create 10x12 surface (id " + std::to_string(id) + ")",
                                                    "Create 4x4 surface (id " + std::to_string(f) + ")"}));

    // With the debug byte set nothing is logged.
    g_GameHeader.debugFlag = 1;
    DebugEventLog_Clear();
    Create(2, 2);
    EXPECT_TRUE(LogLines().empty());

    r = Call("surface_create_ext", {Real(1), Real(1), Real(1)});
    EXPECT_EQ(r.real, -1);
    // The list was last cleared before the first good creation, so this single report also shows
    // that the creations in between were silent.
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "surface_create_ext() not supported");
}

TEST_F(SurfaceBuiltinsTest, ExistsAndFreeIgnoreWhatNamesNoSurface)
{
    const int32_t id = Create(4, 4);
    EXPECT_EQ(Number("surface_exists", {Ref(REFTAG_SURFACE, id)}), 1);
    EXPECT_EQ(Number("surface_exists", {Real(id)}), 1);
    // A reference of another kind carrying a live surface's id.
    EXPECT_EQ(Number("surface_exists", {Ref(REFTAG_SPRITE, id)}), 0);
    EXPECT_EQ(Number("surface_exists", {RValue_MakeUndefined()}), 0);
    // No surface has been made after this one, so the next id names nothing.
    EXPECT_EQ(Number("surface_exists", {Real(id + 1)}), 0);
    EXPECT_TRUE(s_reports.empty());

    DebugEventLog_Clear();
    // Freeing -1 or undefined does nothing and says nothing, so scripts may free a variable that
    // never held a surface.
    Call("surface_free", {Real(-1)});
    Call("surface_free", {RValue_MakeUndefined()});
    EXPECT_TRUE(s_reports.empty());
    EXPECT_TRUE(LogLines().empty());

    // In use as a target: refused with its text.
    ASSERT_EQ(Number("surface_set_target", {Real(id)}), 1);
    Call("surface_free", {Real(id)});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "Surface in use via surface_set_target(). It can not be freed until it has been removed "
                            "from the surface stack.");
    EXPECT_TRUE(GR_Surface_Exists(id));
    // The surface has to leave the stack before the next free can succeed.
    ASSERT_EQ(Number("surface_reset_target", {}), 1);

    // The texture's id is read now because the surface cannot be asked once it is gone. Its record
    // must disappear together with the surface.
    const int32_t colour = GR_Surface_GetTexture(id);
    Call("surface_free", {Ref(REFTAG_SURFACE, id)});
    EXPECT_FALSE(GR_Surface_Exists(id));
    EXPECT_EQ(GR_Texture_GetRecord(colour), nullptr);
    EXPECT_EQ(LogLines(), std::vector<std::string>({"Free surface (id " + std::to_string(id) + ")"}));
    EXPECT_EQ(Number("surface_exists", {Real(id)}), 0);
}

TEST_F(SurfaceBuiltinsTest, ResizeLimitsAndTheApplicationSurface)
{
    const int32_t app = Create(16, 16);
    GR_Surface_SetApplicationSurface(app);
    // 8192 is the largest side: 8193 is refused here and 8192 accepted below.
    for (auto size : {std::pair{8193, 10}, std::pair{10, 8193}, std::pair{0, 10}}) {
        s_reports.clear();
        Call("surface_resize", {Real(app), Real(size.first), Real(size.second)});
        ASSERT_EQ(s_reports.size(), 1u);
        EXPECT_EQ(s_reports[0], "Invalid surface dimensions");
    }
    // The refused sizes must not have left a request behind.
    EXPECT_FALSE(g_ApplicationSurfaceResize.pending);
    // The application surface is resized later: only the request is kept.
    EXPECT_EQ(Number("surface_resize", {Real(app), Real(8192), Real(20)}), 1);
    EXPECT_TRUE(g_ApplicationSurfaceResize.pending);
    EXPECT_EQ(g_ApplicationSurfaceResize.width, 8192);
    EXPECT_EQ(g_ApplicationSurfaceResize.height, 20);
    // The surface keeps its old size while the request waits.
    EXPECT_EQ(GR_Surface_Find(app)->width, 16);

    DebugEventLog_Clear();
    const int32_t s = Create(4, 4);
    // Drops the creation line so that only the resize is left to compare.
    DebugEventLog_Clear();
    EXPECT_EQ(Number("surface_resize", {Real(s), Real(20), Real(30)}), 1);
    EXPECT_EQ(GR_Surface_GetWidth(s), 20);
    EXPECT_EQ(GR_Surface_GetHeight(s), 30);
    EXPECT_EQ(LogLines(), std::vector<std::string>({"Resize surface to 20x30 (id " + std::to_string(s) + ")"}));
    s_reports.clear();
    // An id far beyond those in use, so the lookup fails after the size has passed.
    Call("surface_resize", {Real(s + 50), Real(20), Real(30)});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "Surface does not exist");
    GR_Surface_SetApplicationSurface(kNoApplicationSurface);
}

TEST_F(SurfaceBuiltinsTest, TargetsDepthAndQueries)
{
    const int32_t a = Create(8, 8), b = Create(8, 8);
    // 4 and -1 lie outside the target slots and are answered like an empty slot.
    EXPECT_EQ(Number("surface_get_target_ext", {Real(4)}), -1);
    EXPECT_EQ(Number("surface_get_target_ext", {Real(-1)}), -1);
    EXPECT_EQ(Number("surface_get_target", {}), -1);
    EXPECT_EQ(Number("surface_set_target", {Ref(REFTAG_SURFACE, a)}), 1);
    EXPECT_EQ(Number("surface_get_target", {}), a);
    // With no depth surface named, the target's own depth is used.
    EXPECT_EQ(Number("surface_get_target_depth", {}), a);
    // Colour goes to b and depth to a, which the two queries below tell apart.
    EXPECT_EQ(Number("surface_set_target", {Real(b), Real(a)}), 1);
    EXPECT_EQ(Number("surface_get_target", {}), b);
    EXPECT_EQ(Number("surface_get_target_depth", {}), a);
    // This fills slot 1 without adding a stack entry: two resets are enough to undo all three
    // calls, and a third finds nothing to pop.
    EXPECT_EQ(Number("surface_set_target_ext", {Real(1), Real(a)}), 1);
    EXPECT_EQ(Number("surface_get_target_ext", {Real(1)}), a);
    EXPECT_EQ(Number("surface_reset_target", {}), 1);
    EXPECT_EQ(Number("surface_reset_target", {}), 1);
    EXPECT_EQ(Number("surface_get_target", {}), -1);
    EXPECT_EQ(Number("surface_reset_target", {}), 0);   // nothing left to pop
    // From here to the next check the list must stay empty, so earlier reports are dropped.
    s_reports.clear();

    RValue t = Call("surface_get_texture", {Real(a)});
    EXPECT_EQ(RValue_GetKind(&t), uint32_t(VALUE_INT64));
    // The answer is the id of the surface's texture, not of the surface.
    EXPECT_EQ(t.v64, GR_Surface_GetTexture(a));
    t = Call("surface_get_texture_depth", {Real(a)});
    EXPECT_EQ(t.v64, GR_Surface_Find(a)->depthId);
    // A missing surface gives -1 silently here, while surface_has_depth reports it further down.
    EXPECT_EQ(Call("surface_get_texture", {Real(99)}).v64, -1);
    RValue has = Call("surface_has_depth", {Real(a)});
    EXPECT_EQ(RValue_GetKind(&has), uint32_t(VALUE_BOOL));
    EXPECT_EQ(has.real, 1.0);

    Call("surface_depth_disable", {RValue_MakeBool(true)});
    EXPECT_EQ(Number("surface_get_depth_disable", {}), 1);
    // The setting counts when a surface is created, so a new one is made to see it.
    const int32_t nd = Create(4, 4);
    EXPECT_EQ(Call("surface_get_texture_depth", {Real(nd)}).v64, -1);
    EXPECT_EQ(Call("surface_has_depth", {Real(nd)}).real, 0.0);
    // Switched back so that later surfaces have depth again.
    Call("surface_depth_disable", {RValue_MakeBool(false)});
    EXPECT_EQ(Number("surface_get_depth_disable", {}), 0);
    EXPECT_TRUE(s_reports.empty());
    Call("surface_has_depth", {Real(99)});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "surface_has_depth() - surface does not exist!");

    Call("shader_enable_corner_id", {RValue_MakeBool(true)});
    EXPECT_TRUE(GR_CornerIdMode);
    Call("shader_enable_corner_id", {Real(0)});
    EXPECT_FALSE(GR_CornerIdMode);
}

TEST_F(SurfaceBuiltinsTest, GetPixelAnswersByFormat)
{
    const int32_t rgba = Create(2, 1);
    // Red is in the low byte and alpha in the high one: alpha 0x80, blue 0xFF, green 0x00, red
    // 0x10. surface_getpixel drops the top byte, and the _ext form keeps it.
    const uint32_t words[2] = {0x80FF0010u, 0x00000000u};
    Fill(rgba, words, 2, 1);
    EXPECT_EQ(Number("surface_getpixel_ext", {Real(rgba), Real(0), Real(0)}), double(0x80FF0010u));
    EXPECT_EQ(Number("surface_getpixel", {Real(rgba), Real(0), Real(0)}), double(0xFF0010u));
    // Outside the surface: nothing read, 0.
    EXPECT_EQ(Number("surface_getpixel", {Real(rgba), Real(5), Real(0)}), 0);

    // Formats with float channels answer with an array, of three values here and of four with
    // alpha from the _ext form. Channels the format lacks read as 0.
    const int32_t r32 = Create(1, 1, 10);
    const float value = 0.75f;
    Fill(r32, &value, 1, 1);
    RValue a = Call("surface_getpixel", {Real(r32), Real(0), Real(0)});
    ASSERT_EQ(RValue_GetKind(&a), uint32_t(VALUE_ARRAY));
    ASSERT_EQ(a.arr->length, 3);
    EXPECT_EQ(a.arr->elements[0].real, 0.75);
    EXPECT_EQ(a.arr->elements[1].real, 0.0);
    EXPECT_EQ(a.arr->elements[2].real, 0.0);
    // The array belongs to the test and is released before the variable is used again.
    RValue_Free(&a);
    a = Call("surface_getpixel_ext", {Real(r32), Real(0), Real(0)});
    ASSERT_EQ(RValue_GetKind(&a), uint32_t(VALUE_ARRAY));
    EXPECT_EQ(a.arr->length, 4);
    RValue_Free(&a);

    // Half floats: 1.5 and -2 in the first two channels.
    const int32_t h16 = Create(1, 1, 14);
    // 0x3E00 has exponent 0 and half a unit of mantissa, giving 1.5. 0xC000 is a negative number
    // with exponent 1, giving -2, and 0x3C00 is 1.
    const uint16_t halves[4] = {0x3E00, 0xC000, 0x0000, 0x3C00};
    Fill(h16, halves, 1, 1);
    a = Call("surface_getpixel_ext", {Real(h16), Real(0), Real(0)});
    ASSERT_EQ(RValue_GetKind(&a), uint32_t(VALUE_ARRAY));
    EXPECT_EQ(a.arr->elements[0].real, 1.5);
    EXPECT_EQ(a.arr->elements[1].real, -2.0);
    EXPECT_EQ(a.arr->elements[3].real, 1.0);
    RValue_Free(&a);

    // rgba4: each nibble scaled to a byte (red in bits 8-11, alpha in 12-15).
    const int32_t r4 = Create(1, 1, 11);
    const uint16_t nibbles = 0xF80Fu;   // alpha 15, red 8, green 0, blue 15
    Fill(r4, &nibbles, 1, 1);
    // A nibble is repeated to fill the byte, the same as multiplying by 17: red 8 becomes 0x88,
    // and 15 becomes 0xFF.
    EXPECT_EQ(Number("surface_getpixel_ext", {Real(r4), Real(0), Real(0)}), double(0xFFFF0088u));

    const int32_t r8 = Create(1, 1, 12);
    const uint8_t byte = 200;
    Fill(r8, &byte, 1, 1);
    // The single channel lands in red, and the missing ones, alpha included, read as 0.
    EXPECT_EQ(Number("surface_getpixel_ext", {Real(r8), Real(0), Real(0)}), 200);
    EXPECT_TRUE(s_reports.empty());

    // Unlike a position outside a live surface, a missing surface is reported, though the answer
    // is 0 in both cases.
    EXPECT_EQ(Number("surface_getpixel", {Real(77), Real(0), Real(0)}), 0);
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "Trying to use non-existing surface.");
}

TEST_F(SurfaceBuiltinsTest, DrawingAMissingSurfaceIsReported)
{
    int32_t roomW = 64, roomH = 48;
    // The callback below captures nothing, so it reaches the two local sizes through this static
    // array. The pointers are good only while this test runs, which is why the callback is removed
    // before the end.
    static int32_t* s_size[2];
    s_size[0] = &roomW;
    s_size[1] = &roomH;
    g_GraphicsServices.roomSize = [](int32_t* w, int32_t* h) {
        *w = *s_size[0];
        *h = *s_size[1];
        return true;
    };
    // Each builtin with the number of arguments it takes. The first argument is the surface in all
    // of them.
    const std::vector<std::pair<const char*, int>> forms = {
        {"draw_surface", 3},       {"draw_surface_ext", 8},       {"draw_surface_stretched", 5},
        {"draw_surface_stretched_ext", 7}, {"draw_surface_part", 7}, {"draw_surface_part_ext", 11},
        {"draw_surface_general", 15}, {"draw_surface_tiled", 3},   {"draw_surface_tiled_ext", 7}};
    for (const auto& [name, argc] : forms) {
        s_reports.clear();
        // Filling with 1 gives sizes, scales and alpha plain non-zero values, so only the surface
        // is at fault.
        std::vector<RValue> args(size_t(argc), Real(1));
        args[0] = Real(55);
        Call(name, args);
        ASSERT_EQ(s_reports.size(), 1u) << name;
        EXPECT_EQ(s_reports[0], "Trying to use non-existing surface.") << name;
    }
    // Every form draws a live surface without a report.
    const int32_t s = Create(8, 8);
    // Waiting geometry is sent first, so that it is not counted among the draws that follow.
    GR_D3D_FlushBatch();
    dev->rec.ClearDraws();
    s_reports.clear();
    for (const auto& [name, argc] : forms) {
        std::vector<RValue> args(size_t(argc), Real(1));
        args[0] = Real(s);
        Call(name, args);
        // Flushed after each form, or forms sharing a texture could end up in one draw and the
        // count would fall short.
        GR_D3D_FlushBatch();
    }
    EXPECT_TRUE(s_reports.empty());
    // A lower bound, since a form may need more than one draw.
    EXPECT_GE(dev->rec.Draws().size(), forms.size());
    // Without a room the tiled forms do nothing, not even the check.
    g_GraphicsServices.roomSize = nullptr;
    // The missing surface 55 is not reported here because the form returns before looking it up.
    Call("draw_surface_tiled", {Real(55), Real(0), Real(0)});
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(SurfaceBuiltinsTest, CopyPopsItsTargetAndPutsTheStatesBack)
{
    const int32_t src = Create(4, 4), dst = Create(8, 8);
    // Half-transparent red, so blending would change the result if the copy left it on.
    std::vector<uint32_t> texels(16, 0x800000FFu);
    Fill(src, texels.data(), 4, 4);
    // Blending and depth testing are switched on, the opposite of what the copy draws with.
    // Otherwise a copy that failed to restore them would go unnoticed.
    RenderStateManager::SetRenderState(12, 1);
    RenderStateManager::SetRenderState(1, 1);
    RenderStateManager::Flush();
    GR_D3D_FlushBatch();
    dev->rec.ClearDraws();
    Call("surface_copy", {Real(dst), Real(2), Real(3), Ref(REFTAG_SURFACE, src)});
    EXPECT_TRUE(s_reports.empty());
    // The copy pushes its destination as a target and must take it off again itself.
    EXPECT_EQ(g_SurfaceStackDepth, 0);
    EXPECT_EQ(g_SurfaceColourTarget[0], -1);
    EXPECT_EQ(RenderStateManager::GetRenderState(12), 1u);
    EXPECT_EQ(RenderStateManager::GetRenderState(1), 1u);
    // One quad drawn into the destination's texture with blending and depth
    // testing off.
    ASSERT_EQ(dev->rec.Draws().size(), 1u);
    // The record keeps what was bound at the moment of the draw, so it can be examined although
    // the copy has restored everything since.
    const auto& draw = dev->rec.Draws()[0];
    Texture* d = GR_Texture_GetRecord(GR_Surface_GetTexture(dst));
    EXPECT_EQ(draw.bound.targets[0].id, d->objects->texture.id);
    const host::GpuBlendDesc* blend = dev->rec.BlendDesc(draw.bound.blend);
    const host::GpuDepthStencilDesc* depth = dev->rec.DepthStencilDesc(draw.bound.depthStencil);
    ASSERT_TRUE(blend && depth);
    EXPECT_FALSE(blend->target[0].blendEnable);
    EXPECT_FALSE(depth->depthEnable);

    s_reports.clear();
    // First the source is missing, then the destination. Each gives one report and leaves the
    // stack alone.
    Call("surface_copy", {Real(dst), Real(0), Real(0), Real(42)});
    Call("surface_copy_part", {Real(42), Real(0), Real(0), Real(src), Real(0), Real(0), Real(2), Real(2)});
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[0], "Trying to use non-existing surface.");
    EXPECT_EQ(s_reports[1], "Trying to use non-existing surface.");
    EXPECT_EQ(g_SurfaceStackDepth, 0);

    // A copy whose target cannot be set pops nobody else's target.
    for (int i = 0; i < kSurfaceStackEntries; ++i) ASSERT_TRUE(GR_Surface_SetTarget(0, src, -1));
    s_reports.clear();
    Call("surface_copy", {Real(dst), Real(0), Real(0), Real(src)});
    EXPECT_EQ(g_SurfaceStackDepth, kSurfaceStackEntries);
    EXPECT_EQ(g_SurfaceColourTarget[0], src);
}

// One word per pixel with red in the low byte on a little-endian host, the same layout as the
// texels written into an rgba surface.
struct Png {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
bool ReadPng(const std::string& path, Png* out)
{
    png_image image{};
    // libpng's simplified reader refuses an image whose version is not set beforehand.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set between the two read steps: libpng then converts whatever the file holds to 8-bit RGBA,
    // so the pixels can be stored as words.
    image.format = PNG_FORMAT_RGBA;
    out->width = int(image.width);
    out->height = int(image.height);
    out->pixels.assign(size_t(image.width) * image.height, 0);
    // A row stride of 0 means tightly packed rows, which matches the size given to the vector
    // above.
    const bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

TEST_F(SurfaceBuiltinsTest, SavedSurfacesKeepTheirAlpha)
{
    const int32_t s = Create(3, 2);
    // Alpha runs from 0 to 0xFF, with colour kept under low alpha as in 0x11223344. Scaling
    // colours by alpha or forcing alpha to opaque would change some of the words.
    const uint32_t texels[6] = {0x00000000u, 0x800000FFu, 0xFF00FF00u, 0x11223344u, 0xFFFFFFFFu, 0x7FFF0000u};
    Fill(s, texels, 3, 2);
    Call("surface_save", {Real(s), Text("whole.png")});
    // Nothing here makes the folder dir, so the save has to create it.
    Call("surface_save_part", {Real(s), Text("dir/part.png"), Real(1), Real(1), Real(2), Real(1)});
    EXPECT_TRUE(s_reports.empty());
    Png png;
    ASSERT_TRUE(ReadPng(m_tmp.Path() + "whole.png", &png));
    ASSERT_EQ(png.width, 3);
    ASSERT_EQ(png.height, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(png.pixels[size_t(i)], texels[i]) << i;
    ASSERT_TRUE(ReadPng(m_tmp.Path() + "dir/part.png", &png));
    ASSERT_EQ(png.width, 2);
    ASSERT_EQ(png.height, 1);
    // The part starts at column 1 of row 1 in a surface 3 wide, so its first texel is 1 * 3 + 1 =
    // 4.
    EXPECT_EQ(png.pixels[0], texels[4]);
    EXPECT_EQ(png.pixels[1], texels[5]);

    // Names that leave the save area are refused with a line; nothing is written.
    const std::string outside = m_tmp.Path() + "sub/../../escaped.png";
    // Earlier output is dropped so that the two lines below can only come from these calls.
    CapturedOutput().clear();
    Call("surface_save", {Real(s), Text("../escaped.png")});
    // The ".." is resolved before the name is judged and printed, so this one appears as
    // /tmp/escaped.png.
    Call("surface_save_part", {Real(s), Text("/tmp/x/../escaped.png"), Real(0), Real(0), Real(1), Real(1)});
    // The folder's path ends in a separator, so the first parent_path only removes that and the
    // second steps up one level.
    const std::string above =
        (std::filesystem::path(m_tmp.Path()).parent_path().parent_path() / "escaped.png").string();
    EXPECT_TRUE(OutHas("Error! not allowing file operation with filename '" + above + "'.\n")) << Out();
    EXPECT_TRUE(OutHas("Error! not allowing file operation with filename '/tmp/escaped.png'.\n")) << Out();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_tmp.Path()).parent_path().parent_path() /
                                         "escaped.png"));
    // A refused name goes to the output and is not a script error.
    EXPECT_TRUE(s_reports.empty());

    const int32_t f = Create(1, 1, 10);
    // Only rgba surfaces can be saved. Each form names itself in its report, and no file appears
    // for the other format.
    Call("surface_save", {Real(f), Text("f.png")});
    Call("surface_save_part", {Real(f), Text("f.png"), Real(0), Real(0), Real(1), Real(1)});
    Call("surface_save", {Real(99), Text("m.png")});
    ASSERT_EQ(s_reports.size(), 3u);
    EXPECT_EQ(s_reports[0], "F_SurfaceSave: surface format is surface_r32float but must be surface_rgba8unorm");
    EXPECT_EQ(s_reports[1], "F_SurfaceSavePart: surface format is surface_r32float but must be surface_rgba8unorm");
    EXPECT_EQ(s_reports[2], "Trying to use non-existing surface.");
    EXPECT_FALSE(std::filesystem::exists(m_tmp.Path() + "f.png"));
}

TEST_F(SurfaceBuiltinsTest, TheSectionRegistersItsRowsInOrder)
{
    // The order matters: a builtin's position in the table is the id under which it is called.
    const char* names[] = {
        "shader_enable_corner_id", "surface_create", "surface_create_ext", "surface_format_is_supported",
        "surface_get_format", "surface_resize", "surface_free", "surface_exists", "surface_get_width",
        "surface_get_height", "surface_get_texture", "surface_get_texture_depth", "surface_get_target",
        "surface_get_target_depth", "surface_set_target", "surface_get_target_ext", "surface_set_target_ext",
        "surface_reset_target", "surface_depth_disable", "surface_get_depth_disable", "surface_has_depth",
        "draw_surface", "draw_surface_ext", "draw_surface_stretched", "draw_surface_stretched_ext",
        "draw_surface_part", "draw_surface_part_ext", "draw_surface_general", "draw_surface_tiled",
        "draw_surface_tiled_ext", "surface_save", "surface_save_part", "surface_getpixel", "surface_getpixel_ext",
        "surface_copy", "surface_copy_part"};
    // Runs parallel to the names. -1 marks a builtin with a varying number of arguments, such as
    // surface_create with its optional format.
    const int32_t counts[] = {1, -1, 3, 1, 1, 3, 1, 1, 1, 1, 1, 1, 0, 0, -1, 1, 2, 0, 1, 0, 1, 3, 8, 5, 7, 7, 11, 15,
                              3, 7, 2, 6, 3, 3, 4, 8};
    // The count is asserted first because the loop reads 36 entries without a further check.
    ASSERT_EQ(g_BuiltinFunctions.count, 36);
    for (int32_t i = 0; i < 36; ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, names[i]);
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, counts[i]) << names[i];
    }
}

} // namespace

namespace {

// Every surface builtin with argument lists a hostile script could pass:
// none at all, wrong kinds, NaN and the extremes of every number. Nothing
// may read outside what the engine handed out (ASan), and whatever a call
// left on the target stack unwinds.
TEST_F(SurfaceBuiltinsTest, HostileArgumentsAreRefusedOrClamped)
{
    const int32_t live = Create(4, 4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Apart from the empty list each one has 15 values, as many as the longest builtin takes, so
    // no call reads past its arguments. The last two start with the live surface, so they get
    // beyond the lookup to the code that uses positions and sizes.
    const std::vector<std::vector<double>> numbers = {
        {},
        {nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan},
        {1e300, -1e300, 1e300, -1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300},
        {2147483647.0, 2147483647.0, -2147483648.0, -2147483648.0, 2147483647.0, 2147483647.0, 0, 0, 0, 0, 0, 0, 0,
         0, 0},
        {double(live), -2147483648.0, 2147483647.0, double(live), -2147483648.0, 2147483647.0, 2147483647.0,
         2147483647.0, 1e-30, 1e-30, 0, 0, 0, 0, 0},
        {double(live), 1, 1, double(live), 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    const int32_t count = g_BuiltinFunctions.count;
    for (int32_t id = 0; id < count; ++id) {
        const char* name = g_BuiltinFunctions.entries[id].name;
        if (strcmp(name, "surface_free") == 0) continue;   // keeps `live` for the other calls
        for (const auto& list : numbers) {
            // Built anew for every call, since Call releases the values it is given.
            std::vector<RValue> args;
            for (double d : list) args.push_back(Real(d));
            RValue r = Call(name, args);
            // Some calls answer with an array, which would leak without this.
            RValue_Free(&r);
            // The same with the first arguments of other kinds.
            if (!list.empty()) {
                args.clear();
                // The text stands where a surface or number is expected, and the sprite reference
                // carries the live surface's id, so a builtin that looked only at the index would
                // accept it.
                args.push_back(Text("../../x.png"));
                args.push_back(Ref(REFTAG_SPRITE, live));
                for (size_t i = 2; i < list.size(); ++i) args.push_back(Real(list[i]));
                r = Call(name, args);
                RValue_Free(&r);
            }
            while (g_SurfaceStackDepth > 0) GR_Surface_ResetTarget();
            // Slots 1 to 3 can be set without a stack entry, so they are emptied by hand to give
            // the next call a clean start.
            for (int stage = 1; stage < 4; ++stage) g_SurfaceColourTarget[stage] = -1;
        }
    }
    // Geometry still waiting from the calls above reaches the device here, inside the test.
    GR_D3D_FlushBatch();
    EXPECT_TRUE(GR_Surface_Exists(live));
    EXPECT_EQ(g_SurfaceStackDepth, 0);
    // Shows that the calls got as far as the builtins' own checks and were not all ignored.
    EXPECT_FALSE(s_reports.empty());
    // Nothing was written outside the save area.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_tmp.Path()).parent_path().parent_path() / "x.png"));
}

} // namespace
