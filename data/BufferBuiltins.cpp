/*
 * Implements the buffer functions that scripts call and registers them by name. Most take one
 * path: put a default in the result, turn an argument into an IBuffer through the buffer table,
 * stop with a script error if there is none, then hand the other arguments to an IBuffer method.
 * Functions that make a buffer place it in a table slot and return a reference to that slot.
 * Surface and vertex-buffer functions are passed on through g_BufferGraphicsHooks, and the table
 * lock is held here only while a buffer is deleted.
 */
#include "data/BufferBuiltins.h"

#include <algorithm>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferAsync.h"
#include "data/BufferTable.h"
#include "data/IBuffer.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

// All slots start null, and a builtin whose slot is null reports a script error when called.
BufferGraphicsHooks g_BufferGraphicsHooks = {};

namespace {

void SetBufferRef(RValue& result, int32_t index) { RValue_SetRef(&result, REFTAG_BUFFER, index); }

// The buffer of an argument: an index outside the table gives the shared
// invalid-reference message, then any index without a buffer "Illegal
// Buffer Index %d". Null when the builtin must stop.
IBuffer* BufferArg(int32_t argc, RValue* args, int32_t at, int32_t* outIndex = nullptr)
{
    const int32_t index = Arg_GetRefChecked(argc, args, at, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    if (outIndex != nullptr) *outIndex = index;
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) VM_Error("Illegal Buffer Index %d", index);
    return buffer;
}

// Kinds that can be read as a buffer index. F_BufferExists and the type and alignment queries test
// this first, so an undefined value gives false or -1 instead of an error.
bool IsIndexKind(const RValue* v)
{
    switch (RValue_GetKind(v)) {
    case VALUE_REAL:
    case VALUE_STRING:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_REF: return true;
    default: return false;
    }
}

// Gives a shared undefined value for an argument the script left out, so callers can use the
// pointer without testing argc.
const RValue* ArgValue(int32_t argc, const RValue* args, int32_t at)
{
    static const RValue kUndefined = RValue_MakeUndefined();
    return at < argc ? &args[at] : &kUndefined;
}

void F_BufferCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const int32_t size = Arg_GetInt32(argc, args, 0);
    const int32_t type = Arg_GetInt32(argc, args, 1);
    const int32_t alignment = Arg_GetInt32(argc, args, 2);
    // A size of 0 is accepted. The type is not checked here but passed to Buffer_Create as it
    // came.
    if (size < 0) {
        VM_Error("buffer_create: Illegal size %d", size);
        return;
    }
    if (alignment < 1 || alignment > 1024) {
        VM_Error("buffer_create: Illegal alignment size %d", alignment);
        return;
    }
    const int32_t index = Buffer_Create(size, type, alignment);
    // The result becomes a reference only when the slot really holds a buffer; otherwise the
    // script keeps the plain number -1.
    if (index >= 0 && Buffer_Get(index) != nullptr) SetBufferRef(result, index);
}


void F_BufferWrite(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    const int32_t type = Arg_GetInt32(argc, args, 1);
    const RValue* value = ArgValue(argc, args, 2);
    // This also catches a missing third argument, which ArgValue turns into undefined.
    if (RValue_GetKind(value) == VALUE_UNDEFINED) {
        VM_Error("%s: argument 3 incorrect type (%s) expecting a Number (QBGR)", "buffer_write", RValue_KindName(value));
        return;
    }
    RValue_SetReal(&result, buffer->Write(type, value));
}

void F_BufferRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    const int32_t type = Arg_GetInt32(argc, args, 1);
    // Read into a local value so that the result is still the 0 set above when the read fails.
    RValue value;
    RValue_SetReal(&value, 0.0);
    const int32_t code = buffer->Read(type, &value);
    // Running past the end shows as a nonzero code together with the value -3. Both are tested, so
    // a -3 that comes with code 0 is passed on as ordinary data.
    if (code != 0 && RValue_GetKind(&value) == VALUE_REAL && value.real == -3.0) {
        VM_Error("Attempting to read from outside the buffer, returning 0");
        return;
    }
    // Release what the result held before the assignment overwrites it.
    RValue_Free(&result);
    result = value;
}

