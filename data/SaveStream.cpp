/*
 * Passes 32-bit values through one signed integer item, so the unsigned and float forms only
 * reinterpret the same four bytes. Reads must follow the order of the writes, because the stream
 * carries no type marks.
 */
#include "data/SaveStream.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "data/IBuffer.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"

namespace SaveStream {

bool WriteS32(IBuffer* b, int32_t v)
{
    // A double holds every int32 exactly, so nothing is lost on the way.
    const RValue r = RValue_MakeReal(double(v));
    return b && b->Write(eBuffer_S32, &r) == 0;
}

bool WriteU32(IBuffer* b, uint32_t v) { return WriteS32(b, int32_t(v)); }

bool WriteF32(IBuffer* b, float v)
{
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return WriteS32(b, bits);
}

bool WriteString(IBuffer* b, const char* text) { return b && b->WriteString(text ? text : "\x04") == 0; }

bool ReadS32(IBuffer* b, int32_t* out)
{
    RValue r;
    if (!b || b->Read(eBuffer_S32, &r) != 0) return false;
    *out = RValue_ToInt32(&r);
    return true;
}

bool ReadU32(IBuffer* b, uint32_t* out)
{
    int32_t v;
    if (!ReadS32(b, &v)) return false;
    *out = uint32_t(v);
    return true;
}

bool ReadF32(IBuffer* b, float* out)
{
    int32_t bits;
    if (!ReadS32(b, &bits)) return false;
    std::memcpy(out, &bits, sizeof *out);
    return true;
}

bool ReadCount(IBuffer* b, int64_t entryBytes, int32_t* n)
{
    // ReadS32 goes first because it also rejects a null buffer. The product is taken in 64 bits:
    // with 12 bytes left and 4 per entry, a count of 3 passes and 4 fails.
    return ReadS32(b, n) && *n >= 0 && int64_t(*n) * entryBytes <= b->BytesRemaining();
}


char* ReadString(IBuffer* b)
{
    char* text = b ? b->ReadString() : nullptr;
    // A text that ran to the end of the data had no terminator.
    if (text != nullptr && b->Position() > b->BufferSize()) {
        QV_FREE(text);
        return nullptr;
    }
    return text;
}

} // namespace SaveStream
