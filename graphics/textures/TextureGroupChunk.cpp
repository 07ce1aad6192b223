// The TGIN chunk reader: the game's texture groups. Their page lists name
// TXTR pages; once the pages are read the lists become texture ids, and a
// list naming a page the file does not have refuses the file.
#include "graphics/textures/TextureGroupChunk.h"

#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureTable.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"

namespace {

GameChunk s_chunk;
bool s_read = false;

bool TGIN_ReadChunk(const ChunkView& v)
{
    s_chunk = v.Chunk();
    s_read = true;
    char why[256];
    if (TGIN_Load(v.Data().Base(), v.Data().Size(), v.Chunk().body, v.Length(), why, sizeof why)) return true;
    Loader_ChunkError(v.Chunk(), "%s", why);
    return false;
}

void TGIN_Reset()
{
    TextureGroup_FreeAll();
    s_read = false;
}

void RemapPages(const int32_t* ids, uint32_t count)
{
    char why[256];
    if (!TextureGroup_BindPages(ids, int32_t(count), why, sizeof why) && s_read) Loader_ChunkError(s_chunk, "%s", why);
}

} // namespace

void TextureGroups_InstallChunkReader()
{
    Loader_SetChunkReader(ChunkTag("TGIN"), TGIN_ReadChunk, TGIN_Reset);
    g_TextureGroupsRemapPages = RemapPages;
}
