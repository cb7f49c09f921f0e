// Failure reports to the Application event log and to standard error, and the exception type
// that describes a processor fault or a source location.
#include "diagnostics.h"

#include "handle_owner.h"

#include <winternl.h>

#include <float.h>
#include <malloc.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

const UINT c_idSourceName = 1;
const char c_szReportHeader[] = "[%s %s PID:%d TID:%u]\n%s:%d\n";

// Date, time, process and thread of one report, taken once.
struct ReportStamp
{
    char szDate[10 + 1];
    char szTime[8 + 1];
    int nProcessId;
    unsigned int nThreadId;

    ReportStamp()
    {
        time_t now = time(nullptr);
        struct tm local = {};
        if (const struct tm* pLocal = localtime(&now))
            local = *pLocal;
        snprintf(szDate, sizeof szDate, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        snprintf(szTime, sizeof szTime, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        nProcessId = static_cast<int>(GetCurrentProcessId());
        nThreadId = GetCurrentThreadId();
    }
};

enum class Sink
{
    EventLog,
    StandardError
};

// One report: the header, then "ERROR <code>> <text>" when a code is given, else the text alone.
void Emit(Sink sink, const char* szFile, int nLine, const DWORD* pdwCode, const char* szText)
{
    ReportStamp stamp;
    if (sink == Sink::EventLog)
    {
        if (pdwCode)
            WriteEventLog(c_wEventTypeError, c_dwEventIdError, "[%s %s PID:%d TID:%u]\n%s:%d\nERROR %lu> %s", stamp.szDate,
                          stamp.szTime, stamp.nProcessId, stamp.nThreadId, szFile, nLine, *pdwCode, szText);
        else
            WriteEventLog(c_wEventTypeError, c_dwEventIdError, "[%s %s PID:%d TID:%u]\n%s:%d\n%s", stamp.szDate,
                          stamp.szTime, stamp.nProcessId, stamp.nThreadId, szFile, nLine, szText);
        return;
    }

    // Formatted first and written at once, so that reports of two threads do not interleave.
    char szHeader[64 + MAX_PATH + 16];
    snprintf(szHeader, sizeof szHeader, c_szReportHeader, stamp.szDate, stamp.szTime, stamp.nProcessId, stamp.nThreadId,
             szFile, nLine);
    char szCode[32] = "";
    if (pdwCode)
        snprintf(szCode, sizeof szCode, "ERROR %lu> ", *pdwCode);
    size_t cbReport = 1 + strlen(szHeader) + strlen(szCode) + strlen(szText) + 2;
    char* szReport = static_cast<char*>(malloc(cbReport));
    if (!szReport)
        return;
    snprintf(szReport, cbReport, "\n%s%s%s\n", szHeader, szCode, szText);
    fputs(szReport, stderr);
    fflush(stderr);
    free(szReport);
}

// The system's text for a code: in the user's language where the system has it, else in any
// language it has (0 lets the system pick); null when it has none.
const LANGID c_aSystemTextLanguages[] = {MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), 0};
const char c_szNoSystemText[] = "(the system has no text for this code)";

DWORD ReportLastError(Sink sink, const char* szFile, int nLine)
{
    DWORD dwError = GetLastError();
    char* szSystemText = nullptr;
    for (LANGID wLanguage : c_aSystemTextLanguages)
        if (!szSystemText)
            FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, dwError, wLanguage, reinterpret_cast<char*>(&szSystemText), 0, nullptr);
    // Without a text the code alone still makes the report.
    Emit(sink, szFile, nLine, &dwError, szSystemText ? szSystemText : c_szNoSystemText);
    LocalFree(szSystemText);
    return dwError;
}

DWORD ReportStringId(Sink sink, const char* szFile, int nLine, DWORD dwId)
{
    char szString[1024 + 1] = {};
    if (LoadProgramString(dwId, szString, 1024) <= 0)
        return dwId;
    Emit(sink, szFile, nLine, &dwId, szString);
    return dwId;
}

int ReportText(Sink sink, const char* szFile, int nLine, const char* szText)
{
    Emit(sink, szFile, nLine, nullptr, szText);
    return static_cast<int>(strlen(szText));
}

