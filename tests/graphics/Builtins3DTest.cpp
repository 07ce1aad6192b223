// The 3D builtin group in process on the recording device: registration
// order, every argument-count and range message, the states each builtin
// sets, the state map round trip, the scissor, the matrix builtins against
// GLM's left-handed zero-to-one builders, the matrix stack and the lights.
#include "tests/graphics/GraphicsFixture.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "host/debugger/DebugEventLog.h"
#include "host/heap/HeapWalk.h"
#include "data/ds/DsMap.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "host/debugger/DebugEventLog.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "tests/vm/TestSupport.h"
#include "vm/Error.h"

namespace RSM = RenderStateManager;
using vmtest::ArrayValue;

namespace {

// Carries a VM error out of a builtin as a C++ exception. The builtin reports to the hook that
// SetUp installs, Raise throws this type with the report's message, and Call catches it and hands
// back the text, so a test can compare an error with a plain string. An exception of another type
// is not caught by Call and goes on up to the test framework.
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves by throwing, so the builtin stops at its error report and the rest of its body is not
// run. The message test depends on this when it asks that no state has changed after an error.
[[noreturn]] void Raise(const VMErrorReport& report) { throw ScriptError(report.message); }

RValue Num(double d) { return RValue_MakeReal(d); }
RValue Undef() { return RValue_MakeUndefined(); }
// Packs 16 floats into a script array in memory order, so a translation sits in elements 12 to 14.
// Each float fits a double exactly, which lets the slot and stack tests compare what comes back
// with == and no tolerance.
RValue Matrix(const float* m)
{
    RefArray* a = RefArray_Create();
    for (int i = 0; i < 16; ++i) {
        const RValue v = Num(m[i]);
        a->SetElement(&v, nullptr, i);
    }
    // The value is put together by hand: the array pointer, the flags and the kind. The kind is
    // what RValue_GetKind and Numbers go by, so it has to agree with the member that was filled.
    RValue r;
    r.arr = a;
    r.flags = 0;
    r.kind = VALUE_ARRAY;
    return r;
}
// A new array of n zeros for each call, used in three roles: a result array to be written in place
// (16 or 4 elements), a matrix that is one element short (15), and a matrix that has no inverse
// (16 zeros).
RValue Zeros(int n)
{
    RefArray* a = RefArray_Create();
    for (int i = 0; i < n; ++i) {
        const RValue v = Num(0);
        a->SetElement(&v, nullptr, i);
    }
    RValue r;
    r.arr = a;
    r.flags = 0;
    r.kind = VALUE_ARRAY;
    return r;
}

// Unpacks a script array into doubles so that a whole result can be compared at once with a vector
// or handed to ExpectGlm.
std::vector<double> Numbers(const RValue& v)
{
    std::vector<double> out;
    // A value that is no array gives an empty list, so a builtin that answered undefined shows up
    // as a failed comparison of contents or size and not as a bad read.
    if (RValue_GetKind(&v) != VALUE_ARRAY || v.arr == nullptr) return out;
    for (int i = 0; i < v.arr->length; ++i) out.push_back(RValue_GetReal(&v.arr->elements[i]));
    return out;
}

// Runs the builtins by name, as a script would, and lets the tests look at the global state behind
// them: the render state shadow, the device copy, the matrix stack and the light records. That
// state outlives a test. SetUp puts only part of it back, so a test that needs an empty stack or
// blank lights clears them itself.
class Builtins3DTest : public GraphicsTest {
protected:
    // The order counts. The base fixture and the object services come first, then the registration
    // and the error hook, then the states that need a known start. The flush counter and the log
    // are emptied last, so nothing done in here is counted against the test.
    void SetUp() override
    {
        GraphicsTest::SetUp();
        services.Install();
        // The function table lives as long as the process and Init3DFunctions appends to it, so a
        // run for every test would add another 127 entries each time. The static flag limits this
        // fixture to one registration.
        static bool registered = false;
        if (!registered) {
            Init3DFunctions();
            registered = true;
        }
        VM_SetErrorThrowHook(Raise, [] { return true; });
        g_VariableNameTablesExist = true;
        // Counts batch flushes in place of drawing anything. The counter is a static member, so
        // the lambda needs no capture and no pointer to the current fixture.
        g_GraphicsServices.flushBatch = [] { ++s_flushes; };
        GR_SpriteCullDisabled = false;
        // States 36 and 37 are the two that gpu_set_blendequation writes. Zero is the code that
        // reads back as equation 1, so a test starts from there whatever operation the one before
        // it left behind.
        RSM::SetRenderState(36, 0);
        RSM::SetRenderState(37, 0);
        RSM::Flush();
        // Slots 0, 1 and 2 are the whole range that matrix_get takes; 3 is refused as an illegal
        // matrix type. The transforms are global, so the identity is put back for each test.
        for (int s = 0; s < 3; ++s) GR_D3D_SetMatrix(s, kIdentity);
        s_flushes = 0;
        // Reading the log also empties it, so text printed during the set-up cannot turn up in a
        // later comparison.
        Logged();
    }
    // Undoes SetUp from the far end. The hook goes first, so an error raised during the rest of
    // the teardown is no longer turned into a ScriptError that no Call is there to catch.
    void TearDown() override
    {
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        services.Restore();
        GraphicsTest::TearDown();
    }

    // Runs a builtin; the message of the error it raised, or "".
    std::string Call(RValue& result, const char* name, std::vector<RValue> args)
    {
        // The result is passed by reference and is not reset after an error, so it keeps whatever
        // the builtin had stored before it raised. Error uses this to show the starting result of
        // a call that failed.
        try {
            vmtest::CallBuiltin(result, name, args);
        } catch (const ScriptError& e) {
            return e.what();
        }
        return "";
    }
    // For calls that must succeed. The result begins as undefined, so a builtin that stores
    // nothing is seen as undefined by the caller; the tests with in-place result arrays check
    // exactly that. An error is reported with the builtin's name and the test runs on.
    RValue Get(const char* name, std::vector<RValue> args = {})
    {
        RValue r = Undef();
        const std::string error = Call(r, name, std::move(args));
        EXPECT_EQ(error, "") << name;
        return r;
    }
    // Get with one more demand: the result must be a real. Calls made only for their effect go
    // through here as well, so a setter that left its result undefined would be reported too.
    double Value(const char* name, std::vector<RValue> args = {})
    {
        RValue r = Get(name, std::move(args));
        EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REAL)) << name;
        return r.real;
    }
    // For calls that are expected to fail, though a call without an error simply gives the empty
    // string. The result is optional and serves the tests that look at what a builtin had stored
    // before its error.
    std::string Error(const char* name, std::vector<RValue> args, double* result = nullptr)
    {
        // The start value 12345 is one that no builtin here answers, so a -1 or 0 found afterwards
        // must have been stored by the builtin itself.
        RValue r = Num(12345);
        const std::string e = Call(r, name, std::move(args));
        // NAN equals nothing, itself included, so a result that is not a real fails whatever
        // EXPECT_EQ the caller makes on it.
        if (result) *result = RValue_GetKind(&r) == VALUE_REAL ? r.real : NAN;
        return e;
    }

    // Serves both as the value that resets the transform slots and as the expected content of a
    // cleared matrix stack.
    static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Set to zero at the end of SetUp, so the counts in the tests are absolute: the scissor test
    // expects 1 after its first call, not one more than before.
    static inline int s_flushes = 0;
    vmtest::ObjectServices services;
};

// The state tables hold 32-bit words, so a float state is compared by its bit pattern. F(-1.5f) is
// 0xBFC00000 and F(2.25f) is 0x40100000; a plain conversion to an integer would give neither.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

} // namespace

// ---------------------------------------------------------------------------
// Registration

