// The matrix_ builtins: the renderer's three transform slots, the builders,
// product, inverse and vertex transform, and the matrix stack. Script
// matrices are arrays of 16 numbers in the engine's row-major order.
#include <cstring>

#include "Platform/Matrix.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Transforms.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

// Script builtins copy matrices from arrays into local buffers of 16 floats, compute on those, and
// hand the result back as a new array or inside one the script supplied. matrix_get and matrix_set
// work on g_Matrices, and setting a view or projection also updates the view derived from the
// pair. The stack builtins share g_MatrixStack and g_MatrixStackCount: the count is the index of
// the current top, and entry 0 is a base that is never removed. Matrix3D_ResetStack has to run
// before the stack is used, since a product with a zeroed base is zero.
float g_MatrixStack[MATRIX_STACK_MAX + 1][16];
// Lies between 0 and MATRIX_STACK_MAX whenever a builtin returns. The array has one entry more
// than that maximum, so the top index is valid even on a full stack.
int32_t g_MatrixStackCount = 0;

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void SetUndefined(RValue& result)
{
    RValue_Free(&result);
    RValue_SetUndefined(&result);
}

// Gives null both for a missing argument and for one of another kind, so callers need a single
// test. The pointer is borrowed from the argument; no reference is taken here.
RefArray* ArrayOf(int32_t argc, RValue* args, int32_t index)
{
    if (index < 0 || index >= argc || RValue_GetKind(&args[index]) != VALUE_ARRAY) return nullptr;
    return args[index].arr;
}

// Reads the first n elements as floats; false when the array is shorter
// (checked again per element: a conversion may shrink it).
bool ReadFloats(RefArray* a, float* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        // On failure the elements read so far are already in out, so callers must not use the
        // buffer after false.
        if (a == nullptr || i >= a->length) return false;
        const RValue* e = &a->elements[i];
        out[i] = float(RValue_GetKind(e) == VALUE_REAL ? e->real : RValue_ToReal(e));
    }
    return true;
}

// A matrix argument: an array of exactly 16 elements.
bool ReadMatrix(RefArray* a, float* out) { return a != nullptr && a->length == 16 && ReadFloats(a, out, 16); }

// The buffer limits n to 16; callers pass 3, 4 or 16. The old result is freed here because some
// callers, such as matrix_stack_top, do not clear it first.
void NewArray(RValue& result, const float* values, int32_t n)
{
    double d[16];
    for (int32_t i = 0; i < n; ++i) d[i] = values[i];
    RValue_Free(&result);
    RValue_CreateNumberArray(&result, n, d);
}

// Does not check the length, so the caller must have made sure that the array holds at least n
// elements.
void WriteInPlace(RefArray* a, const float* values, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        const RValue v = RValue_MakeReal(values[i]);
        a->SetElement(&v, nullptr, i);
    }
}

// The builders' tail: a new array, or the 16 elements of the result-array
// argument overwritten in place (the result then stays undefined).
void Deliver(RValue& result, int32_t argc, RValue* args, int32_t resultIndex, const float* m, const char* name)
{
    // resultIndex is also the number of ordinary arguments. For matrix_multiply it is 2: two
    // arguments give a new array, while a third at index 2 is taken as the target.
    if (argc <= resultIndex) {
        NewArray(result, m, 16);
        return;
    }
    RefArray* out = ArrayOf(argc, args, resultIndex);
    if (out == nullptr || out->length != 16) {
        VM_Error("%s::Illegal result matrix, expecting an array with 16 elements", name);
        return;
    }
    WriteInPlace(out, m, 16);
}

void F_MatrixGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 1 && argc != 2) {
        VM_Error("matrix_get::Illegal argument count expected 1 or 2 got %d", argc);
        return;
    }
    const int32_t type = Arg_GetInt32(argc, args, 0);
    // The renderer has five transform slots, but scripts reach only 0 to 2. The check also keeps
    // the g_Matrices index below in range.
    if (type < 0 || type > 2) {
        VM_Error("Illegal matrix type");
        return;
    }
    Deliver(result, argc, args, 1, g_Matrices[type], "matrix_get");
}

