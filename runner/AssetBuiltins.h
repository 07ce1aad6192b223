// Registration of the asset lookup, font, tileset, sprite hull and GIF
// recording builtins.
#pragma once

// sprite_get_convex_hull (the graphic group's texture section, after the
// information builtins).
void AssetBuiltins_RegisterConvexHull();
// Fills the asset lookup and font rows of the resource group, the tileset
// rows of the layer group and the GIF section of the misc group, and gives
// fonts made from files the anti-aliasing switch.
void AssetBuiltins_Install();
