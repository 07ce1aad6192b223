// Registration of the asset lookup, font, tileset, sprite hull and GIF
// recording builtins.
#pragma once

// The resource-group builtins of the asset lookup, fonts and the sprite hull.
void AssetBuiltins_RegisterResource();
// Fills the tileset rows of the layer group and the GIF section of the misc
// group, and gives fonts made from files the anti-aliasing switch.
void AssetBuiltins_Install();
