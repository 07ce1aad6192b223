// The debug-symbols file (".qbdebug" beside the game): the whole file kept in
// memory, in the game-data container, with the bodies of its DBGI (line
// records by code index), SCPT (source texts by code index) and INST
// (instance-code names, read by the debugger link) chunks.
//
// The file is checked as the game data is: a wrong size keeps the bytes (the
// debugger can still be sent them) but reads no chunks; broken framing or a
// DBGI whose lists or records leave the file refuses the symbols with a
// message, and nothing is attached to code. A source-text record that leaves
// the file is refused for its entry alone when that entry is looked up.
#pragma once

#include <cstdint>

#include "gamedata/GameData.h"

class CCode;
struct CodeLinePair;

// Takes the block (engine allocator, freed by DebugSymbols_Free) and reads
// its chunks. `path` names it in messages. False when the chunks were not
// read (wrong size or refused); the bytes stay either way.
bool DebugSymbols_SetImage(uint8_t* base, uint32_t size, const char* path);
void DebugSymbols_Free();

// The whole file as read (null when there is none).
const uint8_t* DebugSymbols_Bytes();
uint32_t DebugSymbols_Size();
// Whether chunks were read and accepted.
bool DebugSymbols_Valid();

// Source text of a code index, or null (no file, no SCPT, no record, or a
// record outside the file).
const char* DebugSymbols_SourceText(int32_t codeIndex);
// Line record of a code index: points at the {offset, position} pairs, with
// the 32-bit word count just before them; null when there is none.
const CodeLinePair* DebugSymbols_LineRecord(int32_t codeIndex);
// Fills the code entry's source text and line record for its code index;
// leaves them as they are when the symbols have nothing for it.
void DebugSymbols_Attach(CCode* code);
// Attaches every entry of the global code list.
void DebugSymbols_AttachAll();

// The INST chunk: its count word and body (null when absent). The layout
// of its entries is the debugger link's.
const GameChunk* DebugSymbols_InstanceChunk();
const GameData& DebugSymbols_Container();
