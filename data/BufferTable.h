// The table of script-visible binary buffers: a slot index names a buffer
// while it is inside the table and not empty. Slots live in chunks that
// never move once made (each new chunk doubles the capacity), so a lookup on
// one thread is safe while another thread grows the table; adding and
// removing buffers take the table's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "data/IBuffer.h"

struct BufferTable {
    // Slots in use so far (the capacity of the chunks made).
    std::atomic<int32_t> count{0};
};
extern BufferTable g_BufferTable;

// The buffer of a slot, or null (also for a slot reserved but not filled).
IBuffer* Buffer_Get(int64_t index);
// A free slot index (the table grows when none is free), reserved by
// storing the buffer; -1 when the table cannot grow.
int32_t Buffer_AllocSlot();
// Puts a buffer into a slot reserved by Buffer_AllocSlot; the table owns it.
void Buffer_SetSlot(int32_t index, IBuffer* buffer);
// Destroys the buffer of a slot and empties it. A buffer that others still
// hold (reference count above 0) stays: "Cannot delete buffer, it's in use
// by %d others" and false.
bool Buffer_FreeSlot(int32_t index);
// Destroys every buffer, held or not, and empties every slot (shutdown,
// game change).
void Buffer_DeleteAll();

// A new buffer of a type (0 fixed, 1 grow, 2 wrap, 3 fast, 4 vbuffer) in a
// new slot → its index; an unknown type reports and leaves the slot empty.
int32_t Buffer_Create(int64_t size, int32_t type, int32_t alignment);
// A buffer over memory (engine allocator; taken over when `owns`), or for
// type 3 a fast buffer holding a copy; the used size is the size.
int32_t Buffer_CreateFromMemory(void* memory, int64_t size, bool owns, int32_t type, int32_t alignment);

void BufferTable_Lock();
void BufferTable_Unlock();
// Tests: the next `count` slot allocations fail as when the table cannot
// grow.
void BufferTable_FailSlotsForTests(int32_t count);

// Copies up to `length` bytes (-1: all) from `offset` of a buffer's data
// into dest, never more than destLength. Without wrap the offset is clamped
// into the data and the length cut at its end; with wrap the offset is
// taken modulo the size and the copy runs around the end. Returns the bytes
// copied.
uint64_t Buffer_CopyOut(uint8_t* dest, uint64_t destLength, const uint8_t* data, uint64_t size, int64_t offset,
                        int64_t length, bool wrap);
