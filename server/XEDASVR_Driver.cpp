// Binding the driver library, and calling its entry points under guard: a processor fault or
// any other exception inside the driver costs one call, is reported, and yields a default.
#include "XEDASVR_Driver.h"

#include "diagnostics.h"
#include "fault_dump.h"
#include "fault_place.h"
#include "stop_trace.h"
#include "xedadrv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Indexed by the EntryPoint enumeration, so both must keep the same order. The assertion in the
// constructor checks the count alone; two swapped names would call a function through the wrong
// type.
const char* const c_aszEntryNames[] = {
    "IniXEDADrvLib",      "CleanXEDADrvLib",    "XEDADRV_Call",           "XEDADRV_GetLastErr",
    "XEDADRV_GetErrInfo", "XEDADRV_Free",       "XEDADRV_GetXEDATagName", "XEDADRV_GetXEDATagConst",
};

const size_t c_cchMaxErrorReply = 1024;
const char c_szErrorReplyFormat[] = "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" "
                                    "name=\"error\"/>\n</XEDA_RET>";

// Run inside the guard: copies a text that the driver handed back into szText; szText when
// there was one, null when not.
const char* CopyDriverText(const char* szDriverText, char* szText, size_t cbText)
{
    if (!szDriverText)
        return nullptr;
    CopyText(szText, cbText, szDriverText);
    // Reached only after a complete copy: if reading the driver's text faults, the caller's result
    // keeps its initial null.
    return szText;
}

} // namespace

void CopyText(char* pField, size_t cbField, const char* szText)
{
    // cbField must be at least 1, since 0 - 1 would wrap to a huge bound. With a field of 5,
    // "abcdef" becomes "abcd". The memmove allows source and field to overlap.
    size_t cchText = strnlen(szText, cbField - 1);
    memmove(pField, szText, cchText);
    pField[cchText] = '\0';
}

c_XEDASVR_Driver::c_XEDASVR_Driver(const char* szSearchDir, const char* szLibName, const char* szInstallDir)
    : m_hLibrary(nullptr), m_apfnEntries(), m_pErrorReply(nullptr), m_bFinalCleanDone(false)
{
    static_assert(sizeof c_aszEntryNames / sizeof *c_aszEntryNames == c_cEntryPoints, "one name per entry point");
    Load(szSearchDir, szLibName, szInstallDir);
}

c_XEDASVR_Driver::~c_XEDASVR_Driver()
{
    Unload();
}

void c_XEDASVR_Driver::Load(const char* szSearchDir, const char* szLibName, const char* szInstallDir)
{
    DWORD cbPath = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (cbPath == 0)
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));

    // The old value, two separators, both directories and the terminator.
    size_t cbBuffer = cbPath + strlen(szSearchDir) + strlen(szInstallDir) + 2;
    char* szPath = static_cast<char*>(malloc(cbBuffer));
    if (!szPath)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    }
    DWORD cchOld = GetEnvironmentVariableA("PATH", szPath, cbPath);
    if (cchOld == 0 || cchOld >= cbPath)
    {
        free(szPath);
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    }
    snprintf(szPath + cchOld, cbBuffer - cchOld, ";%s;%s", szSearchDir, szInstallDir);
    SetEnvironmentVariableA("PATH", szPath);
    free(szPath);

    SetCurrentDirectoryA(szInstallDir);

    m_hLibrary = LoadLibraryA(szLibName);
    if (!m_hLibrary)
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    NoteDriverModule(m_hLibrary);

    for (int entry = 0; entry < c_cEntryPoints; ++entry)
    {
        m_apfnEntries[entry] = reinterpret_cast<EntryAddress>(GetProcAddress(m_hLibrary, c_aszEntryNames[entry]));
        if (!m_apfnEntries[entry])
            LogLastError(__FILE__, __LINE__);
    }

    m_pErrorReply = static_cast<char*>(malloc(c_cchMaxErrorReply + 1));
    if (!m_pErrorReply)
    {
        // No half-bound driver: without the reply buffer, the library goes again.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        DWORD dwError = LogLastError(__FILE__, __LINE__);
        FreeLibrary(m_hLibrary);
        m_hLibrary = nullptr;
        throw static_cast<unsigned long>(dwError);
    }
}

void c_XEDASVR_Driver::FinalClean()
{
    if (m_bFinalCleanDone)
        return;
    m_bFinalCleanDone = true;
    XEDA_STOP_STAMP(c_nStopCleanBegun);
    Clean();
    XEDA_STOP_STAMP(c_nStopCleanDone);
    for (EntryAddress& pfnEntry : m_apfnEntries)
        pfnEntry = nullptr;
}

void c_XEDASVR_Driver::Unload()
{
    FinalClean();
    if (m_hLibrary)
    {
        FreeLibrary(m_hLibrary);
        m_hLibrary = nullptr;
    }
    XEDA_STOP_STAMP(c_nStopLibraryFreed);
    free(m_pErrorReply);
    m_pErrorReply = nullptr;
}

// The guard of every operation: the thread's translator is in force for the one call and the
// one it replaced is back on every path; nothing leaves. nLine is the calling operation's.
// The fault's second report follows its first.
template <class Body>
void c_XEDASVR_Driver::CallGuarded(int nLine, EntryPoint entry, Body& body, char** ppszErrorReply)
{
    try
    {
        CallTranslated(body);
    }
    catch (const c_XEDASVR_Exception& fault)
    {
        LogText(__FILE__, nLine, fault.GetText());
        ReportFaultDetails(__FILE__, nLine, c_aszEntryNames[entry]);
        if (ppszErrorReply)
            *ppszErrorReply = const_cast<char*>(MakeErrorReply(fault));
    }
    catch (...)
    {
        const char* pszErrorReply = ReportCatchAll(nLine, ppszErrorReply != nullptr);
        ReportFaultDetails(__FILE__, nLine, c_aszEntryNames[entry]);
        if (ppszErrorReply)
            *ppszErrorReply = const_cast<char*>(pszErrorReply);
    }
}

