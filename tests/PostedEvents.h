// Tests of the posters of asynchronous events: takes a posted event off the
// asynchronous request list without firing it, so that its map can be read.
#pragma once

#include <cstdint>

#include "data/AsyncRequest.h"

namespace qvtest {

// The oldest posted event (its map and number); false when none is listed.
// The map stays alive and is the caller's.
inline bool TakePostedEvent(int32_t* map, int32_t* number)
{
    AsyncRequests_Lock();
    for (AsyncRequest** link = &g_AsyncRequests; *link != nullptr; link = &(*link)->next) {
        AsyncRequest* r = *link;
        if (r->onResult != PostedEvent_OnResult || r->userData == nullptr) continue;
        const auto* posted = static_cast<const PostedEvent*>(r->userData);
        *map = posted->map;
        *number = posted->eventNumber;
        *link = r->next;
        r->next = nullptr;
        PostedEvent_OnCleanup(r);
        delete r;
        AsyncRequests_Unlock();
        return true;
    }
    AsyncRequests_Unlock();
    return false;
}

} // namespace qvtest
