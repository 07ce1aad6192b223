/*
 * Keeps script-made vertex buffers in a table of slots and provides the builtins that fill, copy,
 * freeze, submit and delete them. Writing starts with vertex_begin, which empties the buffer and
 * fixes the format, passes through the element writers, and ends with vertex_end, which turns that
 * format into the contents format needed to submit or freeze. The element writers exist in a
 * checked form, tracking elements by bit mask, and an unchecked form, counting them;
 * VertexBuffer_SetReleaseMode swaps them by name. Submission copies unfrozen vertices into the
 * shared batch, while frozen ones are drawn from their own GPU buffer.
 */
#include "graphics/device/VertexBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferTable.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/device/VertexFormat.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

// A null entry is a free slot. VertexBuffer_Create fills the lowest one, so slot numbers are used
// again after a delete.
VertexBuffer** g_VertexBuffers = nullptr;
// Length of the table, free slots included, not the number of live buffers.
int32_t g_VertexBufferCount = 0;

namespace {

// The signature the function table expects; the two instance parameters stay unnamed because these
// builtins do not use them.
#define VB_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Floor for sizes that come from a script or a source buffer, so that a request for 0 bytes still
// gets a block to grow from.
constexpr uint64_t kMinBytes = 256;

// Makes room for `need` bytes, growing to at least `target` (both capped).
bool Reserve(VertexBuffer* vb, uint64_t need, uint64_t target)
{
    // Capacity never shrinks here, so a buffer refilled with the same amount of data allocates
    // nothing.
    if (vb->capacity >= need) return true;
    if (need > kVertexBufferMaxBytes) return false;
    const uint64_t size = std::min(std::max(need, target), kVertexBufferMaxBytes);
    // The result goes to a local first: when the reallocation fails, vb->data and vb->capacity
    // still describe the old block and the caller can report the error with the contents intact.
    auto* grown = static_cast<uint8_t*>(QV_REALLOC(vb->data, size));
    if (!grown) return false;
    // Clears just the added tail, so a copy that lands beyond the old capacity leaves zeros rather
    // than stray memory in the new part of the gap.
    memset(grown + vb->capacity, 0, size - vb->capacity);
    vb->data = grown;
    vb->capacity = size;
    return true;
}

// Growth at the start of a vertex: capacity + stride + capacity / 2.
bool ReserveVertex(VertexBuffer* vb, uint64_t bytes)
{
    // With capacity 32768, stride 24 and 32760 bytes written, the need is 32784 and the target
    // 32768 + 24 + 16384 = 49176. Growing by half keeps a long fill from reallocating at each
    // vertex.
    return Reserve(vb, vb->writeLength + bytes, vb->capacity + bytes + vb->capacity / 2);
}

// Null when the reference names no live buffer; the callers turn that into their own error or
// result.
VertexBuffer* BufferArg(int32_t argc, RValue* args, int32_t index)
{
    return VertexBuffer_Get(Arg_GetRef(argc, args, index, REFTAG_VERTEX_BUFFER, false));
}

void SetRef(RValue& result, uint32_t tag, int32_t index) { RValue_SetRef(&result, tag, index); }

// ---------------------------------------------------------------------------
// Checked element writes

// Chooses the element a value goes to and makes room for it; null after the
// error. `usage` 0: any element of the type (the typed writers).
uint8_t* CheckedElement(VertexBuffer* vb, int32_t usage, int32_t type, const char* name, const VertexFormat** format,
                        uint32_t* bit)
{
    // A frozen buffer has given up its CPU bytes, so there is nothing left to write into.
    if (!vb || vb->frozen) {
        VM_Error("VERTEX BUILDER: Illegal vertex buffer specified.");
        return nullptr;
    }
    if (vb->writingFormat == -1) {
        VM_Error("VERTEX BUILDER: Must use vertex_begin() before writing to buffer");
        return nullptr;
    }
    // Looked up on each write, since the format may have been deleted after vertex_begin.
    const VertexFormat* f = VertexFormat_Find(uint32_t(vb->writingFormat));
    if (!f) {
        VM_Error("VERTEX BUILDER: vertex format invalid\n\n");
        return nullptr;
    }
    int32_t found = -1;
    bool any = false;
    // Takes the first matching element whose bit is still clear. In a format with two texcoords,
    // the first vertex_texcoord call fills the first, and the second call finds that bit set and
    // goes on to the second.
    for (int32_t i = 0; i < f->elementCount; ++i) {
        const VertexElement& e = f->elements[i];
        if (e.type != type || (usage != 0 && e.usage != usage)) continue;
        any = true;
        if (!(vb->mask & e.bit)) {
            found = i;
            break;
        }
    }
    // `any` tells a format that lacks the element apart from one whose matching elements are
    // already filled in this vertex; the two get different errors.
    if (!any) {
        VM_Error("VERTEX BUILDER: Vertex format does not contain selected type.\n\n");
        return nullptr;
    }
    if (found < 0) {
        VM_Error("VERTEX BUILDER: element already written, must write the whole vertex first\n\n");
        return nullptr;
    }
    // Room for the whole vertex; checked on every element, not only the
    // first, so that unchecked writes mixed in cannot run past the end.
    if (!ReserveVertex(vb, f->stride)) {
        VM_Error("VERTEX BUILDER: could not grow the vertex buffer");
        return nullptr;
    }
    const VertexElement& e = f->elements[found];
    // Writing out of order is allowed here because the element's own offset decides the place. The
    // warning comes once for each earlier element still unwritten, and the typed writers, with
    // usage 0, skip it.
    if (usage != 0)
        for (int32_t i = 0; i < found; ++i)
            if (!(vb->mask & f->elements[i].bit))
                QV_LOG("warning - %s - vertex buffer is being filled out of order, should be filled in same order as "
                       "format declaration\n",
                       name);
    *format = f;
    *bit = e.bit;
    // The address is formed after ReserveVertex, which may have moved the data. writeLength still
    // marks the start of the current vertex, so the element offset is added to it.
    return vb->data + vb->writeLength + e.offset;
}

// Completes a write begun by CheckedElement. The vertex counts only once its mask equals the
// format's: with two elements of bits 1 and 2, the first write leaves mask 1, the second makes 3,
// and then the mask clears and writeLength moves one stride.
void CheckedDone(VertexBuffer* vb, const VertexFormat* f, uint32_t bit)
{
    vb->mask |= bit;
    if (vb->mask == f->bitMask) {
        vb->mask = 0;
        ++vb->vertexCount;
        vb->writeLength += f->stride;
    }
}

bool CountIs(int32_t argc, int32_t want)
{
    if (argc == want) return true;
    VM_Error("VERTEX BUILDER: Illegal argument count");
    return false;
}

// Common tail of the checked writers: find the element, copy the value, mark it done. After an
// error nothing is copied and the mask is unchanged, so the vertex in progress stays as it was.
template <typename T>
void CheckedWrite(int32_t argc, RValue* args, int32_t wantArgc, int32_t usage, int32_t type, const char* name,
                  const T* values, uint32_t bytes)
{
    (void)wantArgc;
    VertexBuffer* vb = BufferArg(argc, args, 0);
    const VertexFormat* f = nullptr;
    uint32_t bit = 0;
    uint8_t* at = CheckedElement(vb, usage, type, name, &f, &bit);
    if (!at) return;
    memcpy(at, values, bytes);
    CheckedDone(vb, f, bit);
}

// Argument 0 is the buffer, so the values start at argument 1.
void ReadFloats(int32_t argc, RValue* args, float* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) out[i] = Arg_GetFloat(argc, args, 1 + i);
}