TEST_F(Builtins3DTest, RegistersTheGroupInItsOrderWithSharedImplementations)
{
    // One expected table entry. The count is the one registered for the function, with -1 where no
    // single count is registered, as for matrix_get, which takes one or two arguments.
    struct Row {
        const char* name;
        int32_t count;
    };
    // The order of the rows is part of the test, since row i is compared with the function whose
    // id is the first id plus i. A builtin inserted in the registration needs its row at the same
    // place, and the three uses of 127 below need the new total.
    const Row rows[] = {
        {"matrix_get", -1}, {"matrix_set", 2}, {"matrix_build_identity", 0}, {"matrix_build", -1},
        {"matrix_build_lookat", -1}, {"matrix_build_projection_ortho", -1},
        {"matrix_build_projection_perspective", -1}, {"matrix_build_projection_perspective_fov", -1},
        {"matrix_multiply", -1}, {"matrix_transform_vertex", 4}, {"matrix_inverse", -1},
        {"draw_texture_flush", 0}, {"draw_flush", 0}, {"matrix_stack_push", 0}, {"matrix_stack_pop", 0},
        {"matrix_stack_set", 1}, {"matrix_stack_clear", 0}, {"matrix_stack_top", 0}, {"matrix_stack_is_empty", 0},
        {"gpu_set_sprite_cull", 1}, {"gpu_set_stencil_enable", 1}, {"gpu_set_stencil_func", 1},
        {"gpu_set_stencil_ref", 1}, {"gpu_set_stencil_read_mask", 1}, {"gpu_set_stencil_write_mask", 1},
        {"gpu_set_stencil_fail", 1}, {"gpu_set_stencil_depth_fail", 1}, {"gpu_set_stencil_pass", 1},
        {"gpu_set_blendenable", 1}, {"gpu_set_depth", 1}, {"gpu_set_ztestenable", 1}, {"gpu_set_zfunc", 1},
        {"gpu_set_zwriteenable", 1}, {"gpu_set_fog", -1}, {"gpu_set_cullmode", 1}, {"gpu_set_blendmode", 1},
        {"gpu_set_blendmode_ext", -1}, {"gpu_set_blendmode_ext_sepalpha", -1}, {"gpu_set_blendequation", 1},
        {"gpu_set_blendequation_sepalpha", 1}, {"gpu_set_colorwriteenable", -1},
        {"gpu_set_colourwriteenable", -1}, {"gpu_set_alphatestenable", 1}, {"gpu_set_alphatestref", 1},
        {"gpu_set_texfilter", 1}, {"gpu_set_texfilter_ext", 2}, {"gpu_set_texrepeat", 1},
        {"gpu_set_texrepeat_ext", 2}, {"gpu_set_tex_filter", 1}, {"gpu_set_tex_filter_ext", 2},
        {"gpu_set_tex_repeat", 1}, {"gpu_set_tex_repeat_ext", 2}, {"gpu_set_tex_mip_filter", 1},
        {"gpu_set_tex_mip_filter_ext", 2}, {"gpu_set_tex_mip_bias", 1}, {"gpu_set_tex_mip_bias_ext", 2},
        {"gpu_set_tex_min_mip", 1}, {"gpu_set_tex_min_mip_ext", 2}, {"gpu_set_tex_max_mip", 1},
        {"gpu_set_tex_max_mip_ext", 2}, {"gpu_set_tex_max_aniso", 1}, {"gpu_set_tex_max_aniso_ext", 2},
        {"gpu_set_tex_mip_enable", 1}, {"gpu_set_tex_mip_enable_ext", 2}, {"gpu_get_sprite_cull", 0},
        {"gpu_get_stencil_enable", 0}, {"gpu_get_stencil_func", 0}, {"gpu_get_stencil_ref", 0},
        {"gpu_get_stencil_read_mask", 0}, {"gpu_get_stencil_write_mask", 0}, {"gpu_get_stencil_fail", 0},
        {"gpu_get_stencil_depth_fail", 0}, {"gpu_get_stencil_pass", 0}, {"gpu_get_blendenable", 0},
        {"gpu_get_depth", 0}, {"gpu_get_ztestenable", 0}, {"gpu_get_zfunc", 0}, {"gpu_get_zwriteenable", 0},
        {"gpu_get_fog", 0}, {"gpu_get_cullmode", 0}, {"gpu_get_blendmode", 0}, {"gpu_get_blendmode_ext", 0},
        {"gpu_get_blendmode_ext_sepalpha", 0}, {"gpu_get_blendmode_src", 0}, {"gpu_get_blendmode_dest", 0},
        {"gpu_get_blendmode_srcalpha", 0}, {"gpu_get_blendmode_destalpha", 0}, {"gpu_get_blendequation", 0},
        {"gpu_get_blendequation_sepalpha", 0}, {"gpu_get_colorwriteenable", 0}, {"gpu_get_colourwriteenable", 0},
        {"gpu_get_alphatestenable", 0}, {"gpu_get_alphatestref", 0}, {"gpu_get_texfilter", 0},
        {"gpu_get_texfilter_ext", 1}, {"gpu_get_texrepeat", 0}, {"gpu_get_texrepeat_ext", 1},
        {"gpu_get_tex_filter", 0}, {"gpu_get_tex_filter_ext", 1}, {"gpu_get_tex_repeat", 0},
        {"gpu_get_tex_repeat_ext", 1}, {"gpu_get_tex_mip_filter", 0}, {"gpu_get_tex_mip_filter_ext", 1},
        {"gpu_get_tex_mip_bias", 0}, {"gpu_get_tex_mip_bias_ext", 1}, {"gpu_get_tex_min_mip", 0},
        {"gpu_get_tex_min_mip_ext", 1}, {"gpu_get_tex_max_mip", 0}, {"gpu_get_tex_max_mip_ext", 1},
        {"gpu_get_tex_max_aniso", 0}, {"gpu_get_tex_max_aniso_ext", 1}, {"gpu_get_tex_mip_enable", 0},
        {"gpu_get_tex_mip_enable_ext", 1}, {"gpu_push_state", 0}, {"gpu_pop_state", 0}, {"gpu_get_state", 0},
        {"gpu_set_state", 1}, {"gpu_set_scissor", -1}, {"gpu_get_scissor", 0}, {"draw_light_define_ambient", 1},
        {"draw_light_define_direction", 5}, {"draw_light_define_point", 6}, {"draw_light_enable", 2},
        {"draw_set_lighting", 1}, {"draw_light_get_ambient", 0}, {"draw_light_get", 1}, {"draw_get_lighting", 0},
    };
    // Stops the test before the loop, which runs to a fixed 127 and would read past the table if a
    // row were missing.
    ASSERT_EQ(std::size(rows), 127u);
    int32_t first = -1;
    // Only the first id is looked up by name. The others must follow it without a gap, so
    // matrix_set has to be first + 1, matrix_build_identity first + 2, and so on.
    ASSERT_TRUE(Function_Find("matrix_get", &first));
    for (int32_t i = 0; i < 127; ++i) {
        const BuiltinFunction* f = Function_GetBuiltin(first + i);
        ASSERT_NE(f, nullptr) << i;
        EXPECT_STREQ(f->name, rows[i].name) << i;
        EXPECT_EQ(f->argCount, rows[i].count) << rows[i].name;
    }
    // Finds the code behind a name so that two names can be compared. Two names that both gave
    // nullptr would compare equal, but the loop above has already looked for every one of them at
    // its place.
    auto impl = [](const char* name) {
        int32_t id = -1;
        Function_Find(name, &id);
        const BuiltinFunction* f = Function_GetBuiltin(id);
        return f ? f->impl : nullptr;
    };
    // Two spellings of one builtin: color and colour, or texfilter and tex_filter. Sharing the
    // code explains why a call by one spelling can raise a message that carries the other, as the
    // message table shows.
    const std::pair<const char*, const char*> shared[] = {
        {"gpu_set_colorwriteenable", "gpu_set_colourwriteenable"}, {"gpu_set_texfilter", "gpu_set_tex_filter"},
        {"gpu_set_texfilter_ext", "gpu_set_tex_filter_ext"},       {"gpu_set_texrepeat", "gpu_set_tex_repeat"},
        {"gpu_set_texrepeat_ext", "gpu_set_tex_repeat_ext"},       {"gpu_get_colorwriteenable", "gpu_get_colourwriteenable"},
        {"gpu_get_texfilter", "gpu_get_tex_filter"},               {"gpu_get_texfilter_ext", "gpu_get_tex_filter_ext"},
        {"gpu_get_texrepeat", "gpu_get_tex_repeat"},               {"gpu_get_texrepeat_ext", "gpu_get_tex_repeat_ext"},
    };
    for (auto [a, b] : shared) EXPECT_EQ(impl(a), impl(b)) << a << " / " << b;
    // A counter-check: it would fail if the lookup gave the same answer for every name, which the
    // equalities above could not tell.
    EXPECT_NE(impl("gpu_set_texfilter"), impl("gpu_set_texrepeat"));

    // The routine's tail: white draw colour, stack entry 0 the identity.
    GR_DrawColour = 0;
    // Wrong values on purpose. Element 3 of the identity is 0 and the count should end at 0, so a
    // tail that left the 9 or the 4 alone would be seen.
    g_MatrixStack[0][3] = 9;
    g_MatrixStackCount = 4;
    const int32_t before = g_BuiltinFunctions.count;
    g_ErrorsSuppressed = true;   // a second run appends (and reports) duplicates; the tail is what is checked
    Init3DFunctions();
    // Switched back at once, because the flag is global and the later tests need their errors
    // raised. The second set of 127 entries stays in the table for the rest of the process.
    g_ErrorsSuppressed = false;
    EXPECT_EQ(g_BuiltinFunctions.count, before + 127);
    EXPECT_EQ(GR_DrawColour, 0xFFFFFFFFu);
    EXPECT_EQ(g_MatrixStackCount, 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g_MatrixStack[0][i], kIdentity[i]);
}

// ---------------------------------------------------------------------------
// Messages

