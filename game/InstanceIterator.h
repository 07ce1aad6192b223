// Turns a target number into a sequence of instances: -1 self, -2 other,
// -3 the current room's active list, -5 the global object, an id (100000 and
// above) its instance, any other number the instances of that object and its
// descendants (its all-instances list, then instances that changed into it
// during the phase, then activated ones still on the inactive list, then on
// request the room's deactivated ones). The iterator does not skip destroyed
// or deactivated instances: callers test IF_GONE_MASK.
#pragma once

#include <cstdint>

#include "game/Instance.h"
#include "game/Object.h"

class CInstanceIterator {
public:
    void Init(int32_t target, CScriptObject* self, CScriptObject* other, bool includeDeactivated);
    CScriptObject* Current();
    void Next();

private:
    bool Matches(const CInstance* instance) const;

    ObjectInstanceNode* m_node = nullptr;
    CInstance* m_active = nullptr;
    CInstance* m_inactive = nullptr;
    CObject* m_object = nullptr;
    CScriptObject* m_single = nullptr;
    int32_t m_target = 0;
    int32_t m_phase = -1;
    int32_t m_position = 0;
    bool m_includeDeactivated = false;
};

// Installs the real instance services of variable access and the object
// name table.
void Instance_InstallServices();
