// The game-data readers of the sound chunks: SOND (sound assets), AGRP
// (audio groups) and AUDO (the sound data of group 0). Each hands what it
// reads to the audio library; the library's results go to the bridge's
// checker. Offsets come from the file and are checked against it before any
// byte behind them is read.
#include <string>

#include "audio/AudioBridge.h"
#include "data/files/FileReads.h"
#include "gamedata/Loader.h"

namespace {

// Covers the last field read from an entry, the four bytes at offset 36, so one range check serves
// all the fields.
constexpr uint32_t kSoundEntrySize = 40;

// Walks a list made of a count and that many file offsets, calling entry(i, at) in order. Offset 0
// marks an empty slot, which is still passed on so that positions keep their meaning. The walk
// stops at the first bad offset or when the callback returns false.
template <typename Entry>
bool ReadList(const ChunkView& v, uint32_t entrySize, const char* what, Entry entry)
{
    uint32_t n = 0;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the %s list does not fit in the chunk", what);
        return false;
    }
    const GameData& d = v.Data();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        // Offsets follow the 4-byte count, so entry 3 has its offset at 16. The ull suffix keeps
        // the product in 64 bits; in 32 bits, 4 * 0x40000000 would wrap to 0.
        v.U32(4 + 4ull * i, &at);
        // Only the fixed part of an entry is checked here; texts and variable lengths behind it
        // are the callback's to check.
        if (at != 0 && !d.InFile(at, entrySize)) {
            Loader_ChunkError(v.Chunk(), "%s %u at offset %u lies outside the file", what, i, at);
            return false;
        }
        if (!entry(i, at)) return false;
    }
    return true;
}

bool SOND_Read(const ChunkView& v)
{
    const GameData& d = v.Data();
    return ReadList(v, kSoundEntrySize, "sound", [&](uint32_t i, uint32_t at) {
        // An empty slot is not skipped: it creates an asset from these defaults, so there is one
        // create call for each slot of the list.
        AudioAssetDescriptor desc {"unused", nullptr, 104, 1.0f, -1, -1, -1.0f};
        // Declared outside the branch because desc.fileName may point into it until
        // QBAL_AssetCreate has run.
        std::string path;
        if (at != 0) {
            uint32_t nameRef = 0, type = 0, fileRef = 0, gain = 0, group = 0, index = 0, duration = 0;
            d.U32(at, &nameRef), d.U32(at + 4, &type), d.U32(at + 12, &fileRef), d.U32(at + 20, &gain);
            d.U32(at + 28, &group), d.U32(at + 32, &index), d.U32(at + 36, &duration);
            const char* name = nullptr;
            if (!d.Text(nameRef, &name) || name == nullptr) {
                Loader_ChunkError(v.Chunk(), "sound %u has no readable name", i);
                return false;
            }
            desc.name = name;
            desc.type = int32_t(type);
            // The four bytes are the float itself, so they are copied as bits: 0x3F800000 gives
            // 1.0, where a cast would give 1065353216.
            memcpy(&desc.gain, &gain, 4);
            desc.groupId = int32_t(group);
            desc.dataIndex = int32_t(index);
            memcpy(&desc.duration, &duration, 4);
            if (desc.type == 100) {
                const char* file = nullptr;
                // Unlike the sound's name, an unreadable file name does not stop the load;
                // fileName just stays null.
                if (d.Text(fileRef, &file) && file != nullptr) {
                    if (!File_ResolveBundlePath(file, &path)) path = file;
                    desc.fileName = path.c_str();
                }
            }
        }
        int32_t index = -1;
        Audio_CheckError(QBAL_AssetCreate(&desc, &index));
        return true;
    });
}

bool AGRP_Read(const ChunkView& v)
{
    const GameData& d = v.Data();
    return ReadList(v, 8, "audio group", [&](uint32_t i, uint32_t at) {
        const char* name = "unused";
        const char* file = "unused.dat";
        if (at != 0) {
            uint32_t nameRef = 0, fileRef = 0;
            d.U32(at, &nameRef), d.U32(at + 4, &fileRef);
            const char* n = nullptr;
            const char* f = nullptr;
            if (!d.Text(nameRef, &n) || !d.Text(fileRef, &f) || n == nullptr || f == nullptr) {
                Loader_ChunkError(v.Chunk(), "audio group %u has no readable name", i);
                return false;
            }
            name = n, file = f;
        }
        int32_t id = -1;
        Audio_CheckError(QBAL_GroupCreate(name, file, &id));
        return true;
    });
}

bool AUDO_Read(const ChunkView& v)
{
    const GameData& d = v.Data();
    return ReadList(v, 4, "sound data entry", [&](uint32_t i, uint32_t at) {
        uint32_t length = 0;
        // An entry is a 4-byte length followed by that many bytes: at offset 100 with length 50,
        // the data runs from 104 to 153. The sum is made in 64 bits so that a large offset cannot
        // wrap.
        if (at != 0 && (!d.U32(at, &length) || !d.InFile(uint64_t(at) + 4, length))) {
            Loader_ChunkError(v.Chunk(), "sound data entry %u at offset %u runs past the end of the file", i, at);
            return false;
        }
        // The pointer handed over is that of the length word, not of the first sound byte, and an
        // empty slot is passed as null.
        Audio_CheckError(QBAL_GroupSetAssetData(0, int32_t(i), at ? d.Base() + at : nullptr));
        return true;
    });
}

// A new game file starts without the sounds of the last one.
void Sounds_Reset() { QBAL_AssetsReset(); }

} // namespace

void Audio_InstallChunkReaders()
{
    Loader_SetChunkReader(ChunkTag("SOND"), SOND_Read, Sounds_Reset);
    Loader_SetChunkReader(ChunkTag("AGRP"), AGRP_Read);
    Loader_SetChunkReader(ChunkTag("AUDO"), AUDO_Read);
}
