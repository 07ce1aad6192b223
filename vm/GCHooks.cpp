#include "vm/GCHooks.h"

// Stand-ins awaiting the collector: there is no generation, remembered set or
// write-owner stack yet, so there is nothing to record. The collector replaces
// this file with the real barrier and generation bookkeeping.

void GC_WriteBarrier(CScriptObject*) {}

void GC_NoteDroppedObject(CScriptObject*) {}
