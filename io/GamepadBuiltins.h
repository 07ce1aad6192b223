// The gamepad builtins and their group's registration: the 30 builtins in
// their fixed order, then the controller mappings of the start-up sources.
#pragma once

void InitGamepadFunctions();