TEST_F(Builtins3DTest, ArgumentCountAndRangeMessages)
{
    // Script arrays of the wrong length. Three values are too few for the builtins that want four,
    // and a single value is too few for the blend pair.
    const RValue arr3 = ArrayValue({Num(1), Num(2), Num(3)});
    const RValue arr1 = ArrayValue({Num(1)});
    // One element short of a matrix, the nearest length that must be refused. m16 is a valid
    // matrix by length, so a case that uses it reaches the check of the next argument.
    const RValue m15 = Zeros(15);
    const RValue m16 = Zeros(16);
    // The message is compared as a whole, so the spelling inside it counts, even where it differs
    // from the name that was called. gpu_set_tex_mip_filter, for instance, answers as
    // gpu_set_texmipfilter().
    struct Case {
        const char* name;
        std::vector<RValue> args;
        const char* message;
    };
    // Besides wrong counts, the rows step just over the edge of a range: comparison functions 0
    // and 9, stencil operations -1, 0 and 9, light indices -1 and 8, matrix slots -1 and 3. The
    // accepted ends 8 (function) and 1 (operation) are used in SingleStatesReachTheirIdsUnchecked.
    const std::vector<Case> cases = {
        {"gpu_set_blendenable", {}, "gpu_set_blendenable() - wrong number of parameters (takes a single true/false parameter)"},
        {"gpu_set_ztestenable", {}, "gpu_set_ztestenable() - wrong number of parameters (takes a single true/false parameter)"},
        {"gpu_set_zwriteenable", {Num(1), Num(1)}, "gpu_set_zwriteenable() - wrong number of parameters (takes a single true/false parameter)"},
        {"gpu_set_zfunc", {}, "gpu_set_zfunc() - should be passed a single parameter"},
        {"gpu_set_cullmode", {}, "gpu_set_cullmode() - should be passed a single parameter"},
        {"gpu_set_alphatestenable", {}, "gpu_set_alphatestenable() - wrong number of parameters (takes a single true/false parameter)"},
        {"gpu_set_alphatestref", {}, "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) parameter)"},
        {"gpu_set_stencil_enable", {}, "gpu_set_stencil_enable() - should be passed a single parameter"},
        {"gpu_set_stencil_func", {}, "gpu_set_stencil_func() - should be given a single parameter"},
        {"gpu_set_stencil_ref", {}, "gpu_set_stencil_ref() - should be given a single parameter"},
        {"gpu_set_stencil_read_mask", {}, "gpu_set_stencil_read_mask() - should be given a single parameter"},
        {"gpu_set_stencil_write_mask", {}, "gpu_set_stencil_write_mask() - should be given a single parameter"},
        {"gpu_set_stencil_fail", {}, "gpu_set_stencil_fail() - should be passed a single parameter"},
        {"gpu_set_stencil_depth_fail", {}, "gpu_set_stencil_depth_fail() - should be passed a single parameter"},
        {"gpu_set_stencil_pass", {}, "gpu_set_stencil_pass() - should be passed a single parameter"},
        {"gpu_set_sprite_cull", {}, "gpu_set_sprite_cull() - should be given a single parameter"},
        {"gpu_set_depth", {}, "gpu_set_depth() - wrong number of parameters (takes a single numeric parameter)"},
        {"gpu_set_stencil_func", {Num(0)}, "Invalid argument cmp_func - should be one of the cmpfunc_* constants"},
        {"gpu_set_stencil_func", {Num(9)}, "Invalid argument cmp_func - should be one of the cmpfunc_* constants"},
        {"gpu_set_stencil_fail", {Num(9)}, "Invalid argument stencil_op - should be one of the stencilop_* constants"},
        {"gpu_set_stencil_depth_fail", {Num(0)}, "Invalid argument stencil_op - should be one of the stencilop_* constants"},
        {"gpu_set_stencil_pass", {Num(-1)}, "Invalid argument stencil_op - should be one of the stencilop_* constants"},
        {"gpu_set_texfilter", {}, "gpu_set_texfilter() - should be passed a single parameter"},
        {"gpu_set_tex_filter_ext", {Num(0)}, "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)"},
        {"gpu_set_texrepeat", {}, "gpu_set_texrepeat() - should be passed a single parameter"},
        {"gpu_set_texrepeat_ext", {}, "gpu_set_texrepeat_ext() - incorrect number of parameters, should be (stage,repeat)"},
        {"gpu_set_tex_mip_filter", {}, "gpu_set_texmipfilter() - should be passed a single parameter"},
        {"gpu_set_tex_mip_filter_ext", {}, "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)"},
        {"gpu_set_tex_mip_bias", {}, "gpu_set_texmipbias() - should be passed a single parameter"},
        {"gpu_set_tex_mip_bias_ext", {}, "gpu_set_texmipbias_ext() - incorrect number of parameters, should be (stage,bias)"},
        {"gpu_set_tex_min_mip", {}, "gpu_set_texminmip() - should be passed a single parameter"},
        {"gpu_set_tex_min_mip_ext", {}, "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)"},
        {"gpu_set_tex_max_mip", {}, "gpu_set_texmaxmip() - should be passed a single parameter"},
        {"gpu_set_tex_max_mip_ext", {}, "gpu_set_texmaxmip_ext() - incorrect number of parameters, should be (stage,maxmip)"},
        {"gpu_set_tex_max_aniso", {}, "gpu_set_texmaxaniso() - should be passed a single parameter"},
        {"gpu_set_tex_max_aniso_ext", {}, "gpu_set_texmaxaniso_ext() - incorrect number of parameters, should be (stage,maxaniso)"},
        {"gpu_set_tex_mip_enable", {}, "gpu_set_texmipenable() - should be passed a single parameter"},
        {"gpu_set_tex_mip_enable_ext", {}, "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)"},
        {"gpu_set_blendmode", {}, "gpu_set_blendmode() - should be passed a single parameter"},
        {"gpu_set_blendmode_ext", {Num(1), Num(2), Num(3)}, "gpu_set_blendmode_ext() - should be passed two parameters"},
        {"gpu_set_blendmode_ext", {Num(1)}, "gpu_set_blendmode_ext() - invalid array (must be 2 values)"},
        {"gpu_set_blendmode_ext", {arr1}, "gpu_set_blendmode_ext() - invalid array (must be 2 values)"},
        {"gpu_set_blendmode_ext_sepalpha", {Num(1), Num(2)}, "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters"},
        {"gpu_set_blendmode_ext_sepalpha", {arr3}, "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)"},
        {"gpu_set_blendequation", {}, "gpu_set_blendequation() - should be passed a single parameter"},
        {"gpu_set_blendequation_sepalpha", {Num(1)}, "gpu_set_blendequation() - should be passed two parameters"},
        {"gpu_set_colourwriteenable", {Num(1), Num(1)}, "gpu_set_colourwriteenable() - should be passed four parameters"},
        {"gpu_set_colorwriteenable", {arr3}, "gpu_set_colourwriteenable() - invalid array (must be 4 values)"},
        {"gpu_set_fog", {Num(1), Num(1)}, "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))"},
        {"gpu_set_fog", {Num(1)}, "gpu_set_fog() - invalid array (must be 4 values)"},
        {"gpu_get_blendenable", {Num(1)}, "gpu_get_blendenable() - shouldn't take any arguments"},
        {"gpu_get_ztestenable", {Num(1)}, "gpu_get_ztestenable() - shouldn't take any arguments"},
        {"gpu_get_zwriteenable", {Num(1)}, "gpu_get_zwriteenable() - shouldn't take any arguments"},
        {"gpu_get_zfunc", {Num(1)}, "gpu_get_zfunc() - shouldn't take any arguments"},
        {"gpu_get_cullmode", {Num(1)}, "gpu_get_cullmode() - shouldn't take any arguments"},
        {"gpu_get_alphatestenable", {Num(1)}, "gpu_get_alphatestenable() - shouldn't take any arguments"},
        {"gpu_get_alphatestref", {Num(1)}, "gpu_get_alphatestref() - shouldn't take any arguments"},
        {"gpu_get_stencil_enable", {Num(1)}, "gpu_get_stencil_enable() - shouldn't take any arguments"},
        {"gpu_get_stencil_func", {Num(1)}, "gpu_get_stencil_func() - shouldn't take any arguments"},
        {"gpu_get_stencil_ref", {Num(1)}, "gpu_get_stencil_ref() - shouldn't take any arguments"},
        {"gpu_get_stencil_read_mask", {Num(1)}, "gpu_get_stencil_read_mask() - shouldn't take any arguments"},
        {"gpu_get_stencil_write_mask", {Num(1)}, "gpu_get_stencil_write_mask() - shouldn't take any arguments"},
        {"gpu_get_stencil_fail", {Num(1)}, "gpu_get_stencil_fail() - shouldn't take any arguments"},
        {"gpu_get_stencil_depth_fail", {Num(1)}, "gpu_get_stencil_depth_fail() - shouldn't take any arguments"},
        {"gpu_get_stencil_pass", {Num(1)}, "gpu_get_stencil_pass() - shouldn't take any arguments"},
        {"gpu_get_sprite_cull", {Num(1)}, "gpu_get_sprite_cull() - shouldn't take any arguments"},
        {"gpu_get_depth", {Num(1)}, "gpu_get_depth() - shouldn't take any arguments"},
        {"gpu_get_blendmode", {Num(1)}, "gpu_get_blendmode() - shouldn't take any arguments"},
        {"gpu_get_blendmode_ext", {Num(1)}, "gpu_get_blendmode_ext() - shouldn't take any arguments"},
        {"gpu_get_blendmode_ext_sepalpha", {Num(1)}, "gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments"},
        {"gpu_get_blendmode_src", {Num(1)}, "gpu_get_blendmode_src() - shouldn't take any arguments"},
        {"gpu_get_blendmode_dest", {Num(1)}, "gpu_get_blendmode_dest() - shouldn't take any arguments"},
        {"gpu_get_blendmode_srcalpha", {Num(1)}, "gpu_get_blendmode_srcalpha() - shouldn't take any arguments"},
        {"gpu_get_blendmode_destalpha", {Num(1)}, "gpu_get_blendmode_destalpha() - shouldn't take any arguments"},
        {"gpu_get_blendequation", {Num(1)}, "gpu_get_blendequation() - shouldn't take any arguments"},
        {"gpu_get_blendequation_sepalpha", {Num(1)}, "gpu_get_blendequation_sepalpha() - shouldn't take any arguments"},
        {"gpu_get_colourwriteenable", {Num(1)}, "gpu_get_colorwriteenable_r() - shouldn't take any arguments"},
        {"gpu_get_texfilter", {Num(1)}, "gpu_get_texfilter() - shouldn't take any arguments"},
        {"gpu_get_tex_filter_ext", {}, "gpu_get_texfilter_ext() - wrong number of arguments - should take stage index"},
        {"gpu_get_texrepeat", {Num(1)}, "gpu_get_texrepeat() - shouldn't take any arguments"},
        {"gpu_get_texrepeat_ext", {}, "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index"},
        {"gpu_get_tex_mip_filter", {Num(1)}, "gpu_get_texmipfilter() - shouldn't take any arguments"},
        {"gpu_get_tex_mip_filter_ext", {}, "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index"},
        {"gpu_get_tex_mip_bias", {Num(1)}, "gpu_get_texmipbias() - shouldn't take any parameters"},
        {"gpu_get_tex_mip_bias_ext", {}, "gpu_get_texmipbias_ext() - incorrect number of parameters, should take stage index"},
        {"gpu_get_tex_min_mip", {Num(1)}, "gpu_get_texminmip() - shouldn't take any parameters"},
        {"gpu_get_tex_min_mip_ext", {}, "gpu_get_texminmip_ext() - incorrect number of parameters, should take stage index"},
        {"gpu_get_tex_max_mip", {Num(1)}, "gpu_get_texmaxmip() - shouldn't take any parameters"},
        {"gpu_get_tex_max_mip_ext", {}, "gpu_get_texmaxmip_ext() - should take stage index"},
        {"gpu_get_tex_max_aniso", {Num(1)}, "gpu_get_texmaxaniso() - shouldn't take any parameters"},
        {"gpu_get_tex_max_aniso_ext", {}, "gpu_get_texmaxaniso_ext() - should take stage index"},
        {"gpu_get_tex_mip_enable", {Num(1)}, "gpu_get_texmipenable() - shouldn't take any parameters"},
        {"gpu_get_tex_mip_enable_ext", {}, "gpu_get_texmipenable_ext() - should take stage index"},
        {"gpu_set_state", {}, "gpu_set_state() - wrong number of arguments - should take ds_map"},
        {"gpu_set_state", {Num(999999)}, "gpu_set_state() - ds_map index is invalid"},
        {"gpu_set_state", {Num(-1)}, "gpu_set_state() - ds_map index is invalid"},
        {"matrix_get", {}, "matrix_get::Illegal argument count expected 1 or 2 got 0"},
        {"matrix_get", {Num(3)}, "Illegal matrix type"},
        {"matrix_get", {Num(0), m15}, "matrix_get::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_set", {Num(-1), m16}, "Illegal matrix type"},
        {"matrix_set", {Num(0), Num(1)}, "Illegal argument type, expecting matrix"},
        {"matrix_set", {Num(0), m15}, "Illegal matrix"},
        {"matrix_build", {Num(0)}, "matrix_build::Illegal argument count expected 9 or 10 got 1"},
        {"matrix_build", {Num(0), Num(0), Num(0), Num(0), Num(0), Num(0), Num(1), Num(1), Num(1), m15},
         "matrix_build::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_build_lookat", {}, "matrix_build_lookat::Illegal argument count expected 9 or 10 got 0"},
        {"matrix_build_lookat", {Num(0), Num(0), Num(0), Num(0), Num(0), Num(1), Num(0), Num(1), Num(0), Num(7)},
         "matrix_build_lookat::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_build_projection_ortho", {Num(1)}, "matrix_build_projection_ortho::Illegal argument count expected 4 or 5 got 1"},
        {"matrix_build_projection_ortho", {Num(1), Num(1), Num(1), Num(2), m15},
         "matrix_build_projection_ortho::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_build_projection_perspective", {Num(1)},
         "matrix_build_projection_perspective::Illegal argument count expected 4 or 5 got 1"},
        {"matrix_build_projection_perspective", {Num(0), Num(100), Num(1), Num(10)},
         "matrix_build_projection_perspective() - can't have width or height of zero"},
        {"matrix_build_projection_perspective", {Num(1), Num(1), Num(1), Num(2), m15},
         "matrix_build_projection_perspective::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_build_projection_perspective_fov", {},
         "matrix_build_projection_perspective_fov::Illegal argument count expected 4 or 5 got 0"},
        {"matrix_build_projection_perspective_fov", {Num(60), Num(0), Num(1), Num(10)},
         "matrix_build_projection_perspective_fov() - can't have fov or aspect of zero"},
        {"matrix_build_projection_perspective_fov", {Num(60), Num(1), Num(1), Num(2), m15},
         "matrix_build_projection_perspective_fov::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_multiply", {m16}, "Illegal argument count expected 2 or 3 got 1"},
        {"matrix_multiply", {m16, Num(1)}, "Illegal argument type expected array"},
        {"matrix_multiply", {m16, m15}, "Illegal matrix expected array with 16 elements"},
        {"matrix_multiply", {m16, m16, m15}, "matrix_multiply::Illegal result matrix, expecting an array with 16 elements"},
        {"matrix_transform_vertex", {Num(1), Num(1), Num(2), Num(3)}, "Illegal argument type"},
        {"matrix_transform_vertex", {m16, Num(1), Num(2), Num(3), Num(1), arr3},
         "matrix_transform_vertex::Illegal result matrix, expecting an array with 4 elements"},
        {"matrix_inverse", {}, "matrix_inverse: Illegal argument count expected 1 got 0"},
        {"matrix_inverse", {Num(1)}, "matrix_inverse: Illegal argument type expected array"},
        {"matrix_inverse", {m15}, "matrix_inverse: Illegal matrix expected array with 16 elements"},
        {"matrix_stack_set", {}, "matrix_stack_set() - expects matrix"},
        {"matrix_stack_set", {Num(1)}, "matrix_stack_set() - expects matrix"},
        {"matrix_stack_set", {m15}, "matrix_stack_set() - Illegal matrix"},
        {"draw_light_define_direction", {Num(8), Num(0), Num(0), Num(1), Num(0)},
         "Light index out of range - must be between 0 and 7 (inclusive)"},
        {"draw_light_define_point", {Num(-1), Num(0), Num(0), Num(0), Num(1), Num(0)},
         "Light index out of range - must be between 0 and 7 (inclusive)"},
        {"draw_light_enable", {Num(8), Num(1)}, "Light index out of range - must be between 0 and 7 (inclusive)"},
        {"draw_light_get", {}, "draw_light_get() - wrong number of arguments - should take light index"},
        {"draw_light_get", {Num(8)}, "draw_light_get() - light index out of range"},
    };
    for (const Case& c : cases) {
        // Taken anew for each row, so a builtin that did touch a state is blamed by its own name
        // and does not make the rows after it fail as well.
        const uint64_t dirty = RSM::g_State.dirtyAny;
        EXPECT_EQ(Error(c.name, c.args), c.message) << c.name << " with " << c.args.size() << " arguments";
        EXPECT_EQ(RSM::g_State.dirtyAny, dirty) << c.name << " changed a state after its error";
    }
}

