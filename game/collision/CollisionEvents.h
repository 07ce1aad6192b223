// The collision phase of the step: every instance that moved (or changed
// its box, or met another in the previous step) is searched in its tree;
// each pair with a Collision event between the objects is dispatched once,
// in the direction it was found, with solid instances put back first.
//
// Main thread only.
#pragma once

#include <cstdint>

void Collision_HandleEvents();
// Pairs found by the last phase (before dispatch); for tests and benches.
int32_t Collision_LastPairCount();
