// Until their decoders exist, JPEG, GIF and compact images are unreadable:
// headers fail and decoders give nothing.
#include "graphics/images/ImageReaders.h"

bool Image_ReadGIFHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }
bool Image_ReadJPEGHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }

uint8_t* ReadGIF(const uint8_t*, uint32_t, int32_t*, int32_t*, bool) { return nullptr; }
uint8_t* ReadQOIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
uint8_t* ReadJPEG(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
