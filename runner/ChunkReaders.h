// The readers of the asset chunks that the game subsystems own, installed in
// the loader's chunk table: the full load hands each body to its reader in
// file order.
#pragma once

// Installs the OBJT, ROOM, TMLN, LANG and TAGS readers with their resets.
void Game_InstallChunkReaders();
// Takes them out again (the chunks are then kept in place).
void Game_RemoveChunkReaders();
