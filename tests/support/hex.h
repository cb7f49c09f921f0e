// Bytes as text in tests: two lower-case hex digits a byte, so that any bytes compare and print.
#pragma once

#include <stdio.h>

#include <string>

namespace xeda_test
{

inline std::string Hex(const std::string& bytes)
{
    std::string hex;
    char szByte[3];
    for (unsigned char c : bytes)
    {
        snprintf(szByte, sizeof szByte, "%02x", c);
        hex += szByte;
    }
    return hex;
}

} // namespace xeda_test