// Registers the running program as the message file of the event source, on every report, so
// that the event viewer can show the reports even where the service installer never ran.
void RegisterMessageFile(const char* szSource)
{
    char szKey[256 + 1];
    snprintf(szKey, sizeof szKey, "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\%s", szSource);
    RegistryKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        key.Put(), nullptr) != ERROR_SUCCESS)
        return;
    char szPath[MAX_PATH] = {};
    DWORD cchPath = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (cchPath == 0 || cchPath >= MAX_PATH)
        return;
    RegSetValueExA(key.Get(), "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(szPath), cchPath + 1);
}

} // namespace

// The string table is read here through kernel32 alone: importing user32 for LoadStringA would
// load and initialise user32 in every start of the program, which under Wine is a large share
// of local mode's start-up.
int LoadProgramString(UINT idString, char* szBuffer, int cchBuffer)
{
    if (!szBuffer || cchBuffer < 1)
        return 0;
    szBuffer[0] = '\0';
    HMODULE hModule = GetModuleHandleA(nullptr);
    // The strings are kept in blocks of 16, block n + 1 holding ids 16n to 16n + 15.
    HRSRC hBlock = FindResourceA(hModule, MAKEINTRESOURCEA(idString / 16 + 1), RT_STRING);
    HGLOBAL hData = hBlock ? LoadResource(hModule, hBlock) : nullptr;
    const WCHAR* pEntry = hData ? static_cast<const WCHAR*>(LockResource(hData)) : nullptr;
    if (!pEntry)
        return 0;
    // Each entry is a length in UTF-16 units followed by that many units, without a terminator.
    const WCHAR* pEnd = pEntry + SizeofResource(hModule, hBlock) / sizeof(WCHAR);
    for (UINT i = 0; i < idString % 16 && pEntry < pEnd; ++i)
        pEntry += 1 + *pEntry;
    if (pEntry >= pEnd || *pEntry == 0)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int cchWide = static_cast<int>(pEntry[0] < pEnd - pEntry - 1 ? pEntry[0] : pEnd - pEntry - 1);
    ++pEntry;
    // Shortened a character at a time until it fits, so that no character is cut in half.
    int cchText = 0;
    while (cchWide > 0 && (cchText = WideCharToMultiByte(CP_ACP, 0, pEntry, cchWide, szBuffer, cchBuffer - 1,
                                                         nullptr, nullptr)) == 0)
        --cchWide;
    szBuffer[cchText] = '\0';
    return cchText;
}

void WriteEventLog(WORD wType, DWORD dwEventId, const char* szFormat, ...)
{
    const size_t cchMaxText = 8192;
    // Room for the text, the line feeds of the rule below and the terminator.
    char* szText = static_cast<char*>(calloc(cchMaxText + 2 + 1, 1));
    if (!szText)
        return;

    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText, cchMaxText + 1, szFormat, args);
    va_end(args);

    // Every stored text ends with exactly two line feeds of its own or added here.
    size_t cchText = strlen(szText);
    if (cchText == 0 || szText[cchText - 1] != '\n')
        strcpy(szText + cchText, "\n\n");
    else if (cchText < 2 || szText[cchText - 2] != '\n')
        strcpy(szText + cchText, "\n");

    char szSource[127 + 1] = {};
    if (LoadProgramString(c_idSourceName, szSource, sizeof szSource) > 0)
    {
        RegisterMessageFile(szSource);
        EventSource source(RegisterEventSourceA(nullptr, szSource));
        if (source)
        {
            const char* aszStrings[1] = {szText};
            ReportEventA(source.Get(), wType, 0, dwEventId, nullptr, 1, 0, aszStrings, nullptr);
        }
    }
    free(szText);
}

DWORD LogLastError(const char* szFile, int nLine)
{
    return ReportLastError(Sink::EventLog, szFile, nLine);
}

DWORD LogStringId(const char* szFile, int nLine, DWORD dwId)
{
    return ReportStringId(Sink::EventLog, szFile, nLine, dwId);
}

int LogText(const char* szFile, int nLine, const char* szText)
{
    return ReportText(Sink::EventLog, szFile, nLine, szText);
}

DWORD PrintLastError(const char* szFile, int nLine)
{
    return ReportLastError(Sink::StandardError, szFile, nLine);
}