// The catch-all report, and with bReply its error reply.
__attribute__((noinline)) const char* c_XEDASVR_Driver::ReportCatchAll(int nLine, bool bReply)
{
    LogCatchAll(__FILE__, nLine);
    return bReply ? MakeErrorReply(c_XEDASVR_Exception(__FILE__, nLine, "")) : nullptr;
}

__attribute__((noinline)) const char* c_XEDASVR_Driver::ReportTooLong(size_t cchMax)
{
    char szContext[128 + 1];
    snprintf(szContext, sizeof szContext, "Invoke result of more than %u characters does not fit in a reply",
             static_cast<unsigned>(cchMax));
    c_XEDASVR_Exception tooLong(__FILE__, __LINE__, szContext);
    LogText(__FILE__, __LINE__, tooLong.GetText());
    return MakeErrorReply(tooLong);
}

void c_XEDASVR_Driver::Init()
{
    if (!m_apfnEntries[c_IniXEDADrvLib])
        return;
    auto call = [&] { Entry<IniXEDADrvLibFunction>(c_IniXEDADrvLib)(); };
    CallGuarded(__LINE__, c_IniXEDADrvLib, call);
}

void c_XEDASVR_Driver::Clean()
{
    if (!m_apfnEntries[c_CleanXEDADrvLib])
        return;
    auto call = [&] { Entry<CleanXEDADrvLibFunction>(c_CleanXEDADrvLib)(); };
    CallGuarded(__LINE__, c_CleanXEDADrvLib, call);
}

size_t c_XEDASVR_Driver::Invoke(const char* szInstruction, char* szResult, size_t cbResult)
{
    if (!m_apfnEntries[c_XEDADRV_Call])
        return 0;
    size_t cchResult = 0;
    bool bTooLong = false;
    auto call = [&] {
        char* pszDriverResult = nullptr;
        Entry<XEDADRV_CallFunction>(c_XEDADRV_Call)(szInstruction, static_cast<int>(strlen(szInstruction)),
                                                   &pszDriverResult);
        if (!pszDriverResult)
            return;
        // The result may lie in szResult itself: the driver may hand back its instruction.
        size_t cchDriverResult = strnlen(pszDriverResult, cbResult);
        bTooLong = cchDriverResult == cbResult;
        if (!bTooLong)
        {
            memmove(szResult, pszDriverResult, cchDriverResult + 1);
            cchResult = cchDriverResult;
        }
    };
    char* pszErrorReply = nullptr;
    CallGuarded(__LINE__, c_XEDADRV_Call, call, &pszErrorReply);
    if (bTooLong)
        pszErrorReply = const_cast<char*>(ReportTooLong(cbResult - 1));
    if (!pszErrorReply)
        return cchResult;
    CopyText(szResult, cbResult, pszErrorReply);
    return strlen(szResult);
}

long c_XEDASVR_Driver::GetLastError()
{
    long nResult = 0;
    if (!m_apfnEntries[c_XEDADRV_GetLastErr])
        return nResult;
    auto call = [&] { nResult = Entry<XEDADRV_GetLastErrFunction>(c_XEDADRV_GetLastErr)(); };
    CallGuarded(__LINE__, c_XEDADRV_GetLastErr, call);
    return nResult;
}

const char* c_XEDASVR_Driver::FormatMessage(long nError, char* szText, size_t cbText)
{
    const char* szResult = nullptr;
    if (!m_apfnEntries[c_XEDADRV_GetErrInfo])
        return szResult;
    auto call = [&] {
        szResult = CopyDriverText(Entry<XEDADRV_GetErrInfoFunction>(c_XEDADRV_GetErrInfo)(nError), szText, cbText);
    };
    CallGuarded(__LINE__, c_XEDADRV_GetErrInfo, call);
    return szResult;
}

const char* c_XEDASVR_Driver::GetTagNameByID(long nTagID, char* szText, size_t cbText)
{
    const char* szResult = nullptr;
    if (!m_apfnEntries[c_XEDADRV_GetXEDATagName])
        return szResult;
    auto call = [&] {
        szResult = CopyDriverText(Entry<XEDADRV_GetXEDATagNameFunction>(c_XEDADRV_GetXEDATagName)(nTagID), szText,
                                  cbText);
    };
    CallGuarded(__LINE__, c_XEDADRV_GetXEDATagName, call);
    return szResult;
}

long c_XEDASVR_Driver::GetTagIDByName(const char* szTagName)
{
    long nResult = -1;
    if (!m_apfnEntries[c_XEDADRV_GetXEDATagConst])
        return nResult;
    auto call = [&] { nResult = Entry<XEDADRV_GetXEDATagConstFunction>(c_XEDADRV_GetXEDATagConst)(szTagName); };
    CallGuarded(__LINE__, c_XEDADRV_GetXEDATagConst, call);
    return nResult;
}

const char* c_XEDASVR_Driver::MakeErrorReply(const c_XEDASVR_Exception& exception)
{
    // The whole reply, markup included, is limited to 1024 characters and a terminator; snprintf
    // cuts what goes beyond.
    snprintf(m_pErrorReply, c_cchMaxErrorReply + 1, c_szErrorReplyFormat, exception.GetText());
    return m_pErrorReply;
}
