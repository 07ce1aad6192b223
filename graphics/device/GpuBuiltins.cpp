// The gpu_ builtins: single render and sampler states, whole blend modes,
// fog and write masks, the GPU state stack, the state as a ds_map, and the
// scissor rectangle. Setters only change pending values of the render-state
// shadow; nothing reaches the device before the next batch flush.
#include <cmath>
#include <cstring>

#include "data/ds/DsMap.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace RSM = RenderStateManager;

namespace {

// Copies the bit pattern and does no numeric conversion, because the state shadow holds each state
// as a 32-bit word. 1.0f becomes 0x3F800000, not 1; BitsFloat is the exact inverse, so a float
// survives a set and a later get unchanged.
uint32_t FloatBits(float f) { return __builtin_bit_cast(uint32_t, f); }
float BitsFloat(uint32_t w) { return __builtin_bit_cast(float, w); }

void SetNumber(RValue& result, double d)
{
    // The old value is released before the slot is overwritten. The handlers call this twice on
    // one result, first with a default and then with the answer, so each call has to leave the
    // slot ready to be freed again.
    RValue_Free(&result);
    RValue_SetReal(&result, d);
}

void SetArray(RValue& result, int32_t count, const double* numbers)
{
    // Replaces a default that SetNumber may already have stored, which is why array getters can
    // set a number first and still end with an array.
    RValue_Free(&result);
    RValue_CreateNumberArray(&result, count, numbers);
}

// The array of an array argument, or null.
RefArray* ArrayArg(int32_t argc, RValue* args, int32_t index)
{
    // The count is tested before the slot is touched, so an index past the passed arguments yields
    // null and never reads beyond args. The array is borrowed from the argument; callers must not
    // free it.
    if (index >= argc || RValue_GetKind(&args[index]) != VALUE_ARRAY) return nullptr;
    return args[index].arr;
}

// Both bounds are inclusive.
bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// ---------------------------------------------------------------------------
// Single render states

enum class ArgKind { Int, Bool, CmpFunc, StencilOp };

// One row per single-value setter. F_SetRender is instantiated with the row's index, so one body
// serves all of them and a new setter needs a row, an enumerator and a registration.
struct RenderSetter {
    int id;
    // Picks the conversion and the check: Bool collapses the argument to 0 or 1, CmpFunc and
    // StencilOp admit only 1..8, and Int stores the converted integer with no range check.
    ArgKind kind;
    const char* message;
};

// Rows are found by position through the SET_ enumerators below, so the two lists must keep the
// same order. The id is the render state number and has no relation to the row's place: row 0 sets
// state 12.
constexpr RenderSetter kRenderSetters[] = {
    {12, ArgKind::Int, "gpu_set_blendenable() - wrong number of parameters (takes a single true/false parameter)"},
    {1, ArgKind::Int, "gpu_set_ztestenable() - wrong number of parameters (takes a single true/false parameter)"},
    {4, ArgKind::Bool, "gpu_set_zwriteenable() - wrong number of parameters (takes a single true/false parameter)"},
    {9, ArgKind::Int, "gpu_set_zfunc() - should be passed a single parameter"},
    {8, ArgKind::Int, "gpu_set_cullmode() - should be passed a single parameter"},
    {5, ArgKind::Bool,
     "gpu_set_alphatestenable() - wrong number of parameters (takes a single true/false parameter)"},
    {10, ArgKind::Int,
     "gpu_set_alphatestref() - wrong number of parameters (takes a single alpha value (0-255) parameter)"},
    {25, ArgKind::Bool, "gpu_set_stencil_enable() - should be passed a single parameter"},
    {29, ArgKind::CmpFunc, "gpu_set_stencil_func() - should be given a single parameter"},
    {30, ArgKind::Int, "gpu_set_stencil_ref() - should be given a single parameter"},
    {31, ArgKind::Int, "gpu_set_stencil_read_mask() - should be given a single parameter"},
    {32, ArgKind::Int, "gpu_set_stencil_write_mask() - should be given a single parameter"},
    {26, ArgKind::StencilOp, "gpu_set_stencil_fail() - should be passed a single parameter"},
    {27, ArgKind::StencilOp, "gpu_set_stencil_depth_fail() - should be passed a single parameter"},
    {28, ArgKind::StencilOp, "gpu_set_stencil_pass() - should be passed a single parameter"},
};
// Indices into kRenderSetters, in its row order. Inserting a name here without inserting the row
// at the same place would shift every later setter onto another state.
enum {
    SET_BLENDENABLE, SET_ZTESTENABLE, SET_ZWRITEENABLE, SET_ZFUNC, SET_CULLMODE, SET_ALPHATESTENABLE,
    SET_ALPHATESTREF, SET_STENCIL_ENABLE, SET_STENCIL_FUNC, SET_STENCIL_REF, SET_STENCIL_READ_MASK,
    SET_STENCIL_WRITE_MASK, SET_STENCIL_FAIL, SET_STENCIL_DEPTH_FAIL, SET_STENCIL_PASS,
};

// The result is set to -1 before anything is checked and is not written again, so the script
// receives -1 whether the call succeeds or fails. A refused argument returns before
// SetRenderState, leaving the pending state as it was.
template <int I>
void F_SetRender(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RenderSetter& s = kRenderSetters[I];
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("%s", s.message);
        return;
    }
    uint32_t value;
    if (s.kind == ArgKind::Bool) {
        value = Arg_GetBool(argc, args, 0) ? 1u : 0u;
    } else {
        const int32_t v = Arg_GetInt32(argc, args, 0);
        // 0 and 9 are both refused, 1 and 8 are the accepted ends.
        if (s.kind == ArgKind::CmpFunc && !InRange(v, 1, 8)) {
            VM_Error("Invalid argument cmp_func - should be one of the cmpfunc_* constants");
            return;
        }
        if (s.kind == ArgKind::StencilOp && !InRange(v, 1, 8)) {
            VM_Error("Invalid argument stencil_op - should be one of the stencilop_* constants");
            return;
        }
        // The cast keeps the bits, so -1 is stored as 0xFFFFFFFF. How it reads back depends on the
        // Read kind of the matching getter row.
        value = uint32_t(v);
    }
    RSM::SetRenderState(s.id, value);
}

void F_SetSpriteCull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("gpu_set_sprite_cull() - should be given a single parameter");
        return;
    }
    // The flag is stored inverted: passing true clears GR_SpriteCullDisabled, and F_GetSpriteCull
    // inverts it again on the way out. It is a plain global and not a render state, so
    // gpu_get_state does not put it in its map.
    GR_SpriteCullDisabled = !Arg_GetBool(argc, args, 0);
}

void F_SetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("gpu_set_depth() - wrong number of parameters (takes a single numeric parameter)");
        return;
    }
    GR_DrawDepth = float(Arg_GetReal(argc, args, 0));   // unclamped, unlike GR_SetDepth
}

// How a stored word is turned into a script number. The word 0xFFFFFFFF reads as 1 with Bool, as
// -1 with Int and as 4294967295 with Unsigned.
enum class Read { Bool, Int, Unsigned };

