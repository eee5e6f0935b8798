#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// A USB id as sysfs writes it ("%04x": bare hexadecimal digits). Anything else, including an
// empty text, signs, prefixes, spaces or more digits than fit, is not an integer.
std::optional<std::int64_t> parseUsbId(std::string_view text);