// Puts alpha in the top byte above the 24 colour bits and drops whatever the colour held there.
// Alpha 0.5 gives 127.5, cut to 127, so colour 0xFF8040 becomes 0x7FFF8040.
uint32_t ColourWord(int32_t colour, double alpha)
{
    const double scaled = alpha * 255.0;
    uint32_t a = 0;
    // Values from 255 up to 256 truncate to 255 in the next branch. Clamping first also keeps huge
    // alphas away from the integer conversion, which is undefined for values out of range.
    if (scaled >= 256.0) a = 255;
    else if (scaled > 0) a = uint32_t(int64_t(scaled));   // NaN and negatives stay 0
    return (uint32_t(colour) & 0xFFFFFF) | (a << 24);
}

// N is the number of floats, and Type must be the element type of that size, because N * 4 bytes
// are copied with no further size check.
template <int N, int Usage, int Type>
void FloatsChecked(int32_t argc, RValue* args, const char* name)
{
    if (!CountIs(argc, N + 1)) return;
    // Sized for the widest writer, vertex_float4.
    float v[4];
    ReadFloats(argc, args, v, N);
    CheckedWrite(argc, args, N + 1, Usage, Type, name, v, N * 4);
}

// The type has to match as well as the usage: a format whose position has three floats refuses
// vertex_position and needs vertex_position_3d.
VB_BUILTIN(F_VertexPosition) { (void)result; FloatsChecked<2, kUsagePosition, 2>(argc, args, "vertex_position"); }
VB_BUILTIN(F_VertexPosition3D) { (void)result; FloatsChecked<3, kUsagePosition, 3>(argc, args, "vertex_position_3d"); }
VB_BUILTIN(F_VertexTexcoord) { (void)result; FloatsChecked<2, kUsageTexcoord, 2>(argc, args, "vertex_texcoord"); }
VB_BUILTIN(F_VertexNormal) { (void)result; FloatsChecked<3, kUsageNormal, 3>(argc, args, "vertex_normal"); }
// Usage 0 lets the typed writers fill a matching element whatever its usage, so vertex_float2 can
// write a two-float position or texcoord.
VB_BUILTIN(F_VertexFloat1) { (void)result; FloatsChecked<1, 0, 1>(argc, args, "vertex_float1"); }
VB_BUILTIN(F_VertexFloat2) { (void)result; FloatsChecked<2, 0, 2>(argc, args, "vertex_float2"); }
VB_BUILTIN(F_VertexFloat3) { (void)result; FloatsChecked<3, 0, 3>(argc, args, "vertex_float3"); }
VB_BUILTIN(F_VertexFloat4) { (void)result; FloatsChecked<4, 0, 4>(argc, args, "vertex_float4"); }

VB_BUILTIN(F_VertexColour)
{
    (void)result;
    if (!CountIs(argc, 3)) return;
    const uint32_t word = ColourWord(Arg_GetInt32(argc, args, 1), Arg_GetReal(argc, args, 2));
    CheckedWrite(argc, args, 3, kUsageColour, kVertexTypeColour, "vertex_colour", &word, 4);
}

VB_BUILTIN(F_VertexArgb)
{
    (void)result;
    if (!CountIs(argc, 2)) return;
    // The word is stored as given, alpha in its top byte, with none of the scaling vertex_colour
    // does.
    const uint32_t word = Arg_GetUInt32(argc, args, 1);
    CheckedWrite(argc, args, 2, kUsageColour, kVertexTypeColour, "vertex_argb", &word, 4);
}

VB_BUILTIN(F_VertexUByte4)
{
    (void)result;
    if (!CountIs(argc, 5)) return;
    uint8_t b[4];
    // The cast keeps the low byte, so 300 is stored as 44 rather than clamped to 255.
    for (int32_t i = 0; i < 4; ++i) b[i] = uint8_t(Arg_GetUInt32(argc, args, 1 + i));
    CheckedWrite(argc, args, 5, 0, kVertexTypeUByte4, "vertex_ubyte4", b, 4);
}

// ---------------------------------------------------------------------------
// Unchecked element writes: appended in format order, guarded only so that
// nothing outside the buffer's own bytes is touched. Each writer first tries
// the case a fill loop passes (a vertex-buffer reference to a buffer being
// written with room for a whole vertex, reals after it) in code that calls
// nothing and so needs no stack frame; anything else takes the general path.

// Argument 0's buffer when it is a vertex-buffer reference to a buffer being
// written whose capacity holds the next vertex; null sends the call down the
// general path, which grows the buffer or gives up.
template <uint32_t Bytes>
[[gnu::always_inline]] inline VertexBuffer* RoomyBuffer(const RValue* args)
{
    if ((args[0].kind & KIND_MASK) != VALUE_REF ||
        uint32_t(uint64_t(args[0].v64) >> 32) != REFTAG_VERTEX_BUFFER)
        return nullptr;
    // The table exists whenever the count is above zero.
    const uint32_t slot = uint32_t(args[0].v32);
    // The unsigned comparison rejects negative slots too: -1 becomes 4294967295, which is beyond
    // the table.
    if (slot >= uint32_t(g_VertexBufferCount)) return nullptr;
    VertexBuffer* vb = g_VertexBuffers[slot];
    // Room for the larger of the stride and this element is required, because nothing here checks
    // that the element belongs to the format and a value may be wider than a whole vertex.
    if (!vb || vb->frozen || vb->writingFormat == -1 ||
        vb->capacity < vb->writeLength + std::max<uint64_t>(vb->writingStride, Bytes))
        return nullptr;
    return vb;
}

// Appends at the write length; the element counter decides where a vertex
// ends. The caller made sure of the room.
template <uint32_t Bytes>
[[gnu::always_inline]] inline void Append(VertexBuffer* vb, const void* values)
{
    // Unlike the checked writers, which place a value by its element offset, this packs values end
    // to end. The calls must therefore follow the format's order and sizes for the vertices to
    // come out right.
    memcpy(vb->data + vb->writeLength, values, Bytes);
    vb->writeLength += Bytes;
    // Uses the element count cached by vertex_begin, so no format lookup is needed. In a format of
    // three elements, every third append closes a vertex and resets the counter.
    if (++vb->elementsWritten >= vb->formatElementCount) {
        vb->elementsWritten = 0;
        ++vb->vertexCount;
    }
}

inline VertexBuffer* AnyBuffer(int32_t argc, RValue* args)
{
    return VertexBuffer_Get(Arg_GetRef(argc, args, 0, REFTAG_VERTEX_BUFFER, true));
}

