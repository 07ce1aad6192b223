// The gpu_ and light builtins drawing on the OpenGL device (llvmpipe
// off-screen): blend modes, the colour write mask, stencil, depth test, cull
// mode and a lit 36-byte quad, read back and compared with the same formulas
// evaluated on the CPU, within 1 per channel.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Platform/MemoryManager.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Transforms.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/vm/TestSupport.h"

namespace {

constexpr int kSize = 16;

// Doubles, so that rounding in the expected values stays far below the tolerance of 1 per channel.
struct Rgba { double r, g, b, a; };

// The inverse of Word: red is the low byte and each channel becomes 0 to 1.
Rgba FromWord(uint32_t w)
{
    return {(w & 0xFF) / 255.0, (w >> 8 & 0xFF) / 255.0, (w >> 16 & 0xFF) / 255.0, (w >> 24) / 255.0};
}
// The clamp matters for the blend cases, whose sums can pass 1 and whose differences can drop
// below 0; the stored target saturates in the same way.
uint32_t Word(Rgba c)
{
    auto b = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return b(c.r) | b(c.g) << 8 | b(c.b) << 16 | b(c.a) << 24;
}

void Put16(uint8_t* v, float x, float y, float z, uint32_t c)
{
    const float p[3] = {x, y, z};
    memcpy(v, p, 12);
    memcpy(v + 12, &c, 4);
}

// Gives each test a fresh device with a 16 x 16 colour target and a matching depth and stencil
// target. Tests change state by calling builtins by name, draw with Quad or with hand-filled
// vertices, and compare columns of the result. The state behind the builtins is global, so SetUp
// resets it and TearDown unhooks the textures before deleting them.
class Builtins3DGLTest : public ::testing::Test {
protected:
    std::unique_ptr<host::GpuDevice> gl;
    Texture* target = nullptr;
    Texture* depth = nullptr;

    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        Window_Create(kSize, kSize);
        std::string error;
        gl = host::GLDevice_Create(Window_Handle(), &error);
        ASSERT_NE(gl, nullptr) << error;
        host::Gpu_SetDevice(gl.get());
        // The builtins are registered once per process and are kept from test to test, while the
        // device and its state are rebuilt each time.
        static bool registered = false;
        if (!registered) Init3DFunctions(), registered = true;
        // Clears what the previous test's builtins left in the global device state, before the
        // defaults are applied on top.
        g_DeviceState = {};
        RenderStateManager::SetDefaults();
        RenderStateManager::SetRenderState(36, 0);
        RenderStateManager::SetRenderState(37, 0);
        RenderStateManager::SetDefaultSamplers(false);
        RenderStateManager::Flush();
        g_Batch.type = -1;
        g_Batch.count = 0;
        g_Batch.textureStage = 0;
        ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
        GR_Texture_CreateWhite();
        target = GR_Texture_CreateRecord(kSize, kSize, 0, kTexCreateRenderTarget, 6);
        // Same size as the colour target, as the two are bound together below.
        depth = GR_Texture_CreateRecord(kSize, kSize, 0, kTexCreateDepth, 6);
        g_RenderTargetIndex = 0;
        g_RenderTargets[0] = RenderTargetEntry{};
        ASSERT_TRUE(GR_D3D_PushRenderTargets());
        ASSERT_TRUE(GR_D3D_SetRenderTarget(0, target, depth));
        // The device objects are checked once the targets are bound, because Clear reaches through
        // both without checking.
        ASSERT_NE(target->objects, nullptr);
        ASSERT_NE(depth->objects, nullptr);
        GR_D3D_SetViewport(0, 0, kSize, kSize);
        GR_D3D_SetScissor(0, 0, kSize, kSize);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Identity matrices make the vertex z the depth value itself, so the depths in the tests
        // can be compared directly with the cleared ones.
        for (int s = 0; s < 3; ++s) GR_D3D_SetMatrix(s, identity);
        GR_D3D_ResetTextureStages();
        // Starts from transparent black, the farthest depth and stencil 0.
        Clear(0, 1.0f, 0);
    }
    void TearDown() override
    {
        // If SetUp stopped because no device could be made, TearDown still runs and has nothing to
        // draw or release.
        if (!gl) return;
        GR_D3D_FlushVertexBatch();
        g_RenderTargetIndex = 0;
        // The stack entries refer to `target` and `depth`, so they are emptied before the records
        // are deleted.
        for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        for (int s = 0; s < 8; ++s) g_StageTexture[s] = nullptr;
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        // The global pointer goes first, then the device it pointed at, then the window the device
        // was created on.
        host::Gpu_SetDevice(nullptr);
        gl.reset();
        Window_Destroy();
    }
    void Clear(uint32_t colour, float z, uint8_t stencil)
    {
        const Rgba c = FromWord(colour);
        const float f[4] = {float(c.r), float(c.g), float(c.b), float(c.a)};
        gl->ClearTarget(target->objects->texture, f);
        // The two flags ask for both depth and stencil, so no marks or depths carry over from one
        // case to the next.
        gl->ClearDepthStencil(depth->objects->texture, true, true, z, stencil);
    }
    // Looks the builtin up by name and passes script values, so the argument order in the tests is
    // the one a script uses. The result is of no interest but still has to be freed.
    static void Call(const char* name, std::vector<RValue> args)
    {
        RValue result = RValue_MakeUndefined();
        vmtest::CallBuiltin(result, name, args);
        RValue_Free(&result);
    }
    static RValue N(double d) { return RValue_MakeReal(d); }
    std::vector<uint32_t> Read()
    {
        // Flushing first lets a test fill vertices by hand and simply read. Quad has flushed
        // already, but the lit test relies on this.
        GR_D3D_FlushVertexBatch();
        uint8_t* p = GR_Texture_ReadRect(target, 0, 0, kSize, kSize);
        std::vector<uint32_t> out(kSize * kSize);
        if (p) memcpy(out.data(), p, out.size() * 4);
        MemoryManager::Free(p);
        return out;
    }
    // Two clockwise triangles (y up) over x0..x1 of the target at depth z.
    void Quad(float x0, float x1, float z, uint32_t c)
    {
        uint8_t* p = GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 16, 6);
        // The corners run clockwise as seen on the target, which is what the cull test depends on.
        // x0 and x1 are clip coordinates, so -1 to 0 is the left half, columns 0 to 7.
        const float cx[6] = {x0, x1, x1, x1, x0, x0}, cy[6] = {1, 1, -1, -1, -1, 1};
        for (int i = 0; i < 6; ++i) Put16(p + i * 16, cx[i], cy[i], z, c);
        // Each quad is drawn under the states in force now. Without this, a builtin called before
        // the next quad could change how this one is drawn.
        GR_D3D_FlushVertexBatch();
    }
    // Texels of columns [c0, c1) against `want`.
    void ExpectColumns(const std::vector<uint32_t>& px, int c0, int c1, uint32_t want, const std::string& what)
    {
        // The count is local, so each call reports up to three mismatches of its own and a bad
        // case cannot hide the next one.
        int reported = 0;
        for (int y = 0; y < kSize; ++y)
            for (int x = c0; x < c1; ++x) {
                const uint32_t got = px[size_t(y * kSize + x)];
                for (int ch = 0; ch < 4; ++ch) {
                    // Signed values, since the difference may be negative.
                    const int g = int(got >> (ch * 8) & 0xFF), w = int(want >> (ch * 8) & 0xFF);
                    if (std::abs(g - w) > 1 && reported++ < 3)
                        ADD_FAILURE() << what << " at " << x << "," << y << " channel " << ch << " got 0x" << std::hex
                                      << got << " want 0x" << want;
                }
            }
    }
};

