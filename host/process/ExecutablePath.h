// Linux stand-in for the query of the running executable's own path (the
// module file name): the target of /proc/self/exe.
#pragma once

#include <string>

namespace host {

// The executable's absolute path, or empty text when the system cannot say.
std::string Process_ExecutablePath();

} // namespace host
