// What the profiler's report reads from the engine: the game path, builtin
// and code names, the save area.
#pragma once

void Runner_InstallProfilerServices();