// Setters answer -1 (also after an error); getters given an argument keep
// their starting result.
TEST_F(Builtins3DTest, StartingResults)
{
    // Filled anew by each call to Error below, with the result as the builtin left it.
    double r = 0;
    for (const char* name : {"gpu_set_zfunc", "gpu_set_fog", "gpu_set_blendmode_ext", "gpu_set_texfilter_ext",
                             "gpu_set_tex_max_aniso", "gpu_set_colorwriteenable", "gpu_set_state"}) {
        // The text of the error is left aside here, since ArgumentCountAndRangeMessages covers it.
        // What counts is that the -1 was stored before the arguments were tested, or it would not
        // be there after the throw.
        Error(name, {}, &r);
        EXPECT_EQ(r, -1) << name;
    }
    // The same answer on success, so a script cannot tell from a setter's result whether the call
    // worked.
    EXPECT_EQ(Value("gpu_set_cullmode", {Num(1)}), -1);
    for (const char* name : {"gpu_get_blendmode", "gpu_get_blendmode_ext", "gpu_get_blendmode_ext_sepalpha",
                             "gpu_get_blendequation_sepalpha"}) {
        // The message must not be empty: without an error the -1 could be an ordinary answer, as
        // gpu_get_blendmode gives for a blend that fits none of its modes.
        EXPECT_NE(Error(name, {Num(1)}, &r), "");
        EXPECT_EQ(r, -1) << name;
    }
    for (const char* name : {"gpu_get_zfunc", "gpu_get_blendequation", "gpu_get_colourwriteenable",
                             "gpu_get_stencil_ref", "gpu_get_texfilter", "gpu_get_blendmode_src"}) {
        EXPECT_NE(Error(name, {Num(1)}, &r), "");
        EXPECT_EQ(r, 0) << name;
    }
    // An _ext stage outside 0..7 leaves the starting result: 0 for filter
    // and repeat, -1 for the others.
    EXPECT_EQ(Value("gpu_get_texfilter_ext", {Num(8)}), 0);
    // Below the range the answer is the same as above it. Value also expects no error, so a bad
    // stage in these getters is passed over silently.
    EXPECT_EQ(Value("gpu_get_texrepeat_ext", {Num(-1)}), 0);
    EXPECT_EQ(Value("gpu_get_tex_mip_bias_ext", {Num(8)}), -1);
    EXPECT_EQ(Value("gpu_get_tex_max_aniso_ext", {Num(100)}), -1);
}

// ---------------------------------------------------------------------------
// States

TEST_F(Builtins3DTest, SingleStatesReachTheirIdsUnchecked)
{
    // No range test here: 9 is stored, while gpu_set_stencil_func refuses the same number with a
    // message. Scripts may lean on either behaviour, so the two setters should not be made alike
    // without thought.
    Value("gpu_set_zfunc", {Num(9)});
    EXPECT_EQ(RSM::GetRenderState(9), 9u);
    Value("gpu_set_cullmode", {Num(7)});
    EXPECT_EQ(RSM::GetRenderState(8), 7u);
    Value("gpu_set_blendenable", {Num(0)});
    EXPECT_EQ(RSM::GetRenderState(12), 0u);
    Value("gpu_set_ztestenable", {Num(2)});   // an int state: stored as given
    EXPECT_EQ(RSM::GetRenderState(1), 2u);
    // The getter answers true or false, not the stored number: the state holds 2 and the script
    // reads 1.
    EXPECT_EQ(Value("gpu_get_ztestenable"), 1);
    // 0.2 counts as false and is stored as 0, so the setter does not simply test for a value other
    // than zero.
    Value("gpu_set_zwriteenable", {Num(0.2)});   // a bool state
    EXPECT_EQ(RSM::GetRenderState(4), 0u);
    // The usage message speaks of 0-255, but 300 is stored and read back unchanged: nothing is
    // clamped or masked to a byte.
    Value("gpu_set_alphatestref", {Num(300)});
    EXPECT_EQ(Value("gpu_get_alphatestref"), 300);
    // 8 and 1 are accepted ends of their ranges. One step further, 9 for the function or 0 for the
    // operation, raises an error.
    Value("gpu_set_stencil_func", {Num(8)});
    Value("gpu_set_stencil_fail", {Num(1)});
    EXPECT_EQ(RSM::GetRenderState(29), 8u);
    EXPECT_EQ(RSM::GetRenderState(26), 1u);
    // 0x1FF is wider than eight bits and comes back whole, so neither the setter nor the getter
    // cuts the mask to a byte.
    Value("gpu_set_stencil_read_mask", {Num(0x1FF)});
    EXPECT_EQ(Value("gpu_get_stencil_read_mask"), 0x1FF);
    // Negative numbers wrap in the unsigned 32-bit state: -2 becomes 4294967296 - 2 = 4294967294,
    // and the getter reads the word as unsigned.
    Value("gpu_set_stencil_ref", {Num(-2)});
    EXPECT_EQ(Value("gpu_get_stencil_ref"), 4294967294.0);

    // The depth function 9 is stored and the device maps it to ALWAYS.
    RSM::Flush();
    // Read after the Flush above, because a setter writes only the shadow; the flush is what
    // carries the value on to g_DeviceState.
    EXPECT_EQ(g_DeviceState.depthFunc, 9u);
    EXPECT_EQ(GR_D3D_ComparisonFunc(9), host::GpuComparison::Always);

    // The half is kept exactly in a float at this size, so both comparisons can be exact.
    Value("gpu_set_depth", {Num(20000.5)});
    EXPECT_EQ(GR_DrawDepth, 20000.5f);   // not clamped
    EXPECT_EQ(Value("gpu_get_depth"), 20000.5);
    // The global holds the opposite of what the script says: culling 0 sets the disabled flag. The
    // getter turns it round again, and SetUp puts the flag back to false for the next test.
    Value("gpu_set_sprite_cull", {Num(0)});
    EXPECT_TRUE(GR_SpriteCullDisabled);
    EXPECT_EQ(Value("gpu_get_sprite_cull"), 0);
}

TEST_F(Builtins3DTest, SamplerSettersPlainAndPerStage)
{
    // The plain setter writes all eight stages, so it has to come before the per-stage call; the
    // other way round it would wipe out stage 5. Either form writes two sampler states, 0 and 1,
    // from the one filter argument.
    Value("gpu_set_texfilter", {Num(0)});
    Value("gpu_set_tex_filter_ext", {Num(5), Num(1)});
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(RSM::GetSamplerState(s, 0), s == 5 ? 1u : 0u) << s;
        EXPECT_EQ(RSM::GetSamplerState(s, 1), s == 5 ? 1u : 0u) << s;
    }
    // The plain getter answers 0 although stage 5 holds 1, so it does not combine the stages. Its
    // answer is what stage 0 holds.
    EXPECT_EQ(Value("gpu_get_tex_filter"), 0);
    EXPECT_EQ(Value("gpu_get_texfilter_ext", {Num(5)}), 1);
    Value("gpu_set_texrepeat", {Num(1)});
    Value("gpu_set_texrepeat_ext", {Num(2), Num(0)});
    // Repeat is stored the other way round: repeat on gives 0 in sampler states 2 and 3, repeat
    // off gives 1. The getters turn it back, so the script reads 1 and 0 again.
    EXPECT_EQ(RSM::GetSamplerState(0, 2), 0u);
    EXPECT_EQ(RSM::GetSamplerState(0, 3), 0u);
    EXPECT_EQ(RSM::GetSamplerState(2, 3), 1u);
    EXPECT_EQ(Value("gpu_get_tex_repeat"), 1);
    EXPECT_EQ(Value("gpu_get_texrepeat_ext", {Num(2)}), 0);

    // Each of the following calls uses its own stage, and stages that were not written are read as
    // well, so a value that landed in the wrong stage or the wrong state would show.
    Value("gpu_set_tex_mip_bias", {Num(-1.5)});
    Value("gpu_set_tex_min_mip_ext", {Num(3), Num(2.25)});
    Value("gpu_set_tex_max_mip_ext", {Num(7), Num(4)});
    Value("gpu_set_tex_mip_filter_ext", {Num(1), Num(2)});
    Value("gpu_set_tex_mip_enable", {Num(1)});
    // Stage 6 was never named, so the plain bias setter must have reached it. The bias and the
    // smallest mip are kept as float bits, hence F().
    EXPECT_EQ(RSM::GetSamplerState(6, 7), F(-1.5f));
    EXPECT_EQ(RSM::GetSamplerState(3, 5), F(2.25f));
    EXPECT_EQ(Value("gpu_get_tex_min_mip_ext", {Num(3)}), 2.25);
    EXPECT_EQ(Value("gpu_get_tex_max_mip_ext", {Num(7)}), 4);
    // Stage 7 was given 4, yet the plain getter still answers 16, the value in the stages that
    // were not touched.
    EXPECT_EQ(Value("gpu_get_tex_max_mip"), 16);
    EXPECT_EQ(Value("gpu_get_tex_mip_filter_ext", {Num(1)}), 2);
    EXPECT_EQ(Value("gpu_get_tex_mip_enable_ext", {Num(4)}), 1);
    EXPECT_EQ(Value("gpu_get_tex_mip_bias"), -1.5);

    // Stage 8 does nothing.
    const RSM::Shadow before = RSM::g_State;
    Value("gpu_set_texfilter_ext", {Num(8), Num(1)});
    Value("gpu_set_tex_mip_bias_ext", {Num(-1), Num(3)});
    EXPECT_EQ(memcmp(&before, &RSM::g_State, sizeof before), 0);

    // Anisotropy outside 1..16 prints on the debug channel, raises nothing,
    // changes nothing; the _ext form tests the value before the stage.
    Logged();
    EXPECT_EQ(Error("gpu_set_tex_max_aniso", {Num(0)}), "");
    // Both arguments are out of range. A line is printed all the same, which shows that the value
    // is looked at first; had the stage been tested first, the call would have ended in silence.
    EXPECT_EQ(Error("gpu_set_tex_max_aniso_ext", {Num(9), Num(17)}), "");
    EXPECT_EQ(Logged(), "gpu_set_tex_max_aniso() - value must be between 1 and 16\n"
                        "gpu_set_tex_max_aniso() - value must be between 1 and 16\n");
    EXPECT_EQ(memcmp(&before, &RSM::g_State, sizeof before), 0);
    // A value inside the range is taken and reaches stage 2 alone: the plain getter still answers
    // 16.
    Value("gpu_set_tex_max_aniso_ext", {Num(2), Num(4)});
    EXPECT_EQ(Value("gpu_get_tex_max_aniso_ext", {Num(2)}), 4);
    EXPECT_EQ(Value("gpu_get_tex_max_aniso"), 16);
}

