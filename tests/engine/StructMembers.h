// Struct text lists members in the order of the struct's variable table,
// which follows the ids names got at start-up: tests compare members, not
// that order.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace enginetest {

// The text with the members of every innermost "{ ... }" sorted.
inline std::string MembersSorted(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find("{ ", at);
        if (open == std::string::npos) break;
        const size_t close = text.find(" }", open + 2);
        const size_t inner = text.find('{', open + 1);
        if (close == std::string::npos || (inner != std::string::npos && inner < close)) {
            out += text.substr(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        std::vector<std::string> members;
        const std::string body = text.substr(open + 2, close - open - 2);
        for (size_t p = 0;;) {
            const size_t comma = body.find(", ", p);
            members.push_back(body.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
            if (comma == std::string::npos) break;
            p = comma + 2;
        }
        std::sort(members.begin(), members.end());
        out += text.substr(at, open - at) + "{ ";
        for (size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
        out += " }";
        at = close + 2;
    }
    return out + text.substr(std::min(at, text.size()));
}

} // namespace enginetest
