// Weak references: a struct (class "WeakRef") whose "ref" member reads the
// target while it lives and undefined once the collector freed it. The
// target lists the weak references that point at it and clears them in its
// pre-free step; a weak reference never keeps its target alive.
#pragma once

#include <cstdint>

#include "vm/ScriptObject.h"

class CWeakRef : public CScriptObject {
public:
    // Registered in the object table, kind 6, a plain struct of class
    // "WeakRef" with the read-only property "ref".
    CWeakRef();

    // Points at a new target; leaves the old target's list. Appending to the
    // new target's list is the caller's (weak_ref_create).
    void SetTarget(CScriptObject* newTarget);
    // Leaves the target's list and clears the target.
    void Unlink();

    void PreFree() override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;

    CScriptObject* target = nullptr;
};

inline CWeakRef* WeakRef_FromValue(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_WEAKREF
               ? static_cast<CWeakRef*>(v->obj)
               : nullptr;
}

// A new weak reference to target, entered in the target's list; null when
// memory ran out.
CWeakRef* WeakRef_Create(CScriptObject* target);
// Native getter of "ref".
void WeakRef_GetRef(CScriptObject* self, CScriptObject* other, RValue* result, int32_t argc, RValue** args);
// The target's pre-free step: forget the target of a weak reference.
void WeakRef_ClearTarget(CScriptObject* weakRef);