// Blend factors and ops of the device mapping, evaluated on the CPU.
double Factor(uint32_t f, const Rgba& s, const Rgba& d, int ch, bool alpha)
{
    const double sc[4] = {s.r, s.g, s.b, s.a}, dc[4] = {d.r, d.g, d.b, d.a};
    // For alpha, the source colour factors are swapped for the source alpha factors, as alpha is
    // blended separately. The number stays the same, because channel 3 of the source is its alpha.
    if (alpha && (f == 3)) f = 5;
    if (alpha && (f == 4)) f = 6;
    switch (f) {
    case 2: return 1;
    case 3: return sc[ch];
    case 4: return 1 - sc[ch];
    case 5: return s.a;
    case 6: return 1 - s.a;
    case 7: return d.a;
    case 8: return 1 - d.a;
    case 9: return dc[ch];
    case 10: return 1 - dc[ch];
    // Factor 1, used as the source factor of the subtract case, ends here and means zero.
    default: return 0;
    }
}

// Works out what the target should hold for source `s` drawn over `d`. The result is left
// unclamped, so Word must be applied before comparing.
Rgba Blend(const Rgba& s, const Rgba& d, uint32_t src, uint32_t dest, uint32_t op)
{
    const double sc[4] = {s.r, s.g, s.b, s.a}, dc[4] = {d.r, d.g, d.b, d.a};
    double out[4];
    for (int ch = 0; ch < 4; ++ch) {
        const double a = sc[ch] * Factor(src, s, d, ch, ch == 3), b = dc[ch] * Factor(dest, s, d, ch, ch == 3);
        // These numbers are this function's own and differ from the arguments of
        // gpu_set_blendequation: its 2 is expected as 4 here and its 3 as 1. Minimum and maximum
        // compare the plain colours and ignore the factors.
        switch (op) {
        case 1: out[ch] = b - a; break;
        case 2: out[ch] = a - b; break;
        case 3: out[ch] = std::min(sc[ch], dc[ch]); break;
        case 4: out[ch] = std::max(sc[ch], dc[ch]); break;
        default: out[ch] = a + b; break;
        }
    }
    return {out[0], out[1], out[2], out[3]};
}

} // namespace

