// The sysfs USB id parser: accepts exactly what strtoll(…, 16) reads in full from bare hex
// digits that fit, and nothing else.
#include "UsbIds.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto value = parseUsbId(text);

    bool allHex = !text.empty() && text.size() <= 15;
    for (const unsigned char c : text)
        allHex = allHex && std::isxdigit(c);
    if (value.has_value() != allHex)
        std::abort();
    if (value) {
        errno = 0;
        const long long expected = std::strtoll(text.c_str(), nullptr, 16);
        if (errno != 0 || expected != *value || *value < 0)
            std::abort();
    }
    return 0;
}