// The offset comes before the type here, while F_BufferWrite has no offset at all. An undefined
// value is not refused as it is there: it goes on to IBuffer::Poke.
void F_BufferPoke(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    buffer->Poke(Arg_GetInt64(argc, args, 1), Arg_GetInt32(argc, args, 2), ArgValue(argc, args, 3));
}

void F_BufferPeek(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    // Peek writes straight into the result, which is undefined until then, unlike F_BufferRead
    // with its default of 0.
    buffer->Peek(Arg_GetInt64(argc, args, 1), Arg_GetInt32(argc, args, 2), &result);
}

void F_BufferSeek(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    RValue_SetReal(&result, double(buffer->Seek(Arg_GetInt32(argc, args, 1), Arg_GetInt64(argc, args, 2))));
}


void F_BufferSaveExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    buffer->Save(Arg_GetString(argc, args, 1), Arg_GetInt64(argc, args, 2), Arg_GetInt64(argc, args, 3));
}

// The file is loaded before a slot is taken, so a failed load leaves the table untouched. Until
// Buffer_SetSlot the buffer belongs to this function, and each early return has to delete it.
// Failure gives the plain number -1, not a reference.
void F_BufferLoad(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    const char* name = Arg_GetString(argc, args, 0);
    auto* buffer = new IBuffer();
    if (buffer->Load(name, 0, -1, 0) == 0) {
        delete buffer;
        QV_DEBUG_LOG("ERROR!!! :: Failed to open file: %s for buffer_load()\n", name);
        return;
    }
    buffer->Seek(0, 0);
    const int32_t index = Buffer_AllocSlot();
    if (index < 0) {
        delete buffer;
        return;
    }
    Buffer_SetSlot(index, buffer);
    SetBufferRef(result, index);
}

void F_BufferLoadExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    // The fixed 0 and -1 are the two values that buffer_load_partial takes from the script; the
    // script's third argument goes to Load's last parameter in place of the fifth one there.
    buffer->Load(Arg_GetString(argc, args, 1), 0, -1, Arg_GetInt64(argc, args, 2));
}

void F_BufferLoadPartial(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    buffer->Load(Arg_GetString(argc, args, 1), Arg_GetInt64(argc, args, 2), Arg_GetInt64(argc, args, 3),
                 Arg_GetInt64(argc, args, 4));
}

void F_BufferCopy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    // One count serves both lookups, so the two indexes are checked against the same table size.
    const int32_t count = g_BufferTable.count;
    const int32_t from = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, count, nullptr, false, false);
    IBuffer* source = Buffer_Get(from);
    if (source == nullptr) {
        VM_Error("Illegal Source Buffer Index %d", from);
        return;
    }
    const int32_t to = Arg_GetRefChecked(argc, args, 3, REFTAG_BUFFER, count, nullptr, false, false);
    IBuffer* destination = Buffer_Get(to);
    if (destination == nullptr) {
        VM_Error("Illegal Destination Buffer Index %d", to);
        return;
    }
    // Pointers are compared, so a plain number and a reference that name the same slot also count
    // as the same buffer.
    if (source == destination) {
        VM_Error("Source and Destination buffers can't be the same");
        return;
    }
    source->Copy(Arg_GetInt64(argc, args, 1), Arg_GetInt64(argc, args, 2), destination, Arg_GetInt64(argc, args, 4),
                 true);
}