TEST_F(Builtins3DTest, BlendModesEquationsMaskAndFog)
{
    // The factors and the operation each mode must set, and the mode the getter finds from them.
    // Mode 5 reads back as 1, because both use factors 5 and 2 and the differing operation is not
    // looked at. Mode 4 has factors 2 and 2, which fit no mode that can be read back, so it gives
    // -1. An unknown mode such as 99 acts as mode 0.
    struct Mode {
        int mode;
        uint32_t src, dest, op;
        double readBack;
    } modes[] = {{0, 5, 6, 0, 0}, {1, 5, 2, 0, 1}, {2, 5, 4, 0, 2}, {3, 1, 4, 0, 3},
                 {4, 2, 2, 3, -1}, {5, 5, 2, 2, 1}, {99, 5, 6, 0, 0}};
    for (const Mode& m : modes) {
        // State 33 is the one the sepalpha setters turn on. It is raised before each mode so that
        // the 0 found below must have been written by gpu_set_blendmode itself and is not left
        // from the round before.
        RSM::SetRenderState(33, 1);
        Value("gpu_set_blendmode", {Num(m.mode)});
        EXPECT_EQ(RSM::GetRenderState(6), m.src) << m.mode;
        EXPECT_EQ(RSM::GetRenderState(7), m.dest) << m.mode;
        // A plain mode writes the alpha pair, 34 and 35, with the same factors as the colour pair,
        // 6 and 7, and gives both operations the same code.
        EXPECT_EQ(RSM::GetRenderState(34), m.src) << m.mode;
        EXPECT_EQ(RSM::GetRenderState(35), m.dest) << m.mode;
        EXPECT_EQ(RSM::GetRenderState(36), m.op) << m.mode;
        EXPECT_EQ(RSM::GetRenderState(37), m.op) << m.mode;
        EXPECT_EQ(RSM::GetRenderState(33), 0u) << m.mode;
        EXPECT_EQ(Value("gpu_get_blendmode"), m.readBack) << m.mode;
    }
    // One array of four stands in for four arguments. With separate alpha on, the getter no longer
    // looks for a mode and answers -1, although 5 and 6 are the colour factors of mode 0.
    Value("gpu_set_blendmode_ext_sepalpha", {ArrayValue({Num(5), Num(6), Num(2), Num(2)})});
    EXPECT_EQ(RSM::GetRenderState(33), 1u);
    EXPECT_EQ(Value("gpu_get_blendmode"), -1);
    EXPECT_EQ(Numbers(Get("gpu_get_blendmode_ext_sepalpha")), (std::vector<double>{5, 6, 2, 2}));
    // Two is the least length, not the exact one: the third value, 99, is ignored, while an array
    // of one is refused in the message table. The plain form also turns separate alpha off again.
    Value("gpu_set_blendmode_ext", {ArrayValue({Num(3), Num(4), Num(99)})});
    EXPECT_EQ(RSM::GetRenderState(33), 0u);
    EXPECT_EQ(Numbers(Get("gpu_get_blendmode_ext")), (std::vector<double>{3, 4}));
    // Without separate alpha the alpha getters answer the factors of the colour pair, 3 and 4.
    EXPECT_EQ(Value("gpu_get_blendmode_srcalpha"), 3);
    EXPECT_EQ(Value("gpu_get_blendmode_destalpha"), 4);

    // Equations: script numbers to op codes and back.
    const std::pair<int, uint32_t> eqs[] = {{1, 0}, {2, 4}, {3, 1}, {4, 3}, {5, 2}, {0, 0}, {6, 0}};
    // Equation 2, for instance, is stored as operation 4 and read back as 2. The numbers 0 and 6
    // lie outside 1 to 5, fall to operation 0 and so read back as 1.
    for (auto [eq, op] : eqs) {
        Value("gpu_set_blendequation", {Num(eq)});
        EXPECT_EQ(RSM::GetRenderState(36), op) << eq;
        EXPECT_EQ(RSM::GetRenderState(37), op) << eq;
        EXPECT_EQ(Value("gpu_get_blendequation"), (eq >= 2 && eq <= 5) ? eq : 1) << eq;
    }
    // Two different equations need state 33, which the call turns on itself; the last setter
    // before the equations had left it at 0.
    Value("gpu_set_blendequation_sepalpha", {Num(4), Num(3)});
    EXPECT_EQ(RSM::GetRenderState(33), 1u);
    EXPECT_EQ(Numbers(Get("gpu_get_blendequation_sepalpha")), (std::vector<double>{4, 3}));

    // The first argument is the lowest bit. 0, 1, 0, 1 gives 2 + 8 = 10, and the array 1, 0, 1, 0
    // gives 1 + 4 = 5. The getter unpacks the bits in the same order.
    Value("gpu_set_colourwriteenable", {Num(0), Num(1), Num(0), Num(1)});
    EXPECT_EQ(RSM::GetRenderState(24), 10u);
    Value("gpu_set_colorwriteenable", {ArrayValue({Num(1), Num(0), Num(1), Num(0)})});
    EXPECT_EQ(RSM::GetRenderState(24), 5u);
    EXPECT_EQ(Numbers(Get("gpu_get_colorwriteenable")), (std::vector<double>{1, 0, 1, 0}));

    // Fog sets colour, start and end only when enabled.
    Value("gpu_set_fog", {Num(1), Num(0x0000FF), Num(0), Num(100)});
    // The setter fills the top byte with FF, so 0x0000FF is stored as 0xFF0000FF and read back as
    // 4278190335. The getter gives the stored word, not the number the script passed.
    EXPECT_EQ(RSM::GetRenderState(15), 0xFF0000FFu);
    EXPECT_EQ(Numbers(Get("gpu_get_fog")), (std::vector<double>{1, 4278190335.0, 0, 100}));
    Value("gpu_set_fog", {Num(0), Num(255), Num(5), Num(6)});
    // Only the first element has changed. Start and end are still 0 and 100, not the 5 and 6 of
    // the call that switched the fog off.
    EXPECT_EQ(Numbers(Get("gpu_get_fog")), (std::vector<double>{0, 4278190335.0, 0, 100}));
    EXPECT_EQ(Numbers(Get("gpu_get_fog", {Num(1)})).size(), 4u);   // no count test
}

// The stack saves and restores states but a pop leaves the stage textures.
TEST_F(Builtins3DTest, PushAndPopStateRestoreNoTextures)
{
    RSM::SetTexture(0, FakeTexture(0));
    // A marker that the two calls must leave alone. They are run directly and not through Value,
    // which starts from undefined and expects a real afterwards.
    RValue r = Num(77);
    std::vector<RValue> none;
    vmtest::CallBuiltin(r, "gpu_push_state", none);
    EXPECT_EQ(r.real, 77);   // the result is not set
    Value("gpu_set_zwriteenable", {Num(0)});
    // Changed between push and pop, along with the depth write state, so one pop shows both
    // behaviours: the state goes back to 1 and the new texture stays.
    RSM::SetTexture(0, FakeTexture(1));
    vmtest::CallBuiltin(r, "gpu_pop_state", none);
    EXPECT_EQ(RSM::GetRenderState(4), 1u);
    EXPECT_EQ(RSM::g_State.stageTextures[0], FakeTexture(1));
    // The push and the pop balance, which leaves no saved entry for the tests that follow.
    EXPECT_EQ(RSM::g_State.stackDepth, 0);
}

// The state map is the script's, as any map: destroying it gives back its
// slot and every byte of its 106 keys (a leak would be about 10 KB a call).
TEST_F(Builtins3DTest, StateMapsDestroyedGiveBackTheirMemory)
{
    // The index of this map is kept as the reference: each later map must be given the same slot,
    // which can only happen if the one before it was really released.
    const int32_t first = int32_t(Value("gpu_get_state"));
    ASSERT_TRUE(DsMap_Destroy(first));
    // Warm-up rounds. Whatever is allocated once on first use is already in place when the heap is
    // measured, so it is not taken for a leak.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(DsMap_Destroy(int32_t(Value("gpu_get_state"))));
    const uint64_t before = host::HeapInUseBytes();
    // The many rounds set a leak well apart from the noise. At about 10 KB a call, 5000 calls
    // would lose some 50 MB, while the limit below is 256 KB, or about 52 bytes a call.
    for (int i = 0; i < 5000; ++i) {
        const int32_t index = int32_t(Value("gpu_get_state"));
        // ASSERT and not EXPECT, so a fault ends the test at once and is not reported 5000 times.
        ASSERT_EQ(index, first) << "the slot of the destroyed map is taken again";
        ASSERT_EQ(DsMap_Get(index)->Size(), 106);
        ASSERT_TRUE(DsMap_Destroy(index));
    }
    const uint64_t after = host::HeapInUseBytes();
    EXPECT_LT(after, before + 256 * 1024) << "heap grew by " << (after - before) << " bytes over 5000 maps";
    // A destroyed index gives nullptr, so an old index cannot reach a map that is gone.
    EXPECT_EQ(DsMap_Get(first), nullptr);
}

TEST_F(Builtins3DTest, StateMapHoldsTheStatesAndRoundTripsWithoutDirtying)
{
    // The fractions are exact in a float, so they pass through the 32-bit states and come back
    // equal, without a tolerance. Stage 6 is set alone to show that the map keeps the stages
    // apart.
    Value("gpu_set_fog", {Num(1), Num(0x123456), Num(0.25), Num(3.5)});
    Value("gpu_set_tex_mip_bias_ext", {Num(6), Num(-0.75)});
    // Everything pending is sent to the device first. Otherwise the dirty marks of the two setters
    // above would still stand when the round trip is checked for leaving none.
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    const int32_t index = int32_t(Value("gpu_get_state"));
    CDS_Map* map = DsMap_Get(index);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->Size(), 106);
    // Names with one value each. These 26 and the ten sampler names below, each with stages 0 to
    // 7, make 26 + 10 x 8 = 106 keys.
    const char* render[26] = {"blendenable", "ztestenable", "zfunc", "zwriteenable", "fogenable", "fogcolor",
                              "fogstart", "fogend", "cullmode", "srcblend", "destblend", "srcblendalpha",
                              "destblendalpha", "sepalphaenable", "colorwriteenable", "alphatestenable",
                              "alphatestref", "alphatestfunc", "stencilenable", "stencilfunc", "stencilref",
                              "stencilreadmask", "stencilwritemask", "stencilfail", "stencilzfail", "stencilpass"};
    const char* prefixes[10] = {"magfilter", "minfilter", "mipfilter", "addressu", "addressv",
                                "mipmip", "maxmip", "mipbias", "maxaniso", "mipenable"};
    std::vector<std::string> keys;
    for (const DsMapNode* e = map->First(); e; e = map->Next(e)) keys.push_back(e->key.str->text);
    std::vector<std::string> want(render, render + 26);
    for (const char* p : prefixes)
        for (int s = 0; s < 8; ++s) want.push_back(p + std::to_string(s));
    // The map walks its keys in hash order, not in the order they were added.
    std::sort(keys.begin(), keys.end());
    // Both lists are sorted, so the comparison is of the sets of names. A missing key, an extra
    // one or a misspelt one fails it; the order in the map does not.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(map->FindString("fogstart")->value.real, 0.25);
    EXPECT_EQ(map->FindString("fogend")->value.real, 3.5);
    // The colour is the stored word with its top byte filled, not the 0x123456 the script gave.
    // The map can therefore be written back as it is.
    EXPECT_EQ(map->FindString("fogcolor")->value.real, double(0xFF123456u));
    // The full mask is kept as an unsigned number, 4294967295 and not -1.
    EXPECT_EQ(map->FindString("stencilreadmask")->value.real, 4294967295.0);
    EXPECT_EQ(map->FindString("mipbias6")->value.real, -0.75);
    EXPECT_EQ(map->FindString("maxmip3")->value.real, 16.0);
    EXPECT_EQ(map->FindString("maxaniso7")->value.real, 16.0);

    // Set back on the same states: nothing dirty, nothing reaches the device.
    dev.ClearLines();
    EXPECT_EQ(Value("gpu_set_state", {Num(index)}), -1);
    // All 106 values are written again, but a value equal to the stored one must mark nothing. If
    // it did, every restore of an unchanged state would send needless work to the device.
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
    EXPECT_EQ(RSM::g_State.renderDirty, 0u);
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(g_DeviceState.dirty, 0u);
    // The first line is read only when the check fails, and then the list holds at least one.
    EXPECT_TRUE(dev.Lines().empty()) << dev.Lines().front();

    // A changed state comes back from the map.
    Value("gpu_set_fog", {Num(0), Num(0), Num(0), Num(0)});
    // The mask is moved away from its old value, as is the fog switch above, so the restore has
    // real changes to make and does not just pass because nothing differed.
    Value("gpu_set_stencil_read_mask", {Num(3)});
    Value("gpu_set_state", {Num(index)});
    // State 13 is the fog switch, which was turned off after the map was made, and 31 is the
    // stencil read mask. Both come back from the map.
    EXPECT_EQ(RSM::GetRenderState(13), 1u);
    EXPECT_EQ(RSM::GetRenderState(31), 0xFFFFFFFFu);
}

