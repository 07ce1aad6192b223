// The SPRT chunk reader the loader calls: every refusal names the chunk.
#include <string>

#include "graphics/sprites/Sprite.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"

bool SPRT_ReadChunk(const ChunkView& v)
{
    SpriteChunk chunk;
    chunk.base = v.Data().Base();
    chunk.imageSize = v.Data().Size();
    chunk.body = v.Chunk().body;
    chunk.length = v.Length();
    std::string error;
    if (Sprite_Load(chunk, &error)) return true;
    Loader_ChunkError(v.Chunk(), "%s", error.c_str());
    return false;
}
