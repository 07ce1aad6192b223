// Buffer sounds and play queues: sounds made from the bytes of script
// buffers, and queues that play such pieces one after another. A buffer
// stays in use (buffer_delete refuses it) while a buffer sound made from it
// lives or a piece of it is queued; the library hands each piece back once,
// as an Audio Playback event.
#include <cinttypes>
#include <vector>

#include "Platform/OutputChannel.h"
#include "QBAL/src/AudioQueues.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/SoundBuiltins.h"
#include "data/AsyncRequest.h"
#include "data/BufferTable.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"

namespace {

#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Takes back one reference added when a buffer sound was made or a piece was queued. A negative
// handle, or one with no buffer behind it, does nothing; a count that falls below zero is logged.
void Release(int32_t handle)
{
    IBuffer* b = handle >= 0 ? Buffer_Get(handle) : nullptr;
    if (b == nullptr) return;
    if (--b->refCount < 0) g_DebugOutput.Output("Decrementing buffer ref count to less than zero\n");
}

// The checks both builtins make of a piece of a buffer, in their order;
// `what` names the builtin in the texts. The sizes are compared in 64 bits
// with the length known positive, so no sum can wrap.
IBuffer* CheckedPiece(const char* what, int32_t index, int32_t offset, int32_t length, bool sound, int32_t format,
                      int32_t rate, int32_t channels)
{
    // The index is tested before the lookup, so a negative one gets the same error text as an
    // unknown buffer.
    IBuffer* b = index >= 0 ? Buffer_Get(index) : nullptr;
    if (b == nullptr) {
        Audio_ReportError("%s: invalid buffer id: %d\n", what, index);
        return nullptr;
    }
    if (b->BufferType() == eBufferKind_Grow) {
        Audio_ReportError("%s: unsupported buffer type (buffer_grow)\n", what);
        return nullptr;
    }
    if (b->UsedSize() == 0) {
        Audio_ReportError("%s: buffer with index %d is empty\n", what, index);
        return nullptr;
    }
    // Format, rate and channels are checked only for buffer sounds. audio_queue_sound passes zeros
    // for them, since its queue was given these settings when it was created.
    if (sound && format != 1 && format != 4) {
        Audio_ReportError("%s: unsupported format (use buffer_u8 or buffer_s16)\n", what);
        return nullptr;
    }
    if (sound && (rate < 8000 || rate > 48000)) {
        Audio_ReportError("%s: unsupported sample rate (use a value between 8kHz and 48kHz)\n", what);
        return nullptr;
    }
    if (offset < 0) {
        Audio_ReportError("%s: offset cannot be a negative value\n", what);
        return nullptr;
    }
    if (length <= 0) {
        Audio_ReportError("%s: length must be greater than zero\n", what);
        return nullptr;
    }
    // The piece must fit both the bytes written so far and the allocated size. With 100 bytes
    // used, offset 60 and length 40 pass, and length 41 is refused.
    if (b->UsedSize() < uint64_t(offset) + uint64_t(length) || b->BufferSize() < uint64_t(offset) + uint64_t(length)) {
        if (sound)
            Audio_ReportError("%s: not enough data in buffer to create sound with offset %d length %d\n", what, offset,
                              length);
        else
            Audio_ReportError("%s: not enough data in buffer to queue sound with offset %d and length %d\n", what,
                              offset, length);
        return nullptr;
    }
    // The cast turns a negative number into a very large one, so a single comparison leaves just
    // 0, 1 and 2.
    if (sound && uint32_t(channels) >= 3) {
        Audio_ReportError("%s: channels should be audio_mono, audio_stereo, or audio_3d\n", what);
        return nullptr;
    }
    return b;
}

BUILTIN(F_AudioCreateBufferSound)
{
    const int32_t index = Arg_GetInt32(argc, args, 0), format = Arg_GetInt32(argc, args, 1);
    const int32_t rate = Arg_GetInt32(argc, args, 2), offset = Arg_GetInt32(argc, args, 3);
    const int32_t length = Arg_GetInt32(argc, args, 4), channels = Arg_GetInt32(argc, args, 5);
    RValue_SetRef(&result, REFTAG_SOUND, -1);
    if (!Audio_Guard("Audio_BufferSoundCreate")) return;
    IBuffer* b = CheckedPiece("audio_create_buffer_sound", index, offset, length, true, format, rate, channels);
    if (b == nullptr) return;
    int32_t id = -1;
    // The buffer's index goes along as a handle, which the library gives back when the sound is
    // freed. CheckedPiece has let only formats 1 and 4 through, so the choice between 1 and 2
    // needs no third case.
    Audio_CheckError(QBAL_BufferSoundCreate(b->DataBlock(), index, format == 1 ? 1 : 2, rate, offset, length, channels,
                                            &id));
    // The reference is taken only if a sound was really made; otherwise nothing would ever give it
    // back and buffer_delete would go on refusing the buffer.
    if (id != -1) ++b->refCount;
    RValue_SetRef(&result, REFTAG_SOUND, id);
}

BUILTIN(F_AudioFreeBufferSound)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    if (!Audio_Guard("Audio_BufferSoundFree")) return;
    int32_t handle = -1;
    Audio_CheckError(QBAL_BufferSoundFree(id, &handle));
    // A handle still at -1 means that no buffer came back, so there is no reference to drop and
    // the script gets false.
    if (handle == -1) return;
    Release(handle);
    RValue_SetBool(&result, true);
}

