#include "Diagnostics.h"

#include <cstdio>

namespace diag::detail {

void writeStdout(std::string_view text)
{
    // One locked stdio call per line keeps lines from different threads whole.
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
    std::fflush(stdout);
}

} // namespace diag::detail
