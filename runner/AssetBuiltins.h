// Registration of the asset lookup, font, tileset, sprite hull and GIF
// recording builtins.
#pragma once

// The resource-group builtins of the asset lookup, fonts and the sprite hull.
void AssetBuiltins_RegisterResource();