// The reading counterpart of RenderSetter, used by F_GetRender through the row index.
struct RenderGetter {
    int id;
    Read read;
    const char* message;
};

// Begins with the same states in the same order as kRenderSetters, then adds the four blend
// factors (6, 7, 34, 35). Those have no row among the setters because the blend functions write
// them in groups.
constexpr RenderGetter kRenderGetters[] = {
    {12, Read::Bool, "gpu_get_blendenable() - shouldn't take any arguments"},
    {1, Read::Bool, "gpu_get_ztestenable() - shouldn't take any arguments"},
    {4, Read::Bool, "gpu_get_zwriteenable() - shouldn't take any arguments"},
    {9, Read::Int, "gpu_get_zfunc() - shouldn't take any arguments"},
    {8, Read::Int, "gpu_get_cullmode() - shouldn't take any arguments"},
    {5, Read::Bool, "gpu_get_alphatestenable() - shouldn't take any arguments"},
    {10, Read::Int, "gpu_get_alphatestref() - shouldn't take any arguments"},
    {25, Read::Bool, "gpu_get_stencil_enable() - shouldn't take any arguments"},
    {29, Read::Int, "gpu_get_stencil_func() - shouldn't take any arguments"},
    {30, Read::Unsigned, "gpu_get_stencil_ref() - shouldn't take any arguments"},
    {31, Read::Unsigned, "gpu_get_stencil_read_mask() - shouldn't take any arguments"},
    {32, Read::Unsigned, "gpu_get_stencil_write_mask() - shouldn't take any arguments"},
    {26, Read::Int, "gpu_get_stencil_fail() - shouldn't take any arguments"},
    {27, Read::Int, "gpu_get_stencil_depth_fail() - shouldn't take any arguments"},
    {28, Read::Int, "gpu_get_stencil_pass() - shouldn't take any arguments"},
    {6, Read::Int, "gpu_get_blendmode_src() - shouldn't take any arguments"},
    {7, Read::Int, "gpu_get_blendmode_dest() - shouldn't take any arguments"},
    {34, Read::Int, "gpu_get_blendmode_srcalpha() - shouldn't take any arguments"},
    {35, Read::Int, "gpu_get_blendmode_destalpha() - shouldn't take any arguments"},
};
// Indices into kRenderGetters; order and length must follow the rows. These are separate from the
// SET_ names, so use the GET_ set with F_GetRender.
enum {
    GET_BLENDENABLE, GET_ZTESTENABLE, GET_ZWRITEENABLE, GET_ZFUNC, GET_CULLMODE, GET_ALPHATESTENABLE,
    GET_ALPHATESTREF, GET_STENCIL_ENABLE, GET_STENCIL_FUNC, GET_STENCIL_REF, GET_STENCIL_READ_MASK,
    GET_STENCIL_WRITE_MASK, GET_STENCIL_FAIL, GET_STENCIL_DEPTH_FAIL, GET_STENCIL_PASS, GET_BLEND_SRC,
    GET_BLEND_DEST, GET_BLEND_SRCALPHA, GET_BLEND_DESTALPHA,
};

// Any argument at all is an error, and the result then stays 0. Otherwise the pending word is read
// from the shadow, so a value set earlier in the same batch is already visible here.
template <int I>
void F_GetRender(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    const RenderGetter& g = kRenderGetters[I];
    SetNumber(result, 0.0);
    if (argc != 0) {
        VM_Error("%s", g.message);
        return;
    }
    const uint32_t w = RSM::GetRenderState(g.id);
    switch (g.read) {
    // Any nonzero word counts as on. This matters for states such as 12 and 1, whose setters store
    // the integer as given: 2 is kept as 2 but reads back as 1.
    case Read::Bool: SetNumber(result, w != 0 ? 1.0 : 0.0); break;
    case Read::Int: SetNumber(result, double(int32_t(w))); break;
    case Read::Unsigned: SetNumber(result, double(w)); break;
    }
}

void F_GetSpriteCull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, 0.0);
    if (argc != 0) {
        VM_Error("gpu_get_sprite_cull() - shouldn't take any arguments");
        return;
    }
    SetNumber(result, GR_SpriteCullDisabled ? 0.0 : 1.0);
}

void F_GetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, 0.0);
    if (argc != 0) {
        VM_Error("gpu_get_depth() - shouldn't take any arguments");
        return;
    }
    // The depth is held in single precision, so what comes back may differ slightly from what was
    // set: 0.1 returns as about 0.10000000149.
    SetNumber(result, double(GR_DrawDepth));
}

// ---------------------------------------------------------------------------
// Sampler states

enum class SamplerKind { Filter, Repeat, Int, Float, Aniso };

// One row per sampler setting, shared by the plain setter that writes all stages and the _ext
// setter that writes one. The two messages differ because the two forms expect different argument
// counts.
struct SamplerSetter {
    // For Filter and Repeat this is the first of two adjacent states; SetSampler writes state + 1
    // as well. For the other kinds it is the only state written.
    int state;
    SamplerKind kind;
    const char* plainMessage;
    const char* extMessage;
};

// Indexed by the TEX_ enumerators, so the row order is fixed by them. Filter covers states 0 and 1
// and Repeat covers 2 and 3, which are the magfilter, minfilter, addressu and addressv entries of
// kSamplerKeys.
constexpr SamplerSetter kSamplerSetters[] = {
    {0, SamplerKind::Filter, "gpu_set_texfilter() - should be passed a single parameter",
     "gpu_set_texfilter_ext() - incorrect number of parameters, should be (stage,linear)"},
    {2, SamplerKind::Repeat, "gpu_set_texrepeat() - should be passed a single parameter",
     "gpu_set_texrepeat_ext() - incorrect number of parameters, should be (stage,repeat)"},
    {4, SamplerKind::Int, "gpu_set_texmipfilter() - should be passed a single parameter",
     "gpu_set_texmipfilter_ext() - incorrect number of parameters, should be (stage,filter)"},
    {7, SamplerKind::Float, "gpu_set_texmipbias() - should be passed a single parameter",
     "gpu_set_texmipbias_ext() - incorrect number of parameters, should be (stage,bias)"},
    {5, SamplerKind::Float, "gpu_set_texminmip() - should be passed a single parameter",
     "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)"},
    {6, SamplerKind::Float, "gpu_set_texmaxmip() - should be passed a single parameter",
     "gpu_set_texmaxmip_ext() - incorrect number of parameters, should be (stage,maxmip)"},
    {8, SamplerKind::Aniso, "gpu_set_texmaxaniso() - should be passed a single parameter",
     "gpu_set_texmaxaniso_ext() - incorrect number of parameters, should be (stage,maxaniso)"},
    {9, SamplerKind::Int, "gpu_set_texmipenable() - should be passed a single parameter",
     "gpu_set_texmipenable_ext() - incorrect number of parameters, should be (stage,mipenable)"},
};
// These names index kSamplerSetters and kSamplerGetters alike, so a row added to one table needs a
// partner at the same position in the other.
enum { TEX_FILTER, TEX_REPEAT, TEX_MIP_FILTER, TEX_MIP_BIAS, TEX_MIN_MIP, TEX_MAX_MIP, TEX_MAX_ANISO, TEX_MIP_ENABLE };