TEST_F(Builtins3DGLTest, BlendModesAndEquations)
{
    const uint32_t dest = 0x80A06040u, src = 0x6040C0E0u;
    // Each case pairs the builtin calls with the factors and operation they should amount to. For
    // "add", red is 224 * 96 / 255 + 64 = 148.3: the source weighted by its alpha plus the whole
    // destination.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::vector<double>>> calls;
        uint32_t s, d, op;
    } cases[] = {
        {"normal", {{"gpu_set_blendmode", {0}}}, 5, 6, 0},
        {"add", {{"gpu_set_blendmode", {1}}}, 5, 2, 0},
        {"max", {{"gpu_set_blendmode", {2}}}, 5, 4, 0},
        {"subtract", {{"gpu_set_blendmode", {3}}}, 1, 4, 0},
        {"min", {{"gpu_set_blendmode", {4}}}, 2, 2, 3},
        {"reverse", {{"gpu_set_blendmode", {5}}}, 5, 2, 2},
        {"ext dest colour", {{"gpu_set_blendmode_ext", {9, 3}}}, 9, 3, 0},
        {"equation max", {{"gpu_set_blendmode_ext", {2, 2}}, {"gpu_set_blendequation", {2}}}, 2, 2, 4},
        {"equation rev subtract", {{"gpu_set_blendmode_ext", {2, 5}}, {"gpu_set_blendequation", {3}}}, 2, 5, 1},
    };
    for (const Case& c : cases) {
        // The blend reads what is in the target, so each case needs the same destination colour
        // again.
        Clear(dest, 1.0f, 0);
        for (auto& [name, args] : c.calls) {
            std::vector<RValue> values;
            for (double a : args) values.push_back(N(a));
            Call(name, values);
        }
        Quad(-1, 1, 0.5f, src);
        ExpectColumns(Read(), 0, kSize, Word(Blend(FromWord(src), FromWord(dest), c.s, c.d, c.op)), c.what);
        // The equation outlives the case. "reverse" leaves a subtraction behind and the case after
        // it sets factors alone while expecting a sum, so 1 puts addition back.
        Call("gpu_set_blendequation", {N(1)});
    }
    // Blending off: the source is stored as it is.
    Clear(dest, 1.0f, 0);
    Call("gpu_set_blendenable", {N(0)});
    Quad(-1, 1, 0.5f, src);
    ExpectColumns(Read(), 0, kSize, src, "blend off");
}

TEST_F(Builtins3DGLTest, ColourWriteMask)
{
    const uint32_t dest = 0x11223344u, src = 0xAABBCCDDu;
    // Without blending, a channel holds either the source or the old value, so the mask shows up
    // directly.
    Call("gpu_set_blendenable", {N(0)});
    Clear(dest, 1.0f, 0);
    // The arguments are red, green, blue, alpha. Red and blue are the bytes under 0x00FF00FF, so
    // the result is 0x11BB33DD.
    Call("gpu_set_colourwriteenable", {N(1), N(0), N(1), N(0)});
    Quad(-1, 1, 0.5f, src);
    ExpectColumns(Read(), 0, kSize, (0x11223344u & 0xFF00FF00u) | (0xAABBCCDDu & 0x00FF00FFu), "red and blue");
    Clear(dest, 1.0f, 0);
    // The other spelling of the name has to drive the same mask, here with the two remaining
    // channels.
    Call("gpu_set_colorwriteenable", {N(0), N(1), N(0), N(1)});
    Quad(-1, 1, 0.5f, src);
    ExpectColumns(Read(), 0, kSize, 0xAA22CC44u, "green and alpha");
}

