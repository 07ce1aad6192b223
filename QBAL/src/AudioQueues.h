// Buffer sounds (sound assets made at run time from PCM bytes) and play
// queues (chains of such pieces played one after another on one voice),
// with the events through which finished pieces go back to the engine.
#pragma once

#include "QBAL/src/QBAL.h"

#include <cstdint>

// PCM description: format code 1 is unsigned 8-bit, any other signed
// 16-bit; channel code 1 is stereo, any other mono.
//
// A buffer sound keeps its own copy of the bytes: the engine may resize or
// delete its buffer at once. Ids are 100000 + slot, queues 200000 + slot;
// each table holds at most kQbalMaxRuntimeAssets entries so that ids stay
// inside their own range.
constexpr int32_t kQbalMaxRuntimeAssets = 100000;

AudioResult QBAL_BufferSoundCreate(const uint8_t* data, int32_t bufferHandle, int32_t formatCode, int32_t rate,
                                   int32_t offset, int32_t length, int32_t channelCode, int32_t* outId);
AudioResult QBAL_BufferSoundFree(int32_t id, int32_t* outBufferHandle);

struct AudioQueueEvent {
    int32_t queueId;
    int32_t bufferHandle; // -1: the piece matched no buffer sound
    int32_t freed;        // 1: the queue was being freed
};
static_assert(sizeof(AudioQueueEvent) == 12, "three 32-bit words");

AudioResult QBAL_QueueCreate(int32_t formatCode, int32_t rate, int32_t channelCode, uint8_t events, int32_t* outId);
AudioResult QBAL_QueueBuffer(int32_t queueId, const uint8_t* data, int32_t bufferHandle, int32_t offset,
                             int32_t length, int32_t* outInstance);
AudioResult QBAL_QueueGetNumBuffers(int32_t queueId, int32_t* out);
AudioResult QBAL_QueueFree(int32_t queueId);
AudioResult QBAL_QueueGetNumEvents(int32_t* out);
// Copies every waiting event, oldest first, and empties the list.
AudioResult QBAL_QueueGetEvents(AudioQueueEvent* out);
