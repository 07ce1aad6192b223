// The camera and view builtins: camera_* over the camera table, view_* over
// the eight views of the current room. Registered by InitCameraFunctions,
// cameras first, in a fixed order (their ids follow it).
#pragma once

void InitCameraFunctions();
