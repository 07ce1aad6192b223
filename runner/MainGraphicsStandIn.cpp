// Graphics stand-in: no device, nothing drawn; presents are counted.
#include "runner/Main.h"
#include "runner/MainStandIns.h"

namespace {
int64_t s_presents = 0;
}

bool GR_D3D_Init() { return true; }
void GR_D3D_Shutdown() {}
void Graphics_StartFrame() {}

void Graphics_EndFrame(bool present)
{
    if (!present) return;
    ++s_presents;
    SharedRunnerBlock_NotePresent();
}

int64_t Graphics_PresentCount() { return s_presents; }
