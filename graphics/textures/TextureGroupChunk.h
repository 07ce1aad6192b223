#pragma once

// Installs the reader of the game's texture groups (TGIN).
void TextureGroups_InstallChunkReader();