// Copies `blocks` runs of `size` bytes, run i starting at offset + i * stride on each side. With
// size 4, both offsets 0, source stride 16 and destination stride 4, run 2 reads bytes 32 to 35
// and writes 8 to 11, which packs one field out of 16-byte records. A position outside a buffer
// that does not wrap ends the whole copy, not just that run, and the bytes copied so far stay.
void F_BufferCopyStride(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    const int32_t from = Arg_GetInt32(argc, args, 0);
    IBuffer* source = Buffer_Get(from);
    if (source == nullptr) {
        VM_Error("Illegal Source Buffer Index %d", from);
        return;
    }
    const int64_t sourceSize = int64_t(source->BufferSize());
    int64_t sourceOffset = Arg_GetInt64(argc, args, 1);
    // A negative offset counts back from the end: -4 in a 100-byte buffer gives (-4 + 100) % 100 =
    // 96. The outer % is for exact multiples: -100 becomes 0 instead of 100, which would lie past
    // the end.
    if (sourceOffset < 0 && sourceSize > 0) sourceOffset = ((sourceOffset % sourceSize) + sourceSize) % sourceSize;
    const int64_t size = Arg_GetInt64(argc, args, 2);
    const int64_t sourceStride = Arg_GetInt64(argc, args, 3);
    const int64_t blocks = Arg_GetInt64(argc, args, 4);
    if (size < 0) {
        VM_Error("Size cannot be a negative number");
        return;
    }
    if (blocks < 0) {
        VM_Error("Count cannot be a negative number");
        return;
    }
    const int32_t to = Arg_GetInt32(argc, args, 5);
    IBuffer* destination = Buffer_Get(to);
    if (destination == nullptr) {
        VM_Error("Illegal Destination Buffer Index %d", to);
        return;
    }
    if (source == destination) {
        VM_Error("Source and Destination buffers can't be the same");
        return;
    }
    // Nothing to copy is not an error. Leaving here also means blocks - 1 below is at least 0.
    if (size == 0 || blocks == 0) return;
    int64_t destinationOffset = Arg_GetInt64(argc, args, 6);
    const int64_t destinationStride = Arg_GetInt64(argc, args, 7);
    // The same rule as for the source, measured against the destination's size before any growth
    // below.
    if (destinationOffset < 0 && destination->BufferSize() > 0) {
        const int64_t ds = int64_t(destination->BufferSize());
        destinationOffset = ((destinationOffset % ds) + ds) % ds;
    }
    if (destination->BufferType() == eBufferKind_Grow) {
        // 128-bit so that hostile strides cannot wrap the product.
        const __int128 last = __int128(destinationOffset) + __int128(blocks - 1) * destinationStride;
        // The larger start is used because a negative stride makes the first run reach furthest:
        // offset 10, stride -4 and 3 runs of 4 bytes give last = 2 and need = max(10, 2) + 4 = 14.
        // If need is above kBufferMaxSize the buffer is not grown, and the copy stops at its
        // current end.
        const __int128 need = std::max<__int128>(destinationOffset, last) + size;
        if (need > int64_t(destination->BufferSize()) && need <= kBufferMaxSize) destination->Resize(int64_t(need));
    }
    // Sizes and data pointers are taken after the Resize above, since growing changes the size and
    // may move the block.
    const int64_t ss = int64_t(source->BufferSize());
    const int64_t ds = int64_t(destination->BufferSize());
    if (ss <= 0 || ds <= 0) return;
    const bool sourceWraps = source->BufferType() == eBufferKind_Wrap;
    const bool destinationWraps = destination->BufferType() == eBufferKind_Wrap;
    // Two wrap buffers never end the walk: it stops after as many bytes as
    // the largest buffer holds.
    int64_t budget = kBufferMaxSize;
    const uint8_t* s = source->DataBlock();
    uint8_t* d = destination->DataBlock();
    for (int64_t i = 0; i < blocks; ++i) {
        for (int64_t j = 0; j < size; ++j) {
            // The position is worked out afresh for each byte in 128 bits, so large strides can't
            // overflow before the range test.
            __int128 sp = __int128(sourceOffset) + __int128(i) * sourceStride + j;
            __int128 dp = __int128(destinationOffset) + __int128(i) * destinationStride + j;
            if (sp < 0 || sp >= ss) {
                if (!sourceWraps) return;
                sp %= ss;
                // % keeps the sign of its left side: -3 % 10 is -3, and adding 10 gives position
                // 7.
                if (sp < 0) sp += ss;
            }
            if (dp < 0 || dp >= ds) {
                if (!destinationWraps) return;
                dp %= ds;
                if (dp < 0) dp += ds;
            }
            if (budget-- <= 0) return;
            d[int64_t(dp)] = s[int64_t(sp)];
            // UpdateUsed takes an end position, so writing byte 9 reports 10.
            destination->UpdateUsed(int64_t(dp) + 1);
        }
    }
}

