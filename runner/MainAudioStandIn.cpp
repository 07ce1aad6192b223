// Audio stand-in: the engine runs silent; every call is accepted and does
// nothing.
#include "runner/MainStandIns.h"

void Audio_Tick() {}
void Audio_SubTick() {}
void Audio_StopAll() {}
void Audio_Quit() {}
