/*
 * Starts, ticks and stops the audio library for the engine, and wraps its calls so that results
 * come back as plain values. A typical bridge asks Audio_Guard first, makes its library call and
 * passes the code through Audio_CheckError, which reports failures and hands the code back.
 * Audio_Init has to run before the others, since the guard opens only while s_state is 1;
 * Audio_Quit closes it again. Group files go from Audio_GroupLoad through s_pending to
 * Audio_AttachGroupFile, and the audio tick frees their memory once the library releases it. The
 * same tick turns the library's queued notices into asynchronous events.
 */
#include "audio/AudioBridge.h"

#include "QBAL/src/AudioStreamFunctions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "audio/AudioBuiltinsInstall.h"
#include "audio/AudioHost.h"
#include "audio/AudioStructs.h"
#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "gamedata/Loader.h"
#include "vm/Error.h"

bool g_AudioOff = false;
bool g_AudioThrowOnError = true;

namespace {

int32_t s_state = 0;
// Ids whose file has already been found, so Audio_SoundPlay can skip the disk. Audio_StreamFree
// takes an id out again, so a later sound with the same number is looked up afresh.
std::unordered_set<int32_t> s_streamedFiles;

// Holds a group file between reading and attaching. The image is a raw pointer that copies of the
// struct share, so exactly one path may free it or pass it on.
struct PendingGroupFile {
    std::string fileName;
    int32_t state = 2;
    uint8_t* image = nullptr;
    uint32_t size = 0;
    int32_t group = 0;
};
std::vector<PendingGroupFile> s_pending; // newest first

// The index counts 32-bit words, not bytes: index 4 reads bytes 16 to 19. memcpy allows an
// unaligned address, and there is no bounds check, so the caller must have tested the size.
uint32_t Word(const uint8_t* image, uint32_t index)
{
    uint32_t w;
    memcpy(&w, image + 4ull * index, 4);
    return w;
}

void PostEndOfPlayback()
{
    if (!Audio_Guard("Audio_GenerateEndOfPlaybackEvents")) return;
    AudioPlaybackEndNotice n {};
    // An empty queue ends the loop with a code other than AUDIO_OK; AUDIO_NOTHING does so without
    // a report.
    while (Audio_CheckError(QBAL_AudioPopPlaybackEnded(&n)) == AUDIO_OK) {
        const int32_t map = CreateDsMap(3, "sound_id", double(n.instanceId), nullptr, "asset_id", double(n.assetId),
                                        nullptr, "was_stopped", n.stopped ? 1.0 : 0.0, nullptr);
        Async_PostMapEvent(map, 80);
    }
}

void TickGroups()
{
    if (!Audio_Guard("Audio_TickGroups")) return;
    Audio_LoadPendingGroupFiles();
    int32_t id = 0;
    while (Audio_CheckError(QBAL_GroupPopLoaded(&id)) == AUDIO_OK) {
        const int32_t map = CreateDsMap(2, "type", 0.0, "audiogroup_load", "group_id", double(id), nullptr);
        Async_PostMapEvent(map, 72);
    }
    uint8_t* image = nullptr;
    // These are images that Audio_AttachGroupFile gave away. They may be freed only now, because
    // the library held pointers into them until it released them.
    while (Audio_CheckError(QBAL_GroupPopReleasedImage(&image)) == AUDIO_OK)
        if (image) QV_FREE(image);
}

} // namespace

int32_t Audio_BridgeState() { return s_state; }

bool Audio_Guard(const char* name)
{
    // Tested before the state, so that -noaudio stays silent instead of printing the warning
    // below.
    if (g_AudioOff) return false;
    if (s_state != 1) {
        VM_Warning("Warning: Prevented call into an uninitialised qbal from %s\n", name);
        return false;
    }
    return true;
}

void Audio_ReportError(const char* format, ...)
{
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off. The finished text is then passed on as an argument
    // to "%s", so a percent sign in it is not read as a format.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (g_AudioThrowOnError) VM_Error("%s", text);
    else VM_Warning("Error: %s", text);
}

AudioResult Audio_CheckError(AudioResult code)
{
    // Three outcomes: no report, a warning only, or a report that raises a script error while
    // g_AudioThrowOnError is set. The code is returned unchanged so that callers can branch or
    // loop on it.
    switch (code) {
    case AUDIO_OK:
    case AUDIO_NOTHING: break;
    case AUDIO_FAILED:
    case AUDIO_NOT_INITIALISED:
    case AUDIO_NULL_POINTER:
    case AUDIO_NO_INSTANCE: VM_Warning("Error: %s", QBAL_GetLastError()); break;
    case AUDIO_BAD_STATE:
    case AUDIO_NO_OBJECT:
    case AUDIO_OUT_OF_RANGE: Audio_ReportError("%s", QBAL_GetLastError()); break;
    default: Audio_ReportError("Unknown qbal error - please report this as a bug!\n"); break;
    }
    return code;
}