DWORD PrintStringId(const char* szFile, int nLine, DWORD dwId)
{
    return ReportStringId(Sink::StandardError, szFile, nLine, dwId);
}

int PrintText(const char* szFile, int nLine, const char* szText)
{
    return ReportText(Sink::StandardError, szFile, nLine, szText);
}

// ---------------------------------------------------------------------------------------------
// c_XEDASVR_Exception

namespace
{

struct FaultDescription
{
    DWORD dwCode;
    UINT idText;
};

const FaultDescription c_aFaultDescriptions[] = {
    {EXCEPTION_ACCESS_VIOLATION, 2000},       {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 2001},
    {EXCEPTION_BREAKPOINT, 2002},             {EXCEPTION_DATATYPE_MISALIGNMENT, 2003},
    {EXCEPTION_FLT_DENORMAL_OPERAND, 2004},   {EXCEPTION_FLT_DIVIDE_BY_ZERO, 2005},
    {EXCEPTION_FLT_INEXACT_RESULT, 2006},     {EXCEPTION_FLT_INVALID_OPERATION, 2007},
    {EXCEPTION_FLT_OVERFLOW, 2008},           {EXCEPTION_FLT_STACK_CHECK, 2009},
    {EXCEPTION_FLT_UNDERFLOW, 2010},          {EXCEPTION_ILLEGAL_INSTRUCTION, 2011},
    {EXCEPTION_IN_PAGE_ERROR, 2012},          {EXCEPTION_INT_DIVIDE_BY_ZERO, 2013},
    {EXCEPTION_INT_OVERFLOW, 2014},           {EXCEPTION_INVALID_DISPOSITION, 2015},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, 2016}, {EXCEPTION_PRIV_INSTRUCTION, 2017},
    {EXCEPTION_SINGLE_STEP, 2018},            {EXCEPTION_STACK_OVERFLOW, 2019},
};
const UINT c_idUnknownFault = 2020;

} // namespace

c_XEDASVR_Exception::c_XEDASVR_Exception(const EXCEPTION_POINTERS* pFault)
    : m_szText(), m_record(*pFault->ExceptionRecord), m_context(*pFault->ContextRecord), m_szFile(), m_nLine(0),
      m_szContext()
{
    UINT idText = c_idUnknownFault;
    for (const FaultDescription& description : c_aFaultDescriptions)
        if (description.dwCode == m_record.ExceptionCode)
            idText = description.idText;
    LoadProgramString(idText, m_szText, 776);
}

c_XEDASVR_Exception::c_XEDASVR_Exception(const char* szFile, unsigned int nLine, const char* szContext)
    : m_szText(), m_record(), m_context(), m_szFile(), m_nLine(nLine), m_szContext()
{
    snprintf(m_szFile, sizeof m_szFile, "%s", szFile);
    snprintf(m_szContext, sizeof m_szContext, "%s", szContext);
    snprintf(m_szText, sizeof m_szText, "%s:%u (%s)", m_szFile, m_nLine, m_szContext);
}

void LogCatchAll(const char* szFile, int nLine)
{
    c_XEDASVR_Exception report(szFile, static_cast<unsigned int>(nLine), "");
    LogText(szFile, nLine, report.GetText());
}

DWORD ReportCaughtException(const char* szFile, int nLine)
{
    try
    {
        throw;
    }
    catch (const c_XEDASVR_Exception& fault)
    {
        LogText(szFile, nLine, fault.GetText());
        return fault.GetRecord().ExceptionCode;
    }
    catch (...)
    {
        LogCatchAll(szFile, nLine);
        return c_dwUnhandledException;
    }
}

// ---------------------------------------------------------------------------------------------
// Structured-exception translation. A C++ throw cannot cross the driver's frames (they have no
// DWARF tables), so a guarded call puts a frame of its own on the thread's chain (fs:[0]); its
// handler unwinds the frames above and jumps back, and the translator throws from there, where
// the stack has room even after an overflow.

namespace
{

// The translator in force on each thread, in one of the first 64 thread-storage slots, which lie
// in the environment block: one instruction on every guarded call (thread_local takes a locked
// look-up, and TlsGetValue clears the last error).
class TranslatorSlot
{
public:
    TranslatorSlot() : m_dwIndex(TlsAlloc()) {}
    ~TranslatorSlot()
    {
        if (m_dwIndex != TLS_OUT_OF_INDEXES)
            TlsFree(m_dwIndex);
    }
    TranslatorSlot(const TranslatorSlot&) = delete;
    TranslatorSlot& operator=(const TranslatorSlot&) = delete;

