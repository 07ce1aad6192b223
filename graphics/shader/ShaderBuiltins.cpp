// The shader builtins of the "Shaders.." group, texture_set_stage and the
// texel-size queries.
#include <algorithm>
#include <cstring>
#include <vector>

#include "data/BufferTable.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/Transforms.h"
#include "graphics/shader/Shader.h"
#include "graphics/shader/ShaderBuiltins.h"
#include "graphics/shader/ShaderProgram.h"
#include "gamedata/Registration.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// The script-visible binary buffers: a live slot's whole block.
bool BufferTableLookup(int32_t index, const uint8_t** data, uint64_t* size)
{
    // A slot whose buffer has no data block counts as no buffer at all. On false the two outputs
    // are left untouched, so a caller must test the result before it uses them.
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr || buffer->DataBlock() == nullptr) return false;
    *data = buffer->DataBlock();
    *size = buffer->BufferSize();
    return true;
}

} // namespace

// The float-buffer setter reaches the buffers only through this pointer, so another lookup can be
// put in its place. A null pointer is tolerated there and reported like an illegal index.
ShaderBufferLookup g_ShaderBufferLookup = BufferTableLookup;

namespace {

// A shader argument checked against the table; -1 after the report.
int32_t ShaderArg(int32_t argc, RValue* args, int32_t index)
{
    // The limit is the table size at the time of the call. An index inside it can still name an
    // empty slot, which is why the callers test the pointer in g_Shaders as well.
    const int32_t n = int32_t(g_Shaders.size());
    const int32_t v = Arg_GetRefChecked(argc, args, index, REFTAG_SHADER, n, nullptr, false, false);
    return v >= 0 && v < n ? v : -1;
}

// Accepts -1 as a request for no shader, while any other index outside the table is an error and
// leaves the selection as it was. The work is left to Shader_Select, so the new shader may stay
// pending until something applies it.
void F_ShaderSet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    const int32_t v = Arg_GetRef(argc, args, 0, REFTAG_SHADER, false);
    if (v == -1) {
        Shader_Select(nullptr);
        return;
    }
    if (v < 0 || size_t(v) >= g_Shaders.size()) {
        VM_Error("Illegal shader handle");
        return;
    }
    Shader* s = g_Shaders[size_t(v)];
    if (!s) {
        // An empty index selects nothing new; a change still pending is made.
        if (g_ShaderChangePending) Shader_Set();
        return;
    }
    Shader_Select(s);
}

// Ends in the same selection as shader_set with -1, but flushes the batch itself before the
// selection changes.
void F_ShaderReset(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetUndefined(&result);
    GR_D3D_FlushBatch();
    Shader_Select(nullptr);
}

// Compares against the pending shader and not the current one, so a script sees its own shader_set
// at once, even before the change has been applied. With no shader pending, or one that is not in
// the table, the result stays -1.
void F_ShaderCurrent(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, -1.0);
    for (size_t i = 0; i < g_Shaders.size(); ++i)
        if (g_PendingShader && g_Shaders[i] == g_PendingShader) RValue_SetRef(&result, REFTAG_SHADER, int32_t(i));
}

void F_ShaderGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    const int32_t i = ShaderArg(argc, args, 0);
    if (i >= 0 && g_Shaders[size_t(i)]) RValue_SetString(&result, g_Shaders[size_t(i)]->name);
}

// Answers from the error flag stored in the record; nothing is compiled here. A bad index or an
// empty slot gives false.
void F_ShaderIsCompiled(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&result, false);
    const int32_t i = ShaderArg(argc, args, 0);
    if (i >= 0 && g_Shaders[size_t(i)]) RValue_SetBool(&result, !g_Shaders[size_t(i)]->hasError);
}

// Looks the name up in the shader that was passed, which need not be the selected one. A bad index
// or an empty slot leaves -1, and the setters ignore a negative uniform, so a script can pass that
// result on without harm.
void F_ShaderGetUniform(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t i = ShaderArg(argc, args, 0);
    const char* name = Arg_GetString(argc, args, 1);
    if (i >= 0 && g_Shaders[size_t(i)]) RValue_SetReal(&result, GR_Shader_FindUniform(g_Shaders[size_t(i)], name));
}

void F_ShaderGetSamplerIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t i = ShaderArg(argc, args, 0);
    const char* name = Arg_GetString(argc, args, 1);
    if (i >= 0 && g_Shaders[size_t(i)]) RValue_SetReal(&result, GR_Shader_FindSampler(g_Shaders[size_t(i)], name));
}

// Argument 0 is the uniform, so the values start at argument 1. A call with four arguments gives a
// count of 3, and one with seven gives 4, dropping the last two. The caller's array must hold four
// doubles. With no values the count is 0 and the callers skip the setter.
void UniformValues(int32_t argc, RValue* args, double* values, int32_t* count)
{
    *count = std::clamp(argc - 1, 0, 4);
    for (int32_t i = 0; i < *count; ++i) values[i] = Arg_GetReal(argc, args, i + 1);
}