void F_MatrixBuildIdentity(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { NewArray(result, kIdentity, 16); }

void F_MatrixBuildLookat(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 9 && argc != 10) {
        VM_Error("matrix_build_lookat::Illegal argument count expected 9 or 10 got %d", argc);
        return;
    }
    float v[9];
    // Arguments 0-2, 3-5 and 6-8 form three vectors, passed on as v, v + 3 and v + 6.
    for (int32_t i = 0; i < 9; ++i) v[i] = Arg_GetFloat(argc, args, i);
    float m[16];
    Matrix_BuildLookAt(m, v, v + 3, v + 6);
    Deliver(result, argc, args, 9, m, "matrix_build_lookat");
}

// The three projections: (width or fov, height or aspect, znear, zfar).
enum class Projection { Ortho, Perspective, PerspectiveFov };

// One body serves three builtins, and P picks the matrix helper at compile time. Arguments are
// checked and read the same way in all of them, with the optional result array at index 4.
template <Projection P>
void F_MatrixBuildProjection(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Indexed by the enum value, so the order has to match Projection.
    static constexpr const char* kNames[] = {"matrix_build_projection_ortho", "matrix_build_projection_perspective",
                                             "matrix_build_projection_perspective_fov"};
    const char* name = kNames[int(P)];
    SetUndefined(result);
    if (argc != 4 && argc != 5) {
        VM_Error("%s::Illegal argument count expected 4 or 5 got %d", name, argc);
        return;
    }
    const float a = Arg_GetFloat(argc, args, 0), b = Arg_GetFloat(argc, args, 1);
    const float zn = Arg_GetFloat(argc, args, 2), zf = Arg_GetFloat(argc, args, 3);
    float m[16];
    if (P == Projection::Ortho) {
        Matrix_BuildOrtho(m, a, b, zn, zf);
    } else if (P == Projection::Perspective) {
        if (a == 0.0f || b == 0.0f) {
            VM_Error("matrix_build_projection_perspective() - can't have width or height of zero");
            return;
        }
        Matrix_BuildPerspective(m, a, b, zn, zf);
    } else {
        if (a == 0.0f || b == 0.0f) {
            VM_Error("matrix_build_projection_perspective_fov() - can't have fov or aspect of zero");
            return;
        }
        // Only the field of view is an angle: 60 degrees becomes about 1.0472 radians, while the
        // aspect passes unchanged.
        Matrix_BuildPerspectiveFOV(m, a * kDegToRad, b, zn, zf);
    }
    Deliver(result, argc, args, 4, m, name);
}

void F_MatrixMultiply(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 2 && argc != 3) {
        VM_Error("Illegal argument count expected 2 or 3 got %d", argc);
        return;
    }
    RefArray* a = ArrayOf(argc, args, 0);
    RefArray* b = ArrayOf(argc, args, 1);
    if (a == nullptr || b == nullptr) {
        VM_Error("Illegal argument type expected array");
        return;
    }
    // Both inputs are copied before anything is written, so a script may pass one of them as the
    // result array too.
    float ma[16], mb[16], m[16];
    if (!ReadMatrix(a, ma) || !ReadMatrix(b, mb)) {
        VM_Error("Illegal matrix expected array with 16 elements");
        return;
    }
    Matrix_Multiply(m, ma, mb);
    Deliver(result, argc, args, 2, m, "matrix_multiply");
}

// Multiplies the row vector (x, y, z, w) by the matrix. Four arguments give a new array of 3 and w
// counts as 1. Five give a new array of 4. With six, the last is filled in place if it is an
// array; if it is not, a new array of 4 is returned.
void F_MatrixTransformVertex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc < 4 || argc > 6) return;
    RefArray* a = ArrayOf(argc, args, 0);
    if (a == nullptr) {
        VM_Error("Illegal argument type");
        return;
    }
    float m[16];
    // Only the first 16 elements are read; a shorter array is refused.
    if (!ReadFloats(a, m, 16)) {
        VM_Error("matrix_transform_vertex::Illegal matrix, expecting an array with at least 16 elements");
        return;
    }
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2), z = Arg_GetFloat(argc, args, 3);
    float w = 1.0f;
    // An undefined w keeps the default of 1, so a script can name a result array without choosing
    // a w.
    if (argc >= 5 && RValue_GetKind(&args[4]) != VALUE_UNDEFINED) w = Arg_GetFloat(argc, args, 4);
    float out[4];
    // Elements 12 to 14 hold the translation, scaled by w. With m[12] = 10 and an otherwise
    // identity matrix, x = 1 gives 11 when w is 1, and 1 when w is 0.
    for (int c = 0; c < 4; ++c) out[c] = x * m[c] + y * m[4 + c] + z * m[8 + c] + w * m[12 + c];
    if (argc == 4) {
        NewArray(result, out, 3);
        return;
    }
    RefArray* target = argc == 6 ? ArrayOf(argc, args, 5) : nullptr;
    if (target == nullptr) {
        NewArray(result, out, 4);
        return;
    }
    // Checked before any write, so a target of the wrong length is left as it was.
    if (target->length != 4) {
        VM_Error("matrix_transform_vertex::Illegal result matrix, expecting an array with 4 elements");
        return;
    }
    WriteInPlace(target, out, 4);
}

