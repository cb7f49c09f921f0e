// A number with a fixed count of decimals, written without the C runtime's locale: a driver that
// sets another decimal point in the runtime it shares with the validator changes nothing in the
// validator's lines.
#pragma once

#include <stdio.h>

#include <string>

inline std::string Decimal(double dValue, unsigned cDecimals)
{
    unsigned long long qwScale = 1;
    for (unsigned i = 0; i < cDecimals; ++i)
        qwScale *= 10;
    bool bNegative = dValue < 0;
    unsigned long long qwScaled = static_cast<unsigned long long>((bNegative ? -dValue : dValue) * qwScale + 0.5);
    char szValue[48];
    if (cDecimals == 0)
        snprintf(szValue, sizeof szValue, "%s%llu", bNegative ? "-" : "", qwScaled);
    else
        snprintf(szValue, sizeof szValue, "%s%llu.%0*llu", bNegative ? "-" : "", qwScaled / qwScale,
                 static_cast<int>(cDecimals), qwScaled % qwScale);
    return szValue;
}
