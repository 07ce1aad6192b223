// Texture value and UV query builtins, and the texture-group listings.
#pragma once

// Graphics group: texture size and UV queries, the global scale, sprite
// and font UVs.
void TextureBuiltins_RegisterGraphic();
// Resource group: debug level and the texture-group listings.
void TextureBuiltins_RegisterResource();
// Layer group: tileset_get_uvs.
void TextureBuiltins_RegisterLayer();
