// Stand-in for walking the process heap: the total size of the heap's
// in-use entries, as the C library's allocator reports it.
#pragma once
#include <cstdint>

namespace host {
uint64_t HeapInUseBytes();
}