// Answers false for a value that can't be an index and for an index without a buffer, and does not
// go through BufferArg, which would raise an error for the very case the script is asking about.
void F_BufferExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&result, false);
    const RValue* v = ArgValue(argc, args, 0);
    if (!IsIndexKind(v)) return;
    int32_t index;
    if (RValue_GetKind(v) == VALUE_REF) {
        // The upper 32 bits of a reference hold its type tag and the lower 32 its index. Without
        // this test a reference to some other resource would count as a buffer with the same
        // index.
        if (uint32_t(uint64_t(v->v64) >> 32) != REFTAG_BUFFER) return;
        index = v->v32;
    } else {
        index = RValue_ToInt32(v);
    }
    RValue_SetBool(&result, Buffer_Get(index) != nullptr);
}

// One body for both queries, with the choice fixed at compile time. An index without a buffer
// leaves -1 and does not raise the "Illegal Buffer Index" error that BufferArg gives.
template <bool kAlignment> void BufferGetTypeOrAlignment(RValue& result, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!IsIndexKind(ArgValue(argc, args, 0))) return;
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    if (IBuffer* buffer = Buffer_Get(index); buffer != nullptr)
        RValue_SetReal(&result, kAlignment ? buffer->Alignment() : buffer->BufferType());
}

void F_BufferGetType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    BufferGetTypeOrAlignment<false>(result, argc, args);
}

void F_BufferGetAlignment(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    BufferGetTypeOrAlignment<true>(result, argc, args);
}

void F_BufferFill(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    // The script passes offset, type, value, size, but Fill takes the size second, so argument 4
    // comes ahead of 2 and 3.
    buffer->Fill(Arg_GetInt64(argc, args, 1), Arg_GetInt64(argc, args, 4), Arg_GetInt32(argc, args, 2),
                 ArgValue(argc, args, 3), -1, true);
}

void F_BufferGetSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr) RValue_SetReal(&result, double(buffer->BufferSize()));
}

void F_BufferTell(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr) RValue_SetReal(&result, double(buffer->Position()));
}

void F_BufferResize(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr) buffer->Resize(Arg_GetInt64(argc, args, 1));
}

// buffer_md5, buffer_sha1, buffer_crc32 and buffer_base64_encode: a text
// made from a range (buffer, offset, size) of the buffer.
template <void (IBuffer::*Method)(RValue*, int64_t, int64_t)>
void F_BufferRangeText(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The method is a template argument, so each instantiation has the plain builtin signature
    // that Function_Add takes, and a further range function needs only a registration line.
    // Without a buffer the result is not touched.
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr)
        (buffer->*Method)(&result, Arg_GetInt64(argc, args, 1), Arg_GetInt64(argc, args, 2));
}

void F_BufferBase64Decode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetBufferRef(result, -1);
    // Starts as an empty grow buffer because the decoded length is not worked out here beforehand.
    auto* buffer = new IBuffer(0, eBufferKind_Grow, 1);
    // A return of 0 counts as failure. The script then gets a reference with index -1, where
    // F_BufferLoad gives a plain number. As there, the buffer has to be deleted on every path that
    // does not reach Buffer_SetSlot.
    if (buffer->Base64Decode(Arg_GetString(argc, args, 0), 0, -1) == 0) {
        delete buffer;
        return;
    }
    const int32_t index = Buffer_AllocSlot();
    if (index < 0) {
        delete buffer;
        return;
    }
    Buffer_SetSlot(index, buffer);
    SetBufferRef(result, index);
}

void F_BufferBase64DecodeExt(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr)
        buffer->Base64Decode(Arg_GetString(argc, args, 1), Arg_GetInt64(argc, args, 2), -1);
}

void F_BufferSizeof(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, Buffer_TypeSize(Arg_GetInt32(argc, args, 0)));
}

// Gives the script a raw pointer to the data. It takes no hold on the buffer, so the pointer is
// good only while the buffer exists and keeps this block.
void F_BufferGetAddress(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    RValue_Free(&result);
    // Cleared first so that no old bits remain beside the pointer where pointers are narrower than
    // 64 bits.
    result.v64 = 0;
    result.ptr = buffer->DataBlock();
    result.flags = 0;
    result.kind = VALUE_PTR;
}

