// The placeholder sprite drawn on the OpenGL device (llvmpipe off-screen):
// a 64 x 64 filled circle in the current draw colour, origin 0,0, its
// background removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "graphics/device/Bitmap.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteRuntime.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"

namespace {

TEST(SpritePlaceholder, IsACircleInTheDrawColour)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    Window_Create(128, 96);
    std::string error;
    std::unique_ptr<host::GpuDevice> gl = host::GLDevice_Create(Window_Handle(), &error);
    ASSERT_NE(gl, nullptr) << error;
    host::Gpu_SetDevice(gl.get());
    RenderStateManager::SetDefaults();
    RenderStateManager::Flush();
    ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
    GR_Texture_CreateWhite();

    const uint32_t before = GR_DrawColour;
    GR_SetCirclePrecision(24);
    // Opaque; red 0xE0, green 0x80, blue 0x20 (red in the low byte).
    GR_DrawColour = 0xFF2080E0u;
    const int32_t index = Sprite_AddNew(nullptr);
    EXPECT_EQ(Sprite_CreatePlaceholder(index), index);
    const CSprite* s = Sprite_Get(index);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 64);
    EXPECT_EQ(s->height, 64);
    EXPECT_EQ(s->frameCount, 1);
    EXPECT_EQ(s->originX, 0);
    EXPECT_EQ(s->originY, 0);
    ASSERT_NE(s->bitmaps, nullptr);
    const CBitmap32* b = s->bitmaps[0];
    ASSERT_TRUE(b != nullptr && b->valid && b->pixels != nullptr);
    ASSERT_EQ(b->width, 64);
    ASSERT_EQ(b->height, 64);
    auto at = [b](int x, int y) { return b->pixels[y * 64 + x]; };
    // Inside the circle: the draw colour, opaque; the corners outside it are
    // clear. Pixels are red in the low byte.
    for (const auto& [x, y] : {std::pair{32, 32}, {8, 32}, {56, 32}, {32, 6}, {32, 58}}) {
        EXPECT_EQ(at(x, y) & 0xFFFFFFu, 0x2080E0u) << x << "," << y;
        EXPECT_EQ(at(x, y) >> 24, 0xFFu) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{1, 1}, {62, 1}, {1, 62}, {62, 62}})
        EXPECT_EQ(at(x, y) >> 24, 0u) << x << "," << y;
    GR_DrawColour = before;

    Sprite_FreeTable();
    GR_D3D_FlushVertexBatch();
    GR_Texture_FreeTable();
    while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
    GR_D3D_ReleaseBuiltinShaders();
    GR_D3D_ReleaseStateObjects();
    host::Gpu_SetDevice(nullptr);
    gl.reset();
    Window_Destroy();
}

} // namespace
