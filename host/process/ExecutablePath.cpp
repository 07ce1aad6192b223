#include "host/process/ExecutablePath.h"

#include <unistd.h>

#include <vector>

namespace host {

std::string Process_ExecutablePath()
{
    // readlink does not terminate and does not say whether it cut the text:
    // grow until the answer is shorter than the buffer.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        if (buffer.size() >= (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace host