void F_BufferGetUsedSize(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (IBuffer* buffer = BufferArg(argc, args, 0); buffer != nullptr) RValue_SetReal(&result, double(buffer->UsedSize()));
}

void F_BufferSetUsedSize(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IBuffer* buffer = BufferArg(argc, args, 0);
    if (buffer == nullptr) return;
    const int64_t size = Arg_GetInt64(argc, args, 1);
    if (size < 0) {
        // Clamped before the cast because the message prints 32 bits: a size below that range
        // shows as INT32_MIN, not as a wrapped number.
        VM_Error("Illegal size passed to buffer_set_used_size %d", int32_t(std::max<int64_t>(size, INT32_MIN)));
        return;
    }
    buffer->RaiseUsedSize(size);
}

// New buffer of a source's type and alignment over a block (taken over, or
// copied for a fast buffer) → its reference, index -1 when none.
void BlockToBuffer(RValue& result, IBuffer* source, uint8_t* block, int64_t length)
{
    // The result is left alone here, so the -1 reference set by the caller stands. A block that
    // came with no length still has to be freed.
    if (block == nullptr || length <= 0) {
        if (block != nullptr) QV_FREE(block);
        return;
    }
    const int32_t index = Buffer_CreateFromMemory(block, length, true, source->BufferType(), source->Alignment());
    // For the other types the new buffer owns the block, and freeing it here would leave that
    // buffer pointing at released memory.
    if (source->BufferType() == eBufferKind_Fast) QV_FREE(block);
    if (index >= 0 && Buffer_Get(index) != nullptr) SetBufferRef(result, index);
}

void F_BufferCompress(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetBufferRef(result, -1);
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
        VM_Error("Error in buffer_compress(): Illegal Buffer Index");
        return;
    }
    int64_t length = 0;
    // The block is handed to BlockToBuffer, which frees it or passes it on, so it must not be used
    // or freed after that call.
    uint8_t* block = buffer->Compress(Arg_GetInt64(argc, args, 1), Arg_GetInt64(argc, args, 2), &length);
    BlockToBuffer(result, buffer, block, length);
}

void F_BufferDecompress(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetBufferRef(result, -1);
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    IBuffer* buffer = Buffer_Get(index);
    if (buffer == nullptr) {
        VM_Error("Error in buffer_decompress(): Illegal Buffer Index");
        return;
    }
    int64_t length = 0;
    // Unlike Compress, Decompress takes no offset or size from the script.
    uint8_t* block = buffer->Decompress(&length);
    BlockToBuffer(result, buffer, block, length);
}

// Builtins served by the graphics layer through g_BufferGraphicsHooks.
template <int kSlot> void F_GraphicsHook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // The slot is read at each call, so the hooks can be installed or replaced after the builtins
    // have been registered.
    BuiltinImpl impl = g_BufferGraphicsHooks.impl[kSlot];
    if (impl != nullptr) impl(result, self, other, argc, args);
    else VM_Error("%s: no graphics device to read or write", kBufferGraphicsNames[kSlot]);
}

} // namespace

// A buffer that others still hold is kept and reported. A queued asynchronous load counts as one
// holder until it completes, so two pending loads give "in use by 2 others".
void F_BufferDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_BUFFER, g_BufferTable.count, nullptr, false, false);
    int32_t holders = 0;
    // The message waits until the table is released: a script exception
    // must not leave it held.
    BufferTable_Lock();
    // Lookup, holder test and release happen under one lock, so the slot can't change hands
    // between them. An index without a buffer does nothing here.
    if (IBuffer* buffer = Buffer_Get(index); buffer != nullptr) {
        if (buffer->refCount > 0) holders = buffer->refCount;
        else Buffer_FreeSlot(index);
    }
    BufferTable_Unlock();
    if (holders > 0) VM_Error("Cannot delete buffer, it's in use by %d others", holders);
}

void F_BufferSave(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    int32_t index = -1;
    IBuffer* buffer = BufferArg(argc, args, 0, &index);
    if (buffer == nullptr) return;
    // The same call as buffer_save_ext makes, with offset 0 and size -1.
    buffer->Save(Arg_GetString(argc, args, 1), 0, -1);
}

