// The motion step of the running game: every active instance of the current
// room moves by its own speed after friction and gravity have acted on it.
//
// Main thread only.
#pragma once

class CInstance;

// One instance's motion for one step: friction brings speed towards 0,
// gravity adds its vector to hspeed and vspeed, the path advances (when
// `anyPath`; End Of Path, Other 8, runs when an end is reached), then the
// instance moves by (hspeed, vspeed).
void Instance_Move(CInstance* instance, bool anyPath = false);

// The motion step of every active instance of the current room, in list
// order. `anyPath`: some instance has a path. Returns whether a physics world handled the collisions of this
// step; there is no physics world yet, so always false.
bool Instance_MoveAll(bool anyPath);