void F_ShaderSetUniformI(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    // The setters act on the current shader, so a shader that was only just selected has to be
    // made current first. Without this step the values would go to the program of the previous
    // shader. The other uniform builtins start the same way.
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    double values[4] = {};
    int32_t count = 0;
    UniformValues(argc, args, values, &count);
    if (count > 0) GR_Shader_SetUniformInts(u, count, values);
}

void F_ShaderSetUniformF(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    double values[4] = {};
    int32_t count = 0;
    UniformValues(argc, args, values, &count);
    if (count > 0) GR_Shader_SetUniformFloats(u, count, values);
}

// The elements of argument 1 as reals, copied before anything is set (the
// conversions cannot call back, but the copy keeps the array out of it).
bool ArrayArg(int32_t argc, RValue* args, std::vector<double>* out, int32_t minimum)
{
    const RValue* v = argc > 1 ? &args[1] : nullptr;
    // The kind is tested before the array pointer is used, and a missing argument takes the same
    // error path as one of the wrong type.
    if (!v || RValue_GetKind(v) != VALUE_ARRAY || !v->arr) {
        VM_Error("Illegal argument type");
        return false;
    }
    const RefArray* a = v->arr;
    // The minimum is 1 for plain values and 16 for matrices, so a matrix call always has at least
    // one whole matrix to send.
    if (a->length < minimum || a->length <= 0 || !a->elements) {
        VM_Error("Illegal array count");
        return false;
    }
    out->resize(size_t(a->length));
    for (int32_t i = 0; i < a->length; ++i) (*out)[size_t(i)] = RValue_ToReal(&a->elements[i]);
    return true;
}

void F_ShaderSetUniformIArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    std::vector<double> values;
    if (!ArrayArg(argc, args, &values, 1)) return;
    std::vector<int32_t> ints(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double d = values[i];
        // Converting an out-of-range double to an int is undefined in C++, so the range is tested
        // first. The open bounds admit every value that truncates into range: 2.9 becomes 2 and
        // -2147483648.5 becomes INT32_MIN. A value such as 3e9 gives INT32_MIN too, and so does
        // NaN, which fails both comparisons.
        ints[i] = d > -2147483649.0 && d < 2147483648.0 ? int32_t(d) : int32_t(INT32_MIN);
    }
    GR_Shader_SetUniformIntArray(u, int32_t(ints.size()), ints.data());
}

void F_ShaderSetUniformFArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    std::vector<double> values;
    if (!ArrayArg(argc, args, &values, 1)) return;
    std::vector<float> floats(values.begin(), values.end());
    GR_Shader_SetUniformFloatArray(u, int32_t(floats.size()), floats.data());
}

void F_ShaderSetUniformFBuffer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    const int32_t buffer = Arg_GetRef(argc, args, 1, REFTAG_BUFFER, false);
    const int32_t offset = Arg_GetInt32(argc, args, 2);
    const int32_t count = Arg_GetInt32(argc, args, 3);
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    if (!g_ShaderBufferLookup || !g_ShaderBufferLookup(buffer, &data, &size)) {
        VM_Error("Illegal Buffer Index %d", buffer);
        return;
    }
    // This must come before the bounds test below, where a negative offset cast to unsigned would
    // turn into a huge number.
    if (offset < 0) {
        VM_Error("Illegal Buffer Offset %d", offset);
        return;
    }
    // The offset is in bytes and the count in floats. Offset 8 with count 4 ends at byte 24, so a
    // 24-byte buffer passes and a 20-byte one is refused. The sum is done in 64 bits so that a
    // large count cannot wrap round to a small one.
    if (count <= 0 || uint64_t(offset) + uint64_t(count) * 4 > size) {
        VM_Error("Illegal Buffer Count %d. Trying to read outside of the buffer.", count);
        return;
    }
    std::vector<float> floats(static_cast<size_t>(count));
    // Copying the bytes lets the offset be any byte position, since reading floats in place would
    // need an aligned address.
    memcpy(floats.data(), data + offset, size_t(count) * 4);
    GR_Shader_SetUniformFloatArray(u, count, floats.data());
}

void F_ShaderSetUniformMatrix(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    // Takes no matrix from the script: what is uploaded is the world matrix as it stands at the
    // time of the call.
    GR_Shader_SetUniformMatrices(Arg_GetInt32(argc, args, 0), 1, g_Matrices[kMatrixWorld]);
}

void F_ShaderSetUniformMatrixArray(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    Shader_ApplyPending();
    const int32_t u = Arg_GetInt32(argc, args, 0);
    std::vector<double> values;
    if (!ArrayArg(argc, args, &values, 16)) return;
    // Only whole matrices are sent. An array of 40 values gives 2 matrices, and the last 8 values
    // are ignored.
    const size_t matrices = values.size() / 16;
    std::vector<float> floats(values.begin(), values.begin() + std::ptrdiff_t(matrices * 16));
    GR_Shader_SetUniformMatrices(u, int32_t(matrices), floats.data());
}

void F_ShadersAreSupported(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetBool(&result, true); }

