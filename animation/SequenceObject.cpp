#include "animation/SequenceObject.h"

#include <cmath>

#include "vm/GCHooks.h"

int32_t g_SequenceStampCounter = 1;

CSequenceBaseObject::CSequenceBaseObject()
{
    Register();
    objectKind = OBJECT_KIND_STRUCT;
    changeStamp = checkStamp = g_SequenceStampCounter++;
}

void CSequenceBaseObject::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void CSequenceBaseObject::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

bool CSequenceBaseObject::HasChangedSince(int32_t stamp)
{
    if (checkStamp < g_SequenceStampCounter) {
        // Set first: a container whose children lead back to it (a script
        // can build such a tree) must not recurse forever.
        checkStamp = g_SequenceStampCounter;
        UpdateChangeStamp();
    }
    return stamp < changeStamp;
}

int32_t CSequenceBaseObject::MarkChanged()
{
    changeStamp = g_SequenceStampCounter++;
    return g_SequenceStampCounter;
}

