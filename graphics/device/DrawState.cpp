/*
 * Defines the shared 2D draw state, which starts as opaque black drawing.
 */
#include "graphics/device/DrawState.h"

uint32_t GR_DrawColour = 0xFF000000u;
uint32_t GR_DefaultDrawColour = 0xFF000000u;
int32_t GR_DrawAlpha = 255;
float GR_PrimOffsetX = 1.0f;
float GR_PrimOffsetY = 1.0f;
int32_t GR_CirclePrecision = 24;
bool GR_CornerIdMode = false;
