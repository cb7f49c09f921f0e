// A minimal driver for XEDASVR, to start a driver of your own from. It answers two
// instructions: <Ping/>, and <Ask question="..."/>, which asks the client through the server's
// callback channel and returns its answer. It shows what the server relies on: results in
// memory the driver keeps until its next call, texts that never exceed the limits in xedadrv.h,
// a callback that copes with a client that refuses, no fault and no C++ exception leaving an
// entry point, and nothing of the calling thread left changed.
#include "xedadrv.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace
{

// Error codes are indexes into this table of their texts.
enum TemplateError
{
    c_nErrNone,
    c_nErrNotInitialised,
    c_nErrUnknownInstruction,
    c_nErrNoQuestion,
    c_nErrNoAnswer,
};
const char* const c_aszErrors[] = {"No error", "The driver is not initialised", "Unknown instruction",
                                   "An Ask needs a question attribute", "The client gave no answer"};

// Tag ids are indexes into this table of their names.
const char* const c_aszTags[] = {"XEDA_RET", "boolVal", "stringVal"};

// The entry of a table for a number from the client, which may be any value: null when there is none.
template <size_t cEntries>
const char* TableEntry(const char* const (&aszTable)[cEntries], int nIndex)
{
    return nIndex >= 0 && static_cast<size_t>(nIndex) < cEntries ? aszTable[nIndex] : nullptr;
}

bool g_bInitialised = false;
int g_nLastError = c_nErrNone; // the error of the last IniXEDADrvLib, CleanXEDADrvLib or XEDADRV_Call
// The result of the last call: the server copies it after the call returns, so it lives in
// the driver's own memory until the next call, never on the stack.
char g_szResult[XEDADRV_MAX_RESULT + 1];

// A value in the reply, escaped: the reply's own text is under 100 characters, so with a value
// of at most this many the reply keeps within XEDADRV_MAX_RESULT.
const size_t c_cchMaxValue = 512;

// Fills the result with the reply's XML. The values are texts of the driver's own or escaped
// ones (Escape), so nothing from outside reaches the format or breaks the XML. snprintf keeps
// the result within its buffer.
char* Reply(int nError, const char* szName, const char* szValue)
{
    g_nLastError = nError;
    snprintf(g_szResult, sizeof g_szResult,
             "<XEDA_RET>\n\t<boolVal val=\"%s\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" name=\"%s\"/>\n</XEDA_RET>",
             nError == c_nErrNone ? "true" : "false", szValue, szName);
    return g_szResult;
}

char* Fail(int nError)
{
    return Reply(nError, "error", c_aszErrors[nError]);
}

// szText as an attribute value, with XML's escapes, cut at a whole character to c_cchMaxValue.
// A control character that XML has no place for (below 0x20 but tab, CR and LF) becomes '?'.
void Escape(const char* szText, char (&szValue)[c_cchMaxValue + 1])
{
    static const struct
    {
        char c;
        const char* szEscape;
    } c_aEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
    size_t cchValue = 0;
    for (; *szText; ++szText)
    {
        const bool bXmlCharacter = static_cast<unsigned char>(*szText) >= 0x20 || strchr("\t\r\n", *szText);
        char szPlain[2] = {bXmlCharacter ? *szText : '?', '\0'};
        const char* szPiece = szPlain;
        for (const auto& escape : c_aEscapes)
            if (*szText == escape.c)
                szPiece = escape.szEscape;
        size_t cchPiece = strlen(szPiece);
        if (cchValue + cchPiece > c_cchMaxValue)
            break;
        memcpy(szValue + cchValue, szPiece, cchPiece);
        cchValue += cchPiece;
    }
    szValue[cchValue] = '\0';
}

// True when the instruction is the element szElement: "<Name", then white space, "/" or ">".
bool IsElement(const char* szInstruction, const char* szElement)
{
    szInstruction += strspn(szInstruction, " \t\r\n");
    size_t cchElement = strlen(szElement);
    if (szInstruction[0] != '<' || strncmp(szInstruction + 1, szElement, cchElement) != 0)
        return false;
    char cNext = szInstruction[1 + cchElement];
    return cNext == '/' || cNext == '>' || cNext == ' ' || cNext == '\t' || cNext == '\r' || cNext == '\n';
}

// The server's callback interface, through the pointer that the plus library exports: null
// where the plus library is not loaded or holds no server (a host other than XEDASVR).
c_XEDASVR_Callback* ServerCallback()
{
    HMODULE hPlus = GetModuleHandleA(XEDADRV_PLUS_LIBRARY);
    c_XEDASVR_Callback* const* ppCallback =
        hPlus ? reinterpret_cast<c_XEDASVR_Callback* const*>(GetProcAddress(hPlus, XEDADRV_CALLBACK_POINTER_EXPORT))
              : nullptr;
    return ppCallback ? *ppCallback : nullptr;
}

// <Ask question="..."/>: one callback message, a pipe message (xedaproto.h) of the class
// "XEDA_Callback" with the method "Ask" and, where an Invoke has its instruction, the question
// as it stands between the quotes. The client's answer comes back in the same message, its text
// in the same place; a client that refuses, or has gone, gives no answer (-1).
char* Ask(const char* szInstruction)
{
    const char c_szAttribute[] = " question=\"";
    const char* pQuestion = strstr(szInstruction, c_szAttribute);
    const char* pEnd = pQuestion ? strchr(pQuestion + sizeof c_szAttribute - 1, '"') : nullptr;
    if (!pEnd)
        return Fail(c_nErrNoQuestion);
    pQuestion += sizeof c_szAttribute - 1;

    // The message lives on this call's stack: while it waits for its answer, the client may
    // send a request that enters the driver again and asks a question of its own.
    PipeMessage message;
    memset(&message, 0, sizeof message);
    memcpy(message.szClass, XEDAPROTO_CLASS_CALLBACK, sizeof XEDAPROTO_CLASS_CALLBACK);
    memcpy(message.szMethod, "Ask", sizeof "Ask");
    char(&szText)[sizeof message.invoke.szInstruction] = message.invoke.szInstruction;
    size_t cchQuestion = static_cast<size_t>(pEnd - pQuestion);
    if (cchQuestion >= sizeof szText)
        cchQuestion = sizeof szText - 1;
    memcpy(szText, pQuestion, cchQuestion);

    c_XEDASVR_Callback* pCallback = ServerCallback();
    if (!pCallback || pCallback->Call(&message, sizeof message) != 0)
        return Fail(c_nErrNoAnswer);
    // The client sends what it likes: the answer ends at its terminator or at the end of the
    // message, and an empty one is an answer too.
    szText[sizeof szText - 1] = '\0';
    char szAnswer[c_cchMaxValue + 1];
    Escape(szText, szAnswer);
    return Reply(c_nErrNone, "answer", szAnswer);
}

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
    g_bInitialised = true;
    g_nLastError = c_nErrNone;
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
    g_bInitialised = false;
    g_nLastError = c_nErrNone;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    if (!ppszResult)
        return -1;
    if (!g_bInitialised)
        *ppszResult = Fail(c_nErrNotInitialised);
    else if (!szInstruction || cchInstruction < 0)
        *ppszResult = Fail(c_nErrUnknownInstruction);
    else if (IsElement(szInstruction, "Ping"))
        *ppszResult = Reply(c_nErrNone, "result", "Pong");
    else if (IsElement(szInstruction, "Ask"))
        *ppszResult = Ask(szInstruction);
    else
        *ppszResult = Fail(c_nErrUnknownInstruction);
    return g_nLastError == c_nErrNone ? 0 : -1;
}

// The error of the driver's last IniXEDADrvLib, CleanXEDADrvLib or XEDADRV_Call: 0 after a
// success. The look-ups below leave it alone, so that a client can ask for a code's text.
extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    return g_nLastError;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int nError)
{
    return TableEntry(c_aszErrors, nError);
}

// The server never calls it; results live in g_szResult, which needs no release.
extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int nTagID)
{
    return TableEntry(c_aszTags, nTagID);
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char* szTagName)
{
    for (size_t i = 0; szTagName && i < sizeof c_aszTags / sizeof *c_aszTags; ++i)
        if (strcmp(c_aszTags[i], szTagName) == 0)
            return static_cast<int>(i);
    return -1;
}
