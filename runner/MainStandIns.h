// The services the frame loop calls from the layers below it: window and
// graphics, audio (the bridge) and input.
#pragma once

#include <cstdint>
#include <vector>

// Window and graphics: host/window/Window.h and graphics/device/Graphics.h.
#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "host/window/Window.h"

// Audio: audio/AudioBridge.h.
#include "audio/AudioBridge.h"

// Input: io/InputState.h.
#include "io/InputState.h"