void Audio_Init()
{
    if (g_AudioOff) return;
    // Bit 33 of the options turns script errors for audio failures off.
    g_AudioThrowOnError = ((g_OptionFlags >> 33) & 1) == 0;
    Audio_CheckError(Audio_InstallHostTables());
    Audio_CheckError(QBAL_Init());
    s_state = 1;
    Audio_MakeMainBusStruct();
}

void Audio_Tick()
{
    if (g_AudioOff) return;
    if (!Audio_Guard("Audio_Tick")) return;
    // The library advances first, so notices it queues during this tick are collected by the calls
    // below in the same frame.
    Audio_CheckError(QBAL_Tick());
    PostEndOfPlayback();
    Audio_GenerateQueueEvents();
    TickGroups();
    Audio_TickInputs();
}

void Audio_SubTick()
{
    if (!Audio_Guard("Audio_SubTick")) return;
    Audio_CheckError(QBAL_SubTick());
}

void Audio_Quit()
{
    // State 2 returns here because the guard would print its warning on a second shutdown.
    if (g_AudioOff || s_state == 2) return;
    if (!Audio_Guard("Audio_Quit")) return;
    // Images still waiting were never handed to the library, so they are freed here.
    for (PendingGroupFile& p : s_pending) QV_FREE(p.image);
    s_pending.clear();
    Audio_CheckError(QBAL_Quit());
    s_streamedFiles.clear();
    s_state = 2;
}

void Audio_SoundStopAll()
{
    if (!Audio_Guard("Audio_SoundStopAll")) return;
    Audio_CheckError(QBAL_AudioStopAll(1));
}

int32_t Audio_SoundPlay(const AudioPlayDescriptor& d)
{
    if (!Audio_Guard("Audio_SoundPlay")) return -1;
    const char* path = nullptr;
    Audio_CheckError(QBAL_AudioGetStreamPath(d.soundId, &path));
    // A sound without a stream path needs no file test. For a streamed one, only a successful
    // lookup is remembered, so a missing file is tested again at the next play.
    if (path != nullptr && s_streamedFiles.count(d.soundId) == 0) {
        std::string full;
        if (!File_ResolveBundlePath(path, &full) || !File_Exists(full.c_str())) {
            Audio_ReportError("Failed to find streamed sound with path '%s'\n", path);
            return -1;
        }
        s_streamedFiles.insert(d.soundId);
    }
    int32_t id = -1;
    Audio_CheckError(QBAL_AudioPlay(&d, &id));
    return id;
}

int32_t Audio_StreamCreate(const char* name)
{
    if (!Audio_Guard("Audio_StreamCreate")) return -1;
    std::string path;
    // The save area first, then the game's own directory.
    std::string saved, bundled;
    if (File_ResolveSavePath(name, "audio_create_stream", &saved) && File_Exists(saved.c_str())) path = saved;
    else if (File_ResolveBundlePath(name, &bundled) && File_Exists(bundled.c_str())) path = bundled;
    if (path.empty()) {
        Audio_ReportError("audio_create_stream: could not find file '%s'\n", name);
        return -1;
    }
    int32_t id = -1;
    // Recording the id matters for streams from the save area: Audio_SoundPlay tests unknown ids
    // against the bundle only, where such a file need not exist.
    if (Audio_CheckError(QBAL_StreamCreate(path.c_str(), 1, &id)) == AUDIO_OK) s_streamedFiles.insert(id);
    return id;
}

bool Audio_StreamFree(int32_t id)
{
    if (!Audio_Guard("Audio_StreamFree")) return false;
    if (Audio_CheckError(QBAL_StreamFree(id)) != AUDIO_OK) return false;
    s_streamedFiles.erase(id);
    return true;
}

bool Audio_EngineIsAvailable()
{
    if (!Audio_Guard("Audio_EngineIsAvailable")) return false;
    uint8_t on = 0;
    Audio_CheckError(QBAL_EngineIsAvailable(&on));
    return on != 0;
}

int32_t Audio_Find(const char* name)
{
    if (!Audio_Guard("Audio_Find")) return -1;
    int32_t index = -1;
    QBAL_AssetGetIndex(name, &index); // an unknown name is not an error here
    return index;
}

bool Audio_SoundExists(int32_t id)
{
    if (!Audio_Guard("Audio_SoundExists")) return false;
    uint8_t on = 0;
    Audio_CheckError(QBAL_AudioExists(id, &on));
    return on != 0;
}

const char* Audio_SoundGetName(int32_t id)
{
    if (!Audio_Guard("Audio_SoundGetName")) return "<undefined>";
    const char* name = nullptr;
    Audio_CheckError(QBAL_AudioGetName(id, &name));
    return name ? name : "<undefined>";
}

