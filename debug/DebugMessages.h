// show_debug_message and show_debug_message_ext: the scripts' way to print
// on the main output channel.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

// Prints one value as a line: a string's own text, any other value's text
// form. Texts over 1024 bytes go out in 1023-byte pieces, the line end after
// the last.
void DebugOutput_PrintValue(const RValue* value);

void F_ShowDebugMessage(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ShowDebugMessageExt(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Registers show_debug_message (any number of arguments) and
// show_debug_message_ext (2), in that order.
void DebugMessages_Register();