TEST_F(Builtins3DTest, StateMapKeysPickStagesFromLeadingDigits)
{
    const int32_t index = CreateDsMap(0);
    // A map made by hand with a few keys only. States whose keys are missing keep their values, so
    // the setter does not need all 106.
    CDS_Map* map = DsMap_Get(index);
    map->AddKey("maxaniso", 3.0);             // no digits: stage 0
    map->AddKey("maxaniso12", 5.0);           // stage 12: nothing
    map->AddKey("minfilter4x", 0.0);          // digits then text: stage 4
    map->AddKey("mipbias4294967296", 2.0);    // wraps to 0 in 32 bits: out of range all the same
    map->AddKey("mipmip00000000000000000007", 1.5);   // leading zeros: stage 7
    map->AddKey("unknownkey", 1.0);
    map->AddKey("zfunc", 2.0);
    map->AddKey("fogstart", 0.5);
    map->AddKey("cullmode", std::string("text").c_str());   // a text value is skipped
    Value("gpu_set_state", {Num(index)});
    // The 3 reached stage 0 from a key without a digit. Had the 5 of stage 12 landed here as well,
    // the map's hash order would decide which of the two was seen.
    EXPECT_EQ(RSM::GetSamplerState(0, 8), 3u);
    // No other stage has changed. In particular 12 was cut neither to its first digit (stage 1)
    // nor to its low three bits (stage 4).
    for (int s = 1; s < 8; ++s) EXPECT_EQ(RSM::GetSamplerState(s, 8), 16u) << s;
    EXPECT_EQ(RSM::GetSamplerState(4, 1), 0u);
    // The text after the digit is ignored for stage 4, and its neighbour keeps the 1 it had.
    EXPECT_EQ(RSM::GetSamplerState(3, 1), 1u);
    // Stage 0 is the one to watch: a stage number that wrapped to 0 and was accepted would have
    // left the bits of 2.0 there.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(RSM::GetSamplerState(s, 7), F(0.0f)) << s;
    // The number of digits is no limit. The zeros add nothing and the final 7 is a valid stage.
    EXPECT_EQ(RSM::GetSamplerState(7, 5), F(1.5f));
    EXPECT_EQ(RSM::GetRenderState(9), 2u);
    EXPECT_EQ(RSM::GetRenderState(17), F(0.5f));
    // The text value was not turned into a number; the cull mode still holds 0.
    EXPECT_EQ(RSM::GetRenderState(8), 0u);
}

TEST_F(Builtins3DTest, Scissor)
{
    EXPECT_EQ(Error("gpu_set_scissor", {Num(1), Num(2), Num(30), Num(40)}), "");
    // The batch is flushed as part of the change. Sprites queued under the old rectangle have to
    // be drawn with it, and a scissor that changed first would clip them wrongly.
    EXPECT_EQ(s_flushes, 1);
    EXPECT_EQ(g_DeviceScissor.x, 1);
    EXPECT_EQ(g_DeviceScissor.height, 40);
    // The builtin takes a width and a height, the device a right and a bottom edge: 1 + 30 = 31
    // and 2 + 40 = 42.
    EXPECT_EQ(dev.Bound().scissor.right, 31);
    EXPECT_EQ(dev.Bound().scissor.bottom, 42);

    // The answer is a struct with the members x, y, w and h, the same form the setter accepts, so
    // a script can hand it straight back.
    RValue s = Get("gpu_get_scissor");
    ASSERT_EQ(RValue_GetKind(&s), uint32_t(VALUE_OBJECT));
    EXPECT_EQ(RValue_GetReal(s.obj->FindVariable("x")), 1);
    EXPECT_EQ(RValue_GetReal(s.obj->FindVariable("w")), 30);
    EXPECT_EQ(RValue_GetReal(s.obj->FindVariable("h")), 40);

    // A struct: all four members, else only the flush.
    s.obj->AddReal("x", 5);
    // The struct from the getter is changed and passed back. x and h get new values, and y and w
    // remain as the getter filled them, so all four members are there.
    s.obj->AddReal("h", 7);
    EXPECT_EQ(Error("gpu_set_scissor", {s}), "");
    EXPECT_EQ(s_flushes, 2);
    EXPECT_EQ(g_DeviceScissor.x, 5);
    EXPECT_EQ(g_DeviceScissor.height, 7);
    RValue partial = Undef();
    // A struct without h. No error is raised and the rectangle is left whole; x stays 5, so the
    // members that do exist are not applied one by one.
    Struct_Create(&partial);
    partial.obj->AddReal("x", 9);
    partial.obj->AddReal("y", 9);
    partial.obj->AddReal("w", 9);
    EXPECT_EQ(Error("gpu_set_scissor", {partial}), "");
    EXPECT_EQ(s_flushes, 3);
    EXPECT_EQ(g_DeviceScissor.x, 5);

    // Fewer than four numbers: an argument-count error, nothing read past
    // the arguments (the batch is still drawn first).
    EXPECT_EQ(Error("gpu_set_scissor", {Num(1), Num(2)}),
              "gpu_set_scissor() - wrong number of arguments (takes x, y, w, h or a struct)");
    EXPECT_EQ(Error("gpu_set_scissor", {}),
              "gpu_set_scissor() - wrong number of arguments (takes x, y, w, h or a struct)");
    // Three flushes before and one for each refused call. The batch is flushed before the
    // arguments are counted, so an error does not undo it.
    EXPECT_EQ(s_flushes, 5);
    EXPECT_EQ(g_DeviceScissor.x, 5);
}

// ---------------------------------------------------------------------------
// Matrices

namespace {

// GLM builds column-vector matrices: the engine's row-vector matrix is its
// transpose, which has the same memory order. Compared at 1e-6 relative.
void ExpectGlm(const std::vector<double>& ours, const glm::dmat4& g, const char* what)
{
    // Ends only this helper, not the calling test, and keeps the loops from reading past a short
    // or empty list.
    ASSERT_EQ(ours.size(), 16u) << what;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            // GLM is indexed by column and then row. Element 13, for instance, is g[3][1], the y
            // of the translation, and lies in the second place of our last row.
            const double want = g[c][r];
            // The tolerance grows with the wanted value above 1 and stays at 1e-6 below it. A
            // wanted -20 may be off by 2e-5, and a wanted 0 still has room for rounding.
            EXPECT_NEAR(ours[size_t(c * 4 + r)], want, 1e-6 * std::max(1.0, std::fabs(want)))
                << what << " element " << c * 4 + r;
        }
}

} // namespace

TEST_F(Builtins3DTest, BuildersMatchGlmLeftHandedZeroToOne)
{
    // From simple to mixed: one right angle, then one axis with a move, one axis with uneven
    // scale, all three axes at once, and last large and negative angles with a mirrored y axis.
    struct Build {
        double x, y, z, xr, yr, zr, sx, sy, sz;
    } builds[] = {{0, 0, 0, 0, 0, 90, 1, 1, 1},     {10, -20, 30, 15, 0, 0, 1, 1, 1},
                  {1, 2, 3, 0, 40, 0, 2, 3, 4},     {-5, 6, 7, 30, -45, 60, 1.5, 0.5, 2},
                  {0, 0, 0, 170, 200, -300, 1, -1, 1}};
    // The constant goes through float before it is widened, so the expected angles carry the same
    // rounding as 0.017453292f and not that of an exact pi / 180.
    const double k = double(0.017453292f);
    for (const Build& b : builds) {
        const std::vector<double> m = Numbers(Get("matrix_build", {Num(b.x), Num(b.y), Num(b.z), Num(b.xr),
                                                                   Num(b.yr), Num(b.zr), Num(b.sx), Num(b.sy),
                                                                   Num(b.sz)}));
        // Rotation about y, then x, then z (row vectors), then the scale on
        // the parent axes, then the translation; angles are -r x 0.017453292.
        glm::dmat4 g = glm::translate(glm::dmat4(1.0), {b.x, b.y, b.z});
        // GLM multiplies each new step on the right, so the last call is the first to act on a
        // point. The calls therefore run backwards: y rotation last in the code, first for the
        // vertex.
        g = glm::scale(g, {b.sx, b.sy, b.sz});
        g = glm::rotate(g, -b.zr * k, {0, 0, 1});
        g = glm::rotate(g, -b.xr * k, {1, 0, 0});
        g = glm::rotate(g, -b.yr * k, {0, 1, 0});
        ExpectGlm(m, g, "matrix_build");
    }
    // The +90 degree z rotation turns the x axis onto -y.
    const std::vector<double> z90 = Numbers(Get("matrix_build", {Num(0), Num(0), Num(0), Num(0), Num(0), Num(90),
                                                                 Num(1), Num(1), Num(1)}));
    // Element 1 is the y part of the first row, the image of the x axis, which becomes (0, -1, 0).
    // Element 4 starts the second row: the y axis becomes (1, 0, 0).
    EXPECT_NEAR(z90[1], -1, 1e-7);
    EXPECT_NEAR(z90[4], 1, 1e-7);

    ExpectGlm(Numbers(Get("matrix_build_lookat", {Num(3), Num(4), Num(-10), Num(1), Num(-2), Num(5), Num(0), Num(1),
                                                  Num(0)})),
              glm::lookAtLH(glm::dvec3(3, 4, -10), glm::dvec3(1, -2, 5), glm::dvec3(0, 1, 0)), "lookat");
    // The builtin takes a width and a height around the centre, so 640 x 480 corresponds to edges
    // at -320, 320, -240 and 240.
    ExpectGlm(Numbers(Get("matrix_build_projection_ortho", {Num(640), Num(480), Num(1), Num(32000)})),
              glm::orthoLH_ZO(-320.0, 320.0, -240.0, 240.0, 1.0, 32000.0), "ortho");
    // Here width and height are the size of the view at the near plane, which is why the match is
    // a frustum with the same edges. A zero width raises an error in this builder, while the ortho
    // builder answers a zero width with the identity.
    ExpectGlm(Numbers(Get("matrix_build_projection_perspective", {Num(640), Num(480), Num(1), Num(1000)})),
              glm::frustumLH_ZO(-320.0, 320.0, -240.0, 240.0, 1.0, 1000.0), "perspective");
    // The expected values repeat the float steps: 60 * 0.017453292f is worked out in float, and
    // the aspect 16 / 9 is rounded to float before it is widened.
    ExpectGlm(Numbers(Get("matrix_build_projection_perspective_fov", {Num(60), Num(16.0 / 9), Num(0.5), Num(500)})),
              glm::perspectiveLH_ZO(double(60 * 0.017453292f), double(float(16.0 / 9)), 0.5, 500.0), "fov");
    // Degenerate inputs answered with the identity, without a message.
    ExpectGlm(Numbers(Get("matrix_build_projection_ortho", {Num(0), Num(100), Num(1), Num(10)})), glm::dmat4(1.0),
              "ortho 0");
    // With near equal to far the depth range is zero and cannot be divided by, so the identity
    // stands in.
    ExpectGlm(Numbers(Get("matrix_build_projection_perspective_fov", {Num(60), Num(1), Num(5), Num(5)})),
              glm::dmat4(1.0), "fov near = far");
    ExpectGlm(Numbers(Get("matrix_build_identity")), glm::dmat4(1.0), "identity");
}