// The texture id of a known page entry's page, else -1 (*known false).
int32_t PageEntryTexture(int64_t value, bool* known)
{
    int32_t page = -1;
    *known = TexturePage_TextureOf(reinterpret_cast<const void*>(uintptr_t(value)), &page);
    return *known ? page : -1;
}

// The texture argument of texture_set_stage and the texel queries.
int64_t TextureArg(int32_t argc, RValue* args, int32_t index)
{
    const RValue* v = index < argc ? &args[index] : nullptr;
    const uint32_t kind = v ? RValue_GetKind(v) : VALUE_UNDEFINED;
    if (kind == VALUE_REF) {
        VM_Error("%s argument %d incorrect type (ref) expecting a Number or Pointer", "texture_set_stage", index + 1);
        return -1;
    }
    return Arg_GetNumberOrPointer(argc, args, index);
}

// The ready texture entry a value names: a texture id, or a known page
// entry's page. Null for -1, unknown values and pages not ready.
TextureEntry* ReadyTexture(int64_t value, bool* isPageEntry)
{
    *isPageEntry = false;
    // The test keeps the cast to a 32-bit id from cutting off high bits. A value in this range
    // that names no ready texture is still tried as a page entry below.
    if (value >= 0 && value <= INT32_MAX) {
        if (TextureEntry* e = GR_Texture_Get(int32_t(value), false, false, false, true)) return e;
    }
    if (value == -1) return nullptr;
    bool known = false;
    const int32_t page = PageEntryTexture(value, &known);
    *isPageEntry = known;
    // The flag is set even when the page is not ready and the result is null, which lets
    // texture_set_stage tell that case from an unknown value.
    return known ? GR_Texture_Get(page, false, false, false, true) : nullptr;
}

void F_TextureSetStage(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    const int32_t stage = Arg_GetInt32(argc, args, 0);
    const int64_t value = TextureArg(argc, args, 1);
    // The flush comes before the stage changes, so that geometry already in the batch is drawn
    // with the texture it was queued with.
    GR_D3D_FlushBatch();
    bool pageEntry = false;
    TextureEntry* e = ReadyTexture(value, &pageEntry);
    if (e) {
        // A borrowed entry's record is not bound; the stage is cleared instead.
        RenderStateManager::SetTexture(stage, e->borrowed ? nullptr : e->record);
        return;
    }
    // A known page entry whose page is not ready changes nothing; anything
    // else (-1, below the entries, an unknown address) unbinds.
    if (!pageEntry) RenderStateManager::SetTexture(stage, nullptr);
}

// The result stays 1 when no ready texture is found, so a script that multiplies or divides by it
// still gets a usable number.
void TexelSize(RValue& result, int32_t argc, RValue* args, bool height)
{
    RValue_SetReal(&result, 1.0);
    const int64_t value = Arg_GetNumberOrPointer(argc, args, 0);
    bool pageEntry = false;
    if (value == -1) return;
    if (const TextureEntry* e = ReadyTexture(value, &pageEntry))
        RValue_SetReal(&result, height ? e->texelHeight : e->texelWidth);
}

void F_TextureGetTexelWidth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TexelSize(result, argc, args, false);
}

void F_TextureGetTexelHeight(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    TexelSize(result, argc, args, true);
}

} // namespace

namespace {

// Registration and the lookup by name both read this table, so a new builtin needs just one row
// here.
const struct {
    const char* name;
    BuiltinImpl impl;
} kRows[] = {
        {"shader_set", F_ShaderSet},
        {"shader_get_name", F_ShaderGetName},
        {"shader_reset", F_ShaderReset},
        {"shader_current", F_ShaderCurrent},
        {"shader_get_uniform", F_ShaderGetUniform},
        {"shader_get_sampler_index", F_ShaderGetSamplerIndex},
        {"shader_set_uniform_i", F_ShaderSetUniformI},
        {"shader_set_uniform_i_array", F_ShaderSetUniformIArray},
        {"shader_set_uniform_f", F_ShaderSetUniformF},
        {"shader_set_uniform_f_array", F_ShaderSetUniformFArray},
        {"shader_set_uniform_f_buffer", F_ShaderSetUniformFBuffer},
        {"shader_set_uniform_matrix", F_ShaderSetUniformMatrix},
        {"shader_set_uniform_matrix_array", F_ShaderSetUniformMatrixArray},
        {"shader_is_compiled", F_ShaderIsCompiled},
        {"shaders_are_supported", F_ShadersAreSupported},
        {"texture_set_stage", F_TextureSetStage},
        {"texture_get_texel_width", F_TextureGetTexelWidth},
        {"texture_get_texel_height", F_TextureGetTexelHeight},
};

} // namespace

void Shader_RegisterBuiltins()
{
    for (const auto& row : kRows) Registration_SetShaderBuiltin(row.name, row.impl);
}

// Compares the whole name, case included, and gives null for a name that is not in the table.
BuiltinImpl ShaderBuiltin_Find(const char* name)
{
    for (const auto& row : kRows)
        if (strcmp(row.name, name) == 0) return row.impl;
    return nullptr;
}
