#include "runner/GuiSizeBuiltins.h"

#include <cmath>
#include <cstdint>

#include "graphics/device/Display.h"
#include "graphics/device/Surface.h"
#include "runner/GlobalVariables.h"
#include "graphics/layers/RoomDraw.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"

namespace {

constexpr float kNoOffset = 2147483648.0f;

#define GUI_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// The GUI projection reads the settings only when it is built: a change made
// while the GUI pass draws must rebuild it for the rest of the pass.
void ReapplyDuringGuiPass()
{
    if (g_RoomDraw.inGuiPass) GUI_UpdateProjection();
}

void ResetMaximise(RoomDrawState& d)
{
    d.guiMaxScaleX = d.guiMaxScaleY = 1.0f;
    d.guiMaxOffsetX = d.guiMaxOffsetY = kNoOffset;
}

GUI_BUILTIN(F_DisplaySetGuiSize)
{
    RoomDrawState& d = g_RoomDraw;
    // Arguments are read before anything changes, so a wrong-type argument
    // (a runtime error) cannot leave the settings half changed.
    const int32_t w = Arg_GetInt32(argc, args, 0);
    const int32_t h = Arg_GetInt32(argc, args, 1);
    d.guiWidth = w, d.guiHeight = h;
    d.guiMaximise = false;
    ResetMaximise(d);
    RValue_SetReal(&result, 0.0);
    ReapplyDuringGuiPass();
}

GUI_BUILTIN(F_DisplaySetGuiMaximise)
{
    RValue_SetUndefined(&result);
    RoomDrawState& d = g_RoomDraw;
    const int32_t given = argc < 0 ? 0 : argc > 4 ? 4 : argc;
    float v[4] = {1.0f, 1.0f, kNoOffset, kNoOffset};
    for (int32_t i = 0; i < given; ++i) v[i] = Arg_GetFloat(argc, args, i);
    // (-1, -1) asks for the plain maximised GUI: scales stay 1.
    if (argc == 2 && v[0] == -1.0f && v[1] == -1.0f) v[0] = v[1] = 1.0f;
    d.guiMaximise = true;
    d.guiWidth = d.guiHeight = -1;
    d.guiMaxScaleX = v[0], d.guiMaxScaleY = v[1];
    d.guiMaxOffsetX = v[2], d.guiMaxOffsetY = v[3];
    ReapplyDuringGuiPass();
}

// The projection draws with the application surface only while it is in use
// and exists; the GUI size follows the same surface.
bool HaveApplicationSurface()
{
    return g_RoomDraw.appSurfaceInUse && GR_Surface_Exists(g_ApplicationSurface);
}

// A scale of 0 (or one that is no number at all, as the projection treats
// it) counts as 1.
double GuiExtent(int32_t set, int32_t backBuffer, float scale, bool width)
{
    int32_t size = set;
    if (size < 0) {
        if (g_RoomDraw.guiMaximise || !HaveApplicationSurface()) size = backBuffer;
        else size = width ? GR_Surface_GetWidth(g_ApplicationSurface) : GR_Surface_GetHeight(g_ApplicationSurface);
    }
    if (scale == 0.0f || !std::isfinite(scale)) scale = 1.0f;
    return std::trunc(double(float(size) / scale));
}

GUI_BUILTIN(F_DisplayGetGuiWidth)
{
    (void)argc, (void)args;
    const RoomDrawState& d = g_RoomDraw;
    RValue_SetReal(&result, GuiExtent(d.guiWidth, g_BackBufferWidth, d.guiMaxScaleX, true));
}

GUI_BUILTIN(F_DisplayGetGuiHeight)
{
    (void)argc, (void)args;
    const RoomDrawState& d = g_RoomDraw;
    RValue_SetReal(&result, GuiExtent(d.guiHeight, g_BackBufferHeight, d.guiMaxScaleY, false));
}

GUI_BUILTIN(F_ApplicationSurfaceDrawEnable)
{
    RValue_SetUndefined(&result);
    g_RoomDraw.appSurfaceDrawEnable = Arg_GetReal(argc, args, 0) > 0.5;
}

GUI_BUILTIN(F_ApplicationSurfaceIsDrawEnabled)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_RoomDraw.appSurfaceDrawEnable ? 1.0 : 0.0);
}

// The room draw re-creates a surface that comes back into use at the saved
// size, so turning it off and on again keeps the size it had.
GUI_BUILTIN(F_ApplicationSurfaceEnable)
{
    RValue_SetUndefined(&result);
    RoomDrawState& d = g_RoomDraw;
    const bool on = Arg_GetReal(argc, args, 0) > 0.5;
    if (d.appSurfaceRequested)
        d.savedWidth = g_ApplicationSurfaceWidth, d.savedHeight = g_ApplicationSurfaceHeight;
    d.appSurfaceRequested = on;
}

GUI_BUILTIN(F_ApplicationSurfaceIsEnabled)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_RoomDraw.appSurfaceRequested ? 1.0 : 0.0);
}

GUI_BUILTIN(F_ApplicationGetPosition)
{
    (void)argc, (void)args;
    double r[4];
    GuiSize_ApplicationPosition(r);
    RefArray* out = Array_MakeFresh(&result, nullptr);
    for (int i = 0; out != nullptr && i < 4; ++i) {
        const RValue v = RValue_MakeReal(r[i]);
        Array_PushValue(out, &v);
    }
}

#undef GUI_BUILTIN

} // namespace

void GuiSize_ApplicationPosition(double out[4])
{
    const float W = float(g_BackBufferWidth), H = float(g_BackBufferHeight);
    const float sw = float(g_ApplicationSurfaceWidth), sh = float(g_ApplicationSurfaceHeight);
    out[0] = 0, out[1] = 0, out[2] = W, out[3] = H;
    // A surface without area has no aspect to keep.
    if (!g_KeepAspectRatio || !g_RoomDraw.appSurfaceInUse || !(sw > 0) || !(sh > 0)) return;
    if (H > W / (sw / sh)) {
        const float scaled = sh / sw * W;
        const float y1 = std::nearbyint((H - scaled) * 0.5f);
        out[1] = y1;
        out[2] = std::nearbyint(W);
        out[3] = std::nearbyint(scaled + y1);
    } else {
        const float scaled = sw / sh * H;
        const float x1 = std::nearbyint((W - scaled) * 0.5f);
        out[0] = x1;
        out[2] = std::nearbyint(scaled + x1);
        out[3] = std::nearbyint(H);
    }
}

void GuiSizeBuiltins_Register()
{
    Function_Add("display_set_gui_size", F_DisplaySetGuiSize, 2);
    Function_Add("display_get_gui_width", F_DisplayGetGuiWidth, 0);
    Function_Add("display_get_gui_height", F_DisplayGetGuiHeight, 0);
    Function_Add("display_set_gui_maximise", F_DisplaySetGuiMaximise, 2);
    Function_Add("display_set_gui_maximize", F_DisplaySetGuiMaximise, 2);
    Function_Add("application_surface_draw_enable", F_ApplicationSurfaceDrawEnable, 1);
    Function_Add("application_surface_is_draw_enabled", F_ApplicationSurfaceIsDrawEnabled, 0);
    Function_Add("application_get_position", F_ApplicationGetPosition, 0);
    Function_Add("application_surface_enable", F_ApplicationSurfaceEnable, 1);
    Function_Add("application_surface_is_enabled", F_ApplicationSurfaceIsEnabled, 0);
}
