// The OpenGL 3.3 core backend of the graphics device, on the GL context of
// an SDL2 window. Needs clip control (origin and 0..1 depth) from the driver.
#pragma once

#include <memory>
#include <string>

#include "host/gpu/GpuDevice.h"

struct SDL_Window;

namespace host {

// Makes a GL 3.3 core context on the window (made with SDL_WINDOW_OPENGL) and
// the device over it; null with the reason in *error.
std::unique_ptr<GpuDevice> GLDevice_Create(SDL_Window* window, std::string* error);

} // namespace host
