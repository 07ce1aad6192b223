// Readers of the SEQN chunk and of one sequence record.
#pragma once

#include "gamedata/GameData.h"

struct CSequence;
struct RecordCursor;

// Reads one sequence record at the cursor into `seq`; false when the record
// is broken (the cursor says why).
bool Sequence_ReadRecord(CSequence* seq, RecordCursor& cursor);
// The SEQN chunk: the sequence table sized to its count, one rooted sequence
// per non-zero offset. False (with the loader's error) on a broken chunk.
bool SEQN_Load(const ChunkView& body);
