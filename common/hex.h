// Bytes as text: two lower-case hex digits a byte, so that any bytes print on one line and
// compare (the validator's report of an input, and the tests that read it).
#pragma once

#include <string>

inline std::string HexBytes(const std::string& bytes)
{
    static const char c_szDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
        hex += {c_szDigits[c >> 4], c_szDigits[c & 15]};
    return hex;
}
