// The base of every sequence and animation-curve object: a script object
// that is its own heap allocation and carries change stamps over one global
// counter, so consumers (sample caches, track caches) can ask "changed since
// the stamp I saw?" without walking everything on every read.
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/GCHooks.h"
#include "vm/ScriptObject.h"

// Advanced by every construction and every MarkChanged; never reset.
extern int32_t g_SequenceStampCounter;

class CSequenceBaseObject : public CScriptObject {
public:
    CSequenceBaseObject();
    ~CSequenceBaseObject() override = default;

    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;

    // Containers raise changeStamp from their children here.
    virtual void UpdateChangeStamp() {}
    bool HasChangedSince(int32_t stamp);
    int32_t MarkChanged();

    int32_t changeStamp = 0;
    int32_t checkStamp = 0;
};

// Stores a child pointer the way every owner here does: through the
// collector's write barrier.
template <typename T>
inline void Sequence_Store(CScriptObject* owner, T*& slot, T* value)
{
    slot = value;
    GC_WriteBarrier(owner, value);
}

