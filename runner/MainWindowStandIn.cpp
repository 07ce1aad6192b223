// Window stand-in: there is no window. The game counts as the active
// window, so a game that freezes while inactive still runs.
#include "runner/MainStandIns.h"

void Window_Create(uint32_t width, uint32_t height) { (void)width, (void)height; }
void Window_Destroy() {}
bool Window_IsActive() { return true; }
