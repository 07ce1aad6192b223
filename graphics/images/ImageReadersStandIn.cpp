// Until its decoder exists, compact images are unreadable:
// headers fail and decoders give nothing.
#include "graphics/images/ImageReaders.h"


uint8_t* ReadQOIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