// Reads the value of a sampler setter into the words it sets; false when the
// value is refused (anisotropy outside 1..16, reported on the debug channel).
bool SamplerValue(const SamplerSetter& s, int32_t argc, RValue* args, int32_t index, uint32_t* word)
{
    switch (s.kind) {
    case SamplerKind::Filter: *word = Arg_GetBool(argc, args, index) ? 1u : 0u; return true;
    // The word is the reverse of the argument: repeat on is stored as 0 and repeat off as 1.
    // SamplerReading applies the same reversal, so both must change together.
    case SamplerKind::Repeat: *word = Arg_GetBool(argc, args, index) ? 0u : 1u; return true;
    case SamplerKind::Int: *word = uint32_t(Arg_GetInt32(argc, args, index)); return true;
    // The fractional value travels as raw bits; a bias of -0.5 is stored as 0xBF000000 and must be
    // read back through BitsFloat.
    case SamplerKind::Float: *word = FloatBits(Arg_GetFloat(argc, args, index)); return true;
    case SamplerKind::Aniso: {
        const int32_t v = Arg_GetInt32(argc, args, index);
        // 1 and 16 are accepted, 0 and 17 are not. A refusal only prints to the debug channel and
        // raises no script error, so the script carries on with the sampler unchanged.
        if (!InRange(v, 1, 16)) {
            Debug_Printf("gpu_set_tex_max_aniso() - value must be between 1 and 16\n");
            return false;
        }
        *word = uint32_t(v);
        return true;
    }
    }
    // Every listed kind returns inside the switch, so this only covers a value outside the enum.
    // False makes the callers leave without using the unset word.
    return false;
}

void SetSampler(const SamplerSetter& s, int stage, uint32_t word)
{
    // Writes the pending state of one stage. The stage is not checked here; callers pass a loop
    // index below kStages or a number they have already tested.
    RSM::SetSamplerState(stage, s.state, word);
    // Filter and repeat set a pair: magnification and minification, U and V.
    if (s.kind == SamplerKind::Filter || s.kind == SamplerKind::Repeat) RSM::SetSamplerState(stage, s.state + 1, word);
}

// Plain form: takes one value and applies it to each stage. It returns -1 in all cases, like the
// render state setters.
template <int I>
void F_SetSampler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const SamplerSetter& s = kSamplerSetters[I];
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("%s", s.plainMessage);
        return;
    }
    uint32_t word;
    // The argument is converted once, before the loop, so all stages get the same word and a
    // refused value changes none of them.
    if (!SamplerValue(s, argc, args, 0, &word)) return;
    for (int stage = 0; stage < RSM::kStages; ++stage) SetSampler(s, stage, word);
}

// Single-stage form with the arguments (stage, value). The value is at index 1, which is why
// SamplerValue takes the index as a parameter.
template <int I>
void F_SetSamplerExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const SamplerSetter& s = kSamplerSetters[I];
    SetNumber(result, -1.0);
    if (argc != 2) {
        VM_Error("%s", s.extMessage);
        return;
    }
    uint32_t word;
    // The value is converted and checked before the stage is looked at, so a bad anisotropy is
    // reported even when the stage is out of range too.
    if (!SamplerValue(s, argc, args, 1, &word)) return;
    const int32_t stage = Arg_GetInt32(argc, args, 0);
    // A stage outside 0..kStages - 1 is ignored without an error, and nothing is written.
    if (!InRange(stage, 0, RSM::kStages - 1)) return;
    SetSampler(s, stage, word);
}

// Getter rows. Filter and Repeat name only the first state of their pair, so reading filter looks
// at state 0 and does not notice a different word in state 1.
struct SamplerGetter {
    int state;
    SamplerKind kind;
    // The result when the call is refused: 0 for filter and repeat, whose valid answers are 0 or
    // 1, and -1 for the rest. For the _ext form it is also the answer for a stage out of range.
    double start;
    const char* plainMessage;
    const char* extMessage;
};

// Same order as kSamplerSetters, because both are indexed by TEX_. Anisotropy is of kind Int here:
// the 1..16 check is only needed when writing, and the word is a plain integer.
constexpr SamplerGetter kSamplerGetters[] = {
    {0, SamplerKind::Filter, 0.0, "gpu_get_texfilter() - shouldn't take any arguments",
     "gpu_get_texfilter_ext() - wrong number of arguments - should take stage index"},
    {2, SamplerKind::Repeat, 0.0, "gpu_get_texrepeat() - shouldn't take any arguments",
     "gpu_get_texrepeat_ext() - wrong number of arguments - should take stage index"},
    {4, SamplerKind::Int, -1.0, "gpu_get_texmipfilter() - shouldn't take any arguments",
     "gpu_get_texmipfilter_ext() - incorrect number of parameters, should take stage index"},
    {7, SamplerKind::Float, -1.0, "gpu_get_texmipbias() - shouldn't take any parameters",
     "gpu_get_texmipbias_ext() - incorrect number of parameters, should take stage index"},
    {5, SamplerKind::Float, -1.0, "gpu_get_texminmip() - shouldn't take any parameters",
     "gpu_get_texminmip_ext() - incorrect number of parameters, should take stage index"},
    {6, SamplerKind::Float, -1.0, "gpu_get_texmaxmip() - shouldn't take any parameters",
     "gpu_get_texmaxmip_ext() - should take stage index"},
    {8, SamplerKind::Int, -1.0, "gpu_get_texmaxaniso() - shouldn't take any parameters",
     "gpu_get_texmaxaniso_ext() - should take stage index"},
    {9, SamplerKind::Int, -1.0, "gpu_get_texmipenable() - shouldn't take any parameters",
     "gpu_get_texmipenable_ext() - should take stage index"},
};

// Undoes the encoding of SamplerValue. The caller must have checked the stage.
double SamplerReading(const SamplerGetter& g, int stage)
{
    const uint32_t w = RSM::GetSamplerState(stage, g.state);
    switch (g.kind) {
    // Only the exact word 1 counts as linear, and for repeat only the exact word 0 counts as on.
    // Words of 2 or more, which can arrive through gpu_set_state, read as 0 in both cases.
    case SamplerKind::Filter: return w == 1 ? 1.0 : 0.0;
    case SamplerKind::Repeat: return w == 0 ? 1.0 : 0.0;
    case SamplerKind::Float: return double(BitsFloat(w));
    default: return double(int32_t(w));
    }
}

template <int I>
void F_GetSampler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    const SamplerGetter& g = kSamplerGetters[I];
    SetNumber(result, g.start);
    if (argc != 0) {
        VM_Error("%s", g.plainMessage);
        return;
    }
    // Reports stage 0 on behalf of all stages. That matches what the plain setter wrote, but not a
    // stage later changed with an _ext setter; use the _ext getter for those.
    SetNumber(result, SamplerReading(g, 0));
}

