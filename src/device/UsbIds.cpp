/*
 * Turns hexadecimal text into a number digit by digit, giving up at the first character that is
 * not a hex digit.
 */
#include "UsbIds.h"

std::optional<std::int64_t> parseUsbId(std::string_view text)
{
    // 15 digits keep the value inside a signed 64-bit integer.
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // "1915" builds up as 1, 25, 401, 6421.
        value = value * 16 + digit;
    }
    return value;
}