// The general path: any argument kinds, growth by stride + capacity / 2.
template <uint32_t Bytes>
void UncheckedAppend(int32_t argc, RValue* args, const void* values)
{
    VertexBuffer* vb = AnyBuffer(argc, args);
    // Gives up silently where the checked writers would raise an error.
    if (!vb || vb->frozen || vb->writingFormat == -1) return;
    const uint64_t room = std::max<uint64_t>(vb->writingStride, Bytes);
    // The room is tested for each element even in mid-vertex, so a growth can come slightly before
    // it is strictly needed but the append cannot pass the end.
    if (vb->capacity < vb->writeLength + room && !ReserveVertex(vb, room)) return;
    Append<Bytes>(vb, values);
}

// True when arguments 1..N are all reals.
template <int N>
[[gnu::always_inline]] inline bool RealsAfterFirst(const RValue* args)
{
    // One test covers the whole set: reals have kind 0, so OR-ing the kinds leaves zero only if
    // each argument is a real. The static_assert guards that assumption.
    uint32_t kinds = 0;
    for (int32_t i = 1; i <= N; ++i) kinds |= args[i].kind;
    static_assert(VALUE_REAL == 0);
    return (kinds & KIND_MASK) == 0;
}

// Kept out of line so that its calls do not force a stack frame on the fast path in
// F_VertexFloats_Release.
template <int N>
[[gnu::noinline]] void FloatsUnchecked(int32_t argc, RValue* args)
{
    float v[N];
    for (int32_t i = 0; i < N; ++i) v[i] = Arg_GetFloat(argc, args, 1 + i);
    UncheckedAppend<N * 4>(argc, args, v);
}

// One instance serves each writer with the same float count, so vertex_position, vertex_texcoord
// and vertex_float2 behave alike here. Usage and type go unchecked; the order of the calls alone
// decides which element is filled.
template <int N>
VB_BUILTIN(F_VertexFloats_Release)
{
    (void)result;
    // The argument count is tested first because the kind test reads args[1] to args[N].
    if (argc > N && RealsAfterFirst<N>(args)) [[likely]] {
        if (VertexBuffer* vb = RoomyBuffer<N * 4>(args)) [[likely]] {
            float v[N];
            for (int32_t i = 0; i < N; ++i) v[i] = float(args[1 + i].real);
            Append<N * 4>(vb, v);
            return;
        }
    }
    // Reached with nothing written yet, so the general path can start over from the original
    // arguments.
    FloatsUnchecked<N>(argc, args);
}

[[gnu::noinline]] void ColourUnchecked(int32_t argc, RValue* args)
{
    const uint32_t word = ColourWord(Arg_GetInt32(argc, args, 1), Arg_GetReal(argc, args, 2));
    UncheckedAppend<4>(argc, args, &word);
}

// The range test also sends NaN to the general path, as a comparison with NaN is false. Converting
// such a value straight to int32_t would be undefined.
VB_BUILTIN(F_VertexColour_Release)
{
    (void)result;
    // Within the int32 range the reader's truncation is the plain conversion.
    if (argc > 2 && RealsAfterFirst<2>(args) && std::fabs(args[1].real) < 2147483648.0) [[likely]] {
        if (VertexBuffer* vb = RoomyBuffer<4>(args)) [[likely]] {
            const uint32_t word = ColourWord(int32_t(args[1].real), args[2].real);
            Append<4>(vb, &word);
            return;
        }
    }
    ColourUnchecked(argc, args);
}

[[gnu::noinline]] void ArgbUnchecked(int32_t argc, RValue* args)
{
    const uint32_t word = Arg_GetUInt32(argc, args, 1);
    UncheckedAppend<4>(argc, args, &word);
}

VB_BUILTIN(F_VertexArgb_Release)
{
    (void)result;
    // From 0 up to 2^32 the reader's truncation is the plain conversion.
    if (argc > 1 && RealsAfterFirst<1>(args) && args[1].real >= 0 && args[1].real < 4294967296.0) [[likely]] {
        if (VertexBuffer* vb = RoomyBuffer<4>(args)) [[likely]] {
            // Goes through int64_t so that the upper half of the range survives: 4294967295.0
            // becomes 0xFFFFFFFF.
            const uint32_t word = uint32_t(int64_t(args[1].real));
            Append<4>(vb, &word);
            return;
        }
    }
    ArgbUnchecked(argc, args);
}

[[gnu::noinline]] void UByte4Unchecked(int32_t argc, RValue* args)
{
    uint8_t b[4];
    for (int32_t i = 0; i < 4; ++i) b[i] = uint8_t(Arg_GetUInt32(argc, args, 1 + i));
    UncheckedAppend<4>(argc, args, b);
}

VB_BUILTIN(F_VertexUByte4_Release)
{
    (void)result;
    // Within the int32 range the reader's low byte is the plain conversion's.
    if (argc > 4 && RealsAfterFirst<4>(args)) [[likely]] {
        // The four tests are gathered without branching, and the buffer is looked up only if the
        // values passed.
        bool small = true;
        for (int32_t i = 1; i <= 4; ++i) small &= std::fabs(args[i].real) < 2147483648.0;
        VertexBuffer* vb = small ? RoomyBuffer<4>(args) : nullptr;
        if (vb) [[likely]] {
            uint8_t b[4];
            // Truncates to int32_t and then keeps the low byte, so -1.0 is stored as 255. A direct
            // cast from a negative real to uint8_t would be undefined.
            for (int32_t i = 0; i < 4; ++i) b[i] = uint8_t(int32_t(args[1 + i].real));
            Append<4>(vb, b);
            return;
        }
    }
    UByte4Unchecked(argc, args);
}

// ---------------------------------------------------------------------------
// Submission and freezing

bool TypeOk(const VertexBuffer* vb, int32_t type)
{
    // A fan is accepted from CPU bytes but refused once the buffer is frozen; VertexBuffer_Submit
    // holds to the same rule.
    return type >= kPrimPointList && type <= kPrimTriangleFan && !(type == kPrimTriangleFan && vb->frozen);
}