TEST_F(Builtins3DTest, ProductInverseAndVertexTransform)
{
    // Three angles and an uneven scale, so that a swapped or transposed product gives other
    // numbers. The scale factors 1, 2 and 3 are not zero, so the matrix has an inverse.
    const std::vector<double> a = Numbers(Get("matrix_build", {Num(1), Num(2), Num(3), Num(10), Num(20), Num(30),
                                                               Num(1), Num(2), Num(3)}));
    const std::vector<double> b = Numbers(Get("matrix_build_lookat", {Num(0), Num(5), Num(-9), Num(1), Num(1), Num(1),
                                                                      Num(0), Num(1), Num(0)}));
    glm::dmat4 ga, gb;
    // Copies in memory order: element i goes to column i / 4, row i % 4. Because of the change of
    // convention, this already is the transposed matrix that GLM needs.
    for (int i = 0; i < 16; ++i) ga[i / 4][i % 4] = a[size_t(i)], gb[i / 4][i % 4] = b[size_t(i)];
    float fa[16], fb[16];
    for (int i = 0; i < 16; ++i) fa[i] = float(a[size_t(i)]), fb[i] = float(b[size_t(i)]);
    // Transposing turns a product round, so the row-vector product a x b is gb * ga in GLM. The
    // inverse needs no such change.
    ExpectGlm(Numbers(Get("matrix_multiply", {Matrix(fa), Matrix(fb)})), gb * ga, "a x b");
    ExpectGlm(Numbers(Get("matrix_inverse", {Matrix(fa)})), glm::inverse(ga), "inverse");

    // Into result arrays, in place; the builtin's own result stays undefined.
    RValue out = Zeros(16);
    // The argument list holds a copy of out, yet the product is read from out afterwards: both
    // values point to the same array, and the builtin writes into that.
    RValue r = Get("matrix_multiply", {Matrix(fa), Matrix(fb), out});
    EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_UNDEFINED));
    ExpectGlm(Numbers(out), gb * ga, "in place");
    RValue keep = Zeros(16);
    // A matrix of zeros has determinant 0 and no inverse. No error is raised; the result is
    // undefined and the given array still reads as zeros. A script has to test for undefined.
    RValue singular = Get("matrix_inverse", {Zeros(16), keep});
    EXPECT_EQ(RValue_GetKind(&singular), uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(Numbers(keep), std::vector<double>(16, 0.0));
    RValue zero = Get("matrix_inverse", {Zeros(16)});
    EXPECT_EQ(RValue_GetKind(&zero), uint32_t(VALUE_UNDEFINED));

    // The expected point is worked out in GLM with w = 1, the value the builtin must assume when
    // it is given no w.
    const glm::dvec4 p = ga * glm::dvec4(1, 2, 3, 1);
    const std::vector<double> three = Numbers(Get("matrix_transform_vertex", {Matrix(fa), Num(1), Num(2), Num(3)}));
    ASSERT_EQ(three.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(three[size_t(i)], p[i], 1e-5);
    // A fifth argument, even undefined, asks for four numbers. As it holds no number, w stays 1,
    // which is why the same p is expected.
    const std::vector<double> four =
        Numbers(Get("matrix_transform_vertex", {Matrix(fa), Num(1), Num(2), Num(3), Undef()}));
    ASSERT_EQ(four.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(four[size_t(i)], p[i], 1e-5);
    // With w = 0.5 only half of the translation counts: (0.5, 1, 1.5) in place of (1, 2, 3). A
    // builtin that ignored w would be caught here.
    const glm::dvec4 q = ga * glm::dvec4(1, 2, 3, 0.5);
    RValue v4 = Zeros(4);
    Get("matrix_transform_vertex", {Matrix(fa), Num(1), Num(2), Num(3), Num(0.5), v4});
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(Numbers(v4)[size_t(i)], q[i], 1e-5);
    // Other counts do nothing.
    RValue none = Get("matrix_transform_vertex", {Matrix(fa), Num(1), Num(2)});
    // Three arguments are one too few, and they are answered with undefined, not with an error.
    EXPECT_EQ(RValue_GetKind(&none), uint32_t(VALUE_UNDEFINED));
}

// Fewer than 16 elements is refused; nothing past the array is read (ASan
// sees any read past the storage of the 15).
TEST_F(Builtins3DTest, TransformVertexRefusesAShortMatrix)
{
    // An array with a single element, so the test is that the length is looked at before anything
    // is read from the elements.
    RefArray* a = RefArray_Create();
    const RValue one = Num(1);
    a->SetElement(&one, nullptr, 0);
    RValue shortMatrix;
    shortMatrix.arr = a;
    shortMatrix.flags = 0;
    shortMatrix.kind = VALUE_ARRAY;
    EXPECT_EQ(Error("matrix_transform_vertex", {shortMatrix, Num(1), Num(2), Num(3)}),
              "matrix_transform_vertex::Illegal matrix, expecting an array with at least 16 elements");
    // A longer array is read for its first 16 elements.
    RValue longer = Zeros(20);
    // Sixteen is a least length here, whereas matrix_multiply and matrix_inverse word their error
    // as an array with 16 elements. All the elements are zero, so the point ends at zero.
    const std::vector<double> v = Numbers(Get("matrix_transform_vertex", {longer, Num(1), Num(2), Num(3)}));
    EXPECT_EQ(v, (std::vector<double>{0, 0, 0}));
}

TEST_F(Builtins3DTest, TransformSlotsAndTheVisibleRectangle)
{
    // 1.1 and 0.1 have no exact binary form, so an added conversion or rounding on the way into
    // slot 2 and back would show in the exact comparison.
    const float world[16] = {1.1f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f, 0.2f, 0.3f, 1};
    Get("matrix_set", {Num(2), Matrix(world)});
    // The expected number is the widened float: 1.1f reads back as about 1.10000002, not as the
    // double 1.1.
    std::vector<double> got = Numbers(Get("matrix_get", {Num(2)}));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[size_t(i)], double(world[i]));   // exactly the floats

    // A view over (0, 0, 320, 240) and its projection: the visible rectangle
    // follows, and the slots hold what was set.
    const std::vector<double> view = Numbers(Get("matrix_build_lookat", {Num(160), Num(120), Num(-100), Num(160),
                                                                         Num(120), Num(0), Num(0), Num(1), Num(0)}));
    // The eye stands over the centre (160, 120), and the projection is 320 wide and 240 high. The
    // visible area must therefore start at 160 - 160 = 0 and 120 - 120 = 0.
    const std::vector<double> proj = Numbers(Get("matrix_build_projection_ortho", {Num(320), Num(240), Num(1), Num(1000)}));
    float fv[16], fp[16];
    for (int i = 0; i < 16; ++i) fv[i] = float(view[size_t(i)]), fp[i] = float(proj[size_t(i)]);
    // Slot 1 holds the projection, slot 0 the view and slot 2 the world matrix. The rectangle
    // comes from view and projection together, so it is looked at only after both are set.
    Get("matrix_set", {Num(1), Matrix(fp)});
    Get("matrix_set", {Num(0), Matrix(fv)});
    EXPECT_NEAR(g_CurrentView.x, 0, 1e-3);
    EXPECT_NEAR(g_CurrentView.y, 0, 1e-3);
    EXPECT_NEAR(g_CurrentView.width, 320, 1e-3);
    EXPECT_NEAR(g_CurrentView.height, 240, 1e-3);
    EXPECT_NEAR(g_CurrentView.angle, 180, 1e-3);   // the view's y flip shows as a half turn
    // The slots give back exactly the floats that were set; working out the rectangle has not
    // altered them.
    EXPECT_EQ(Numbers(Get("matrix_get", {Num(0)})), std::vector<double>(fv, fv + 16));
    EXPECT_EQ(Numbers(Get("matrix_get", {Num(1)})), std::vector<double>(fp, fp + 16));
    RValue into = Zeros(16);
    // With a result array given, the matrix is written there and the builtin's own result stays
    // undefined, the same rule as for matrix_multiply.
    RValue r = Get("matrix_get", {Num(1), into});
    EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_UNDEFINED));
    EXPECT_EQ(Numbers(into), std::vector<double>(fp, fp + 16));
}

TEST_F(Builtins3DTest, MatrixStack)
{
    // The stack is global and SetUp leaves it alone, so the test empties it before it counts
    // entries.
    Get("matrix_stack_clear");
    EXPECT_EQ(Value("matrix_stack_is_empty"), 1);
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};   // move x by 1
    const float n[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};   // scale 2
    Get("matrix_stack_push", {Matrix(m)});
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), std::vector<double>(m, m + 16));   // M x identity
    Get("matrix_stack_push", {Matrix(n)});
    // A push puts the new matrix on the left of the old top. The scale then acts before the move
    // and element 12 stays 1; the other order, M x N, would have scaled it to 2.
    const std::vector<double> nm = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1};   // N x M
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), nm);
    // Without an argument the push repeats the top entry, so a script can change the copy and
    // return to the original with a pop.
    Get("matrix_stack_push");
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), nm);
    EXPECT_EQ(g_MatrixStackCount, 3);
    // Replaces the top entry without multiplying and without changing the count.
    Get("matrix_stack_set", {Matrix(n)});
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), std::vector<double>(n, n + 16));

    // A refused argument still raises the count; the new top keeps what the
    // entry held before.
    Get("matrix_stack_pop");
    // After two pops only the entry for M counts. The entry above it is not cleared and still
    // holds N x M, which is what the refused push below brings back to the top.
    Get("matrix_stack_pop");
    EXPECT_EQ(g_MatrixStackCount, 1);
    EXPECT_EQ(Error("matrix_stack_push", {Num(5)}), "matrix_stack_push() - argument must be matrix");
    EXPECT_EQ(g_MatrixStackCount, 2);
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), nm);
    EXPECT_EQ(Error("matrix_stack_push", {Zeros(15)}), "matrix_stack_push() - matrix not valid");
    // Two arguments are refused with the same words as a short matrix. Each of the three refused
    // calls raises the count by one, from 1 to 4.
    EXPECT_EQ(Error("matrix_stack_push", {Num(5), Num(6)}), "matrix_stack_push() - matrix not valid");
    EXPECT_EQ(g_MatrixStackCount, 4);

    // Popping below the bottom gives the identity, silently.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Error("matrix_stack_pop", {}), "");
    // Six pops for four entries: the count stops at 0 and does not go negative. Entry 0 is the
    // identity, so the top can still be read.
    EXPECT_EQ(g_MatrixStackCount, 0);
    EXPECT_EQ(Numbers(Get("matrix_stack_top")), std::vector<double>(kIdentity, kIdentity + 16));

    // 50 pushes, the 51st refused.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Error("matrix_stack_push", {}), "") << i;
    // At the limit the count stays at 50, unlike after a refused argument. The room is tested
    // before the count is raised, which keeps the index inside the stack.
    EXPECT_EQ(Error("matrix_stack_push", {Matrix(m)}), "matrix_stack_push() - stack is full");
    EXPECT_EQ(g_MatrixStackCount, 50);
    EXPECT_EQ(Value("matrix_stack_is_empty"), 0);
    // Leaves the global stack empty for the tests that come after.
    Get("matrix_stack_clear");
    EXPECT_EQ(g_MatrixStackCount, 0);
}