TEST_F(Builtins3DGLTest, DepthTestFunctionAndWrites)
{
    Call("gpu_set_blendenable", {N(0)});
    Call("gpu_set_ztestenable", {N(1)});
    Call("gpu_set_zfunc", {N(2)});   // less
    // The depth of 0.5 lies between the two quads that follow, so one passes and the other fails.
    Clear(0xFF000000u, 0.5f, 0);
    Quad(-1, 0, 0.3f, 0xFF0000FFu);   // nearer: drawn
    Quad(0, 1, 0.7f, 0xFF0000FFu);    // farther: refused
    auto px = Read();
    ExpectColumns(px, 0, kSize / 2, 0xFF0000FFu, "near");
    ExpectColumns(px, kSize / 2, kSize, 0xFF000000u, "far");
    // The left half now holds depth 0.3: 0.4 fails there, passes on the right.
    Quad(-1, 1, 0.4f, 0xFF00FF00u);
    px = Read();
    ExpectColumns(px, 0, kSize / 2, 0xFF0000FFu, "behind the written depth");
    ExpectColumns(px, kSize / 2, kSize, 0xFF00FF00u, "in front of the cleared depth");
    // Writes off: a pass leaves the depth as it was.
    Call("gpu_set_zwriteenable", {N(0)});
    Call("gpu_set_zfunc", {N(5)});   // greater
    // Depth is back at 0.5 everywhere, since the halves were left with different values by the
    // quads above.
    Clear(0xFF000000u, 0.5f, 0);
    Quad(-1, 1, 0.6f, 0xFFFF0000u);
    Quad(-1, 1, 0.55f, 0xFF00FFFFu);   // passes only because 0.6 was not written
    ExpectColumns(Read(), 0, kSize, 0xFF00FFFFu, "no depth write");
    // Function 9 reaches the device as ALWAYS.
    Call("gpu_set_zfunc", {N(9)});
    // At a cleared depth of 0, a quad at 0.9 would fail the less test used earlier, so drawing it
    // shows that the function has changed.
    Clear(0xFF000000u, 0.0f, 0);
    Quad(-1, 1, 0.9f, 0xFF808080u);
    ExpectColumns(Read(), 0, kSize, 0xFF808080u, "always");
}

TEST_F(Builtins3DGLTest, StencilMarksAndTests)
{
    Call("gpu_set_blendenable", {N(0)});
    Clear(0xFF000000u, 1.0f, 0);
    Call("gpu_set_stencil_enable", {N(1)});
    Call("gpu_set_stencil_func", {N(8)});   // always
    Call("gpu_set_stencil_pass", {N(3)});   // replace
    Call("gpu_set_stencil_ref", {N(5)});
    // With colour writes off, the first quad changes nothing but the stencil, so whatever appears
    // later comes from the stencil test.
    Call("gpu_set_colourwriteenable", {N(0), N(0), N(0), N(0)});
    Quad(-1, 0, 0.5f, 0xFFFFFFFFu);         // marks the left half with 5
    Call("gpu_set_colourwriteenable", {N(1), N(1), N(1), N(1)});
    // The reference is still 5, so the left half matches and the right half, still at 0, does not.
    Call("gpu_set_stencil_func", {N(3)});   // equal
    // Keep preserves the marks while this full-width quad is drawn; the masked comparison below
    // needs the 5 to be there.
    Call("gpu_set_stencil_pass", {N(1)});   // keep
    Quad(-1, 1, 0.5f, 0xFF00FF00u);
    auto px = Read();
    ExpectColumns(px, 0, kSize / 2, 0xFF00FF00u, "marked");
    ExpectColumns(px, kSize / 2, kSize, 0xFF000000u, "unmarked");
    // Not equal, through a read mask that drops the low bit: 5 & 6 = 4 against 4.
    Call("gpu_set_stencil_func", {N(6)});
    Call("gpu_set_stencil_ref", {N(4)});
    Call("gpu_set_stencil_read_mask", {N(6)});
    // The marked half is now the one refused, so it keeps the green of the previous quad and just
    // the right half turns blue.
    Quad(-1, 1, 0.5f, 0xFFFF0000u);
    px = Read();
    ExpectColumns(px, 0, kSize / 2, 0xFF00FF00u, "4 == 4 under the mask");
    ExpectColumns(px, kSize / 2, kSize, 0xFFFF0000u, "0 != 4");
}