// Matrix_Invert works in place on the local copy, so the script's input array changes only if it
// is also passed as the result array.
void F_MatrixInverse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 1 && argc != 2) {
        VM_Error("matrix_inverse: Illegal argument count expected 1 got %d", argc);
        return;
    }
    RefArray* a = ArrayOf(argc, args, 0);
    if (a == nullptr) {
        VM_Error("matrix_inverse: Illegal argument type expected array");
        return;
    }
    float m[16];
    if (!ReadMatrix(a, m)) {
        VM_Error("matrix_inverse: Illegal matrix expected array with 16 elements");
        return;
    }
    if (!Matrix_Invert(m)) return;   // singular: undefined, a result array untouched
    Deliver(result, argc, args, 1, m, "matrix_inverse");
}

// ---- matrix stack ----

void F_MatrixStackPush(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    // At the maximum the top already sits in the last entry, so one more push would write past the
    // array.
    if (g_MatrixStackCount >= MATRIX_STACK_MAX) {
        VM_Error("matrix_stack_push() - stack is full");
        return;
    }
    // The count goes up before the argument is examined: a refused argument
    // still leaves a new top holding whatever that entry held.
    const int32_t top = ++g_MatrixStackCount;
    const float* below = g_MatrixStack[top - 1];
    if (argc == 0) {
        // Without an argument the top is duplicated, so a later matrix_stack_set changes the copy
        // and a pop brings the old matrix back.
        memcpy(g_MatrixStack[top], below, sizeof(g_MatrixStack[top]));
        return;
    }
    RefArray* a = ArrayOf(argc, args, 0);
    if (argc == 1 && a == nullptr) {
        VM_Error("matrix_stack_push() - argument must be matrix");
        return;
    }
    float m[16];
    if (!ReadMatrix(a, m)) {
        VM_Error("matrix_stack_push() - matrix not valid");
        return;
    }
    // The product with the old top is stored, not the bare argument, so each such entry already
    // includes the one below it. That is why a pop only has to lower the count.
    Matrix_Multiply(g_MatrixStack[top], m, below);
}

// Lowers the count, which uncovers the entry below unchanged. Popping with only the base left is
// no error: the count goes to -1, is put back to 0, and the base returns to identity even if
// matrix_stack_set had replaced it.
void F_MatrixStackPop(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    SetUndefined(result);
    if (--g_MatrixStackCount < 0) {
        g_MatrixStackCount = 0;
        memcpy(g_MatrixStack[0], kIdentity, sizeof(kIdentity));
    }
}

void F_MatrixStackClear(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    SetUndefined(result);
    g_MatrixStackCount = 0;
    memcpy(g_MatrixStack[0], kIdentity, sizeof(kIdentity));
}

// Replaces the top outright, without multiplying by the entry below and without changing the
// count. With a count of 0 it replaces the base, and matrix_stack_is_empty still answers 1.
void F_MatrixStackSet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    RefArray* a = ArrayOf(argc, args, 0);
    if (argc != 1 || a == nullptr) {
        VM_Error("matrix_stack_set() - expects matrix");
        return;
    }
    float m[16];
    if (!ReadMatrix(a, m)) {
        VM_Error("matrix_stack_set() - Illegal matrix");
        return;
    }
    memcpy(g_MatrixStack[g_MatrixStackCount], m, sizeof(m));
}

void F_MatrixStackTop(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // There is an entry to read even when nothing has been pushed: the base at index 0.
    NewArray(result, g_MatrixStack[g_MatrixStackCount], 16);
}

void F_MatrixStackIsEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_Free(&result);
    RValue_SetReal(&result, g_MatrixStackCount == 0 ? 1.0 : 0.0);
}

} // namespace