template <int I>
void F_GetSamplerExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const SamplerGetter& g = kSamplerGetters[I];
    SetNumber(result, g.start);
    if (argc != 1) {
        VM_Error("%s", g.extMessage);
        return;
    }
    const int32_t stage = Arg_GetInt32(argc, args, 0);
    // An invalid stage returns quietly with the row's start value already in the result, so no
    // state is read with a bad index.
    if (!InRange(stage, 0, RSM::kStages - 1)) return;
    SetNumber(result, SamplerReading(g, stage));
}

// ---------------------------------------------------------------------------
// Blend modes, equations, write mask and fog

void SetBlend(uint32_t src, uint32_t dest, uint32_t srcAlpha, uint32_t destAlpha)
{
    // Writes only the four factors, colour pair first and then alpha pair. The equations (36, 37)
    // and the separate-alpha flag (33) are untouched, so each caller sets the flag itself and the
    // current equations stay in force.
    RSM::SetRenderState(6, src);
    RSM::SetRenderState(7, dest);
    RSM::SetRenderState(34, srcAlpha);
    RSM::SetRenderState(35, destAlpha);
}

// Turns a mode number into a source factor, a destination factor and an equation op, then writes
// them to the colour and alpha states alike. Since it sets the ops too, it also replaces whatever
// gpu_set_blendequation had chosen.
void F_SetBlendmode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("gpu_set_blendmode() - should be passed a single parameter");
        return;
    }
    // The defaults are mode 0, and the cases below change only what differs. Mode 1 gives (5, 2,
    // op 0), mode 3 gives (1, 4, op 0) and mode 4 gives (2, 2, op 3). An unknown number such as 9
    // falls to the default and acts as mode 0.
    uint32_t src = 5, dest = 6, op = 0;
    switch (Arg_GetInt32(argc, args, 0)) {
    case 1: dest = 2; break;
    case 2: dest = 4; break;
    case 3: src = 1, dest = 4; break;
    case 4: src = 2, dest = 2, op = 3; break;
    case 5: dest = 2, op = 2; break;
    default: break;
    }
    RSM::SetRenderState(6, src);
    RSM::SetRenderState(7, dest);
    RSM::SetRenderState(36, op);
    RSM::SetRenderState(34, src);
    RSM::SetRenderState(35, dest);
    RSM::SetRenderState(37, op);
    // Colour and alpha were given the same values, so the separate-alpha flag is cleared; a flag
    // left on by an earlier _sepalpha call would otherwise persist.
    RSM::SetRenderState(33, 0);
}

// Reads `n` ints either from the arguments or from a single array argument;
// false after reporting the builtin's message.
bool ReadInts(int32_t argc, RValue* args, int32_t n, bool arrayAtLeast, const char* countMessage,
              const char* arrayMessage, int32_t* out)
{
    // A single argument always means the array form, as the callers ask for 2 or 4 values. Their
    // output buffers must hold n ints, and after a false return they may be partly filled, so
    // callers return at once.
    if (argc == 1) {
        RefArray* a = ArrayArg(argc, args, 0);
        // With arrayAtLeast a longer array is accepted and its extra elements are ignored; without
        // it the length must match exactly. For n = 2 and arrayAtLeast true, an array of 3 passes
        // and one of 1 fails.
        if (a == nullptr || (arrayAtLeast ? a->length < n : a->length != n)) {
            VM_Error("%s", arrayMessage);
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            // Conversions may run script code that shrinks the array: re-check.
            if (i >= a->length) {
                VM_Error("%s", arrayMessage);
                return false;
            }
            // Length and element pointer are fetched from the array again on each pass, since a
            // conversion of the previous element may have altered both.
            out[i] = Arg_GetInt32(a->length, a->elements, i);
        }
        return true;
    }
    if (argc != n) {
        VM_Error("%s", countMessage);
        return false;
    }
    for (int32_t i = 0; i < n; ++i) out[i] = Arg_GetInt32(argc, args, i);
    return true;
}

// Accepts (src, dest) or one array of at least two values. The factors go to the state words as
// given, with no range check.
void F_SetBlendmodeExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    int32_t v[2];
    if (!ReadInts(argc, args, 2, true, "gpu_set_blendmode_ext() - should be passed two parameters",
                  "gpu_set_blendmode_ext() - invalid array (must be 2 values)", v))
        return;
    // The same pair is used for colour and alpha, which is what lets gpu_get_blendmode recognise a
    // mode that was set through this function.
    SetBlend(uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[0]), uint32_t(v[1]));
    RSM::SetRenderState(33, 0);
}

// Takes four factors in the order colour source, colour destination, alpha source, alpha
// destination. The array form must have exactly four elements, unlike gpu_set_blendmode_ext.
void F_SetBlendmodeExtSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    int32_t v[4];
    if (!ReadInts(argc, args, 4, false, "gpu_set_blendmode_ext_sepalpha() - should be passed four parameters",
                  "gpu_set_blendmode_ext_sepalpha() - invalid array (must be 4 values)", v))
        return;
    SetBlend(uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2]), uint32_t(v[3]));
    // Flag 33 goes on here even if the alpha pair equals the colour pair.
    RSM::SetRenderState(33, 1);
}

// Maps the script's equation number to the op stored in states 36 and 37; the numberings differ,
// so 2 becomes 4 and 5 becomes 2. Equation 1 and any unknown number become op 0.
uint32_t EquationToOp(int32_t eq)
{
    switch (eq) {
    case 2: return 4;
    case 3: return 1;
    case 4: return 3;
    case 5: return 2;
    default: return 0;
    }
}

// Inverse of EquationToOp for equations 1 to 5: 3 is stored as op 1 and comes back as 3. An
// unknown equation such as 9 was stored as op 0, so it comes back as 1. A change to one switch
// needs the same change in the other.
double OpToEquation(uint32_t op)
{
    switch (op) {
    case 1: return 3;
    case 2: return 5;
    case 3: return 4;
    case 4: return 2;
    default: return 1;
    }
}

// Changes the equation for colour and alpha and clears the separate-alpha flag, but leaves the
// blend factors alone.
void F_SetBlendequation(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("gpu_set_blendequation() - should be passed a single parameter");
        return;
    }
    const uint32_t op = EquationToOp(Arg_GetInt32(argc, args, 0));
    RSM::SetRenderState(36, op);
    RSM::SetRenderState(37, op);
    RSM::SetRenderState(33, 0);
}

void F_SetBlendequationSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 2) {
        VM_Error("gpu_set_blendequation() - should be passed two parameters");
        return;
    }
    // Both arguments are converted before the first state is written, so the pair is not left half
    // changed if a conversion does not return normally.
    const uint32_t op = EquationToOp(Arg_GetInt32(argc, args, 0));
    const uint32_t opAlpha = EquationToOp(Arg_GetInt32(argc, args, 1));
    RSM::SetRenderState(36, op);
    RSM::SetRenderState(37, opAlpha);
    RSM::SetRenderState(33, 1);
}

