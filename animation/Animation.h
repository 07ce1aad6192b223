// Entry points of the sequence and animation-curve subsystem for the engine:
// its chunk readers and its builtins.
#pragma once

#include "vm/Builtins.h"

class ChunkView;

// Fills the resource group's animcurve_* and sequence_* rows.
void Animation_SetResourceRows(bool (*set)(const char* name, BuiltinImpl impl));
// Installs the SEQN and ACRV readers with the loader.
void Animation_InstallChunkReaders();
// Releases every sequence and curve (game end).
void Animation_FreeAll();