// Serves the four submit builtins. Arguments are buffer, primitive type and texture, then for the
// ext form the first vertex and the vertex count. The checked form names the reason for a refusal,
// while the unchecked one draws nothing and stays silent.
void Submit(int32_t argc, RValue* args, bool ext, bool checked)
{
    const char* name = ext ? "vertex_submit_ext" : "vertex_submit";
    if (checked && argc != (ext ? 5 : 3)) {
        VM_Error("%s: Illegal argument count", name);
        return;
    }
    const int32_t slot = Arg_GetRef(argc, args, 0, REFTAG_VERTEX_BUFFER, !checked);
    const int32_t type = Arg_GetInt32(argc, args, 1);
    // These defaults mean the whole buffer: a negative count stands for everything from `first`
    // on.
    int64_t first = 0, count = -1;
    if (ext) {
        first = Arg_GetInt64(argc, args, 3);
        count = Arg_GetInt64(argc, args, 4);
    }
    VertexBuffer* vb = VertexBuffer_Get(slot);
    if (!checked) {
        // The unchecked twin still never draws what the checks would refuse.
        if (vb && vb->contentsFormat != -1 && TypeOk(vb, type) && first >= 0)
            VertexBuffer_Submit(slot, type, &args[2], first, count, nullptr);
        return;
    }
    if (!vb) {
        VM_Error("%s: Illegal vertex buffer specified.", name);
        return;
    }
    // -1 means no vertex_end and no buffer copy has yet given the contents a format.
    if (vb->contentsFormat == -1) {
        VM_Error("%s: Must finish with vertex_end() before submitting.", name);
        return;
    }
    if (!TypeOk(vb, type)) {
        VM_Error("%s: Primitive type error.", name);
        return;
    }
    if (first < 0) {
        VM_Error("vertex_submit_ext: offset cannot be a negative number!");
        return;
    }
    // Passing the name turns on the errors inside VertexBuffer_Submit; the unchecked call above
    // passes null to keep them off.
    VertexBuffer_Submit(slot, type, &args[2], first, count, name);
}

VB_BUILTIN(F_VertexSubmit) { (void)result; Submit(argc, args, false, true); }
VB_BUILTIN(F_VertexSubmitExt) { (void)result; Submit(argc, args, true, true); }
VB_BUILTIN(F_VertexSubmit_Release) { (void)result; Submit(argc, args, false, false); }
VB_BUILTIN(F_VertexSubmitExt_Release) { (void)result; Submit(argc, args, true, false); }

void Freeze(RValue& result, int32_t argc, RValue* args, bool checked)
{
    // Set before the checks so that each early return reports -1; only a completed freeze changes
    // it to 0.
    RValue_SetReal(&result, -1);
    if (checked && argc != 1) {
        VM_Error("vertex_freeze: Illegal argument count");
        return;
    }
    VertexBuffer* vb = VertexBuffer_Get(Arg_GetRef(argc, args, 0, REFTAG_VERTEX_BUFFER, !checked));
    if (!vb || vb->frozen) {
        if (checked) VM_Error("vertex_freeze: Illegal vertex buffer specified.");
        return;
    }
    // Freezing in mid-write would upload under a contents format that does not yet describe the
    // bytes.
    if (vb->writingFormat != -1) {
        if (checked) VM_Error("vertex_freeze: must end the vertex builder first");
        return;
    }
    const VertexFormat* f = VertexFormat_Find(uint32_t(vb->contentsFormat));
    if (!f || f->stride == 0) {
        // Without its format the GPU copy would have no stride.
        if (checked) VM_Error("vertex_freeze: vertex format invalid");
        return;
    }
    if (VertexBuffer_Freeze(vb)) RValue_SetReal(&result, 0);
}

VB_BUILTIN(F_VertexFreeze) { Freeze(result, argc, args, true); }
VB_BUILTIN(F_VertexFreeze_Release) { Freeze(result, argc, args, false); }

// ---------------------------------------------------------------------------
// Buffers

VB_BUILTIN(F_VertexCreateBuffer)
{
    (void)args;
    // The result is a reference to slot -1 until a buffer exists, so a script gets a vertex-buffer
    // reference even on failure, one that VertexBuffer_Get resolves to null.
    SetRef(result, REFTAG_VERTEX_BUFFER, -1);
    if (argc != 0) {
        VM_Error("vertex_create_buffer: Illegal argument count");
        return;
    }
    SetRef(result, REFTAG_VERTEX_BUFFER, VertexBuffer_Create(32768));
}

VB_BUILTIN(F_VertexCreateBufferExt)
{
    SetRef(result, REFTAG_VERTEX_BUFFER, -1);
    // The size is in bytes, not vertices, and is only a starting capacity: the writers grow the
    // buffer when it fills.
    const uint64_t size = Arg_GetUInt32(argc, args, 0);
    SetRef(result, REFTAG_VERTEX_BUFFER, VertexBuffer_Create(std::max(size, kMinBytes)));
}

void Destroy(VertexBuffer* vb)
{
    if (vb->gpu) {
        // Without a device there is no handle to release, but the node and the CPU bytes are still
        // freed.
        if (host::GpuDevice* dev = host::Gpu_Device())
            if (vb->gpu->buffer) dev->Release(vb->gpu->buffer);
        // The node was made with new in VertexBuffer_Freeze, so it goes back through delete, while
        // the record and its bytes belong to the memory manager.
        delete vb->gpu;
    }
    QV_FREE(vb->data);
    QV_FREE(vb->frozenBytes);
    QV_FREE(vb);
}

VB_BUILTIN(F_VertexDeleteBuffer)
{
    (void)result;
    if (argc != 1) {
        VM_Error("vertex_delete_buffer: Illegal argument count");
        return;
    }
    const int32_t slot = Arg_GetRef(argc, args, 0, REFTAG_VERTEX_BUFFER, false);
    VertexBuffer* vb = VertexBuffer_Get(slot);
    if (!vb) {
        VM_Error("vertex_delete_buffer: Invalid vertex buffer specified");
        return;
    }
    // VertexBuffer_Get has already vetted the slot, so it can index the table. Clearing the entry
    // first means the table never points at a freed record.
    g_VertexBuffers[slot] = nullptr;
    Destroy(vb);
}

// Keeps the bytes and the capacity. Both progress trackers are cleared, since either kind of
// writer may have left a vertex half done.
void EmptyContents(VertexBuffer* vb)
{
    vb->writeLength = 0;
    vb->vertexCount = 0;
    vb->elementsWritten = 0;
    vb->mask = 0;
}

VB_BUILTIN(F_VertexBegin)
{
    (void)result;
    VertexBuffer* vb = BufferArg(argc, args, 0);
    if (!vb || vb->frozen) {
        VM_Error("Illegal vertex buffer specified");
        return;
    }
    const VertexFormat* f = VertexFormat_Find(uint32_t(Arg_GetRef(argc, args, 1, REFTAG_VERTEX_FORMAT, false)));
    if (!f) {
        VM_Error("Illegal vertex format specified");
        return;
    }
    // The handle is stored rather than the format pointer; stride and element count are cached
    // beside it for the unchecked writers, which do no lookup.
    vb->writingFormat = int32_t(f->handle);
    vb->writingStride = f->stride;
    vb->formatElementCount = uint32_t(f->elementCount);
    EmptyContents(vb);
}

VB_BUILTIN(F_VertexEnd)
{
    (void)result;
    VertexBuffer* vb = BufferArg(argc, args, 0);
    if (!vb || vb->frozen) {
        VM_Error("Illegal vertex buffer specified.");
        return;
    }
    // The mask shows a vertex left open by the checked writers, elementsWritten one left open by
    // the unchecked ones. After this error the buffer is still in its writing state, so the
    // missing elements can be added.
    if (vb->mask != 0 || vb->elementsWritten != 0) {
        VM_Error("Must finish writing vertex before end.");
        return;
    }
    vb->contentsFormat = vb->writingFormat;
    vb->writingFormat = -1;
}

