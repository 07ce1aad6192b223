// The audio library's public interface: result codes, the five host tables
// through which it reaches its host, and the library-wide functions.
#pragma once

#include <cstddef>
#include <cstdint>

using AudioResult = uint32_t;
enum : AudioResult {
    AUDIO_OK = 0,
    AUDIO_FAILED = 1,
    AUDIO_NOT_INITIALISED = 2,
    AUDIO_NULL_POINTER = 3,
    AUDIO_BAD_STATE = 4,
    AUDIO_NO_OBJECT = 5,
    AUDIO_NO_INSTANCE = 6,
    AUDIO_OUT_OF_RANGE = 7,
    AUDIO_NOTHING = 8,
};

struct QBAL_AllocatorFunctions {
    void* (*alloc)(uint64_t size);                          // zero-filled
    void* (*alloc_aligned)(uint32_t alignment, uint64_t size);
    void (*free)(void* block);
};

// read, seek, close and tell have exactly the forms of the Ogg Vorbis
// decoder's I/O callbacks, which receive them unchanged.
struct QBAL_FilesystemFunctions {
    int32_t (*open)(const char* path, void* user, int32_t (*on_opened)(void* file, void* user),
                    int32_t (*on_failed)(void* user));
    int (*close)(void* file);
    size_t (*read)(void* buffer, size_t size, size_t count, void* file);
    int (*seek)(void* file, int64_t offset, int origin);
    long (*tell)(void* file);
};

struct QBAL_LoggingFunctions {
    void (*log)(int32_t level, const char* text);
};

// Mutexes must be recursive.
struct QBAL_MutexFunctions {
    void* (*create)();
    void (*destroy)(void* handle);
    void (*lock)(void* handle);
    void (*unlock)(void* handle);
};

struct QBAL_ThreadFunctions {
    void (*create)(void** handle, int32_t (*function)(void* user), void* user);
    void (*join)(void* handle);
    void (*sleep)(uint32_t milliseconds);
    bool (*should_stop)(void* handle);
};

// Null installs the built-in default; a table with a member missing is
// refused (3) and the installed table stays.
AudioResult QBAL_SetAllocatorFunctions(const QBAL_AllocatorFunctions* table);
AudioResult QBAL_SetFilesystemFunctions(const QBAL_FilesystemFunctions* table);
AudioResult QBAL_SetLoggingFunction(const QBAL_LoggingFunctions* table);
AudioResult QBAL_SetMutexFunctions(const QBAL_MutexFunctions* table);
AudioResult QBAL_SetThreadFunctions(const QBAL_ThreadFunctions* table);

// The installed tables (empty until a setter ran).
const QBAL_AllocatorFunctions& QBAL_Allocator();
const QBAL_FilesystemFunctions& QBAL_Filesystem();
const QBAL_MutexFunctions& QBAL_Mutexes();
const QBAL_ThreadFunctions& QBAL_Threads();

// Log levels.
enum : int32_t { QBAL_LOG_DEVICE = 1, QBAL_LOG_ERROR = 2, QBAL_LOG_WARNING = 3, QBAL_LOG_INFO = 4, QBAL_LOG_DETAIL = 5 };
void QBAL_Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void* QBAL_Alloc(uint64_t size);
void QBAL_Free(void* block);

// The last-error text. It is kept per thread: a failure on the device thread
// must not overwrite the text a main-thread caller is about to read.
AudioResult QBAL_SetLastError(AudioResult code, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* QBAL_GetLastError();

// Audio time: nanoseconds of the performance counter. Tests may install a
// clock of their own (null restores the counter).
int64_t QBAL_TimeNowNs();
void QBAL_SetClock(int64_t (*nowNs)());

// Lifecycle.
AudioResult QBAL_Init();
AudioResult QBAL_Tick();
AudioResult QBAL_SubTick();
AudioResult QBAL_Quit();

struct AudioPlaybackEndNotice {
    int32_t instanceId;
    int32_t assetId;
    uint8_t stopped;
};
AudioResult QBAL_AudioPopPlaybackEnded(AudioPlaybackEndNotice* out);

// The voice count comes from scripts: it is held to [0, kQbalMaxVoices]
// (each voice is a device-layer source mixed every block).
constexpr int32_t kQbalMaxVoices = 4096;
AudioResult QBAL_EngineSetNumVoices(int32_t count);
AudioResult QBAL_EngineSetFalloffModel(int32_t model);
AudioResult QBAL_EngineIsAvailable(uint8_t* out);
AudioResult QBAL_EngineSetDebugMode(uint8_t on);

struct AudioDebugSignal {
    const float* samples;
    uint32_t channels;
    uint32_t frames;
};
AudioResult QBAL_EngineAcquireDebugSignal(AudioDebugSignal* out);
AudioResult QBAL_EngineReleaseDebugSignal();

// One row per device-layer source; ten 32-bit words, the third and fourth a
// pointer.
struct AudioDebugInfo {
    uint32_t source;
    int32_t buffer;
    const char* bufferName;
    int32_t syncLeader;
    int32_t buffersQueued;
    int32_t gain;        // applied gain x 65535
    int32_t position;    // frames
    float progress;
    int32_t state;       // 0 initial .. 5 stopped
};
static_assert(sizeof(AudioDebugInfo) == 40, "ten 32-bit words");
AudioResult QBAL_EngineGetDebugInfoCount(int32_t* out);
AudioResult QBAL_EngineGetDebugInfo(AudioDebugInfo* out);

// Device-change signal (raised by device notifications on any thread).
int32_t QBAL_SignalDeviceChange();
bool QBAL_IsFirstDevice();
bool QBAL_TakeDeviceChange();

// Mix clock: paces devices that have no hardware clock.
void QBAL_MixClockSetOrigin(int64_t timeNs, uint32_t frames, uint32_t rate);
int64_t QBAL_MixClockFramesDue(int64_t produced, uint32_t rate);

// Library-wide times (nanoseconds).
int64_t QBAL_TickTime();
int64_t QBAL_LastMixTime();
void QBAL_SetLastMixTime(int64_t ns);

// The stored falloff model (0-8) and its device-layer value.
int32_t QBAL_FalloffModel();
int32_t Audio_GetDistanceModel();
// Voice index -> device-layer source name (0 when out of range).
uint32_t QBAL_SourceOfVoice(int32_t voice);
int32_t QBAL_VoiceCount();

// Reads and clears the device layer's error; logs it with the step.
uint32_t Audio_CheckALError(const char* step, const char* file, const char* function, int line);
#define QBAL_CHECK_AL(step, function) Audio_CheckALError((step), "Audio_Main", (function), __LINE__)
