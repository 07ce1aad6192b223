// Until the image readers exist, every encoded image other than raw pixels
// and DDS is unreadable: headers fail and decoders give nothing.
#include "graphics/images/ImageReaders.h"

bool Image_ReadGIFHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }
bool Image_ReadPNGHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }
bool Image_ReadJPEGHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }

uint8_t* ReadGIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
uint8_t* ReadPNG_Shared(const uint8_t*, uint32_t, int32_t*, int32_t*, bool) { return nullptr; }
uint8_t* ReadQOIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
uint8_t* ReadJPEG(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
