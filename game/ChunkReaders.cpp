/*
 * Ties the loader's chunk tags for game data to the functions that read them and, for the tags set
 * directly here, to the functions that reset them.
 */
#include "game/ChunkReaders.h"

#include "game/Object.h"
#include "game/Room.h"
#include "game/Timeline.h"
#include "graphics/fonts/Font.h"
#include "runner/Lang.h"
#include "runner/LoadGameData.h"
#include "runner/Tags.h"

namespace {

// Used for removal only: a tag added to the installer must be added here too, or its reader stays
// in place afterwards.
constexpr uint32_t kTags[] = {ChunkTag("OBJT"), ChunkTag("ROOM"), ChunkTag("TMLN"), ChunkTag("LANG"),
                              ChunkTag("TAGS"), ChunkTag("FONT")};

} // namespace

void Game_InstallChunkReaders()
{
    Loader_SetChunkReader(ChunkTag("OBJT"), OBJT_ReadChunk, OBJT_Reset);
    Loader_SetChunkReader(ChunkTag("ROOM"), ROOM_ReadChunk, ROOM_Reset);
    Loader_SetChunkReader(ChunkTag("TMLN"), TMLN_Load, Timeline_FreeAll);
    Loader_SetChunkReader(ChunkTag("LANG"), LANG_Load, LANG_Free);
    Loader_SetChunkReader(ChunkTag("TAGS"), TAGS_Load, TAGS_Reset);
    Font_InstallChunkReader();
}

void Game_RemoveChunkReaders()
{
    for (uint32_t tag : kTags) Loader_SetChunkReader(tag, nullptr);
}
