// Failure reports (event log and standard error), the exception type that describes a
// processor fault or a source location, and the per-thread structured-exception translator.
#pragma once

#include <windows.h>

#define XEDA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Loads string idString of the program's string table into szBuffer, cut to cchBuffer - 1
// characters, as LoadStringA does; the number of characters, 0 when there is no such string.
int LoadProgramString(UINT idString, char* szBuffer, int cchBuffer);

// Reports carry the caller's source file and line; pass __FILE__ and __LINE__.
void WriteEventLog(WORD wType, DWORD dwEventId, const char* szFormat, ...) XEDA_PRINTF(3, 4);
DWORD LogLastError(const char* szFile, int nLine);
DWORD LogStringId(const char* szFile, int nLine, DWORD dwId);
int LogText(const char* szFile, int nLine, const char* szText);
DWORD PrintLastError(const char* szFile, int nLine);
DWORD PrintStringId(const char* szFile, int nLine, DWORD dwId);
int PrintText(const char* szFile, int nLine, const char* szText);

const WORD c_wEventTypeError = EVENTLOG_ERROR_TYPE;
const DWORD c_dwEventIdError = 3001;

class c_XEDASVR_Exception
{
public:
    explicit c_XEDASVR_Exception(const EXCEPTION_POINTERS* pFault);
    c_XEDASVR_Exception(const char* szFile, unsigned int nLine, const char* szContext);

    const char* GetText() const { return m_szText; }
    // The fault's record; all zero when built from a source location.
    const EXCEPTION_RECORD& GetRecord() const { return m_record; }

private:
    char m_szText[776 + 1];
    EXCEPTION_RECORD m_record;
    CONTEXT m_context;
    char m_szFile[260 + 1];
    unsigned int m_nLine;
    char m_szContext[128 + 1];
};

// The translator has the shape of the platform runtime's per-thread translator.
typedef void (*SeTranslatorFunction)(unsigned int nCode, EXCEPTION_POINTERS* pFault);

void SeTranslator(unsigned int nCode, EXCEPTION_POINTERS* pFault);
SeTranslatorFunction InstallSeTranslator();
void RestoreSeTranslator(SeTranslatorFunction pfnPrevious);

// Thrown from a guarded call when the code inside raised a C++ exception of another compiler
// (an MSVC "throw", exception code 0xE06D7363): such an exception reaches catch (...).
struct ForeignCxxException
{
};
const DWORD c_dwForeignCxxExceptionCode = 0xE06D7363;

// Runs pfnBody(pArg) under an exception frame of its own on the thread's frame chain. A
// structured exception that reaches this frame while a translator is in force is handed to
// that translator here, in this function's frame, after the frames above have been unwound:
// whatever the translator throws leaves this function as an ordinary C++ exception.
void CallUnderSehFrame(void (*pfnBody)(void*), void* pArg);

template <class Body>
void CallUnderSehFrame(Body& body)
{
    CallUnderSehFrame([](void* pBody) { (*static_cast<Body*>(pBody))(); }, &body);
}

// Runs body with SeTranslator in force under a frame of its own: a processor fault inside
// leaves as a c_XEDASVR_Exception. The thread's previous translator is back on every path.
template <class Body>
void CallTranslated(Body& body)
{
    SeTranslatorFunction pfnPrevious = InstallSeTranslator();
    try
    {
        CallUnderSehFrame(body);
    }
    catch (...)
    {
        RestoreSeTranslator(pfnPrevious);
        throw;
    }
    RestoreSeTranslator(pfnPrevious);
}

// The catch-all report: an exception object built from the handler's own place with an empty
// context text, and its text to the event log.
void LogCatchAll(const char* szFile, int nLine);

const DWORD c_dwUnhandledException = 574; // ERROR_UNHANDLED_EXCEPTION, which mingw-w64 lacks

// Called from a catch block: reports the exception that it caught (a c_XEDASVR_Exception's
// text, or the catch-all report) with the caller's place, and returns the code that it stands
// for: the fault's code (0 for a source location), or c_dwUnhandledException for another kind.
DWORD ReportCaughtException(const char* szFile, int nLine);