// Accepts four flags or one array of exactly four. Any nonzero integer enables its channel.
void F_SetColourwriteenable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    int32_t v[4];
    if (!ReadInts(argc, args, 4, false, "gpu_set_colourwriteenable() - should be passed four parameters",
                  "gpu_set_colourwriteenable() - invalid array (must be 4 values)", v))
        return;
    // Packs the flags into bits 0 to 3 in argument order. (1, 0, 1, 1) gives 1 + 4 + 8 = 13;
    // F_GetColourwriteenable splits the bits in the same order.
    const uint32_t mask = (v[0] != 0 ? 1u : 0u) | (v[1] != 0 ? 2u : 0u) | (v[2] != 0 ? 4u : 0u) | (v[3] != 0 ? 8u : 0u);
    RSM::SetRenderState(24, mask);
}

// Accepts (enable, colour, start, end) or one array of exactly four. The variable a stays null in
// the separate form, and the value helper uses that to tell the two forms apart.
void F_SetFog(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    RefArray* a = nullptr;
    if (argc == 1) {
        a = ArrayArg(argc, args, 0);
        if (a == nullptr || a->length != 4) {
            VM_Error("gpu_set_fog() - invalid array (must be 4 values)");
            return;
        }
    } else if (argc != 4) {
        VM_Error("gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))");
        return;
    }
    // Each element is looked up afresh: an element past a shrunk array reads
    // as undefined, never past its storage.
    auto value = [&](int32_t i) -> const RValue* {
        // Static, because the helper returns its address and the value has to outlive the call.
        static const RValue kUndefined = RValue_MakeUndefined();
        if (a == nullptr) return &args[i];
        return i < a->length ? &a->elements[i] : &kUndefined;
    };
    // All four are converted before any state is written, even when fog is being turned off. The
    // conversions may run script code, and doing them first keeps that code from running between
    // the state writes. Each value is passed as a one-element argument list, hence count 1 and
    // index 0.
    const int32_t enable = Arg_GetInt32(1, value(0), 0);
    const uint32_t colour = uint32_t(Arg_GetInt32(1, value(1), 0));
    const float start = Arg_GetFloat(1, value(2), 0);
    const float end = Arg_GetFloat(1, value(3), 0);
    RSM::SetRenderState(13, uint32_t(enable));
    // Turning fog off leaves the stored colour, start and end in place, so gpu_get_fog still
    // returns the last ones.
    if (enable == 0) return;
    // The top byte is forced to 255 whatever the script passed: 0x0000FF is stored as 0xFF0000FF.
    RSM::SetRenderState(15, colour | 0xFF000000u);
    RSM::SetRenderState(17, FloatBits(start));
    RSM::SetRenderState(18, FloatBits(end));
}

void F_GetFog(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Returns enable, colour, start and end in the order gpu_set_fog takes them, so the array can
    // be passed straight back. The colour includes the forced top byte: 0x0000FF set earlier reads
    // as 4278190335, not 255. Arguments are not counted here.
    const double v[4] = {RSM::GetRenderState(13) != 0 ? 1.0 : 0.0, double(RSM::GetRenderState(15)),
                         double(BitsFloat(RSM::GetRenderState(17))), double(BitsFloat(RSM::GetRenderState(18)))};
    SetArray(result, 4, v);
}

// Works backwards from the stored factors to a mode number. The answer is -1 unless the pair is
// one of the four listed below.
void F_GetBlendmode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, -1.0);
    if (argc != 0) {
        VM_Error("gpu_get_blendmode() - shouldn't take any arguments");
        return;
    }
    const uint32_t src = RSM::GetRenderState(6), dest = RSM::GetRenderState(7);
    // A mode number describes colour and alpha together, so differing factor pairs have no answer
    // and the -1 already stored is returned. The factors themselves are compared, not flag 33.
    if (src != RSM::GetRenderState(34) || dest != RSM::GetRenderState(35)) return;
    // The op codes are not consulted.
    double mode = -1;
    if (src == 5 && dest == 6) mode = 0;
    else if (src == 5 && dest == 2) mode = 1;
    else if (src == 5 && dest == 4) mode = 2;
    else if (src == 1 && dest == 4) mode = 3;
    SetNumber(result, mode);
}

void F_GetBlendmodeExt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, -1.0);
    if (argc != 0) {
        VM_Error("gpu_get_blendmode_ext() - shouldn't take any arguments");
        return;
    }
    // Reports the colour pair only; alpha factors set separately are visible through
    // gpu_get_blendmode_ext_sepalpha. On a wrong call the result is the number -1 instead of an
    // array.
    const double v[2] = {double(int32_t(RSM::GetRenderState(6))), double(int32_t(RSM::GetRenderState(7)))};
    SetArray(result, 2, v);
}

void F_GetBlendmodeExtSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, -1.0);
    if (argc != 0) {
        VM_Error("gpu_get_blendmode_ext_sepalpha() - shouldn't take any arguments");
        return;
    }
    // Same order as the setter's arguments, so the array can be handed back to
    // gpu_set_blendmode_ext_sepalpha.
    const double v[4] = {double(int32_t(RSM::GetRenderState(6))), double(int32_t(RSM::GetRenderState(7))),
                         double(int32_t(RSM::GetRenderState(34))), double(int32_t(RSM::GetRenderState(35)))};
    SetArray(result, 4, v);
}

void F_GetBlendequation(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, 0.0);
    if (argc != 0) {
        VM_Error("gpu_get_blendequation() - shouldn't take any arguments");
        return;
    }
    // Reads the colour equation alone; the alpha equation in state 37 may differ after a _sepalpha
    // call.
    SetNumber(result, OpToEquation(RSM::GetRenderState(36)));
}

void F_GetBlendequationSepalpha(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, -1.0);
    if (argc != 0) {
        VM_Error("gpu_get_blendequation_sepalpha() - shouldn't take any arguments");
        return;
    }
    // Colour equation first, alpha equation second.
    const double v[2] = {OpToEquation(RSM::GetRenderState(36)), OpToEquation(RSM::GetRenderState(37))};
    SetArray(result, 2, v);
}

void F_GetColourwriteenable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    SetNumber(result, 0.0);
    if (argc != 0) {
        VM_Error("gpu_get_colorwriteenable_r() - shouldn't take any arguments");
        return;
    }
    // Bits 0 to 3 become four separate 1 or 0 entries, so the array can be passed back to the
    // setter: mask 13 gives [1, 0, 1, 1].
    const uint32_t m = RSM::GetRenderState(24);
    const double v[4] = {(m & 1) ? 1.0 : 0.0, (m & 2) ? 1.0 : 0.0, (m & 4) ? 1.0 : 0.0, (m & 8) ? 1.0 : 0.0};
    SetArray(result, 4, v);
}

// ---------------------------------------------------------------------------
// State map