VB_BUILTIN(F_VertexGetNumber)
{
    if (argc != 1) {
        VM_Error("vertex_get_number: Illegal argument count");
        return;
    }
    VertexBuffer* vb = BufferArg(argc, args, 0);
    if (!vb) {
        VM_Error("vertex_get_number: specified vertex buffer doesn't exists");
        return;
    }
    // Counts completed vertices only; elements of a vertex in progress do not show.
    RValue_SetReal(&result, vb->vertexCount);
}

VB_BUILTIN(F_VertexGetBufferSize)
{
    VertexBuffer* vb = BufferArg(argc, args, 0);
    if (!vb) {
        RValue_SetReal(&result, -1);
        VM_Error("Vertex Buffer index is out of range");
        return;
    }
    // Reports the allocated capacity in bytes, not the bytes written: a new buffer from
    // vertex_create_buffer answers 32768 while empty.
    RValue_SetReal(&result, double(vb->capacity));
}

VB_BUILTIN(F_VertexBufferExists)
{
    RValue_SetBool(&result, BufferArg(argc, args, 0) != nullptr);
}

// After a copy into a buffer: the contents end at `end` and writing stops.
void AfterCopy(VertexBuffer* vb, uint64_t end, uint32_t stride)
{
    // A copy into the middle must not shorten the contents. With 10 vertices of stride 24, a copy
    // ending at byte 48 keeps 240 bytes and 10 vertices; one ending at 288 raises them to 288 and
    // 12.
    vb->writeLength = std::max(vb->writeLength, end);
    vb->vertexCount = std::max<uint32_t>(vb->vertexCount, uint32_t(end / stride));
    // Closes a write that was open, so element writers need a new vertex_begin, which empties the
    // buffer.
    vb->writingFormat = -1;
    vb->elementsWritten = 0;
    vb->mask = 0;
}

// The plain form takes the source's used bytes; the ext form takes an offset and a vertex count
// and copies through Buffer_CopyOut. Both leave a finished buffer that can be submitted without
// vertex_begin or vertex_end.
void CreateFromBuffer(RValue& result, int32_t argc, RValue* args, bool ext)
{
    const char* name = ext ? "vertex_create_buffer_from_buffer_ext" : "vertex_create_buffer_from_buffer";
    SetRef(result, REFTAG_VERTEX_BUFFER, -1);
    if (argc != (ext ? 4 : 2)) {
        VM_Error("%s: Illegal argument count", name);
        return;
    }
    IBuffer* source = Buffer_Get(Arg_GetRef(argc, args, 0, REFTAG_BUFFER, false));
    if (!source) {
        VM_Error("%s: specified buffer doesn't exists", name);
        return;
    }
    const VertexFormat* f = VertexFormat_Find(uint32_t(Arg_GetRef(argc, args, 1, REFTAG_VERTEX_FORMAT, false)));
    if (!f || f->stride == 0) {
        VM_Error("%s: specified vertex format doesn't exist", name);
        return;
    }
    const uint8_t* data = source->DataBlock();
    // With no data block the size is 0, so the plain form makes an empty buffer instead of reading
    // through null.
    const uint64_t size = data ? source->BufferSize() : 0;
    uint64_t bytes, count;
    int64_t offset = 0;
    if (ext) {
        offset = Arg_GetInt64(argc, args, 2);
        const int64_t n = Arg_GetInt64(argc, args, 3);
        count = n > 0 ? uint64_t(n) : 0;
        // Comparing by division avoids overflow in count * stride. An oversized request becomes
        // one byte more than the limit, which the slot line below turns into -1 and the error.
        bytes = count > kVertexBufferMaxBytes / f->stride ? kVertexBufferMaxBytes + 1 : count * f->stride;
    } else {
        bytes = std::min(source->UsedSize(), size);
        // Rounds down to whole vertices: 100 bytes at stride 24 give 4 vertices, and the last 4
        // bytes are stored but not counted.
        count = bytes / f->stride;
    }
    const int32_t slot = bytes > kVertexBufferMaxBytes ? -1 : VertexBuffer_Create(std::max(bytes, kMinBytes));
    VertexBuffer* vb = VertexBuffer_Get(slot);
    if (!vb) {
        VM_Error("%s: could not create vertex buffer", name);
        return;
    }
    // The script chooses the count, so `bytes` may reach past the source's end and a plain memcpy
    // would not do. The copy is told the source's size and whether it is a wrapping buffer.
    if (ext) Buffer_CopyOut(vb->data, bytes, data, size, offset, int64_t(bytes), source->BufferType() == eBufferKind_Wrap);
    else {
        if (bytes) memcpy(vb->data, data, bytes);
        // The block may be larger because of kMinBytes, but the capacity is set to the copied
        // bytes, which is what vertex_get_buffer_size then reports.
        vb->capacity = bytes;
    }
    vb->vertexCount = uint32_t(count);
    vb->writeLength = bytes;
    vb->contentsFormat = int32_t(f->handle);
    vb->writingFormat = -1;
    SetRef(result, REFTAG_VERTEX_BUFFER, slot);
}

VB_BUILTIN(F_VertexCreateBufferFromBuffer) { CreateFromBuffer(result, argc, args, false); }
VB_BUILTIN(F_VertexCreateBufferFromBufferExt) { CreateFromBuffer(result, argc, args, true); }

// Whether a byte offset falls on a 4-byte component of some element.
bool LocateOffset(const VertexFormat* f, uint64_t offset)
{
    const uint64_t r = offset % f->stride;
    for (int32_t i = 0; i < f->elementCount; ++i) {
        const VertexElement& e = f->elements[i];
        if (r >= e.offset && r < e.offset + VertexFormat_TypeSize(e.type) && (r - e.offset) % 4 == 0) return true;
    }
    return false;
}

