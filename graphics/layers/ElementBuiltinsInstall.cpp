/*
 * Passes each row of the tilemap, tile and text element builtin tables to the caller's setRow,
 * table by table in that order, as a name and its implementation.
 */
#include "graphics/layers/TextElementBuiltins.h"
#include "graphics/layers/TileBuiltins.h"
#include "graphics/layers/TilemapBuiltins.h"

void ElementBuiltins_Install(bool (*setRow)(const char* name, BuiltinImpl impl))
{
    for (int32_t i = 0; i < g_TilemapBuiltinCount; ++i) setRow(g_TilemapBuiltins[i].name, g_TilemapBuiltins[i].impl);
    for (int32_t i = 0; i < g_TileElementBuiltinCount; ++i)
        setRow(g_TileElementBuiltins[i].name, g_TileElementBuiltins[i].impl);
    for (int32_t i = 0; i < g_TextElementBuiltinCount; ++i)
        setRow(g_TextElementBuiltins[i].name, g_TextElementBuiltins[i].impl);
}
