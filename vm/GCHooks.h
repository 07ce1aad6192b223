// The collector's entry points that value copies call. The write barrier is
// told about every array holder or struct stored into a value; a value that
// drops its last visible reference to an object raises the generation that
// the next collection must reach.
#pragma once

class CScriptObject;

// Called when a reference to `stored` is copied into a value; the receiving
// owner is the top of the collector's write-owner stack. Null is allowed.
void GC_WriteBarrier(CScriptObject* stored);

// Called when a value that held `object` (an array holder, struct or
// accessor) is overwritten with undefined: raises the collector's requested
// generation to the object's generation.
void GC_NoteDroppedObject(CScriptObject* object);
