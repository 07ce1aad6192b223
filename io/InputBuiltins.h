// The keyboard and mouse builtins and the interaction group's registration
// (InitInteractionFunctions): its 47 rows in their fixed order; a row is
// registered once its implementation is there, so the dialog and highscore
// builtins of other subsystems plug in with IO_SetInteractionBuiltin.
#pragma once

#include "vm/Builtins.h"

// Gives the row of that name its implementation; false when no row has it.
bool IO_SetInteractionBuiltin(const char* name, BuiltinImpl impl);
void IO_RegisterInteractionBuiltins();