// ---------------------------------------------------------------------------
// Lights

TEST_F(Builtins3DTest, LightRecordsAndDeviceCopies)
{
    // The records are global, so they are emptied to make the enabled flag and the range start
    // from zero. The dirty mask is cleared too; the lights bit checked below must then come from
    // the first definition.
    for (LightRecord& r : g_LightRecords) r = {};
    g_DeviceState.dirty = 0;
    Get("draw_light_define_direction", {Num(0), Num(0), Num(0), Num(-2), Num(0x00FF00)});
    EXPECT_EQ(g_DeviceState.dirty & kDirtyLights, uint32_t(kDirtyLights));
    // The answer is the enabled flag, the type (0 directional, 1 point), three numbers for
    // direction or position, one more number and the colour. The given direction (0, 0, -2) was
    // brought to length 1. A directional light has 1 in the sixth place, where a point light has
    // its range.
    EXPECT_EQ(Numbers(Get("draw_light_get", {Num(0)})), (std::vector<double>{0, 0, 0, 0, -1, 1, 4278255360.0}));
    const DeviceLight& d0 = g_DeviceState.lights[0];
    EXPECT_EQ(d0.type, 0);
    EXPECT_EQ(d0.posdir[2], -1.0f);   // the direction itself, not negated
    // The record keeps the direction reversed, 1 where the device copy has -1. The getter has to
    // turn it back, since the script reads -1 above.
    EXPECT_EQ(g_LightRecords[0].direction[2], 1.0f);
    EXPECT_EQ(g_LightRecords[0].direction[3], 1.0f);
    EXPECT_EQ(d0.colour[1], 1.0f);
    EXPECT_EQ(d0.colour[3], 1.0f);

    Get("draw_light_define_point", {Num(1), Num(10), Num(20), Num(30), Num(500), Num(0xFF)});
    // Enabling is separate from defining: light 0 was defined and still reads as not enabled.
    Get("draw_light_enable", {Num(1), Num(1)});
    EXPECT_EQ(Numbers(Get("draw_light_get", {Num(1)})), (std::vector<double>{1, 1, 10, 20, 30, 500, 4278190335.0}));
    EXPECT_EQ(g_DeviceState.lights[1].range, 500.0f);
    EXPECT_EQ(g_DeviceState.lights[1].enabled, 1);

    // Record colour x (1/255), device colour / 255: each byte kept apart.
    const uint32_t colour = 0x00C08040;   // r 64, g 128, b 192
    // The direction (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0). The light was a point light
    // until now, so this call also shows what a redefinition keeps.
    Get("draw_light_define_direction", {Num(1), Num(3), Num(4), Num(0), Num(colour)});
    // Multiplying by 1/255 and dividing by 255 can differ in the last bit. The comparisons are
    // exact, so the record and the device copy each need their own formula.
    const float scale = 1.0f / 255.0f;
    EXPECT_EQ(g_LightRecords[1].colour[0], 64.0f * scale);
    EXPECT_EQ(g_LightRecords[1].colour[2], 192.0f * scale);
    EXPECT_EQ(g_DeviceState.lights[1].colour[0], 64.0f / 255.0f);
    EXPECT_EQ(g_DeviceState.lights[1].colour[2], 192.0f / 255.0f);
    // Redefined as directional: still enabled, position zero, the old range
    // left in the device copy.
    EXPECT_EQ(Numbers(Get("draw_light_get", {Num(1)})),
              (std::vector<double>{1, 0, double(0.6f), double(0.8f), 0, 1, double(0xFFC08040u)}));
    EXPECT_EQ(g_LightRecords[1].position[3], 0.0f);
    EXPECT_EQ(g_DeviceState.lights[1].range, 500.0f);

    // A zero direction is not guarded.
    Get("draw_light_define_direction", {Num(2), Num(0), Num(0), Num(0), Num(0)});
    EXPECT_TRUE(std::isnan(g_DeviceState.lights[2].posdir[0]));

    // -1 fills all 32 bits. The getter reads them as an unsigned number, and every component of
    // the ambient colour becomes 1.
    Get("draw_light_define_ambient", {Num(-1)});
    EXPECT_EQ(Value("draw_light_get_ambient"), 4294967295.0);
    for (float c : g_DeviceState.ambient) EXPECT_EQ(c, 1.0f);
    Get("draw_light_define_ambient", {Num(0x336699)});
    // The lowest byte, 0x99, is the first component and 0x33 the third. The fourth is 1 although
    // the number has nothing in its top byte.
    EXPECT_EQ(g_DeviceState.ambient[0], float(0x99) / 255.0f);
    EXPECT_EQ(g_DeviceState.ambient[2], float(0x33) / 255.0f);
    EXPECT_EQ(g_DeviceState.ambient[3], 1.0f);

    EXPECT_EQ(Value("draw_get_lighting"), 0);
    Get("draw_set_lighting", {Num(1)});
    EXPECT_EQ(RSM::GetRenderState(21), 1u);
    EXPECT_EQ(Value("draw_get_lighting"), 1);
    // The setter changes only render state 21. The choice of the lit shader follows at the flush,
    // so it is read after that.
    RSM::Flush();
    EXPECT_TRUE(g_UseLitShader);
    Get("draw_set_lighting", {Num(0)});
    EXPECT_EQ(RSM::GetRenderState(21), 0u);
}

TEST_F(Builtins3DTest, TextureFlushSkipsKeptRecordsAndLogsWhenDebugging)
{
    // Two textures alike but for the creation flag, so whatever differs after the flush comes from
    // that flag. The two ASSERTs below check that it was carried into the record.
    Texture* kept = GR_Texture_CreateRecord(2, 2, 0, kTexCreateKeepResident, 6);
    Texture* loose = GR_Texture_CreateRecord(2, 2, 0, 0, 6);
    ASSERT_NE(kept->flags & kTexKeepResident, 0u);
    ASSERT_EQ(loose->flags & kTexKeepResident, 0u);
    const uint32_t white[4] = {~0u, ~0u, ~0u, ~0u};
    ASSERT_TRUE(Graphics::CopySurface(kept, 2, 2, white, sizeof white, 6));
    ASSERT_TRUE(Graphics::CopySurface(loose, 2, 2, white, sizeof white, 6));
    // Both need device objects first. Without them a null pointer after the flush would prove
    // nothing.
    GR_Texture_EnsureUploaded(kept, false, 0, nullptr, 0, 0);
    GR_Texture_EnsureUploaded(loose, false, 0, nullptr, 0, 0);
    ASSERT_NE(kept->objects, nullptr);
    ASSERT_NE(loose->objects, nullptr);

    // The event log is shared as well, so it is emptied before its entries are counted.
    DebugEventLog_Clear();
    // Static, so that the lambda below can read it without a capture. Changing it switches the
    // answer without installing the hook again.
    static bool debugging = false;
    g_3D_DebugAidsOn = [] { return debugging; };
    EXPECT_EQ(Value("draw_texture_flush"), 0);
    EXPECT_EQ(s_flushes, 1);
    // The kept texture still has its objects and the loose one has lost them. Only the objects go;
    // both records remain and are deleted at the end.
    EXPECT_NE(kept->objects, nullptr);
    EXPECT_EQ(loose->objects, nullptr);
    EXPECT_EQ(DebugEventLog_Count(), 0);
    debugging = true;
    // No texture is left to release, but the event is logged all the same: it records the call,
    // not the number of textures.
    Value("draw_texture_flush");
    ASSERT_EQ(DebugEventLog_Count(), 1);
    EXPECT_EQ(DebugEventLog_Get(0)->category, 4);
    EXPECT_EQ(DebugEventLog_Get(0)->text, "Flushed all textures");
    // The hook is global, so it is taken out before other tests run.
    g_3D_DebugAidsOn = nullptr;
    EXPECT_EQ(Value("draw_flush"), 0);
    // Two texture flushes and one draw_flush, each of which flushes the batch once.
    EXPECT_EQ(s_flushes, 3);
    GR_Texture_Delete(kept);
    GR_Texture_Delete(loose);
}

// Script values of every awkward kind where numbers, arrays and structs are
// expected: each call answers or raises its error, never reads past what it
// was given (ASan), and leaves the stack count within its bounds.
TEST_F(Builtins3DTest, HostileArgumentsAreAnsweredOrRefused)
{
    RValue structValue = Undef();
    Struct_Create(&structValue);
    // Each value is used twice over: as an argument itself, and as the content of a full array.
    // NAN and the two numbers near 1e300 lie outside what an integer or a float can hold.
    const RValue odd[] = {Undef(), structValue, ArrayValue({Num(1)}), Num(NAN), Num(1e300), Num(-1e300)};
    // 13 builtins, 6 odd values and 5 argument lists make 390 calls, most of them with a count or
    // a kind the builtin does not expect.
    const char* const takesMatrix[] = {"matrix_multiply", "matrix_inverse", "matrix_stack_push", "matrix_stack_set",
                                       "matrix_set", "matrix_transform_vertex", "gpu_set_fog",
                                       "gpu_set_blendmode_ext", "gpu_set_colourwriteenable", "gpu_set_scissor",
                                       "gpu_set_state", "draw_light_get", "matrix_get"};
    int answered = 0, refused = 0;
    for (const char* name : takesMatrix)
        for (const RValue& v : odd) {
            RefArray* full = RefArray_Create();
            // The right length with the wrong content, so the length test passes and the builtin
            // goes on to read the elements themselves.
            for (int i = 0; i < 16; ++i) full->SetElement(&v, nullptr, i);   // 16 odd elements
            RValue matrix;
            matrix.arr = full;
            matrix.flags = 0;
            matrix.kind = VALUE_ARRAY;
            // The lists are the odd value alone, the array alone, a slot number before the array
            // as matrix_set takes it, two arrays as matrix_multiply takes them, and six arguments
            // as in the longest form of matrix_transform_vertex.
            for (std::vector<RValue> args : {std::vector<RValue>{v}, std::vector<RValue>{matrix},
                                             std::vector<RValue>{Num(0), matrix}, std::vector<RValue>{matrix, matrix},
                                             std::vector<RValue>{matrix, v, v, v, v, v}}) {
                RValue r = Undef();
                (Call(r, name, args).empty() ? answered : refused)++;
                ASSERT_GE(g_MatrixStackCount, 0);
                ASSERT_LE(g_MatrixStackCount, MATRIX_STACK_MAX);
                // A refused matrix_stack_push still raises the count, so the stack fills up during
                // the loop. It is emptied at the limit, or the later pushes would end at the full
                // stack and their arguments would not be tried.
                if (g_MatrixStackCount == MATRIX_STACK_MAX) Get("matrix_stack_clear");
            }
        }
    // Both outcomes have to occur. A Call that lost the errors, or one that failed every time,
    // would otherwise pass the whole loop.
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
}
