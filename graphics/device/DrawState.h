// The 2D draw state: colour, alpha, primitive offsets and circle precision
// shared by the shape drawers and the draw builtins. Main thread only.
#pragma once

#include <cstdint>

// Draw colour in the low 24 bits (red low byte), draw alpha in the high byte.
extern uint32_t GR_DrawColour;
// What game preparation and teardown make the draw colour ("@@DrawColour"
// of the options when given).
extern uint32_t GR_DefaultDrawColour;
// Draw alpha as a byte, kept beside the colour word.
extern int32_t GR_DrawAlpha;
// Added to primitive coordinates; 0 unless the options ask for the offset.
extern float GR_PrimOffsetX;
extern float GR_PrimOffsetY;
// Segments of circles, ellipses and rounded corners (4..64, a multiple of 4).
extern int32_t GR_CirclePrecision;
// Quads carry their corner ids in the colour's low bits (shader_enable_corner_id).
extern bool GR_CornerIdMode;
