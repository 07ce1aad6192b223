#include "data/BufferTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/MemoryManager.h"
#include "vm/Error.h"

BufferTable g_BufferTable = {nullptr, 0};

namespace {
std::recursive_mutex g_TableLock;
// Slots handed out but not yet filled.
constexpr uintptr_t kReserved = 1;
}

IBuffer* Buffer_Get(int64_t index)
{
    if (index < 0 || index >= g_BufferTable.count) return nullptr;
    IBuffer* b = g_BufferTable.slots[index];
    return reinterpret_cast<uintptr_t>(b) == kReserved ? nullptr : b;
}

void BufferTable_Lock() { g_TableLock.lock(); }
void BufferTable_Unlock() { g_TableLock.unlock(); }

int32_t Buffer_AllocSlot()
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    for (int32_t i = 0; i < g_BufferTable.count; ++i)
        if (!g_BufferTable.slots[i]) {
            g_BufferTable.slots[i] = reinterpret_cast<IBuffer*>(kReserved);
            return i;
        }
    const int32_t old = g_BufferTable.count;
    if (old > (1 << 29)) return -1;
    const int32_t grown = old ? old * 2 : 32;
    auto* slots = static_cast<IBuffer**>(QV_REALLOC(g_BufferTable.slots, uint64_t(grown) * sizeof(IBuffer*)));
    if (!slots) return -1;
    std::fill(slots + old, slots + grown, nullptr);
    g_BufferTable.slots = slots;
    g_BufferTable.count = grown;
    slots[old] = reinterpret_cast<IBuffer*>(kReserved);
    return old;
}

void Buffer_SetSlot(int32_t index, IBuffer* buffer)
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    if (index >= 0 && index < g_BufferTable.count) g_BufferTable.slots[index] = buffer;
    else delete buffer;
}

namespace {
void DeleteSlot(int32_t index)
{
    IBuffer* b = g_BufferTable.slots[index];
    g_BufferTable.slots[index] = nullptr;
    if (reinterpret_cast<uintptr_t>(b) != kReserved) delete b;
}
} // namespace

bool Buffer_FreeSlot(int32_t index)
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    if (index < 0 || index >= g_BufferTable.count) return false;
    IBuffer* b = g_BufferTable.slots[index];
    if (b != nullptr && reinterpret_cast<uintptr_t>(b) != kReserved && b->refCount > 0) {
        // A texture page still reads it.
        VM_Error("Cannot delete buffer, it's in use by %d others", b->refCount);
        return false;
    }
    DeleteSlot(index);
    return true;
}

void Buffer_DeleteAll()
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    for (int32_t i = 0; i < g_BufferTable.count; ++i) DeleteSlot(i);
}

uint64_t Buffer_CopyOut(uint8_t* dest, uint64_t destLength, const uint8_t* data, uint64_t size, int64_t offset,
                        int64_t length, bool wrap)
{
    if (!dest || !data || size == 0 || destLength == 0) return 0;
    uint64_t want = length < 0 ? size : uint64_t(length);
    want = std::min(want, destLength);
    if (!wrap) {
        const uint64_t start = offset < 0 ? 0 : std::min<uint64_t>(uint64_t(offset), size);
        const uint64_t n = std::min(want, size - start);
        memcpy(dest, data + start, n);
        return n;
    }
    int64_t start = offset % int64_t(size);
    if (start < 0) start += int64_t(size);
    uint64_t done = 0;
    while (done < want) {
        const uint64_t n = std::min(want - done, size - uint64_t(start));
        memcpy(dest + done, data + start, n);
        done += n;
        start = 0;
    }
    return done;
}

int32_t Buffer_Create(int64_t size, int32_t type, int32_t alignment)
{
    const int32_t index = Buffer_AllocSlot();
    if (index < 0) return index;
    IBuffer* buffer = nullptr;
    switch (type) {
    case eBufferKind_Fixed:
    case eBufferKind_Grow:
    case eBufferKind_Wrap:
    case eBufferKind_VBuffer: buffer = new IBuffer(size, type, alignment); break;
    case eBufferKind_Fast: buffer = new CFastBuffer(size, alignment); break;
    default:
        Buffer_SetSlot(index, nullptr);
        VM_Error("Unknown buffer type, should be one of buffer_fixed, buffer_grow, buffer_wrap, buffer_fast, "
                 "buffer_vbuffer");
        return index;
    }
    Buffer_SetSlot(index, buffer);
    return index;
}

int32_t Buffer_CreateFromMemory(void* memory, int64_t size, bool owns, int32_t type, int32_t alignment)
{
    const int32_t index = Buffer_AllocSlot();
    if (index < 0) return index;
    IBuffer* buffer;
    if (type == eBufferKind_Fast) {
        buffer = new CFastBuffer(size, alignment);
        buffer->WriteArray(eBuffer_U8, memory, size);
    } else {
        buffer = new IBuffer();
        buffer->InitOverMemory(memory, size, type, alignment, owns);
        buffer->UpdateUsed(size);
    }
    Buffer_SetSlot(index, buffer);
    return index;
}
