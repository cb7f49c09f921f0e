// A sample driver: small XML instructions with results a user can read, and one instruction
// that asks the client a question through the plus library while the call runs.
//
//   <Hello/>                    greets the world
//   <Hello name="Ada"/>         greets Ada
//   <Ask question="..."/>       asks the client and returns its answer
#include "xeda_plus14.h"
#include "xedadrv.h"

#include <stdio.h>
#include <string.h>

namespace
{

enum SampleError
{
    c_nErrNone = 0,
    c_nErrNotInitialised = 1,
    c_nErrMalformed = 2,
    c_nErrUnknown = 3,
    c_nErrNoAnswer = 4,
};

struct ErrorEntry
{
    int nError;
    const char* szText;
};

// ErrorText searches this table by nError, not by position, so the order is free. Fail prints the
// text it finds with %s, so each code passed to Fail needs an entry here.
const ErrorEntry c_aErrors[] = {
    {c_nErrNone, "No error"},
    {c_nErrNotInitialised, "The driver is not initialised: send Init first"},
    {c_nErrMalformed, "The instruction is not an XML element such as <Hello/>"},
    {c_nErrUnknown, "Unknown instruction"},
    {c_nErrNoAnswer, "The client gave no answer"},
};

struct TagEntry
{
    int nTagID;
    const char* szName;
};

const TagEntry c_aTags[] = {
    {0, "XEDA_RET"},
    {1, "boolVal"},
    {2, "intVal"},
    {3, "stringVal"},
};

// Both limits count characters without the terminator, so the buffers for values and names add 1.
const size_t c_cchValue = 256;
const size_t c_cchName = 64;

bool g_bInitialised = false;
// Succeed and Fail set this on each run, and XEDADRV_Call derives its return value from it.
int g_nLastError = c_nErrNone;
// The result of the last call; the server copies it after the call returns.
char g_szResult[878];

// Writes text into an attribute value, with the XML escapes; cut at whole characters. A control
// character that XML has no place for (below 0x20 but tab, CR and LF) becomes '?'.
void EscapeValue(char* szValue, size_t cbValue, const char* szText)
{
    size_t cchValue = 0;
    for (; *szText; ++szText)
    {
        // The cast keeps bytes from 0x80 up, which are negative where char is signed, from
        // counting as control characters.
        const bool bXmlCharacter = static_cast<unsigned char>(*szText) >= 0x20 || strchr("\t\r\n", *szText);
        char szOne[2] = {bXmlCharacter ? *szText : '?', '\0'};
        const char* szPiece = *szText == '&'   ? "&amp;"
                              : *szText == '<' ? "&lt;"
                              : *szText == '>' ? "&gt;"
                              : *szText == '"' ? "&quot;"
                                               : szOne;
        size_t cchPiece = strlen(szPiece);
        // The >= keeps one byte for the terminator. With 512 bytes and 507 used, "&amp;" would
        // make 512 and is left out whole; with 506 used it still fits.
        if (cchValue + cchPiece >= cbValue)
            break;
        memcpy(szValue + cchValue, szPiece, cchPiece);
        cchValue += cchPiece;
    }
    szValue[cchValue] = '\0';
}

// Reads the instruction's element name: "<Name" up to white space, "/" or ">".
bool ReadElementName(const char* szInstruction, char (&szName)[c_cchName + 1])
{
    while (*szInstruction == ' ' || *szInstruction == '\t' || *szInstruction == '\r' || *szInstruction == '\n')
        ++szInstruction;
    if (*szInstruction != '<')
        return false;
    size_t cchName = strcspn(szInstruction + 1, " \t\r\n/>");
    // A name must be followed by a delimiter: "<Hello" ends right after its name and is refused,
    // and "</Hello>" has a name of length 0.
    if (cchName == 0 || cchName > c_cchName || szInstruction[1 + cchName] == '\0')
        return false;
    memcpy(szName, szInstruction + 1, cchName);
    szName[cchName] = '\0';
    return true;
}

// Reads attribute="value" with the escapes undone; false when the attribute is absent.
bool ReadAttribute(const char* szInstruction, const char* szAttribute, char (&szValue)[c_cchValue + 1])
{
    char szKey[c_cchName + 4];
    // The leading space stops "name" from matching the end of a longer attribute such as
    // nickname="...". The 4 extra bytes of szKey hold the space, the equals sign, the quote and
    // the terminator.
    snprintf(szKey, sizeof szKey, " %s=\"", szAttribute);
    const char* pStart = strstr(szInstruction, szKey);
    if (!pStart)
        return false;
    pStart += strlen(szKey);
    const char* pEnd = strchr(pStart, '"');
    if (!pEnd)
        return false;

    static const struct
    {
        const char* szEscape;
        char c;
    } c_aEscapes[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    size_t cchValue = 0;
    // Counts decoded characters, so an escape takes one place in szValue. A longer value is cut at
    // 256 characters and still reported as found.
    for (const char* p = pStart; p < pEnd && cchValue < c_cchValue; ++cchValue)
    {
        char c = *p++;
        for (const auto& escape : c_aEscapes)
        {
            size_t cchEscape = strlen(escape.szEscape);
            // p is already past the '&', hence p - 1. No escape contains a quote, so a match
            // cannot run past pEnd. An unknown escape is copied as it stands.
            if (c == '&' && strncmp(p - 1, escape.szEscape, cchEscape) == 0)
            {
                c = escape.c;
                // Skips the rest of the escape, 3 characters for "&lt;". The decoded character is
                // not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
                p += cchEscape - 1;
                break;
            }
        }
        szValue[cchValue] = c;
    }
    szValue[cchValue] = '\0';
    return true;
}

const char* ErrorText(int nError)
{
    for (const ErrorEntry& entry : c_aErrors)
        if (entry.nError == nError)
            return entry.szText;
    return nullptr;
}

// Builds the success document in g_szResult. szText is escaped here, so callers pass it raw;
// szName goes in as it is and must need no escapes. The value has at most 511 characters and the
// markup under 100, so the closing tag fits in the 878 bytes.
char* Succeed(const char* szName, const char* szText)
{
    char szValue[2 * c_cchValue];
    EscapeValue(szValue, sizeof szValue, szText);
    g_nLastError = c_nErrNone;
    snprintf(g_szResult, sizeof g_szResult,
             "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" name=\"%s\"/>\n</XEDA_RET>",
             szValue, szName);
    return g_szResult;
}

// Counterpart of Succeed for errors. szDetail must not be null; an empty one drops the colon,
// while "Foo" with c_nErrUnknown gives "Unknown instruction: Foo".
char* Fail(int nError, const char* szDetail)
{
    char szText[2 * c_cchValue];
    snprintf(szText, sizeof szText, "%s%s%s", ErrorText(nError), *szDetail ? ": " : "", szDetail);
    char szValue[2 * c_cchValue];
    EscapeValue(szValue, sizeof szValue, szText);
    g_nLastError = nError;
    snprintf(g_szResult, sizeof g_szResult,
             "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" name=\"error\"/>\n</XEDA_RET>",
             szValue);
    return g_szResult;
}

char* Hello(const char* szInstruction)
{
    char szName[c_cchValue + 1];
    // Only an absent attribute falls back to World; name="" greets an empty name.
    if (!ReadAttribute(szInstruction, "name", szName))
        snprintf(szName, sizeof szName, "%s", "World");
    char szGreeting[c_cchValue + 16];
    snprintf(szGreeting, sizeof szGreeting, "Hello, %s", szName);
    return Succeed("result", szGreeting);
}

char* Ask(const char* szInstruction)
{
    // The client is asked the attribute's value with its escapes undone.
    char szQuestion[c_cchValue + 1];
    if (!ReadAttribute(szInstruction, "question", szQuestion))
        return Fail(c_nErrMalformed, "<Ask question=\"...\"/> needs a question");
    char szAnswer[c_cchValue + 1];
    // g_szResult is first written after the client has answered; until then question and answer
    // stay in locals.
    if (XEDAPlus_Ask("Ask", szQuestion, szAnswer, sizeof szAnswer) == -1)
        return Fail(c_nErrNoAnswer, szQuestion);
    return Succeed("answer", szAnswer);
}

struct InstructionEntry
{
    const char* szName;
    char* (*pfnRun)(const char* szInstruction);
};

// Run compares these names exactly, including case. A handler must return through Succeed or Fail,
// so that both the document and g_nLastError belong to this call.
const InstructionEntry c_aInstructions[] = {
    {"Hello", Hello},
    {"Ask", Ask},
};

char* Run(const char* szInstruction)
{
    if (!g_bInitialised)
        return Fail(c_nErrNotInitialised, "");
    char szName[c_cchName + 1];
    if (!ReadElementName(szInstruction, szName))
        return Fail(c_nErrMalformed, "");
    for (const InstructionEntry& entry : c_aInstructions)
        if (strcmp(szName, entry.szName) == 0)
            return entry.pfnRun(szInstruction);
    return Fail(c_nErrUnknown, szName);
}

} // namespace

extern "C" int __cdecl IniXEDADrvLib()
{
    g_bInitialised = true;
    g_nLastError = c_nErrNone;
    return 0;
}

// Later instructions fail with c_nErrNotInitialised until IniXEDADrvLib runs again; the last error
// and result stay as they are.
extern "C" int __cdecl CleanXEDADrvLib()
{
    g_bInitialised = false;
    return 0;
}

extern "C" int __cdecl XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    // Bad arguments leave *ppszResult and g_nLastError untouched, so XEDADRV_GetLastErr still
    // gives the earlier code. The length is only checked for its sign; the text is read up to its
    // terminator.
    if (!szInstruction || cchInstruction < 0 || !ppszResult)
        return -1;
    *ppszResult = Run(szInstruction);
    // On -1 from here, *ppszResult still points to a document, the one that describes the error.
    return g_nLastError == c_nErrNone ? 0 : -1;
}

extern "C" int __cdecl XEDADRV_GetLastErr()
{
    return g_nLastError;
}

extern "C" const char* __cdecl XEDADRV_GetErrInfo(int nError)
{
    return ErrorText(nError);
}

// Results live in the driver's own buffer: releasing one empties it.
extern "C" int __cdecl XEDADRV_Free(char* pszResult)
{
    // Compares addresses only, so null or a foreign pointer is refused and nothing changes.
    if (pszResult != g_szResult)
        return -1;
    g_szResult[0] = '\0';
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetXEDATagName(int nTagID)
{
    for (const TagEntry& entry : c_aTags)
        if (entry.nTagID == nTagID)
            return entry.szName;
    return nullptr;
}

// Returns -1 for a null or unknown name, because 0 is the ID of XEDA_RET.
extern "C" int __cdecl XEDADRV_GetXEDATagConst(const char* szTagName)
{
    for (const TagEntry& entry : c_aTags)
        if (szTagName && strcmp(entry.szName, szTagName) == 0)
            return entry.nTagID;
    return -1;
}
