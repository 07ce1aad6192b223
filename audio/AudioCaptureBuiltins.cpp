// Recording: the capture devices as scripts see them, and the audio tick's
// pass that hands captured sound to scripts as Audio Recording events, each
// with a buffer of its own that goes when the event has run.
#include <vector>

#include "Platform/OutputChannel.h"
#include "QBAL/src/AudioCapture.h"
#include "audio/AudioBridge.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/SoundBuiltins.h"
#include "data/AsyncRequest.h"
#include "data/BufferTable.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

// Starts null, and the code here tests it before calling; while it is null, the program counts as
// not being a live wallpaper.
bool (*g_AudioIsLiveWallpaper)() = nullptr;

namespace {

#define BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Returns true when the calling builtin has to stop, after raising an error that names it. Callers
// set their failure result first, so a bare return leaves a valid value for the script.
bool Wallpaper(const char* name)
{
    if (g_AudioIsLiveWallpaper == nullptr || !g_AudioIsLiveWallpaper()) return false;
    VM_Error("Error :: %s invalid in a Live Wallpaper\n", name);
    return true;
}

BUILTIN(F_AudioStartRecording)
{
    RValue_SetInt32(&result, -1);
    if (Wallpaper("audio_start_recording")) return;
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (!Audio_Guard("Audio_InputStart")) return;
    int32_t handle = -1;
    // The outcome of the check is not looked at: the handle goes to the script as the library left
    // it, which is still -1 if nothing was written.
    Audio_CheckError(QBAL_InputStart(index, &handle));
    RValue_SetInt32(&result, handle);
}

BUILTIN(F_AudioStopRecording)
{
    RValue_SetInt32(&result, -1);
    if (Wallpaper("audio_stop_recording")) return;
    const int32_t handle = Arg_GetInt32(argc, args, 0);
    if (!Audio_Guard("Audio_InputStop")) return;
    if (Audio_CheckError(QBAL_InputStop(handle)) == AUDIO_OK) RValue_SetInt32(&result, 0);
}

BUILTIN(F_AudioGetRecorderCount)
{
    RValue_SetInt32(&result, 0);
    // Asks the hook directly instead of through Wallpaper, so that counting devices in a live
    // wallpaper gives 0 without raising an error.
    if (g_AudioIsLiveWallpaper != nullptr && g_AudioIsLiveWallpaper()) return;
    if (!Audio_Guard("Audio_InputGetCount")) return;
    int32_t n = 0;
    Audio_CheckError(QBAL_InputGetCount(&n));
    RValue_SetInt32(&result, n);
}

BUILTIN(F_AudioGetRecorderInfo)
{
    RValue_SetRef(&result, REFTAG_DS_MAP, -1);
    if (Wallpaper("audio_get_recorder_info")) return;
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (!Audio_Guard("Audio_InputGetInfo")) return;
    const char* name = nullptr;
    // A missing name counts as a failure too. The map is created only after this test, so no early
    // return can leave one behind.
    if (Audio_CheckError(QBAL_InputGetInfo(index, &name)) != AUDIO_OK || name == nullptr) return;
    // Captured sound always comes as 16-bit mono at 16 kHz.
    const int32_t map = CreateDsMap(5, "name", 0.0, name, "index", double(index), nullptr, "data_format", 4.0, nullptr,
                                    "sample_rate", 16000.0, nullptr, "channels", 0.0, nullptr);
    RValue_SetRef(&result, REFTAG_DS_MAP, map);
}

} // namespace

void Audio_TickInputs()
{
    if (!Audio_Guard("Audio_TickInputs")) return;
    int32_t n = 0;
    // A count of zero or less stops here, before the cast to size_t could turn a negative number
    // into a huge allocation.
    if (Audio_CheckError(QBAL_InputGetNumHandles(&n)) != AUDIO_OK || n <= 0) return;
    // The live handles themselves: counting 0 to n - 1 would skip a
    // recording whose handle lies above a stopped one.
    std::vector<int32_t> handles(static_cast<size_t>(n), -1);
    // The array has exactly as many places as the count just read, so nothing that could add a
    // handle may come between the two calls.
    if (QBAL_InputGetHandles(handles.data()) != AUDIO_OK) return;
    for (int32_t handle : handles) {
        int32_t bytes = 0;
        if (QBAL_InputGetAvailable(handle, &bytes) != AUDIO_OK || bytes <= 0) continue;
        // Drops an odd last byte so that only whole 16-bit samples are taken: 641 available bytes
        // become 640.
        bytes &= ~1;
        const int32_t index = Buffer_Create(bytes, 3, 0);
        IBuffer* b = index >= 0 ? Buffer_Get(index) : nullptr;
        // The order matters: the buffer must exist and be large enough before the library writes
        // that many bytes straight into its memory.
        if (b == nullptr || b->BufferSize() < uint64_t(bytes) ||
            QBAL_InputRead(handle, b->DataBlock(), bytes) != AUDIO_OK) {
            g_DebugOutput.Output("Error: Failed to fetch data for audio input handle %d\n", handle);
            // No event will carry this buffer to a script, so its slot is given back here.
            if (index >= 0) Buffer_FreeSlot(index);
            return;
        }
        // The samples were written behind the buffer's back, so its used size is raised by hand.
        // At 0 the buffer would count as empty, for example when a script queues it for playback.
        b->RaiseUsedSize(bytes);
        const int32_t map = CreateDsMap(3, "buffer_id", double(index), nullptr, "channel_index", double(handle), nullptr,
                                        "data_len", double(bytes), nullptr);
        Async_PostValueEvent(map, index, 73);
    }
}

void Audio_InstallRecordingBuiltins()
{
    Audio_SetSoundBuiltin("audio_start_recording", F_AudioStartRecording);
    Audio_SetSoundBuiltin("audio_stop_recording", F_AudioStopRecording);
    Audio_SetSoundBuiltin("audio_get_recorder_count", F_AudioGetRecorderCount);
    Audio_SetSoundBuiltin("audio_get_recorder_info", F_AudioGetRecorderInfo);
}
