/*
 * Implements a script struct whose ref member is computed by a native getter from a plain target
 * pointer. WeakRef_Create sets that pointer and enters the reference in the target's list; later
 * either side can break the tie, the reference through Unlink or the target's side through
 * WeakRef_ClearTarget.
 */
#include "vm/WeakRef.h"

#include <climits>

#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "vm/Variable.h"

CWeakRef::CWeakRef()
{
    Register();
    objectKind = OBJECT_KIND_WEAKREF;
    Struct_InitPlain(this);
    className = "WeakRef";
    if (CScriptObject* property = Property_Create(this, WeakRef_GetRef, nullptr))
        AddObjectAt(Variable_GetOrAddSlot("ref"), property, 0);
}

void CWeakRef::SetTarget(CScriptObject* newTarget)
{
    if (target != nullptr && target != newTarget) target->RemoveWeakRef(this);
    target = newTarget;
}

void CWeakRef::Unlink()
{
    if (target != nullptr) target->RemoveWeakRef(this);
    target = nullptr;
}

void CWeakRef::PreFree()
{
    // Leaves the list first, so that the target keeps no pointer to a reference about to go.
    Unlink();
    CScriptObject::PreFree();
}

void CWeakRef::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void CWeakRef::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

CWeakRef* WeakRef_Create(CScriptObject* target)
{
    auto* ref = new CWeakRef();
    ref->SetTarget(target);
    if (target != nullptr) {
        target->AddWeakRef(ref);
        GC_WriteBarrier(target, ref);
    }
    return ref;
}

void WeakRef_GetRef(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    // An int64 argument counts as an array index unless it is INT32_MIN, which passes as no index.
    if (argc >= 1 && args[0] != nullptr && (args[0]->kind & KIND_MASK) == VALUE_INT64 && args[0]->v64 != INT32_MIN) {
        VM_Error("trying to index a property which is not an array");
        return;
    }
    auto* ref = self != nullptr && self->objectKind == OBJECT_KIND_WEAKREF ? static_cast<CWeakRef*>(self) : nullptr;
    RValue_Free(result);
    if (ref == nullptr || ref->target == nullptr) {
        RValue_SetUndefined(result);
        return;
    }
    result->obj = ref->target;
    result->flags = 0;
    result->kind = VALUE_OBJECT;
}

void WeakRef_ClearTarget(CScriptObject* weakRef)
{
    // Sets the pointer directly: going through SetTarget would call back into the target's list.
    if (weakRef != nullptr && weakRef->objectKind == OBJECT_KIND_WEAKREF) static_cast<CWeakRef*>(weakRef)->target = nullptr;
}