VB_BUILTIN(F_VertexUpdateBufferFromBuffer)
{
    (void)result;
    constexpr const char* kName = "vertex_update_buffer_from_buffer";
    if (argc < 3 || argc > 5) {
        VM_Error("%s: Illegal argument count", kName);
        return;
    }
    VertexBuffer* vb = BufferArg(argc, args, 0);
    if (!vb) {
        VM_Error("%s: Vertex Buffer index is out of range", kName);
        return;
    }
    const int64_t destOffset = Arg_GetInt64(argc, args, 1);
    if (destOffset < 0) {
        VM_Error("%s: destination offset must be a positive number", kName);
        return;
    }
    IBuffer* source = Buffer_Get(Arg_GetRef(argc, args, 2, REFTAG_BUFFER, false));
    if (!source) {
        VM_Error("%s: specified buffer doesn't exists", kName);
        return;
    }
    const int64_t srcOffset = argc > 3 ? Arg_GetInt64(argc, args, 3) : 0;
    if (srcOffset < 0) {
        VM_Error("%s: source offset must be a positive number", kName);
        return;
    }
    if (vb->frozen) {
        VM_Error("%s: cannot update a frozen vertex buffer", kName);
        return;
    }
    const VertexFormat* f = VertexFormat_Find(uint32_t(vb->contentsFormat));
    if (!f || f->stride == 0) {
        VM_Error("%s: unknown vertex buffer format", kName);
        return;
    }
    const uint8_t* data = source->DataBlock();
    const int64_t used = data ? int64_t(std::min(source->UsedSize(), source->BufferSize())) : 0;
    const int64_t size = argc > 4 ? Arg_GetInt64(argc, args, 4) : -1;
    // A negative size means everything used. With 100 used bytes and source offset 60, a size of
    // 80 is cut to 40; an offset at or past the used length leaves nothing and returns without an
    // error.
    const int64_t bytes = std::min(size < 0 ? used : size, used - srcOffset);
    if (bytes <= 0) return;
    // Added as unsigned values, so a destination offset near the int64 maximum cannot overflow;
    // Reserve then refuses the result as too large.
    const uint64_t end = uint64_t(destOffset) + uint64_t(bytes);
    if (!LocateOffset(f, uint64_t(destOffset))) {
        VM_Error("%s: destination offset must be aligned to a vertex element", kName);
        return;
    }
    // The end is tested like the start, so a copy cannot leave a component half overwritten. An
    // end on a vertex boundary has remainder 0, the start of the next vertex.
    if (!LocateOffset(f, end)) {
        VM_Error("%s: destination size must be aligned to a vertex element", kName);
        return;
    }
    // Need and target are the same, so the buffer grows just to the end of the copy, without the
    // spare half the writers ask for.
    if (!Reserve(vb, end, end)) {
        VM_Error("%s: could not grow the vertex buffer", kName);
        return;
    }
    memcpy(vb->data + destOffset, data + srcOffset, uint64_t(bytes));
    AfterCopy(vb, end, f->stride);
}

// Compares the element lists, not the handles, so two formats declared separately with the same
// elements count as equal.
bool SameLayout(const VertexFormat* a, const VertexFormat* b)
{
    if (a->elementCount != b->elementCount) return false;
    for (int32_t i = 0; i < a->elementCount; ++i) {
        const VertexElement &x = a->elements[i], &y = b->elements[i];
        if (x.offset != y.offset || x.type != y.type || x.usage != y.usage || x.bit != y.bit) return false;
    }
    return true;
}

VB_BUILTIN(F_VertexUpdateBufferFromVertex)
{
    (void)result;
    constexpr const char* kName = "vertex_update_buffer_from_vertex";
    if (argc < 3 || argc > 5) {
        VM_Error("%s: Illegal argument count", kName);
        return;
    }
    const int32_t destSlot = Arg_GetRef(argc, args, 0, REFTAG_VERTEX_BUFFER, false);
    VertexBuffer* dest = VertexBuffer_Get(destSlot);
    if (!dest) {
        VM_Error("%s: destination vertex buffer index is out of range", kName);
        return;
    }
    const int64_t destVertex = Arg_GetInt64(argc, args, 1);
    if (destVertex < 0) {
        VM_Error("%s: destination vertex must be a positive number", kName);
        return;
    }
    const int32_t srcSlot = Arg_GetRef(argc, args, 2, REFTAG_VERTEX_BUFFER, false);
    VertexBuffer* src = VertexBuffer_Get(srcSlot);
    if (!src) {
        VM_Error("%s: source vertex buffer index is out of range", kName);
        return;
    }
    // memcpy needs ranges that do not overlap, and growing the destination could move the very
    // bytes being read.
    if (src == dest) {
        VM_Error("%s: source and destination cannot be the same vertex buffer", kName);
        return;
    }
    if (dest->frozen) {
        VM_Error("%s: destination vertex buffer cannot be frozen", kName);
        return;
    }
    if (src->frozen) {
        VM_Error("%s: source vertex buffer cannot be frozen", kName);
        return;
    }
    const VertexFormat* sf = VertexFormat_Find(uint32_t(src->contentsFormat));
    if (!sf || sf->stride == 0) {
        VM_Error("%s: unknown source vertex buffer format", kName);
        return;
    }
    const int64_t srcVertex = argc > 3 ? Arg_GetInt64(argc, args, 3) : 0;
    if (srcVertex < 0) {
        VM_Error("%s: source vertex must be a positive number", kName);
        return;
    }
    // A destination without contents accepts the source's format; one that has contents must match
    // it element by element.
    if (dest->contentsFormat != -1) {
        const VertexFormat* df = VertexFormat_Find(uint32_t(dest->contentsFormat));
        if (!df || !SameLayout(df, sf)) {
            VM_Error("%s: source and destination vertex buffers must use the same vertex format", kName);
            return;
        }
    }
    const uint64_t stride = sf->stride;
    // Only whole vertices the source really holds.
    const int64_t held = int64_t(std::min<uint64_t>(src->vertexCount, src->capacity / stride));
    const int64_t count = argc > 4 ? Arg_GetInt64(argc, args, 4) : -1;
    // With 10 vertices held and a start at 4, a count of 8 is cut to 6, and so is a negative
    // count. A start at or past the end leaves nothing to copy, which is not an error.
    const int64_t vertices = std::min(count < 0 ? held : count, held - srcVertex);
    if (vertices <= 0) return;
    const uint64_t bytes = uint64_t(vertices) * stride;
    // Bounds the vertex number before it is multiplied by the stride, so the byte offset cannot
    // wrap round and slip past Reserve.
    if (uint64_t(destVertex) > kVertexBufferMaxBytes / stride) {
        VM_Error("%s: could not grow the vertex buffer", kName);
        return;
    }
    const uint64_t at = uint64_t(destVertex) * stride, end = at + bytes;
    if (!Reserve(dest, end, end)) {
        VM_Error("%s: could not grow the vertex buffer", kName);
        return;
    }
    // Read after Reserve, because growing may have moved dest->data.
    memcpy(dest->data + at, src->data + uint64_t(srcVertex) * stride, bytes);
    dest->contentsFormat = src->contentsFormat;
    AfterCopy(dest, end, uint32_t(stride));
}

// Pairs a script function's name with its two implementations, for VertexBuffer_SetReleaseMode.
struct Swap {
    const char* name;
    BuiltinImpl checked, unchecked;
};
// Names must match those in VertexBuffer_RegisterBuiltins, and both spellings of colour need an
// entry, or one of them would keep its old form after a switch.
const Swap kSwaps[] = {
    {"vertex_position", F_VertexPosition, F_VertexFloats_Release<2>},
    {"vertex_position_3d", F_VertexPosition3D, F_VertexFloats_Release<3>},
    {"vertex_colour", F_VertexColour, F_VertexColour_Release},
    {"vertex_color", F_VertexColour, F_VertexColour_Release},
    {"vertex_argb", F_VertexArgb, F_VertexArgb_Release},
    {"vertex_texcoord", F_VertexTexcoord, F_VertexFloats_Release<2>},
    {"vertex_normal", F_VertexNormal, F_VertexFloats_Release<3>},
    {"vertex_float1", F_VertexFloat1, F_VertexFloats_Release<1>},
    {"vertex_float2", F_VertexFloat2, F_VertexFloats_Release<2>},
    {"vertex_float3", F_VertexFloat3, F_VertexFloats_Release<3>},
    {"vertex_float4", F_VertexFloat4, F_VertexFloats_Release<4>},
    {"vertex_ubyte4", F_VertexUByte4, F_VertexUByte4_Release},
    {"vertex_submit", F_VertexSubmit, F_VertexSubmit_Release},
    {"vertex_submit_ext", F_VertexSubmitExt, F_VertexSubmitExt_Release},
    {"vertex_freeze", F_VertexFreeze, F_VertexFreeze_Release},
};

