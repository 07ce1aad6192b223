/*
 * Gives the bytes one texel takes in each texture format, counting any format not listed as one
 * byte.
 */
#include "graphics/Display.h"

int32_t GR_Texture_BytesPerPixel(int32_t formatKind)
{
    switch (formatKind) {
    case kTexFormatRGBA8: case kTexFormatDepth: case kTexFormatR32F: return 4;
    case kTexFormatR16F: case kTexFormatRGBA4: case kTexFormatRG8: return 2;
    case kTexFormatRGBA16F: return 8;
    case kTexFormatRGBA32F: return 16;
    default: return 1;
    }
}
