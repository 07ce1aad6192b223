// Entry points of the sequence and animation-curve subsystem for the engine:
// its chunk readers and its builtins.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/Builtins.h"

class ChunkView;

// Fills the resource group's animcurve_* and sequence_* rows.
void Animation_SetResourceRows(bool (*set)(const char* name, BuiltinImpl impl));
// The fx_* and layer_*fx rows (Animation_SetResourceRows fills them too).
void LayerFx_SetResourceRows(bool (*set)(const char* name, BuiltinImpl impl));
// Fills the layer group's layer_sequence_* rows and sequence_instance_exists.
void Animation_SetLayerRows(bool (*set)(const char* name, BuiltinImpl impl));
// A sequence from a builtin's first argument: a sequence struct, a name, or
// a sequence reference or index (an index outside the table is reported).
struct CSequence;
CSequence* Animation_SequenceFromArg(int32_t argc, RValue* args);
// The object indices the instance tracks of a sequence use, nested
// sequences walked in place (one already on the walk is skipped).
std::vector<int32_t> Sequence_CollectObjectIndices(const CSequence* sequence);
// Installs the SEQN and ACRV readers with the loader.
void Animation_InstallChunkReaders();
// Binds the script functions the SEQN records name once the scripts are
// prepared: a sequence's hook entries become its event_* methods, each
// moment's function its "event" method (unknown names stay -1).
bool Sequence_Prepare();
// Releases every sequence and curve (game end).
void Animation_FreeAll();