    SeTranslatorFunction Get() const
    {
        void* pValue = nullptr;
        if (m_dwIndex < c_cTebSlots)
            __asm__ volatile("movl %%fs:(%1), %0" : "=r"(pValue) : "r"(SlotOffset()));
        else if (m_dwIndex != TLS_OUT_OF_INDEXES)
        {
            DWORD dwError = GetLastError();
            pValue = TlsGetValue(m_dwIndex);
            SetLastError(dwError);
        }
        return reinterpret_cast<SeTranslatorFunction>(pValue);
    }
    void Set(SeTranslatorFunction pfnTranslator)
    {
        if (m_dwIndex < c_cTebSlots)
            __asm__ volatile("movl %0, %%fs:(%1)" : : "r"(pfnTranslator), "r"(SlotOffset()) : "memory");
        else if (m_dwIndex != TLS_OUT_OF_INDEXES)
            TlsSetValue(m_dwIndex, reinterpret_cast<void*>(pfnTranslator));
    }

private:
    static const DWORD c_cTebSlots = sizeof(TEB::TlsSlots) / sizeof(TEB::TlsSlots[0]);
    // The slot's place in the environment block, which the fs segment addresses.
    DWORD SlotOffset() const { return offsetof(TEB, TlsSlots) + m_dwIndex * sizeof(void*); }
    DWORD m_dwIndex;
};

TranslatorSlot g_translator;

// The SSE control register exists only on processors with SSE; the guard keeps it only there.
const bool g_bSseControl = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != FALSE;

struct GuardFrame;
typedef EXCEPTION_DISPOSITION(__cdecl* FrameHandler)(EXCEPTION_RECORD*, void*, CONTEXT*, void*);

struct GuardFrame
{
    // The registration record that the platform walks: these two members come first.
    GuardFrame* pNext;
    FrameHandler pfnHandler;

    void* apResume[5]; // __builtin_setjmp buffer
    SeTranslatorFunction pfnTranslator;
    bool bForeignCxx;
    // The floating-point control in force before the call (x87 control word, SSE control and
    // status): code that runs after a fault finds it as it was.
    unsigned short wFpuControl;
    unsigned int dwSseControl;
    EXCEPTION_RECORD record;
    CONTEXT context;
};

// RtlUnwind(pTargetFrame, no target address, pRecord, no return value), keeping the caller's
// ebx, esi, edi and ebp: Windows' RtlUnwind reloads them from a context of its own.
extern "C" void __stdcall UnwindFramesAbove(void* pTargetFrame, EXCEPTION_RECORD* pRecord);
__asm__(".text\n"
        ".globl _UnwindFramesAbove@8\n"
        "_UnwindFramesAbove@8:\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl %ebp\n"
        "    pushl $0\n"       // no return value
        "    pushl 28(%esp)\n" // pRecord
        "    pushl $0\n"       // no target address
        "    pushl 32(%esp)\n" // pTargetFrame
        "    call *__imp__RtlUnwind@16\n"
        "    popl %ebp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    ret $8\n");

inline GuardFrame* FrameChainHead()
{
    GuardFrame* pHead;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(pHead));
    return pHead;
}

inline void SetFrameChainHead(GuardFrame* pHead)
{
    __asm__ volatile("movl %0, %%fs:0" : : "r"(pHead) : "memory");
}

// What the platform compiler's throw hands over (its exception record's parameters): a magic
// number of its ABI's versions, the thrown object, and the throw information, whose second
// member is the object's destructor.
const ULONG_PTR c_aCxxMagic[] = {0x19930520, 0x19930521, 0x19930522};
const DWORD c_cCxxParameters = 3;
struct CxxThrowInformation
{
    DWORD dwAttributes;
    void(__attribute__((thiscall)) * pfnDestroy)(void* pObject);
};

