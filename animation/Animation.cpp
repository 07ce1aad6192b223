#include "animation/Animation.h"

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
#include "animation/SequenceChunk.h"
#include "animation/SequencePlayback.h"
#include "gamedata/Loader.h"

void Animation_InstallChunkReaders()
{
    Loader_SetChunkReader(ChunkTag("ACRV"), ACRV_Load, AnimCurve_FreeAll);
    Loader_SetChunkReader(ChunkTag("SEQN"), SEQN_Load, Sequence_FreeAll);
}

void Animation_FreeAll()
{
    SequenceInstance_FreeAll();
    Sequence_FreeAll();
    AnimCurve_FreeAll();
}
