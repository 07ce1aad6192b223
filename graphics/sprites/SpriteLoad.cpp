// The SPRT chunk reader the loader calls: every refusal names the chunk.
#include <string>

#include "graphics/sprites/Sprite.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"
#include "graphics/textures/TexturePageEntries.h"

bool SPRT_ReadChunk(const ChunkView& v)
{
    SpriteChunk chunk;
    chunk.base = v.Data().Base();
    chunk.imageSize = v.Data().Size();
    chunk.body = v.Chunk().body;
    chunk.length = v.Length();
    // TPAG usually follows SPRT in the file: its list is read from the image.
    if (const GameChunk* tpag = v.Data().Find(ChunkTag("TPAG")))
        chunk.pageEntries = TexturePage_EntryOffsets(v.Data().Base() + tpag->body, tpag->length);
    std::string error;
    if (Sprite_Load(chunk, &error)) return true;
    Loader_ChunkError(v.Chunk(), "%s", error.c_str());
    return false;
}