int32_t Audio_SoundList(int32_t* out, int32_t capacity)
{
    if (!Audio_Guard("Audio_SoundList")) return 0;
    int32_t n = 0;
    if (Audio_CheckError(QBAL_AssetGetCount(&n)) != AUDIO_OK || n <= 0) return 0;
    if (out == nullptr || capacity <= 0) return n;
    // QBAL_AssetGetIds is given no capacity, so it gets room for the full count and the copy is
    // cut afterwards. With 5 sounds and a capacity of 3, three ids are written and 5 is returned.
    std::vector<int32_t> ids(size_t(n), -1);
    Audio_CheckError(QBAL_AssetGetIds(ids.data()));
    for (int32_t i = 0; i < n && i < capacity; ++i) out[i] = ids[size_t(i)];
    return n;
}

bool Audio_AttachGroupFile(int32_t group, const char* fileName, uint8_t* image, uint32_t size)
{
    // The header (FORM, size, AUDO, chunk size) and the count must be in the
    // file, then every offset, and every entry with its length word.
    const uint32_t tag = size >= 12 ? Word(image, 2) : 0;
    const uint32_t chunk = size >= 16 ? Word(image, 3) : 0;
    bool ok = size >= 20 && tag == 0x4F445541u && chunk != 0;
    const uint32_t n = ok ? Word(image, 4) : 0;
    // The sum is done in 64 bits, since a count of 0x40000000 times 4 would wrap to 0 in 32. Two
    // entries need 20 + 8 = 28 bytes.
    ok = ok && 20ull + 4ull * n <= size;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const uint32_t at = Word(image, 5 + i);
        if (at == 0) continue;
        // The length word must fit before it is read. In a 100-byte file an offset of 96 passes
        // this test, but its length must then be 0; an offset of 97 fails.
        if (uint64_t(at) + 4 > size) ok = false;
        else ok = uint64_t(at) + 4 + Word(image + at, 0) <= size;
    }
    if (!ok) {
        g_MainOutput.Output("Format error loading %s, id=%08x, size=%08x\n", fileName, tag, chunk);
        QV_FREE(image);
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = Word(image, 5 + i);
        // The library gets pointers into the image itself, aimed at the length word, so the image
        // must outlive them. A zero offset becomes a null pointer.
        Audio_CheckError(QBAL_GroupSetAssetData(group, int32_t(i), at ? image + at : nullptr));
    }
    if (Audio_CheckError(QBAL_GroupLoad(group, image)) != AUDIO_OK) {
        // Refused: the library did not take the image.
        for (uint32_t i = 0; i < n; ++i) QBAL_GroupSetAssetData(group, int32_t(i), nullptr);
        // Freed only after the loop above has withdrawn the pointers; the other order would leave
        // the library with dangling ones.
        QV_FREE(image);
        return false;
    }
    return true;
}

void Audio_LoadPendingGroupFiles()
{
    std::vector<PendingGroupFile> pending;
    // Swapping the list out lets entries that are not ready go back into s_pending without
    // disturbing the loop.
    pending.swap(s_pending);
    for (PendingGroupFile& p : pending) {
        if (p.state != 2) {
            s_pending.push_back(p);
            continue;
        }
        Audio_AttachGroupFile(p.group, p.fileName.c_str(), p.image, p.size);
    }
}

bool Audio_GroupLoad(int32_t group)
{
    if (!Audio_Guard("Audio_GroupLoad")) return false;
    int32_t count = 0;
    if (Audio_CheckError(QBAL_GroupGetCount(&count)) != AUDIO_OK) return false;
    if (group == 0 || group >= count) return false;
    int32_t state = 0;
    if (Audio_CheckError(QBAL_GroupIsLoaded(group, &state)) != AUDIO_OK) return false;
    // Only state 0 may load; refusing the rest keeps a group's file from being read again while it
    // is loading or loaded.
    if (state != 0) {
        const char* name = "";
        if (QBAL_GroupGetName(group, &name) != AUDIO_OK || name == nullptr) name = "";
        const char* how = state == 1 ? "currently loading" : state == 2 ? "already loaded"
                        : state == 3 ? "currently unloading" : "in an unknown state";
        g_DebugOutput.Output("audio_group_load() -> Group '%s' is %s\n", name, how);
        return false;
    }
    const char* fileName = "";
    if (Audio_CheckError(QBAL_GroupGetFileName(group, &fileName)) != AUDIO_OK || fileName == nullptr) fileName = "";
    std::string full;
    uint32_t size = 0;
    uint8_t* image = File_ResolveBundlePath(fileName, &full) ? File_ReadAll(full.c_str(), &size) : nullptr;
    if (image == nullptr) {
        g_MainOutput.Output("Failed to load %s\n", fileName);
        return false;
    }
    PendingGroupFile p;
    p.fileName = fileName;
    p.image = image;
    p.size = size;
    p.group = group;
    s_pending.insert(s_pending.begin(), p);
    Audio_LoadPendingGroupFiles();
    return true;
}