// Type, array and length are checked before the first write, so a refused call leaves the
// transform slots as they were. A world matrix is only stored, while a view or projection also
// goes through GR_SetViewFromMatrices.
void F_MatrixSet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const int32_t type = Arg_GetInt32(argc, args, 0);
    if (type < 0 || type > 2) {
        VM_Error("Illegal matrix type");
        return;
    }
    RefArray* a = ArrayOf(argc, args, 1);
    if (a == nullptr) {
        VM_Error("Illegal argument type, expecting matrix");
        return;
    }
    float m[16];
    if (!ReadMatrix(a, m)) {
        VM_Error("Illegal matrix");
        return;
    }
    if (type == kMatrixWorld) {
        GR_D3D_SetMatrix(kMatrixWorld, m);
    } else if (type == kMatrixProjection) {
        float view[16];
        // Copied before the projection is set, so the update below works with the view as it stood
        // at the start of the call.
        memcpy(view, g_Matrices[kMatrixView], sizeof(view));
        GR_D3D_SetMatrix(kMatrixProjection, m);
        GR_SetViewFromMatrices(view, m, nullptr, nullptr);
    } else {
        GR_D3D_SetMatrix(kMatrixView, m);
        // The visible rectangle is computed with y flipped in the projection.
        float flip[16];
        memcpy(flip, kIdentity, sizeof(flip));
        flip[5] = -1.0f;
        // The flipped product is a local, so the projection held in g_Matrices keeps its sign. In
        // the projection branch above, m is passed on without this flip.
        float projection[16];
        Matrix_Multiply(projection, g_Matrices[kMatrixProjection], flip);
        GR_SetViewFromMatrices(m, projection, nullptr, nullptr);
    }
}

void F_MatrixBuild(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 9 && argc != 10) {
        VM_Error("matrix_build::Illegal argument count expected 9 or 10 got %d", argc);
        return;
    }
    float v[9];
    for (int32_t i = 0; i < 9; ++i) v[i] = Arg_GetFloat(argc, args, i);
    float m[16];
    // The three angles are negated and turned from degrees into radians, so 90 is passed as about
    // -1.5708. The other six values go through unchanged.
    Matrix_Build(m, v[0], v[1], v[2], -v[3] * kDegToRad, -v[4] * kDegToRad, -v[5] * kDegToRad, v[6], v[7], v[8]);
    Deliver(result, argc, args, 9, m, "matrix_build");
}

// The builtins added here with -1 check argc themselves and accept more than one count.
void Matrix3D_RegisterFirst()
{
    Function_Add("matrix_get", F_MatrixGet, -1);
    Function_Add("matrix_set", F_MatrixSet, 2);
    Function_Add("matrix_build_identity", F_MatrixBuildIdentity, 0);
    Function_Add("matrix_build", F_MatrixBuild, -1);
    Function_Add("matrix_build_lookat", F_MatrixBuildLookat, -1);
    Function_Add("matrix_build_projection_ortho", F_MatrixBuildProjection<Projection::Ortho>, -1);
    Function_Add("matrix_build_projection_perspective", F_MatrixBuildProjection<Projection::Perspective>, -1);
    Function_Add("matrix_build_projection_perspective_fov", F_MatrixBuildProjection<Projection::PerspectiveFov>, -1);
    Function_Add("matrix_multiply", F_MatrixMultiply, -1);
    Function_Add("matrix_transform_vertex", F_MatrixTransformVertex, 4);
    Function_Add("matrix_inverse", F_MatrixInverse, -1);
}

void Matrix3D_RegisterStack()
{
    Function_Add("matrix_stack_push", F_MatrixStackPush, 0);
    Function_Add("matrix_stack_pop", F_MatrixStackPop, 0);
    Function_Add("matrix_stack_set", F_MatrixStackSet, 1);
    Function_Add("matrix_stack_clear", F_MatrixStackClear, 0);
    Function_Add("matrix_stack_top", F_MatrixStackTop, 0);
    Function_Add("matrix_stack_is_empty", F_MatrixStackIsEmpty, 0);
}

// Only the base needs a value: entries above it are out of reach at count 0, and a successful push
// fills its entry before it is read.
void Matrix3D_ResetStack()
{
    g_MatrixStackCount = 0;
    memcpy(g_MatrixStack[0], kIdentity, sizeof(kIdentity));
}
