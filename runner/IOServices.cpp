/*
 * Fills the io layer's global service tables with small adapters over the runner's own state.
 * Control then runs the other way: io code calls through the tables, and the adapters read or
 * write the display, room-drawing, clock and option globals at that moment, so later changes show
 * without installing again. A separate step sets up SDL input and hands on the command-line
 * recording options, which must be parsed by then.
 */
#include "runner/IOServices.h"

#include <cstring>

#include "graphics/device/Display.h"
#include "gamedata/Loader.h"
#include "graphics/device/Graphics.h"
#include "io/Coordinates.h"
#include "io/DisplayBuiltins.h"
#include "io/GameWindow.h"
#include "io/Gestures.h"
#include "io/InputState.h"
#include "io/SdlInput.h"
#include "io/VirtualKeys.h"
#include "runner/CommandLine.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "runner/MainLoop.h"
#include "graphics/layers/RoomDraw.h"

namespace {

void ResetDevice(int32_t width, int32_t height)
{
    // The reset call takes no size, so the wanted one travels through these two globals and must
    // be stored first.
    g_PendingWindowWidth = width;
    g_PendingWindowHeight = height;
    GR_D3D_ResetDevice();
}

void BackBufferSize(int32_t* width, int32_t* height)
{
    *width = g_BackBufferWidth;
    *height = g_BackBufferHeight;
}

void ViewSource(CoordInputs* in)
{
    in->portScaleX = g_RoomDraw.portScaleX;
    in->portScaleY = g_RoomDraw.portScaleY;
    in->appSurfaceInUse = g_RoomDraw.appSurfaceInUse;
    for (int32_t v = 0; v < COORD_VIEWS; ++v) {
        const ViewPortRecord& r = g_ViewPorts.records[v];
        CoordView& out = in->views[v];
        out.active = r.inUse != 0;
        out.portX = r.portX, out.portY = r.portY;
        out.portWidth = r.portWidth, out.portHeight = r.portHeight;
        out.cameraId = r.cameraId;
        // For -1 the field is not written, so whatever the caller had put there stands.
        if (r.surfaceId != -1) out.surfaceId = r.surfaceId;
    }
}

int32_t GetTimingMethod() { return g_TimingMethod; }
void SetTimingMethod(int32_t m)
{
    g_TimingMethod = m;
    // Only method 2 turns the fixed step off: 2 stores false, while 0 or 1 stores true.
    g_FrameRateClock.fixedStep.exchange(m != 2);
}
int32_t GetSleepMargin() { return g_RunnerOptions.sleepMargin; }
void SetSleepMargin(int32_t ms) { g_RunnerOptions.sleepMargin = ms; }

} // namespace

void Runner_InstallIOServices()
{
    g_WindowServices.resetDevice = ResetDevice;
    g_WindowServices.backBufferSize = BackBufferSize;
    g_CoordinateViewSource = ViewSource;
    g_DisplayServices.getTimingMethod = GetTimingMethod;
    g_DisplayServices.setTimingMethod = SetTimingMethod;
    g_DisplayServices.getSleepMargin = GetSleepMargin;
    g_DisplayServices.setSleepMargin = SetSleepMargin;
    g_DisplayServices.windowColour = &g_OptionWindowColour;
    g_InputPlatform.pumpMessages = ProcessMessages;
    g_InputPlatform.updateVirtualKeys = IO_UpdateVirtualKeys;
    Gesture_InstallEngineServices();
    g_VirtualKeyServices.windowToGui = [](float m[16]) {
        GUITransform t;
        GUI_ComputeTransform(&t);
        // m is a pointer here despite its [16], so the byte count has to come from t.inverse.
        memcpy(m, t.inverse, sizeof t.inverse);
    };
    // These are the raw settings: after display_set_gui_maximise both are -1, not a resolved size.
    g_VirtualKeyServices.guiSize = [](int32_t* width, int32_t* height) {
        *width = g_RoomDraw.guiWidth;
        *height = g_RoomDraw.guiHeight;
    };
    g_VirtualKeyServices.appSurfaceInUse = [] { return g_RoomDraw.appSurfaceInUse; };
    // Game preparation, once the option chunk is read: the cursor and
    // full-screen switching options, then the first cursor.
    g_GamePrepareServices.setCursor = [](int32_t cursor) {
        // The bits are tested when the hook runs, not at installation; LoadGameData switches both
        // on before it reads any chunk.
        Window_SetOptions(((g_OptionFlags >> 4) & 1) != 0, ((g_OptionFlags >> 9) & 1) != 0);
        Window_SetCursor(cursor);
    };
}

void Runner_InitIO()
{
    IO_InstallSdlInput();
    const CommandLineOptions& o = g_RunnerOptions;
    IO_Init(o.recordInput, o.playbackInput, o.inputFilePath);
}