struct RenderKey {
    // Map key that scripts see. In kRenderKeys it is the whole key; in kSamplerKeys it is a prefix
    // followed by the stage number.
    const char* key;
    int id;
    // Tells StateNumber and StateWord whether the word holds float bits. A wrong flag would not
    // fail but would give a meaningless number: 1.0f read as an integer is 1065353216.
    bool isFloat;
};
// Used by both F_GetState and F_SetState, so a state listed here is saved and restored together.
// The array size is written out and must be raised when a row is added.
constexpr RenderKey kRenderKeys[26] = {
    {"blendenable", 12, false},     {"ztestenable", 1, false},      {"zfunc", 9, false},
    {"zwriteenable", 4, false},     {"fogenable", 13, false},       {"fogcolor", 15, false},
    {"fogstart", 17, true},         {"fogend", 18, true},           {"cullmode", 8, false},
    {"srcblend", 6, false},         {"destblend", 7, false},        {"srcblendalpha", 34, false},
    {"destblendalpha", 35, false},  {"sepalphaenable", 33, false},  {"colorwriteenable", 24, false},
    {"alphatestenable", 5, false},  {"alphatestref", 10, false},    {"alphatestfunc", 11, false},
    {"stencilenable", 25, false},   {"stencilfunc", 29, false},     {"stencilref", 30, false},
    {"stencilreadmask", 31, false}, {"stencilwritemask", 32, false}, {"stencilfail", 26, false},
    {"stencilzfail", 27, false},    {"stencilpass", 28, false},
};
// The stage digit is appended to these names, for example magfilter0. No name here is a prefix of
// another, which F_SetState relies on when it stops at the first prefix that matches.
constexpr RenderKey kSamplerKeys[10] = {
    {"magfilter", 0, false}, {"minfilter", 1, false}, {"mipfilter", 4, false}, {"addressu", 2, false},
    {"addressv", 3, false},  {"mipmip", 5, true},     {"maxmip", 6, true},     {"mipbias", 7, true},
    {"maxaniso", 8, false},  {"mipenable", 9, false},
};

// Integer words are read as unsigned and a double holds each 32-bit value exactly, so a colour
// such as 0xFF0000FF becomes 4278190335 with no loss.
double StateNumber(uint32_t word, bool isFloat) { return isFloat ? double(BitsFloat(word)) : double(word); }

// The state word for a map value: floats through the float reading, the
// rest through the int reading (which keeps the unsigned words' bits).
uint32_t StateWord(double value, bool isFloat)
{
    const RValue v = RValue_MakeReal(value);
    return isFloat ? FloatBits(Arg_GetFloat(1, &v, 0)) : uint32_t(Arg_GetInt32(1, &v, 0));
}

// Holds the data structure lock for a scope and releases it on every way out, including the early
// return in F_SetState.
struct DsLockGuard {
    DsLockGuard() { DS_Lock(); }
    ~DsLockGuard() { DS_Unlock(); }
};

// Snapshots the pending states into a new ds_map and returns its index. Nothing here destroys the
// map; the script holds the index and has to free the map when done.
void F_GetState(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    int32_t index;
    {
        DsLockGuard lock;
        index = CreateDsMap(0);
        CDS_Map* map = DsMap_Get(index);
        // If the new index yields no map, filling is skipped and the index is still returned.
        if (map != nullptr) {
            for (const RenderKey& k : kRenderKeys)
                map->AddKey(k.key, StateNumber(RSM::GetRenderState(k.id), k.isFloat));
            // The longest prefix has 9 characters, so with a digit and the terminator a key needs
            // 11 bytes.
            char key[32];
            for (const RenderKey& k : kSamplerKeys)
                for (int stage = 0; stage < RSM::kStages; ++stage) {
                    snprintf(key, sizeof key, "%s%d", k.key, stage);
                    map->AddKey(key, StateNumber(RSM::GetSamplerState(stage, k.id), k.isFloat));
                }
        }
    }
    SetNumber(result, double(index));
}

// Stage number from the digits that start `text`: none gives 0; a value
// past 7 (however long the digit run) is out of range (-1).
int32_t StageFromDigits(const char* text)
{
    // The running value is tested after each digit, which also keeps a long digit run from
    // overflowing. With 8 stages, "3" gives 3, and "12" gives 1 and then 12, so -1.
    int32_t stage = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        stage = stage * 10 + (*p - '0');
        if (stage >= RSM::kStages) return -1;
    }
    return stage;
}