BUILTIN(F_AudioCreatePlayQueue)
{
    const int32_t format = Arg_GetInt32(argc, args, 0), rate = Arg_GetInt32(argc, args, 1);
    const int32_t channels = Arg_GetInt32(argc, args, 2);
    RValue_SetInt32(&result, -1);
    if (!Audio_Guard("Audio_QueueCreate")) return;
    // There is no buffer to examine yet, so CheckedPiece cannot be used. The limits on channels,
    // rate and format are repeated here and have to be kept in step with it.
    if (uint32_t(channels) >= 3) {
        Audio_ReportError("audio_create_play_queue: channels should be audio_mono, audio_stereo, or audio_3d\n");
        return;
    }
    if (rate < 8000 || rate > 48000) {
        Audio_ReportError("audio_create_play_queue: unsupported sample rate (use a value between 8kHz and 48kHz)\n");
        return;
    }
    if (format != 1 && format != 4) {
        Audio_ReportError("audio_create_play_queue: unsupported format (use buffer_u8 or buffer_s16)\n");
        return;
    }
    int32_t id = -1;
    Audio_CheckError(QBAL_QueueCreate(format == 1 ? 1 : 2, rate, channels, 1, &id));
    RValue_SetInt32(&result, id);
}

BUILTIN(F_AudioFreePlayQueue)
{
    const int32_t id = Arg_GetInt32(argc, args, 0);
    RValue_SetBool(&result, false);
    if (!Audio_Guard("Audio_QueueFree")) return;
    if (Audio_CheckError(QBAL_QueueFree(id)) != AUDIO_OK) return;
    // Events are collected at once instead of being left for a later pass, so pieces handed back
    // by the freed queue drop their buffer references before the script continues.
    Audio_GenerateQueueEvents();
    RValue_SetBool(&result, true);
}

BUILTIN(F_AudioQueueSound)
{
    const int32_t queue = Arg_GetInt32(argc, args, 0), index = Arg_GetInt32(argc, args, 1);
    const int32_t offset = Arg_GetInt32(argc, args, 2), length = Arg_GetInt32(argc, args, 3);
    RValue_SetInt32(&result, -1);
    if (!Audio_Guard("Audio_QueueBuffer")) return;
    IBuffer* b = CheckedPiece("audio_queue_sound", index, offset, length, false, 0, 0, 0);
    if (b == nullptr) return;
    int32_t out = -1;
    Audio_CheckError(QBAL_QueueBuffer(queue, b->DataBlock(), index, offset, length, &out));
    // One reference for each queued piece, not for each buffer: queueing three pieces of the same
    // buffer adds three, and it takes three events to clear them.
    if (out != -1) ++b->refCount;
    RValue_SetInt32(&result, out);
}

} // namespace

// Asks how many events wait, fetches them in one call, then for each one drops the buffer
// reference and posts a map to scripts. It runs after a queue is freed as well as from outside, so
// it must cope with finding nothing.
void Audio_GenerateQueueEvents()
{
    if (!Audio_Guard("Audio_GenerateQueueEvents")) return;
    int32_t n = 0;
    // The count is tested before it sizes the vector, where a negative number would turn into an
    // enormous one.
    if (Audio_CheckError(QBAL_QueueGetNumEvents(&n)) != AUDIO_OK || n <= 0) return;
    std::vector<AudioQueueEvent> events(static_cast<size_t>(n));
    Audio_CheckError(QBAL_QueueGetEvents(events.data()));
    for (const AudioQueueEvent& e : events) {
        // The reference goes before the event is posted, so a script that deletes the buffer in
        // its handler is not refused on account of this piece.
        Release(e.bufferHandle);
        // The map carries numbers as doubles. The mask keeps the low byte of the freed field, so
        // scripts see a value from 0 to 255.
        const int32_t map = CreateDsMap(3, "queue_id", double(e.queueId), nullptr, "buffer_id", double(e.bufferHandle),
                                        nullptr, "queue_shutdown", double(e.freed & 0xFF), nullptr);
        Async_PostMapEvent(map, 74);
    }
}

void Audio_InstallQueueBuiltins()
{
    Audio_SetSoundBuiltin("audio_create_buffer_sound", F_AudioCreateBufferSound);
    Audio_SetSoundBuiltin("audio_free_buffer_sound", F_AudioFreeBufferSound);
    Audio_SetSoundBuiltin("audio_create_play_queue", F_AudioCreatePlayQueue);
    Audio_SetSoundBuiltin("audio_free_play_queue", F_AudioFreePlayQueue);
    Audio_SetSoundBuiltin("audio_queue_sound", F_AudioQueueSound);
}
