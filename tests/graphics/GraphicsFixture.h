// A recording device installed as the graphics layer's device, with the
// render-state shadow, the device state block and the stage records reset.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/TextureStages.h"
#include "host/gpu/recording/RecordingDevice.h"

// Small texture records for the stage tests (made once, kept for the run).
inline Texture* FakeTexture(int n)
{
    static Texture* records[8] = {};
    if (!records[n]) records[n] = GR_Texture_CreateRecord(1, 1, 0, 0, 6);
    return records[n];
}

class GraphicsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::Gpu_SetDevice(&dev);
        for (int s = 0; s < 8; ++s) GR_D3D_SetTexture(s, nullptr, true);
        g_GraphicsServices = {};
        RenderStateManager::g_State.stackDepth = 0;
        g_DeviceState = {};
        RenderStateManager::SetDefaults();
        // The blend ops keep their applied value through SetDefaults.
        RenderStateManager::SetRenderState(36, 0);
        RenderStateManager::SetRenderState(37, 0);
        RenderStateManager::Flush();
        g_DeviceState.dirty = 0;
        g_UseLitShader = false;
        Output::TakeCapture();
    }
    void TearDown() override
    {
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
        g_GraphicsServices = {};
    }
    // Debug text written since the last call.
    static std::string Logged() { return Output::TakeCapture(); }

    host::RecordingDevice dev{nullptr, true};
};
