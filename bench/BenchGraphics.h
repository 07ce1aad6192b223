// The graphics layer over the recording device, or over GL on an offscreen
// window, set up as a running game has it (defaults, built-in shaders, the
// white texture) and torn down again, for the graphics benches.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "host/window/Window.h"

struct BenchGraphics {
    host::RecordingDevice dev{nullptr, false};
    std::unique_ptr<host::GpuDevice> gl; // null when GL was not asked for or could not start
    explicit BenchGraphics(bool useGl)
    {
        host::Gpu_SetDevice(&dev);
        if (useGl) {
            setenv("SDL_VIDEODRIVER", "offscreen", 0);
            Window_Create(640, 480);
            std::string error;
            gl = host::GLDevice_Create(Window_Handle(), &error);
            host::Gpu_SetDevice(gl.get());
        }
        RenderStateManager::SetDefaults();
        RenderStateManager::Flush();
        GR_D3D_CreateBuiltinShaders();
        GR_Texture_CreateWhite();
    }
    ~BenchGraphics()
    {
        GR_D3D_FlushVertexBatch();
        GR_Texture_FreeTable();
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
        if (gl) {
            gl.reset();
            Window_Destroy();
        }
    }
};
