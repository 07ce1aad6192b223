// Ties the io layer (window, input, coordinates and their builtins) to the
// frame loop, the room drawing and the graphics layer.
#pragma once

// Fills the io layer's service tables; once, before the window is made.
void Runner_InstallIOServices();
// The "IO Init" start-up step: the event translator and the record file.
void Runner_InitIO();