// A null result has two meanings, told apart by `ok`: true for no texture wanted, which still
// draws, and false for a texture that does not exist, which cancels the submit.
Texture* ResolveTexture(const RValue* value, const char* name, bool* ok)
{
    *ok = true;
    int32_t id = -1;
    if (RValue_GetKind(value) == VALUE_PTR) {
        // Only a known page entry is read; any other pointer is no texture.
        if (!TexturePage_TextureOf(value->ptr, &id)) return nullptr;
    } else {
        const int64_t n = Arg_GetNumberOrPointer(1, const_cast<RValue*>(value), 0);
        if (n == -1) return nullptr;
        // An id outside the int32 range is not simply cut to 32 bits, since 4294967301 would then
        // become 5 and could pick an unrelated texture.
        id = n < INT32_MIN || n > INT32_MAX ? INT32_MIN : int32_t(n);
    }
    Texture* record = GR_Texture_GetRecord(id);
    if (!record) {
        if (name) VM_Error("vertex_submit: trying to use a texture that does not exist");
        *ok = false;
    }
    return record;
}

} // namespace

// Returns the slot, or -1 when the size is over the limit, the table cannot grow or memory runs
// out. The buffer starts with both formats unset, so it needs vertex_begin or a copy first.
int32_t VertexBuffer_Create(uint64_t bytes)
{
    if (bytes > kVertexBufferMaxBytes) return -1;
    if (g_VertexBufferCount > 0 && !g_VertexBuffers) {
        VM_Error("g_VertexBufferCount set without g_VertexBuffers\n");
        return -1;
    }
    int32_t slot = -1;
    for (int32_t i = 0; i < g_VertexBufferCount; ++i)
        if (!g_VertexBuffers[i]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        // Stops the doubling while the new count still fits in int32_t. The table starts at 32
        // slots and then goes to 64, 128 and so on.
        if (g_VertexBufferCount > (1 << 28)) return -1;
        const int32_t grown = g_VertexBufferCount ? g_VertexBufferCount * 2 : 32;
        auto* table = static_cast<VertexBuffer**>(QV_REALLOC(g_VertexBuffers, uint64_t(grown) * sizeof(VertexBuffer*)));
        if (!table) return -1;
        // The new slots must be null at once, because VertexBuffer_Get returns whatever the table
        // holds.
        std::fill(table + g_VertexBufferCount, table + grown, nullptr);
        // The old count is the index of the first new slot. The larger table is kept even if the
        // buffer allocation below fails.
        slot = g_VertexBufferCount;
        g_VertexBuffers = table;
        g_VertexBufferCount = grown;
    }
    auto* vb = static_cast<VertexBuffer*>(QV_ALLOC(sizeof(VertexBuffer)));
    if (!vb) return -1;
    vb->data = bytes ? static_cast<uint8_t*>(QV_ALLOC(bytes)) : nullptr;
    if (bytes && !vb->data) {
        QV_FREE(vb);
        return -1;
    }
    vb->capacity = bytes;
    vb->writingFormat = -1;
    vb->contentsFormat = -1;
    // Entered in the table last, so a failure above leaves the slot free instead of holding a
    // half-made buffer.
    g_VertexBuffers[slot] = vb;
    return slot;
}

// The single bounds check the builtins rely on; slots that are negative, past the table or freed
// give null. The int64 parameter lets wide values be tested before they are narrowed.
VertexBuffer* VertexBuffer_Get(int64_t slot)
{
    return slot >= 0 && slot < g_VertexBufferCount && g_VertexBuffers ? g_VertexBuffers[slot] : nullptr;
}

// Moves the contents into a GPU buffer of their own. If that buffer cannot be created, the vertex
// buffer is left unfrozen and usable as before.
bool VertexBuffer_Freeze(VertexBuffer* vb)
{
    if (!vb || vb->frozen) return false;
    auto* gpu = new GPUVertexBuffer{};
    if (!GPUVertexBuffer::Create(gpu, uint32_t(vb->contentsFormat), vb->vertexCount, 0)) {
        delete gpu;
        return false;
    }
    // Cut to the size of the GPU buffer, which was made for whole vertices, while writeLength can
    // include a partial one after a buffer copy.
    const uint32_t length = uint32_t(std::min<uint64_t>(vb->writeLength, gpu->size));
    GPUVertexBuffer::Upload(gpu, vb->data, length);
    vb->gpu = gpu;
    vb->frozen = 1;
    // The bytes stay, cut to what was uploaded, for a device rebuild.
    uint8_t* kept = length ? static_cast<uint8_t*>(QV_REALLOC(vb->data, length)) : nullptr;
    // If shrinking fails, the old block is still valid and is freed. The buffer stays frozen and
    // drawable, but VertexBuffer_RestoreFrozen then has no bytes to send again.
    if (kept) {
        vb->frozenBytes = kept;
        vb->frozenLength = length;
    } else {
        QV_FREE(vb->data);
    }
    // The block now belongs to frozenBytes or is gone, so clearing this keeps Destroy from freeing
    // it twice.
    vb->data = nullptr;
    return true;
}

// Sends the kept bytes into the GPU buffers again. It creates none, so the handles must already be
// valid when it runs; entries without a handle or kept bytes are passed over.
void VertexBuffer_RestoreFrozen()
{
    for (int32_t i = 0; i < g_VertexBufferCount; ++i) {
        VertexBuffer* vb = g_VertexBuffers[i];
        if (vb && vb->frozen && vb->gpu && vb->gpu->buffer && vb->frozenBytes)
            GPUVertexBuffer::Upload(vb->gpu, vb->frozenBytes, vb->frozenLength);
    }
}

// Fills a slot in the shared services table, so the graphics layer can call the restore without
// depending on this code.
void VertexBuffer_InstallServices() { g_GraphicsServices.restoreVertexBuffers = VertexBuffer_RestoreFrozen; }

