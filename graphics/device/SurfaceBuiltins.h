// The surface builtins: creating, sizing, freeing, querying, targeting,
// drawing, copying, reading and saving surfaces, and the corner-id mode.
#pragma once

#include <cstdint>

// A size change of the application surface asked for by surface_resize,
// applied by the room drawing when it next makes the surface ready.
struct ApplicationSurfaceResize {
    bool pending = false;
    int32_t width = 0;
    int32_t height = 0;
};
extern ApplicationSurfaceResize g_ApplicationSurfaceResize;

// Registers the 36 builtins of the graphics group's surface section, in
// their fixed order.
void SurfaceBuiltins_Register();