// Applies the entries that are present and leaves the other states alone, so a partial map is a
// valid argument. Unknown keys are passed over without an error.
void F_SetState(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1.0);
    if (argc != 1) {
        VM_Error("gpu_set_state() - wrong number of arguments - should take ds_map");
        return;
    }
    const int32_t index = Arg_GetInt32(argc, args, 0);
    // Taken after the index has been converted and held until the function returns, so the map and
    // its nodes stay locked for the whole walk.
    DsLockGuard lock;
    CDS_Map* map = DsMap_Get(index);
    if (map == nullptr) {
        VM_Error("gpu_set_state() - ds_map index is invalid");
        return;
    }
    for (const DsMapNode* e = map->First(); e != nullptr; e = map->Next(e)) {
        // The map holds string keys and numbers written by gpu_get_state.
        if (RValue_GetKind(&e->key) != VALUE_STRING || e->key.str == nullptr || e->key.str->text == nullptr) continue;
        const uint32_t vk = RValue_GetKind(&e->value);
        // Only these four numeric kinds are accepted, so strings, arrays and undefined values
        // leave their state unchanged.
        if (vk != VALUE_REAL && vk != VALUE_INT32 && vk != VALUE_INT64 && vk != VALUE_BOOL) continue;
        const char* key = e->key.str->text;
        bool done = false;
        for (const RenderKey& k : kRenderKeys)
            if (strcmp(key, k.key) == 0) {
                RSM::SetRenderState(k.id, StateWord(RValue_GetReal(&e->value), k.isFloat));
                done = true;
                break;
            }
        if (done) continue;
        for (const RenderKey& k : kSamplerKeys) {
            const size_t n = strlen(k.key);
            if (strncmp(key, k.key, n) != 0) continue;
            // The text after the prefix selects the stage: "maxmip2" sets stage 2, and "maxmip"
            // with no digit sets stage 0. "maxmip9" gives -1 and is ignored.
            const int32_t stage = StageFromDigits(key + n);
            if (stage >= 0) RSM::SetSamplerState(stage, k.id, StateWord(RValue_GetReal(&e->value), k.isFloat));
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Stack and scissor

void F_GetScissor(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The slot is released and made undefined before the struct is created in it, so no old value
    // is lost or read. If no struct results, the function returns without adding members.
    RValue_Free(&result);
    RValue_SetUndefined(&result);
    Struct_Create(&result);
    if (RValue_GetKind(&result) != VALUE_OBJECT || result.obj == nullptr) return;
    CScriptObject* s = result.obj;
    // The names match those F_SetScissor looks for, so the returned struct can be passed straight
    // back to it.
    s->AddReal("x", g_DeviceScissor.x);
    s->AddReal("y", g_DeviceScissor.y);
    s->AddReal("w", g_DeviceScissor.width);
    s->AddReal("h", g_DeviceScissor.height);
}

// A member as an int, looked up afresh (a conversion may change the struct).
bool MemberInt(CScriptObject* s, const char* name, int32_t* out)
{
    // Returns false when the member no longer exists, in which case out is not written.
    RValue* v = s->FindVariable(name);
    if (v == nullptr) return false;
    const RValue copy = *v;   // read without keeping the slot's address across the conversion
    *out = Arg_GetInt32(1, &copy, 0);
    return true;
}

void F_SetScissor(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The flush precedes the new rectangle, so geometry already batched is sent before the scissor
    // changes. It happens even when the arguments are refused afterwards.
    GR_D3D_FlushBatch();
    if (argc >= 1 && RValue_GetKind(&args[0]) == VALUE_OBJECT && args[0].obj != nullptr) {
        CScriptObject* s = args[0].obj;
        int32_t v[4];
        static const char* const kNames[4] = {"x", "y", "w", "h"};
        // All four names are checked before any is converted, so a struct that lacks one is
        // ignored without an error and without running a conversion.
        for (const char* name : kNames)
            if (s->FindVariable(name) == nullptr) return;
        // The values are gathered first and the rectangle is set once at the end. Converting one
        // member may remove another, and then the scissor stays as it was.
        for (int i = 0; i < 4; ++i)
            if (!MemberInt(s, kNames[i], &v[i])) return;
        GR_D3D_SetScissor(v[0], v[1], v[2], v[3]);
        return;
    }
    // Reached when the first argument is not a usable struct. Arguments past the fourth are
    // ignored.
    if (argc < 4) {
        VM_Error("gpu_set_scissor() - wrong number of arguments (takes x, y, w, h or a struct)");
        return;
    }
    GR_D3D_SetScissor(Arg_GetInt32(argc, args, 0), Arg_GetInt32(argc, args, 1), Arg_GetInt32(argc, args, 2),
                      Arg_GetInt32(argc, args, 3));
}

} // namespace

// Push and pop rely on the manager's own saved states and need no ds_map. They sit outside the
// unnamed namespace, so other source files can refer to them.
void F_GpuPushState(RValue&, CInstance*, CInstance*, int32_t, RValue*) { RSM::SaveStates(); }
void F_GpuPopState(RValue&, CInstance*, CInstance*, int32_t, RValue*) { RSM::RestoreStates(false); }

// Registration of the gpu_ part of the group, in its order (see Init3DFunctions).
void Gpu3D_RegisterSetters()
{
    // The last number is the argument count given at registration; -1 goes to the functions that
    // accept either one array or separate values and sort out the count themselves.
    Function_Add("gpu_set_sprite_cull", F_SetSpriteCull, 1);
    Function_Add("gpu_set_stencil_enable", F_SetRender<SET_STENCIL_ENABLE>, 1);
    Function_Add("gpu_set_stencil_func", F_SetRender<SET_STENCIL_FUNC>, 1);
    Function_Add("gpu_set_stencil_ref", F_SetRender<SET_STENCIL_REF>, 1);
    Function_Add("gpu_set_stencil_read_mask", F_SetRender<SET_STENCIL_READ_MASK>, 1);
    Function_Add("gpu_set_stencil_write_mask", F_SetRender<SET_STENCIL_WRITE_MASK>, 1);
    Function_Add("gpu_set_stencil_fail", F_SetRender<SET_STENCIL_FAIL>, 1);
    Function_Add("gpu_set_stencil_depth_fail", F_SetRender<SET_STENCIL_DEPTH_FAIL>, 1);
    Function_Add("gpu_set_stencil_pass", F_SetRender<SET_STENCIL_PASS>, 1);
    Function_Add("gpu_set_blendenable", F_SetRender<SET_BLENDENABLE>, 1);
    Function_Add("gpu_set_depth", F_SetDepth, 1);
    Function_Add("gpu_set_ztestenable", F_SetRender<SET_ZTESTENABLE>, 1);
    Function_Add("gpu_set_zfunc", F_SetRender<SET_ZFUNC>, 1);
    Function_Add("gpu_set_zwriteenable", F_SetRender<SET_ZWRITEENABLE>, 1);
    Function_Add("gpu_set_fog", F_SetFog, -1);
    Function_Add("gpu_set_cullmode", F_SetRender<SET_CULLMODE>, 1);
    Function_Add("gpu_set_blendmode", F_SetBlendmode, 1);
    Function_Add("gpu_set_blendmode_ext", F_SetBlendmodeExt, -1);
    Function_Add("gpu_set_blendmode_ext_sepalpha", F_SetBlendmodeExtSepalpha, -1);
    Function_Add("gpu_set_blendequation", F_SetBlendequation, 1);
    Function_Add("gpu_set_blendequation_sepalpha", F_SetBlendequationSepalpha, 1);
    // Both spellings share one handler, so they behave identically.
    Function_Add("gpu_set_colorwriteenable", F_SetColourwriteenable, -1);
    Function_Add("gpu_set_colourwriteenable", F_SetColourwriteenable, -1);
    Function_Add("gpu_set_alphatestenable", F_SetRender<SET_ALPHATESTENABLE>, 1);
    Function_Add("gpu_set_alphatestref", F_SetRender<SET_ALPHATESTREF>, 1);
    Function_Add("gpu_set_texfilter", F_SetSampler<TEX_FILTER>, 1);
    Function_Add("gpu_set_texfilter_ext", F_SetSamplerExt<TEX_FILTER>, 2);
    Function_Add("gpu_set_texrepeat", F_SetSampler<TEX_REPEAT>, 1);
    Function_Add("gpu_set_texrepeat_ext", F_SetSamplerExt<TEX_REPEAT>, 2);
    // The tex_filter and tex_repeat names use the same instantiations as texfilter and texrepeat
    // above; the remaining sampler settings are registered under the tex_ form only.
    Function_Add("gpu_set_tex_filter", F_SetSampler<TEX_FILTER>, 1);
    Function_Add("gpu_set_tex_filter_ext", F_SetSamplerExt<TEX_FILTER>, 2);
    Function_Add("gpu_set_tex_repeat", F_SetSampler<TEX_REPEAT>, 1);
    Function_Add("gpu_set_tex_repeat_ext", F_SetSamplerExt<TEX_REPEAT>, 2);
    Function_Add("gpu_set_tex_mip_filter", F_SetSampler<TEX_MIP_FILTER>, 1);
    Function_Add("gpu_set_tex_mip_filter_ext", F_SetSamplerExt<TEX_MIP_FILTER>, 2);
    Function_Add("gpu_set_tex_mip_bias", F_SetSampler<TEX_MIP_BIAS>, 1);
    Function_Add("gpu_set_tex_mip_bias_ext", F_SetSamplerExt<TEX_MIP_BIAS>, 2);
    Function_Add("gpu_set_tex_min_mip", F_SetSampler<TEX_MIN_MIP>, 1);
    Function_Add("gpu_set_tex_min_mip_ext", F_SetSamplerExt<TEX_MIN_MIP>, 2);
    Function_Add("gpu_set_tex_max_mip", F_SetSampler<TEX_MAX_MIP>, 1);
    Function_Add("gpu_set_tex_max_mip_ext", F_SetSamplerExt<TEX_MAX_MIP>, 2);
    Function_Add("gpu_set_tex_max_aniso", F_SetSampler<TEX_MAX_ANISO>, 1);
    Function_Add("gpu_set_tex_max_aniso_ext", F_SetSamplerExt<TEX_MAX_ANISO>, 2);
    Function_Add("gpu_set_tex_mip_enable", F_SetSampler<TEX_MIP_ENABLE>, 1);
    Function_Add("gpu_set_tex_mip_enable_ext", F_SetSamplerExt<TEX_MIP_ENABLE>, 2);
}

void Gpu3D_RegisterGetters()
{
    // Getters are registered with 0 arguments, apart from the _ext sampler getters, which take the
    // stage.
    Function_Add("gpu_get_sprite_cull", F_GetSpriteCull, 0);
    Function_Add("gpu_get_stencil_enable", F_GetRender<GET_STENCIL_ENABLE>, 0);
    Function_Add("gpu_get_stencil_func", F_GetRender<GET_STENCIL_FUNC>, 0);
    Function_Add("gpu_get_stencil_ref", F_GetRender<GET_STENCIL_REF>, 0);
    Function_Add("gpu_get_stencil_read_mask", F_GetRender<GET_STENCIL_READ_MASK>, 0);
    Function_Add("gpu_get_stencil_write_mask", F_GetRender<GET_STENCIL_WRITE_MASK>, 0);
    Function_Add("gpu_get_stencil_fail", F_GetRender<GET_STENCIL_FAIL>, 0);
    Function_Add("gpu_get_stencil_depth_fail", F_GetRender<GET_STENCIL_DEPTH_FAIL>, 0);
    Function_Add("gpu_get_stencil_pass", F_GetRender<GET_STENCIL_PASS>, 0);
    Function_Add("gpu_get_blendenable", F_GetRender<GET_BLENDENABLE>, 0);
    Function_Add("gpu_get_depth", F_GetDepth, 0);
    Function_Add("gpu_get_ztestenable", F_GetRender<GET_ZTESTENABLE>, 0);
    Function_Add("gpu_get_zfunc", F_GetRender<GET_ZFUNC>, 0);
    Function_Add("gpu_get_zwriteenable", F_GetRender<GET_ZWRITEENABLE>, 0);
    Function_Add("gpu_get_fog", F_GetFog, 0);
    Function_Add("gpu_get_cullmode", F_GetRender<GET_CULLMODE>, 0);
    Function_Add("gpu_get_blendmode", F_GetBlendmode, 0);
    Function_Add("gpu_get_blendmode_ext", F_GetBlendmodeExt, 0);
    Function_Add("gpu_get_blendmode_ext_sepalpha", F_GetBlendmodeExtSepalpha, 0);
    // The single-factor getters have no setter of the same name; the factors are written through
    // the blendmode functions.
    Function_Add("gpu_get_blendmode_src", F_GetRender<GET_BLEND_SRC>, 0);
    Function_Add("gpu_get_blendmode_dest", F_GetRender<GET_BLEND_DEST>, 0);
    Function_Add("gpu_get_blendmode_srcalpha", F_GetRender<GET_BLEND_SRCALPHA>, 0);
    Function_Add("gpu_get_blendmode_destalpha", F_GetRender<GET_BLEND_DESTALPHA>, 0);
    Function_Add("gpu_get_blendequation", F_GetBlendequation, 0);
    Function_Add("gpu_get_blendequation_sepalpha", F_GetBlendequationSepalpha, 0);
    Function_Add("gpu_get_colorwriteenable", F_GetColourwriteenable, 0);
    Function_Add("gpu_get_colourwriteenable", F_GetColourwriteenable, 0);
    Function_Add("gpu_get_alphatestenable", F_GetRender<GET_ALPHATESTENABLE>, 0);
    Function_Add("gpu_get_alphatestref", F_GetRender<GET_ALPHATESTREF>, 0);
    Function_Add("gpu_get_texfilter", F_GetSampler<TEX_FILTER>, 0);
    Function_Add("gpu_get_texfilter_ext", F_GetSamplerExt<TEX_FILTER>, 1);
    Function_Add("gpu_get_texrepeat", F_GetSampler<TEX_REPEAT>, 0);
    Function_Add("gpu_get_texrepeat_ext", F_GetSamplerExt<TEX_REPEAT>, 1);
    Function_Add("gpu_get_tex_filter", F_GetSampler<TEX_FILTER>, 0);
    Function_Add("gpu_get_tex_filter_ext", F_GetSamplerExt<TEX_FILTER>, 1);
    Function_Add("gpu_get_tex_repeat", F_GetSampler<TEX_REPEAT>, 0);
    Function_Add("gpu_get_tex_repeat_ext", F_GetSamplerExt<TEX_REPEAT>, 1);
    Function_Add("gpu_get_tex_mip_filter", F_GetSampler<TEX_MIP_FILTER>, 0);
    Function_Add("gpu_get_tex_mip_filter_ext", F_GetSamplerExt<TEX_MIP_FILTER>, 1);
    Function_Add("gpu_get_tex_mip_bias", F_GetSampler<TEX_MIP_BIAS>, 0);
    Function_Add("gpu_get_tex_mip_bias_ext", F_GetSamplerExt<TEX_MIP_BIAS>, 1);
    Function_Add("gpu_get_tex_min_mip", F_GetSampler<TEX_MIN_MIP>, 0);
    Function_Add("gpu_get_tex_min_mip_ext", F_GetSamplerExt<TEX_MIN_MIP>, 1);
    Function_Add("gpu_get_tex_max_mip", F_GetSampler<TEX_MAX_MIP>, 0);
    Function_Add("gpu_get_tex_max_mip_ext", F_GetSamplerExt<TEX_MAX_MIP>, 1);
    Function_Add("gpu_get_tex_max_aniso", F_GetSampler<TEX_MAX_ANISO>, 0);
    Function_Add("gpu_get_tex_max_aniso_ext", F_GetSamplerExt<TEX_MAX_ANISO>, 1);
    Function_Add("gpu_get_tex_mip_enable", F_GetSampler<TEX_MIP_ENABLE>, 0);
    Function_Add("gpu_get_tex_mip_enable_ext", F_GetSamplerExt<TEX_MIP_ENABLE>, 1);
}

void Gpu3D_RegisterStateAndScissor()
{
    // Push and pop, the map pair and the scissor pair. The scissor takes -1 because it accepts a
    // struct or four numbers.
    Function_Add("gpu_push_state", F_GpuPushState, 0);
    Function_Add("gpu_pop_state", F_GpuPopState, 0);
    Function_Add("gpu_get_state", F_GetState, 0);
    Function_Add("gpu_set_state", F_SetState, 1);
    Function_Add("gpu_set_scissor", F_SetScissor, -1);
    Function_Add("gpu_get_scissor", F_GetScissor, 0);
}
