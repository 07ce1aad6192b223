/*
 * Maps the integer ids and indexes that callers hold onto stream assets in g_streams and onto sync
 * groups. The entry points check pointers and ids before acting, and an out parameter is written
 * only once the call has succeeded. A stream's id is its position in g_streams plus a base, so
 * freeing one empties its slot and leaves the others where they are. Sync groups are looked up
 * afresh on each call, and no group pointer is kept between calls.
 */
#include "QBAL/src/AudioStreamFunctions.h"

#include "QBAL/src/AudioInternal.h"
#include "QBAL/src/AudioSyncGroup.h"

using namespace qbal_sounds;

namespace {

// Slot 7 becomes id 300007, and with the cap below the last id is 399999.
constexpr int32_t kStreamIdBase = 300000;
// Ids of one kind stay below the next kind's base.
constexpr size_t kMaxStreams = 100000;

AudioResult NoStream() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio stream\n"); }
AudioResult NoSyncGroup()
{
    return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio sync group\n");
}

} // namespace

AudioResult QBAL_StreamCreate(const char* path, uint8_t compressed, int32_t* outId)
{
    if (!path || !outId) return NullPointer();
    // The lowest empty slot wins: with slots 0 and 2 in use, the next stream gets slot 1 and id
    // 300001.
    size_t slot = 0;
    while (slot < g_streams.size() && g_streams[slot]) ++slot;
    // Checked before the asset is allocated, so a refusal leaves nothing to free.
    if (slot >= kMaxStreams) return QBAL_SetLastError(AUDIO_FAILED, "Too many audio streams\n");
    auto* a = new AudioAsset(1.0f);
    a->name = a->fileName = path;
    a->deviceBuffer = 0;
    a->streamed = true;
    a->compressed = compressed != 0;
    if (slot == g_streams.size()) g_streams.push_back(a);
    else g_streams[slot] = a;
    *outId = kStreamIdBase + int32_t(slot);
    return AUDIO_OK;
}

AudioResult QBAL_StreamFree(int32_t id)
{
    // GetAsset also resolves ids of other kinds. Without this range check such an id would pass,
    // and the slot computed below would be out of bounds.
    if (id < kStreamIdBase || id >= kStreamIdBase + int32_t(kMaxStreams)) return NoStream();
    AudioAsset* a = GetAsset(id);
    if (!a) return NoStream();
    // Active noises on this stream must stop while the asset still exists.
    for (AudioNoise* n : g_noises)
        if (n->active && n->assetId == id) StopNoise(n, true);
    // Emptied rather than erased, since erasing would shift the later slots and change their ids.
    g_streams[size_t(id - kStreamIdBase)] = nullptr;
    DestroyAsset(a);
    return AUDIO_OK;
}

AudioResult QBAL_SyncGroupCreate(int32_t loop, int32_t* outIndex)
{
    if (!outIndex) return NullPointer();
    const int32_t index = SyncGroup_Create(loop != 0);
    if (index < 0) return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio library has not been initialised\n");
    *outIndex = index;
    return AUDIO_OK;
}

AudioResult QBAL_SyncGroupFree(int32_t index) { return SyncGroup_Free(index) ? AUDIO_OK : NoSyncGroup(); }

AudioResult QBAL_SyncGroupAddSound(int32_t index, int32_t assetId, int32_t* outTrack)
{
    if (!outTrack) return NullPointer();
    // Instance ids name no asset.
    AudioAsset* a = assetId < kAudioInstanceIdBase ? GetAsset(assetId) : nullptr;
    if (!a) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio asset\n");
    // Group 0 needs no load check; a sound in another group is accepted only when that group
    // reports state 2.
    if (a->groupId != 0) {
        int32_t state = 0;
        if (QBAL_GroupIsLoaded(a->groupId, &state) != AUDIO_OK || state != 2)
            return QBAL_SetLastError(AUDIO_BAD_STATE, "Audio group for asset has not been loaded\n");
    }
    SyncGroup* g = SyncGroup_Lookup(index);
    if (!g) return NoSyncGroup();
    g->AddTrack(assetId);
    *outTrack = int32_t(g->TrackCount()) - 1;
    return AUDIO_OK;
}

// The result of the method is not looked at, so AUDIO_OK from these calls says only that the index
// named a group.
#define QBAL_SYNC_ACTION(Name, Method)                   \
    AudioResult Name(int32_t index)                      \
    {                                                    \
        SyncGroup* g = SyncGroup_Lookup(index);          \
        if (!g) return NoSyncGroup();                    \
        g->Method();                                     \
        return AUDIO_OK;                                 \
    }
QBAL_SYNC_ACTION(QBAL_SyncGroupPlay, Play)
QBAL_SYNC_ACTION(QBAL_SyncGroupPause, Pause)
QBAL_SYNC_ACTION(QBAL_SyncGroupResume, Resume)
QBAL_SYNC_ACTION(QBAL_SyncGroupStop, Stop)
#undef QBAL_SYNC_ACTION

AudioResult QBAL_SyncGroupGetPlaybackPosition(int32_t index, float* out)
{
    if (!out) return NullPointer();
    SyncGroup* g = SyncGroup_Lookup(index);
    if (!g) return NoSyncGroup();
    *out = g->GetPlaybackPosition();
    return AUDIO_OK;
}

// A paused group counts as playing here, so both this and QBAL_SyncGroupIsPaused answer 1 for it.
AudioResult QBAL_SyncGroupIsPlaying(int32_t index, uint8_t* out)
{
    if (!out) return NullPointer();
    SyncGroup* g = SyncGroup_Lookup(index);
    if (!g) return NoSyncGroup();
    *out = g->GetState() == SyncGroup::Playing || g->GetState() == SyncGroup::Paused;
    return AUDIO_OK;
}

AudioResult QBAL_SyncGroupIsPaused(int32_t index, uint8_t* out)
{
    if (!out) return NullPointer();
    SyncGroup* g = SyncGroup_Lookup(index);
    if (!g) return NoSyncGroup();
    *out = g->GetState() == SyncGroup::Paused;
    return AUDIO_OK;
}