// Such an object is destroyed by the catch that takes it. Ours takes it as ForeignCxxException,
// so the destructor runs here: after the frames above have unwound, as after a catch of its own
// compiler, and while the object still lies in the thrower's frame.
void DestroyForeignCxxObject(const EXCEPTION_RECORD& record)
{
    if (record.NumberParameters < c_cCxxParameters)
        return;
    bool bKnown = false;
    for (ULONG_PTR magic : c_aCxxMagic)
        bKnown = bKnown || record.ExceptionInformation[0] == magic;
    void* pObject = reinterpret_cast<void*>(record.ExceptionInformation[1]);
    const CxxThrowInformation* pInformation = reinterpret_cast<const CxxThrowInformation*>(record.ExceptionInformation[2]);
    if (bKnown && pObject && pInformation && pInformation->pfnDestroy)
        pInformation->pfnDestroy(pObject);
}

EXCEPTION_DISPOSITION __cdecl GuardFrameHandler(EXCEPTION_RECORD* pRecord, void* pEstablisherFrame, CONTEXT* pContext,
                                                void*)
{
    if (pRecord->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;

    GuardFrame* pFrame = static_cast<GuardFrame*>(pEstablisherFrame);
    bool bForeignCxx = pRecord->ExceptionCode == c_dwForeignCxxExceptionCode;
    SeTranslatorFunction pfnTranslator = g_translator.Get();
    if (!bForeignCxx && !pfnTranslator)
        return ExceptionContinueSearch;

    pFrame->bForeignCxx = bForeignCxx;
    pFrame->pfnTranslator = pfnTranslator;
    pFrame->record = *pRecord;
    pFrame->context = *pContext;
    UnwindFramesAbove(pEstablisherFrame, pRecord);
    if (bForeignCxx)
        DestroyForeignCxxObject(*pRecord);
    __builtin_longjmp(pFrame->apResume, 1);
}

} // namespace

void SeTranslator(unsigned int, EXCEPTION_POINTERS* pFault)
{
    throw c_XEDASVR_Exception(pFault);
}

SeTranslatorFunction InstallSeTranslator()
{
    SeTranslatorFunction pfnPrevious = g_translator.Get();
    g_translator.Set(SeTranslator);
    return pfnPrevious;
}

void RestoreSeTranslator(SeTranslatorFunction pfnPrevious)
{
    g_translator.Set(pfnPrevious);
}

void CallUnderSehFrame(void (*pfnBody)(void*), void* pArg)
{
    GuardFrame frame;
    frame.pfnHandler = GuardFrameHandler;
    __asm__ volatile("fnstcw %0" : "=m"(frame.wFpuControl));
    if (g_bSseControl)
        __asm__ volatile("stmxcsr %0" : "=m"(frame.dwSseControl));
    // The jump back restores only the frame and stack pointers. Naming the other call-saved
    // registers here makes this function save and restore them for its caller, whatever
    // values the faulting code left in them.
    __asm__ volatile("" : : : "ebx", "esi", "edi", "memory");
    if (__builtin_setjmp(frame.apResume) == 0)
    {
        frame.pNext = FrameChainHead();
        SetFrameChainHead(&frame);
        try
        {
            pfnBody(pArg);
        }
        catch (...)
        {
            // A C++ exception of our own leaves through here: the frame must not stay behind.
            SetFrameChainHead(frame.pNext);
            throw;
        }
        SetFrameChainHead(frame.pNext);
        return;
    }

    // Back from the handler: the frames above ours are unwound and ours is the head again.
    SetFrameChainHead(frame.pNext);
    if (frame.record.ExceptionCode == EXCEPTION_STACK_OVERFLOW)
        _resetstkoflw(); // puts the guard page back, so that the next overflow is caught too
    _fpreset(); // a fault can leave the FPU with pending exceptions and registers in use
    __asm__ volatile("fldcw %0" : : "m"(frame.wFpuControl));
    if (g_bSseControl)
        __asm__ volatile("ldmxcsr %0" : : "m"(frame.dwSseControl));
    if (!frame.bForeignCxx)
    {
        EXCEPTION_POINTERS fault = {&frame.record, &frame.context};
        frame.pfnTranslator(frame.record.ExceptionCode, &fault);
    }
    // A foreign C++ exception, or a translator that did not throw: no c_XEDASVR_Exception to
    // give, so the caller's catch (...) receives it.
    throw ForeignCxxException();
}
