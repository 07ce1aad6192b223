// Stand-in for the vertex cache until it is built: no shape ever gets a
// cache map, so there is nothing to detach.
#include "graphics/vector/VectorData.h"

void VectorShape_FreeCache(VectorShape* shape) { shape->cacheMap = nullptr; }
