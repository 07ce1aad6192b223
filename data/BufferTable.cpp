/*
 * Maps integer indices to buffers through an array of chunks that are added but never moved or
 * freed. Creating a buffer first reserves a slot with a marker value, then builds the buffer and
 * stores it over the marker. Lookups take no lock: they rely on the chunk pointer being published
 * before the count that makes it reachable. Changes to slots run under one recursive lock, and the
 * table deletes the buffers it holds.
 */
#include "data/BufferTable.h"

#include <algorithm>
#include <bit>
#include <new>
#include <cstring>
#include <mutex>

#include "Platform/MemoryManager.h"
#include "vm/Error.h"

BufferTable g_BufferTable;

namespace {
// Recursive, so a thread holding it through BufferTable_Lock can still call the functions here
// that lock it themselves.
std::recursive_mutex g_TableLock;
// Slots handed out but not yet filled.
constexpr uintptr_t kReserved = 1;

// Chunk 0 holds slots [0, 32); chunk k >= 1 holds [32 << (k - 1), 32 << k),
// so the capacity doubles with every chunk and tops out at 1 << 30.
constexpr int32_t kFirstChunk = 32;
constexpr int32_t kChunks = 26;
using Slot = std::atomic<IBuffer*>;
std::atomic<Slot*> g_Chunks[kChunks];

// Index 100 gives 100 / 32 = 3, two bits wide, so chunk 2, which starts at 64; the slot is number
// 36 in it. Indices below 32 give 0.
int32_t ChunkOf(uint32_t index) { return int32_t(std::bit_width(index / kFirstChunk)); }
uint32_t ChunkStart(int32_t chunk) { return chunk == 0 ? 0 : uint32_t(kFirstChunk) << (chunk - 1); }

// The slot of an index below the count.
Slot& SlotAt(int32_t index)
{
    // The caller must have checked the index against the count, since a chunk beyond it is still
    // null.
    const int32_t chunk = ChunkOf(uint32_t(index));
    return g_Chunks[chunk].load(std::memory_order_acquire)[uint32_t(index) - ChunkStart(chunk)];
}
} // namespace

IBuffer* Buffer_Get(int64_t index)
{
    // The check is made on the 64-bit value, so the later narrowing cannot turn a huge index into
    // a valid one.
    if (index < 0 || index >= g_BufferTable.count.load(std::memory_order_acquire)) return nullptr;
    IBuffer* b = SlotAt(int32_t(index)).load(std::memory_order_acquire);
    return reinterpret_cast<uintptr_t>(b) == kReserved ? nullptr : b;
}

void BufferTable_Lock() { g_TableLock.lock(); }
void BufferTable_Unlock() { g_TableLock.unlock(); }

namespace {
int32_t g_FailSlots = 0;
} // namespace

void BufferTable_FailSlotsForTests(int32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    g_FailSlots = count;
}

int32_t Buffer_AllocSlot()
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    if (g_FailSlots > 0) {
        --g_FailSlots;
        return -1;
    }
    const int32_t old = g_BufferTable.count.load(std::memory_order_relaxed);
    // The lowest empty slot wins, so indices of deleted buffers are reused. Reserved slots are not
    // null and are passed over.
    for (int32_t i = 0; i < old; ++i) {
        Slot& slot = SlotAt(i);
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            slot.store(reinterpret_cast<IBuffer*>(kReserved), std::memory_order_release);
            return i;
        }
    }
    // The count always sits on a chunk boundary, so it is also the first index of the next chunk:
    // 32 leads to chunk 1 with 32 slots, 64 to chunk 2 with 64.
    const int32_t chunk = old == 0 ? 0 : ChunkOf(uint32_t(old));
    if (chunk >= kChunks) return -1;
    const int32_t length = chunk == 0 ? kFirstChunk : int32_t(ChunkStart(chunk));
    auto* slots = static_cast<Slot*>(QV_ALLOC(size_t(length) * sizeof(Slot)));
    if (slots == nullptr) return -1;
    for (int32_t i = 0; i < length; ++i) new (&slots[i]) Slot(nullptr);
    // The first new slot is reserved before other threads can see the chunk, so relaxed order is
    // enough.
    slots[0].store(reinterpret_cast<IBuffer*>(kReserved), std::memory_order_relaxed);
    // The chunk is in place before the count lets readers reach it.
    g_Chunks[chunk].store(slots, std::memory_order_release);
    g_BufferTable.count.store(old + length, std::memory_order_release);
    return old;
}

// Storing null gives a reservation back. A previous buffer in the slot is not deleted, and one
// given with an index outside the table is destroyed.
void Buffer_SetSlot(int32_t index, IBuffer* buffer)
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    if (index >= 0 && index < g_BufferTable.count.load(std::memory_order_relaxed))
        SlotAt(index).store(buffer, std::memory_order_release);
    else delete buffer;
}

namespace {
void DeleteSlot(int32_t index)
{
    // The slot is emptied before the destructor runs, so a lookup meanwhile finds null. A
    // reservation is cleared without a delete, as its marker is no real pointer.
    IBuffer* b = SlotAt(index).exchange(nullptr, std::memory_order_acq_rel);
    if (b != nullptr && reinterpret_cast<uintptr_t>(b) != kReserved) delete b;
}
} // namespace

bool Buffer_FreeSlot(int32_t index)
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    if (index < 0 || index >= g_BufferTable.count.load(std::memory_order_relaxed)) return false;
    IBuffer* b = SlotAt(index).load(std::memory_order_relaxed);
    if (b != nullptr && reinterpret_cast<uintptr_t>(b) != kReserved && b->refCount > 0) {
        // A texture page still reads it.
        VM_Error("Cannot delete buffer, it's in use by %d others", b->refCount);
        return false;
    }
    // An empty slot inside the table also counts as success.
    DeleteSlot(index);
    return true;
}

void Buffer_DeleteAll()
{
    std::lock_guard<std::recursive_mutex> lock(g_TableLock);
    const int32_t count = g_BufferTable.count.load(std::memory_order_relaxed);
    // Reference counts are not consulted. The count and chunks stay, so the slots can be handed
    // out again.
    for (int32_t i = 0; i < count; ++i) DeleteSlot(i);
}

uint64_t Buffer_CopyOut(uint8_t* dest, uint64_t destLength, const uint8_t* data, uint64_t size, int64_t offset,
                        int64_t length, bool wrap)
{
    if (!dest || !data || size == 0 || destLength == 0) return 0;
    uint64_t want = length < 0 ? size : uint64_t(length);
    want = std::min(want, destLength);
    if (!wrap) {
        // With size 10, offset 8 and length 5, only 2 bytes are copied; an offset past the end
        // copies none.
        const uint64_t start = offset < 0 ? 0 : std::min<uint64_t>(uint64_t(offset), size);
        const uint64_t n = std::min(want, size - start);
        memcpy(dest, data + start, n);
        return n;
    }
    int64_t start = offset % int64_t(size);
    if (start < 0) start += int64_t(size);
    uint64_t done = 0;
    // A length above the size repeats the data: size 10, offset -3 and length 15 start at 7 and
    // copy 3, 10 and 2 bytes.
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
        // Releases the reservation; the index returned below then names an empty slot, for which
        // Buffer_Get gives null.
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
        // The bytes are already in place and no write moves the used mark, so it is set here.
        buffer->UpdateUsed(size);
    }
    Buffer_SetSlot(index, buffer);
    return index;
}
