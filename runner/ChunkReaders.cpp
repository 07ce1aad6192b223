/*
 * Connects the loader's chunk table to the subsystems that parse each asset chunk. Installing
 * pairs a tag with its reader and, for most tags, a reset that frees what the reader built;
 * removing sets the readers back to null. Installation must come before a load that should fill
 * these tables.
 */
#include "runner/ChunkReaders.h"

#include "game/Object.h"
#include "game/Path.h"
#include "game/Room.h"
#include "graphics/textures/TextureGroupChunk.h"
#include "graphics/textures/TexturePageReader.h"
#include "game/Timeline.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/fonts/Font.h"
#include "runner/Lang.h"
#include "gamedata/Loader.h"
#include "runner/Tags.h"

bool SPRT_ReadChunk(const ChunkView& v);

namespace {

// The tags Game_RemoveChunkReaders clears. It must cover whatever the install routine sets,
// including TGIN and FONT, whose readers are installed by their own subsystems; a tag added there
// needs an entry here.
constexpr uint32_t kTags[] = {ChunkTag("OBJT"), ChunkTag("ROOM"), ChunkTag("TMLN"), ChunkTag("LANG"),
                              ChunkTag("TAGS"), ChunkTag("TXTR"), ChunkTag("TGIN"), ChunkTag("SPRT"),
                              ChunkTag("FONT"), ChunkTag("BGND"), ChunkTag("PATH")};

} // namespace

void Game_InstallChunkReaders()
{
    Loader_SetChunkReader(ChunkTag("OBJT"), OBJT_ReadChunk, OBJT_Reset);
    Loader_SetChunkReader(ChunkTag("ROOM"), ROOM_ReadChunk, ROOM_Reset);
    Loader_SetChunkReader(ChunkTag("TMLN"), TMLN_Load, Timeline_FreeAll);
    Loader_SetChunkReader(ChunkTag("LANG"), LANG_Load, LANG_Free);
    Loader_SetChunkReader(ChunkTag("TAGS"), TAGS_Load, TAGS_Reset);
    Loader_SetChunkReader(ChunkTag("TXTR"), TXTR_Load);
    TextureGroups_InstallChunkReader();
    Loader_SetChunkReader(ChunkTag("SPRT"), SPRT_ReadChunk, Sprite_FreeTable);
    Font_InstallChunkReader();
    Loader_SetChunkReader(ChunkTag("BGND"), BGND_Load, Background_FreeTable);
    Loader_SetChunkReader(ChunkTag("PATH"), PATH_Load, Path_FreeAll);
    // Deleting a run-time texture group frees the tilesets listed with it.
    g_TextureGroupAssetDeleters.tileset = [](int32_t t) { Background_Delete(t); };
}

void Game_RemoveChunkReaders()
{
    for (uint32_t tag : kTags) Loader_SetChunkReader(tag, nullptr);
}
