/*
 * Adds the allocator's in-use arena bytes to its separately mmapped bytes.
 */
#include "host/heap/HeapWalk.h"

#include <malloc.h>

namespace host {
uint64_t HeapInUseBytes()
{
    struct mallinfo2 mi = mallinfo2();
    return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}
}
