/*
 * Holds the global device pointer; setting it does not delete the old device.
 */
#include "host/gpu/GpuDevice.h"

namespace host {

namespace {
GpuDevice* s_device = nullptr;
}

GpuDevice* Gpu_Device() { return s_device; }
void Gpu_SetDevice(GpuDevice* device) { s_device = device; }

} // namespace host
