// The TGIN chunk reader: the game's texture groups.
#include "runner/TextureGroupChunk.h"

#include "graphics/textures/TextureGroups.h"
#include "runner/GameData.h"
#include "runner/LoadGameData.h"

namespace {

bool TGIN_ReadChunk(const ChunkView& v)
{
    char why[256];
    // The loader gets the whole data image plus the chunk's place in it, and writes its reason for
    // failing into why.
    if (TGIN_Load(v.Data().Base(), v.Data().Size(), v.Chunk().body, v.Length(), why, sizeof why)) return true;
    Loader_ChunkError(v.Chunk(), "%s", why);
    return false;
}

} // namespace

void TextureGroups_InstallChunkReader()
{
    // TextureGroup_FreeAll is registered together with the reader, as its counterpart for clearing
    // the groups.
    Loader_SetChunkReader(ChunkTag("TGIN"), TGIN_ReadChunk, TextureGroup_FreeAll);
}