// Ties each script name to its function and argument count. The count includes the buffer itself:
// F_BufferPoke reads arguments 0 to 3 and is registered with 4. Keep the two in step when a
// function gains an argument.
void Buffer_RegisterBuiltins()
{
    Function_Add("buffer_create", F_BufferCreate, 3);
    Function_Add("buffer_delete", F_BufferDelete, 1);
    Function_Add("buffer_write", F_BufferWrite, 3);
    Function_Add("buffer_read", F_BufferRead, 2);
    Function_Add("buffer_poke", F_BufferPoke, 4);
    Function_Add("buffer_peek", F_BufferPeek, 3);
    Function_Add("buffer_seek", F_BufferSeek, 3);
    Function_Add("buffer_save", F_BufferSave, 2);
    Function_Add("buffer_save_ext", F_BufferSaveExt, 4);
    Function_Add("buffer_load", F_BufferLoad, 1);
    Function_Add("buffer_load_ext", F_BufferLoadExt, 3);
    Function_Add("buffer_load_partial", F_BufferLoadPartial, 5);
    Function_Add("buffer_save_async", F_BufferSaveAsync, 4);
    Function_Add("buffer_load_async", F_BufferLoadAsync, 4);
    Function_Add("buffer_async_group_begin", F_BufferAsyncGroupBegin, 1);
    Function_Add("buffer_async_group_end", F_BufferAsyncGroupEnd, 0);
    Function_Add("buffer_async_group_option", F_BufferAsyncGroupOption, 2);
    Function_Add("buffer_copy", F_BufferCopy, 5);
    Function_Add("buffer_copy_stride", F_BufferCopyStride, 8);
    Function_Add("buffer_exists", F_BufferExists, 1);
    Function_Add("buffer_get_type", F_BufferGetType, 1);
    Function_Add("buffer_get_alignment", F_BufferGetAlignment, 1);
    Function_Add("buffer_fill", F_BufferFill, 5);
    Function_Add("buffer_get_size", F_BufferGetSize, 1);
    Function_Add("buffer_tell", F_BufferTell, 1);
    Function_Add("buffer_resize", F_BufferResize, 2);
    Function_Add("buffer_md5", F_BufferRangeText<&IBuffer::MD5>, 3);
    Function_Add("buffer_sha1", F_BufferRangeText<&IBuffer::SHA1>, 3);
    Function_Add("buffer_crc32", F_BufferRangeText<&IBuffer::CRC32>, 3);
    Function_Add("buffer_base64_encode", F_BufferRangeText<&IBuffer::Base64Encode>, 3);
    Function_Add("buffer_base64_decode", F_BufferBase64Decode, 1);
    Function_Add("buffer_base64_decode_ext", F_BufferBase64DecodeExt, 3);
    Function_Add("buffer_sizeof", F_BufferSizeof, 1);
    Function_Add("buffer_get_address", F_BufferGetAddress, 1);
    // The template argument is the slot in the hook table and also picks the name shown in the
    // error, so it has to match the script name on the same line.
    Function_Add("buffer_get_surface", F_GraphicsHook<eBufferGfx_GetSurface>, 3);
    Function_Add("buffer_get_surface_depth", F_GraphicsHook<eBufferGfx_GetSurfaceDepth>, 3);
    Function_Add("buffer_set_surface", F_GraphicsHook<eBufferGfx_SetSurface>, 3);
    Function_Add("buffer_set_surface_depth", F_GraphicsHook<eBufferGfx_SetSurfaceDepth>, 3);
    Function_Add("buffer_get_used_size", F_BufferGetUsedSize, 1);
    Function_Add("buffer_set_used_size", F_BufferSetUsedSize, 2);
    Function_Add("buffer_create_from_vertex_buffer", F_GraphicsHook<eBufferGfx_CreateFromVertexBuffer>, 3);
    Function_Add("buffer_create_from_vertex_buffer_ext", F_GraphicsHook<eBufferGfx_CreateFromVertexBufferExt>, 5);
    Function_Add("buffer_copy_from_vertex_buffer", F_GraphicsHook<eBufferGfx_CopyFromVertexBuffer>, 5);
    Function_Add("buffer_compress", F_BufferCompress, 3);
    Function_Add("buffer_decompress", F_BufferDecompress, 1);
}