TEST_F(Builtins3DGLTest, CullModes)
{
    Call("gpu_set_blendenable", {N(0)});
    // Mode 1 removes the clockwise quad; 0 and 2 leave it. Mode 7 is none of these and is expected
    // to draw as 0 does.
    const std::pair<int, bool> modes[] = {{0, true}, {1, false}, {2, true}, {7, true}};
    for (auto [mode, drawn] : modes) {
        // Opaque black, so a culled quad can be told from the white one, and a quad from the
        // previous mode is gone.
        Clear(0xFF000000u, 1.0f, 0);
        Call("gpu_set_cullmode", {N(mode)});
        Quad(-1, 1, 0.5f, 0xFFFFFFFFu);   // clockwise: the front side
        ExpectColumns(Read(), 0, kSize, drawn ? 0xFFFFFFFFu : 0xFF000000u, "cull mode " + std::to_string(mode));
    }
}

// A lit 36-byte quad facing the viewer: ambient, two directional lights
// (one at an angle) and a point light out of range.
TEST_F(Builtins3DGLTest, LitQuadFromTheLightBuiltins)
{
    Call("gpu_set_blendenable", {N(0)});
    Call("draw_set_lighting", {N(1)});
    Call("draw_light_define_ambient", {N(0x332211)});                      // r 0x11, g 0x22, b 0x33
    // The arguments are the light's index, its direction and its colour. (0, 0, 2) is not of unit
    // length but must count as full strength, so lengths are divided out.
    Call("draw_light_define_direction", {N(0), N(0), N(0), N(2), N(0x004080)});   // straight on
    // (0, 3, 4) has length 5, so against the normal (0, 0, -1) it contributes 4 / 5 = 0.8.
    Call("draw_light_define_direction", {N(1), N(0), N(3), N(4), N(0x602000)});   // 0.8 of it
    // White at full strength would saturate every channel, so counting this light by mistake could
    // not go unnoticed.
    Call("draw_light_define_point", {N(2), N(0), N(0), N(-1000), N(10), N(0xFFFFFF)});   // out of range
    Call("draw_light_define_direction", {N(3), N(0), N(0), N(1), N(0xFFFFFF)});   // never enabled
    // Defining a light is not enough; it has to be enabled as well. Light 3 is left out on purpose
    // and, being white and straight on, would show at once.
    for (int i : {0, 1, 2}) Call("draw_light_enable", {N(i), N(1)});
    const uint32_t c = 0xFF80FFFFu;
    const float n[3] = {0, 0, -1};
    // Quad writes 16-byte vertices without a normal, so the 36-byte ones are filled in here:
    // position, normal at 12, colour at 24, uv at 28. Read flushes them.
    uint8_t* p = GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 36, 6);
    const float cx[6] = {-1, 1, 1, 1, -1, -1}, cy[6] = {1, 1, -1, -1, -1, 1};
    for (int i = 0; i < 6; ++i) {
        const float pos[3] = {cx[i], cy[i], 0.5f}, uv[2] = {0, 0};
        memcpy(p + i * 36, pos, 12);
        memcpy(p + i * 36 + 12, n, 12);
        memcpy(p + i * 36 + 24, &c, 4);
        memcpy(p + i * 36 + 28, uv, 8);
    }
    const Rgba v = FromWord(c), amb = FromWord(0x332211), l0 = FromWord(0x004080), l1 = FromWord(0x602000);
    // In units of 255, green is 64 + 0.8 * 32 = 89.6. The vertex green is full, so adding the
    // ambient 34 gives 123.6, stored as 124.
    const double sum[3] = {l0.r + 0.8 * l1.r, l0.g + 0.8 * l1.g, l0.b + 0.8 * l1.b};
    const uint32_t want = Word({std::min(sum[0] * v.r + amb.r, 1.0), std::min(sum[1] * v.g + amb.g, 1.0),
                                std::min(sum[2] * v.b + amb.b, 1.0), v.a});
    ExpectColumns(Read(), 0, kSize, want, "lit");

    // No light enabled: the ambient colour alone.
    for (int i : {0, 1, 2}) Call("draw_light_enable", {N(i), N(0)});
    // Read has flushed the first six vertices, so the quad is reserved and filled again. With
    // blending off it replaces the earlier pixels.
    p = GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 36, 6);
    for (int i = 0; i < 6; ++i) {
        const float pos[3] = {cx[i], cy[i], 0.5f}, uv[2] = {0, 0};
        memcpy(p + i * 36, pos, 12);
        memcpy(p + i * 36 + 12, n, 12);
        memcpy(p + i * 36 + 24, &c, 4);
        memcpy(p + i * 36 + 28, uv, 8);
    }
    // Lighting is still on, so the vertex colour has no light to scale. Ambient is not multiplied
    // by it: blue stays 0x33 although the vertex has 0x80. Alpha comes from the vertex.
    ExpectColumns(Read(), 0, kSize, Word({amb.r, amb.g, amb.b, v.a}), "ambient only");
    Call("draw_set_lighting", {N(0)});
}
