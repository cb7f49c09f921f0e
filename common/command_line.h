// Quoting of one argument for a command line, by the rules that the C runtime's start-up code
// and CommandLineToArgvW split the line with again. An argument that is not empty and holds no
// space, tab or quote goes as it is. Any other is put in quotes: a quote inside is escaped with
// a backslash, and the backslashes before a quote (one inside, or the closing one) are doubled;
// other backslashes are taken literally and stay single.
#pragma once

#include <stddef.h>
#include <string.h>

// Writes the quoted form of szArgument to szOut, cut to cbOut - 1 characters and terminated
// when cbOut > 0 (szOut may be null when cbOut is 0); the length of the whole quoted form.
inline size_t QuoteArgument(const char* szArgument, char* szOut, size_t cbOut)
{
    size_t cch = 0;
    auto put = [&](char c) {
        if (cch + 1 < cbOut)
            szOut[cch] = c;
        ++cch;
    };
    auto putBackslashes = [&](size_t c) {
        for (size_t i = 0; i < c; ++i)
            put('\\');
    };
    bool bQuoted = *szArgument == '\0' || strpbrk(szArgument, " \t\"") != nullptr;
    if (!bQuoted)
    {
        for (const char* p = szArgument; *p; ++p)
            put(*p);
    }
    else
    {
        put('"');
        size_t cBackslashes = 0;
        for (const char* p = szArgument; *p; ++p)
        {
            if (*p == '\\')
            {
                ++cBackslashes;
                continue;
            }
            putBackslashes(*p == '"' ? cBackslashes * 2 + 1 : cBackslashes);
            cBackslashes = 0;
            put(*p);
        }
        putBackslashes(cBackslashes * 2);
        put('"');
    }
    if (cbOut > 0)
        szOut[cch < cbOut ? cch : cbOut - 1] = '\0';
    return cch;
}
