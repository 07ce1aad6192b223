// Connects the buffer layer to the file readers and the save area of this
// layer (start-up, before the buffer builtins run).
#pragma once

void Buffer_InstallGraphicsHooks();