// `first` and `count` are in vertices, and a negative count means the rest of the buffer. A null
// name keeps the errors silent.
void VertexBuffer_Submit(int64_t slot, int32_t type, const RValue* texture, int64_t first, int64_t count,
                         const char* name)
{
    VertexBuffer* vb = VertexBuffer_Get(slot);
    if (!vb) {
        if (name) VM_Error("Vertex Submit being passed an invalid buffer index");
        return;
    }
    // The contents format is looked up before anything is reserved: it may
    // have been deleted since vertex_end.
    const VertexFormat* f = VertexFormat_Find(uint32_t(vb->contentsFormat));
    if (!f || f->stride == 0) {
        if (name) VM_Error("%s: vertex format invalid", name);
        return;
    }
    const uint64_t stride = f->stride;
    // Never past the bytes the buffer holds.
    const uint64_t held = vb->frozen ? std::min<uint64_t>(vb->vertexCount, vb->gpu ? vb->gpu->size / stride : 0)
                                     : std::min<uint64_t>(vb->vertexCount, vb->capacity / stride);
    // With 100 vertices held and a start at 90, a count of 20 is cut to 10 below. A start at or
    // past the end draws nothing and raises no error.
    if (first < 0 || uint64_t(first) >= held) return;
    uint64_t n = count < 0 ? held - uint64_t(first) : std::min<uint64_t>(uint64_t(count), held - uint64_t(first));
    if (n == 0) return;
    bool ok = true;
    Texture* tex = ResolveTexture(texture, name, &ok);
    if (!ok) return;
    if (vb->frozen) {
        if (type == kPrimTriangleFan) return;
        // Vertices collected earlier must be drawn before this direct draw, or the drawing order
        // would change.
        GR_D3D_FlushBatch();
        // The offset is in bytes, hence the multiplication by the stride.
        GR_D3D_DrawVertexBuffer(type, uint32_t(n), uint32_t(uint64_t(first) * stride), f->handle, tex, vb->gpu);
        return;
    }
    // 0x6 is usage bits 1 and 2, position and colour. Without a user shader a built-in one draws
    // the batch, and both must be present.
    if (!g_CurrentShaderHooks && (f->usageMask & 0x6) != 0x6) {
        if (name)
            VM_Error("%s: vertex format not supported by fixed function emulation (at a minimum you need position "
                     "and colour)",
                     name);
        return;
    }
    const uint8_t* src = vb->data + uint64_t(first) * stride;
    // Both limits are strict. At stride 24, 16384 vertices take 393216 bytes, well inside the
    // 589824 of a ring node, yet they reach the vertex limit and go to the split below.
    if (n * stride < kRingNodeBytes && n < kBatchGrowLimit) {
        // The vertices are copied at once, so the script may refill or delete the buffer before
        // the batch is drawn. A null reservation drops the submit.
        if (uint8_t* p = GR_D3D_ReserveVertices(type, tex, f->handle, uint32_t(n))) memcpy(p, src, n * stride);
        return;
    }
    // Lists can be cut between primitives. A strip or fan shares vertices from one primitive to
    // the next, so a cut would lose some, and one this large is not drawn.
    if (type != kPrimPointList && type != kPrimLineList && type != kPrimTriangleList) {
        QV_DEBUG_LOG("vertex_submit()::size exceeds maximum allowable size\n");
        return;
    }
    uint64_t chunk = std::min<uint64_t>(kRingNodeBytes / stride, kBatchGrowLimit);
    const uint64_t unit = type == kPrimTriangleList ? 3 : type == kPrimLineList ? 2 : 1;
    // Keeps primitives whole across chunks. For triangles at stride 24 the chunk is min(24576,
    // 16384) = 16384, and the remainder 1 is taken off to give 16383.
    chunk -= chunk % unit;
    // A stride too large for one whole primitive to fit in a ring node would otherwise loop for
    // ever.
    if (chunk == 0) return;
    while (n > 0) {
        const uint64_t k = std::min(n, chunk);
        uint8_t* p = GR_D3D_ReserveVertices(type, tex, f->handle, uint32_t(k));
        // Chunks already reserved stay in the batch and are still drawn; only the rest is lost.
        if (!p) return;
        memcpy(p, src, k * stride);
        src += k * stride;
        n -= k;
    }
}

// Frees the buffers and then the table, leaving the same empty state as at the start, from which
// VertexBuffer_Create can build a new table.
void VertexBuffer_DeleteAll()
{
    for (int32_t i = 0; i < g_VertexBufferCount; ++i)
        if (VertexBuffer* vb = g_VertexBuffers[i]) {
            g_VertexBuffers[i] = nullptr;
            Destroy(vb);
        }
    QV_FREE(g_VertexBuffers);
    g_VertexBuffers = nullptr;
    g_VertexBufferCount = 0;
}

// Affects later calls by name only. A vertex should not be open across the switch, since one form
// tracks progress in the mask and the other in elementsWritten.
void VertexBuffer_SetReleaseMode(bool unchecked)
{
    for (const Swap& s : kSwaps) Function_Replace(s.name, unchecked ? s.unchecked : s.checked);
}

// Registers the checked forms; the unchecked ones come in only through
// VertexBuffer_SetReleaseMode.
void VertexBuffer_RegisterBuiltins()
{
    Function_Add("vertex_create_buffer", F_VertexCreateBuffer, 0);
    Function_Add("vertex_create_buffer_ext", F_VertexCreateBufferExt, 1);
    Function_Add("vertex_delete_buffer", F_VertexDeleteBuffer, 1);
    Function_Add("vertex_begin", F_VertexBegin, 2);
    Function_Add("vertex_end", F_VertexEnd, 1);
    Function_Add("vertex_position", F_VertexPosition, 3);
    Function_Add("vertex_position_3d", F_VertexPosition3D, 4);
    Function_Add("vertex_colour", F_VertexColour, 3);
    Function_Add("vertex_color", F_VertexColour, 3);
    Function_Add("vertex_argb", F_VertexArgb, 2);
    Function_Add("vertex_texcoord", F_VertexTexcoord, 3);
    Function_Add("vertex_normal", F_VertexNormal, 4);
    Function_Add("vertex_float1", F_VertexFloat1, 2);
    Function_Add("vertex_float2", F_VertexFloat2, 3);
    Function_Add("vertex_float3", F_VertexFloat3, 4);
    Function_Add("vertex_float4", F_VertexFloat4, 5);
    Function_Add("vertex_ubyte4", F_VertexUByte4, 5);
    Function_Add("vertex_submit", F_VertexSubmit, 3);
    Function_Add("vertex_submit_ext", F_VertexSubmitExt, 5);
    Function_Add("vertex_freeze", F_VertexFreeze, 1);
    Function_Add("vertex_get_number", F_VertexGetNumber, 1);
    Function_Add("vertex_get_buffer_size", F_VertexGetBufferSize, 1);
    Function_Add("vertex_buffer_exists", F_VertexBufferExists, 1);
    Function_Add("vertex_create_buffer_from_buffer", F_VertexCreateBufferFromBuffer, 2);
    Function_Add("vertex_create_buffer_from_buffer_ext", F_VertexCreateBufferFromBufferExt, 4);
    // These two take 3 to 5 arguments, so they are registered with -1 in place of a fixed count
    // and test argc themselves.
    Function_Add("vertex_update_buffer_from_buffer", F_VertexUpdateBufferFromBuffer, -1);
    Function_Add("vertex_update_buffer_from_vertex", F_VertexUpdateBufferFromVertex, -1);
}
