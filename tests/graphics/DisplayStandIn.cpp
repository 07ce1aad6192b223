// Until the display module lands: the two device calls the state code needs.
#include <cstdio>

#include "graphics/Display.h"

void GR_D3D_CheckHResult(host::GpuResult result, const char* call, const char* file, int line)
{
    if (host::GpuFailed(result)) fprintf(stderr, "failed 0x%x %s %s:%d\n", unsigned(result), call, file, line);
}
void GR_D3D_SetViewport(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (host::GpuDevice* d = host::Gpu_Device()) d->SetViewport({float(x), float(y), float(w), float(h), 0, 1});
}
