// The server object: one message-mode pipe, one client connection, the request dispatcher,
// the callback channel through which the driver side reaches the client, and the pipe client.
#include "XEDASVR_Server.h"

#include "XEDASVR_Driver.h"
#include "diagnostics.h"
#include "fault_dump.h"
#include "handle_owner.h"
#include "hang_channel.h"
#include "hang_dump.h"
#include "request_ring.h"
#include "stop_trace.h"

#include <new>
#include <stdio.h>
#include <string.h>

namespace
{

const char c_szVersionText[] = "1.4.14.9";
const UINT c_idDebugPrompt = 1010;
const UINT c_idCaption = 1;
const WORD c_idDebugIcon = 104;

const DWORD c_idInvalidClass = 1005;
const DWORD c_idInvalidMethod = 1006;
const DWORD c_idInvalidDriver = 1007;
const DWORD c_idInvalidParameter = 1008;

// Callbacks that may wait for their answers at once. Each level of nesting costs the serving
// thread's stack the server's frames and the driver's; this many fit with room to spare (the
// guide gives the figures), and the next callback is refused.
const int c_cMaxWaitingCallbacks = 64;
// How long a pipe operation of the server's end (a callback of the driver's clean-up or of a
// filter's destroy operation) waits for the client.
const DWORD c_dwEndWaitMs = 5000;

// The process's one server, for the factories that code inside the process makes known.
c_XEDASVR_Server* g_pFilterHost = nullptr;

// Names compare byte for byte, terminator included, and never past their 65-byte field.
bool NameIs(const char (&field)[XEDAPROTO_MAX_NAME + 1], const char* szName)
{
    size_t cchName = strlen(szName);
    return cchName <= XEDAPROTO_MAX_NAME && memcmp(field, szName, cchName + 1) == 0;
}

// After a driver operation that copied its text into a field: when the driver yielded no text,
// or its copy failed part-way, the field holds "(null)" and zeros.
void MarkMissingText(char* pField, size_t cbField, const char* szCopied)
{
    if (szCopied)
        return;
    memset(pField, 0, cbField);
    CopyText(pField, cbField, "(null)");
}

// The pipe's security: full access for the token's default owner, LocalSystem and the
// Administrators group, nobody else, so that no reader can take the single instance away; the
// owner, not the user, so that an elevated server's pipe is closed to unelevated processes.
class PipeSecurity
{
public:
    bool Build()
    {
        KernelHandle token;
        DWORD cbOwner = 0;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()) ||
            !GetTokenInformation(token.Get(), TokenOwner, m_abOwner, sizeof m_abOwner, &cbOwner))
            return false;
        DWORD cbSystem = sizeof m_abSystem;
        DWORD cbAdministrators = sizeof m_abAdministrators;
        if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, m_abSystem, &cbSystem) ||
            !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_abAdministrators, &cbAdministrators))
            return false;
        PSID apSids[] = {reinterpret_cast<TOKEN_OWNER*>(m_abOwner)->Owner, m_abSystem, m_abAdministrators};
        if (!InitializeAcl(reinterpret_cast<ACL*>(m_abAcl), sizeof m_abAcl, ACL_REVISION))
            return false;
        for (PSID pSid : apSids)
            if (!AddAccessAllowedAce(reinterpret_cast<ACL*>(m_abAcl), ACL_REVISION, FILE_ALL_ACCESS, pSid))
                return false;
        if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, reinterpret_cast<ACL*>(m_abAcl), FALSE))
            return false;
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
        return true;
    }
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    alignas(DWORD) BYTE m_abOwner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abSystem[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAdministrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAcl[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

} // namespace

void FormatPipeName(char (&szName)[260], int nPipe)
{
    memset(szName, 0, sizeof szName);
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%d", nPipe);
}

extern "C" __declspec(dllexport) DWORD __cdecl XEDASVR_RegisterFilterFactory(XEDASVR_FilterFactory pfnFactory)
{
    return g_pFilterHost ? g_pFilterHost->RegisterFilterFactory(pfnFactory) : 0;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

c_XEDASVR_Server::c_XEDASVR_Server(bool bService, int nPipe, int nVersion, const char* szSearchDir,
                                   const char* szLibName, const char* szInstallDir)
    : m_dwLastError(0), m_hPipe(INVALID_HANDLE_VALUE), m_overlapped(), m_request(), m_reply(), m_cbRead(0),
      m_cbReply(0), m_nVersion(nVersion), m_pDriver(nullptr), m_hStopEvent(nullptr), m_nDriverCalls(0),
      m_dwDriverCallThreadId(0), m_cWaitingCallbacks(0), m_dwPipeWaitMs(INFINITE), m_bConnectionEnded(false),
      m_apfnFactories(), m_apFilters()
{
    StartFaultDumps(bService);
    if (!bService)
    {
        RegistryKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUENDO\\XEDA_SVR", 0, KEY_READ, key.Put()) == ERROR_SUCCESS)
        {
            DWORD dwDebug = 0;
            DWORD cbDebug = sizeof dwDebug;
            if (RegQueryValueExA(key.Get(), "Debug", nullptr, nullptr, reinterpret_cast<BYTE*>(&dwDebug), &cbDebug) ==
                    ERROR_SUCCESS &&
                dwDebug != 0)
                ShowDebugPrompt();
        }
    }

    char szPipeName[260];
    FormatPipeName(szPipeName, nPipe);
    PipeSecurity security;
    if (!security.Build())
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    m_hPipe = CreateNamedPipeA(szPipeName,
                               // duplex, overlapped; the name must not exist yet, so nobody else owns it
                               PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               1,              // one instance: one client
                               XEDAPROTO_MESSAGE_BYTES, // output buffer
                               XEDAPROTO_MESSAGE_BYTES, // input buffer
                               60000,          // default time-out of clients' waits, in ms
                               security.Attributes());
    if (m_hPipe == INVALID_HANDLE_VALUE)
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    // A service's hung call is dumped by its stop bound instead.
    if (!bService)
        StartHangChannel(nPipe, security.Attributes());

    m_overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!m_overlapped.hEvent)
    {
        DWORD dwError = ::GetLastError();
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
        SetLastError(dwError);
        throw static_cast<unsigned long>(LogLastError(__FILE__, __LINE__));
    }

    // Before the driver is bound, so that its start-up can already reach the server.
    c_XEDAPlus_Callback::m_pCallback = this;
    g_pFilterHost = this;

    try
    {
        m_pDriver = new (std::nothrow) c_XEDASVR_Driver(szSearchDir, szLibName, szInstallDir);
    }
    catch (...)
    {
        c_XEDAPlus_Callback::m_pCallback = nullptr;
        g_pFilterHost = nullptr;
        CloseHandle(m_overlapped.hEvent);
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
        throw;
    }
}

c_XEDASVR_Server::~c_XEDASVR_Server()
{
    // The pipe is still open: the driver may call back to the client while it cleans up. A
    // client that has stopped reading (it sent "Shutdown" and waits for this process to end)
    // must not hold the end up, so each wait for it has a bound.
    m_dwPipeWaitMs = c_dwEndWaitMs;
    // Filters may live in the driver's code, so they go before it: the live ones, then those
    // that the client made during the driver's clean-up.
    DestroyLiveFilters();
    if (m_pDriver)
    {
        {
            DriverCallScope scope(*this);
            m_pDriver->FinalClean();
        }
        DestroyLiveFilters();
        delete m_pDriver;
        m_pDriver = nullptr;
    }
    if (m_hPipe != INVALID_HANDLE_VALUE)
    {
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
    }
    CloseHandle(m_overlapped.hEvent);
    m_cbRead = 0;
    m_cbReply = 0;
    // No callback may arrive after the object is gone.
    if (c_XEDAPlus_Callback::m_pCallback == this)
        c_XEDAPlus_Callback::m_pCallback = nullptr;
    if (g_pFilterHost == this)
        g_pFilterHost = nullptr;
}

void c_XEDASVR_Server::ShowDebugPrompt()
{
    char szFormat[128] = {};
    if (LoadProgramString(c_idDebugPrompt, szFormat, sizeof szFormat) <= 0)
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }
    char szText[256] = {};
    // The format is our own string resource; the version text is ours too.
    snprintf(szText, sizeof szText, szFormat, c_szVersionText);

    char szCaption[129] = {};
    if (LoadProgramString(c_idCaption, szCaption, sizeof szCaption) <= 0)
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }

    // user32 is loaded for this box alone, by its full path (Windows 7 without KB2533623 refuses
    // the search flag), and stays loaded: the box has made this thread a GUI thread.
    typedef int(WINAPI * MessageBoxIndirectFunction)(const MSGBOXPARAMSA*);
    const char c_szUser32Name[] = "\\user32.dll";
    char szUser32[MAX_PATH] = {};
    UINT cchSystem = GetSystemDirectoryA(szUser32, MAX_PATH);
    HMODULE hUser32 = nullptr;
    if (cchSystem > 0 && cchSystem + sizeof c_szUser32Name > MAX_PATH)
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    else if (cchSystem > 0)
    {
        memcpy(szUser32 + cchSystem, c_szUser32Name, sizeof c_szUser32Name);
        hUser32 = LoadLibraryA(szUser32);
    }
    auto pfnMessageBoxIndirect = hUser32 ? reinterpret_cast<MessageBoxIndirectFunction>(reinterpret_cast<void*>(
                                               GetProcAddress(hUser32, "MessageBoxIndirectA")))
                                         : nullptr;
    if (!pfnMessageBoxIndirect)
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }

    MSGBOXPARAMSA params = {};
    params.cbSize = sizeof params;
    params.hwndOwner = nullptr;
    params.hInstance = GetModuleHandleA(nullptr);
    params.lpszText = szText;
    params.lpszCaption = szCaption;
    params.dwStyle = MB_USERICON | MB_OK;
    params.lpszIcon = MAKEINTRESOURCEA(c_idDebugIcon);
    params.dwContextHelpId = 0;
    params.lpfnMsgBoxCallback = nullptr;
    params.dwLanguageId = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    pfnMessageBoxIndirect(&params);
}

// ---------------------------------------------------------------------------------------------
// Serve loop

int c_XEDASVR_Server::Run()
{
    if (Connect() == -1)
        return -1;
    NoteServingThread();
    ULONG ulClient = 0;
    if (GetNamedPipeClientProcessId(m_hPipe, &ulClient))
        NoteConnectedClient(ulClient);
    for (;;)
    {
        if (Read() == -1)
            return -1;
        if (Dispatch() == -1)
            return -1;
        if (Write() == -1)
            return -1;
    }
}

// Waits for the pending pipe operation. Once the stop event is set, the operation is
// cancelled and fails with ERROR_OPERATION_ABORTED; after m_dwPipeWaitMs, it fails with
// ERROR_TIMEOUT, and the connection is over.
BOOL c_XEDASVR_Server::WaitForPipe(DWORD* pcbDone)
{
    HANDLE ahWait[2] = {m_overlapped.hEvent, m_hStopEvent};
    DWORD dwWait = WaitForMultipleObjects(m_hStopEvent ? 2 : 1, ahWait, FALSE, m_dwPipeWaitMs);
    if (dwWait == WAIT_OBJECT_0)
        return GetOverlappedResult(m_hPipe, &m_overlapped, pcbDone, TRUE);
    if (dwWait == WAIT_OBJECT_0 + 1)
    {
        XEDA_STOP_STAMP(c_nStopWaitEnded);
        CancelIo(m_hPipe);
        // The system may still write to the buffers until the cancelled operation is over.
        GetOverlappedResult(m_hPipe, &m_overlapped, pcbDone, TRUE);
        SetLastError(ERROR_OPERATION_ABORTED);
        XEDA_STOP_STAMP(c_nStopCancelled);
    }
    else if (dwWait == WAIT_TIMEOUT)
    {
        // The client is given up: later waits fail at once, and a message of its that comes
        // late is never taken for the answer to another callback.
        CancelIo(m_hPipe);
        GetOverlappedResult(m_hPipe, &m_overlapped, pcbDone, TRUE);
        m_bConnectionEnded = true;
        DisconnectNamedPipe(m_hPipe);
        SetLastError(ERROR_TIMEOUT);
    }
    return FALSE;
}

bool c_XEDASVR_Server::StopSet() const
{
    return m_hStopEvent && WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0;
}

// The code of a failed pipe operation, reported with the caller's line; an operation that the
// stop cut short is not reported.
DWORD c_XEDASVR_Server::ReportPipeFailure(int nLine)
{
    DWORD dwError = ::GetLastError();
    if (dwError == ERROR_OPERATION_ABORTED && StopSet())
        return dwError;
    SetLastError(dwError);
    return LogLastError(__FILE__, nLine);
}

int c_XEDASVR_Server::Connect()
{
    while (!ConnectNamedPipe(m_hPipe, &m_overlapped))
    {
        DWORD cbIgnored = 0;
        if (::GetLastError() == ERROR_IO_PENDING && WaitForPipe(&cbIgnored))
            return 1;
        // A client that opened the pipe before we waited for it.
        if (::GetLastError() == ERROR_PIPE_CONNECTED)
        {
            SetEvent(m_overlapped.hEvent);
            return 1;
        }
        // One that opened it and closed it again (a readiness probe): its connection ended
        // before we took it. The next client is still to come.
        if (::GetLastError() != ERROR_NO_DATA || !DisconnectNamedPipe(m_hPipe))
            break;
    }
    m_dwLastError = ReportPipeFailure(__LINE__);
    XEDA_STOP_STAMP(c_nStopFailureHandled);
    return -1;
}

int c_XEDASVR_Server::Read()
{
    if (m_bConnectionEnded)
        return -1;
    BOOL bRead = FALSE;
    if (StopSet())
        SetLastError(ERROR_OPERATION_ABORTED); // no new request once the service stops
    else
    {
        bRead = ReadFile(m_hPipe, &m_request, sizeof m_request, &m_cbRead, &m_overlapped);
        if (!bRead && ::GetLastError() == ERROR_IO_PENDING)
            bRead = WaitForPipe(&m_cbRead);
    }
    if (bRead && m_cbRead > 0)
        return static_cast<int>(m_cbRead);
    if (bRead)
        SetLastError(ERROR_INVALID_DATA); // an empty message ends the connection
    bool bTooLong = !bRead && ::GetLastError() == ERROR_MORE_DATA;
    m_dwLastError = ReportPipeFailure(__LINE__);
    XEDA_STOP_STAMP(c_nStopFailureHandled);
    if (bTooLong)
    {
        // The rest of the message stays in the pipe, where the next read would take it for a
        // message of its own. It never gets there: the connection ends here, also inside a
        // callback, and disconnecting throws the rest away.
        m_bConnectionEnded = true;
        DisconnectNamedPipe(m_hPipe);
    }
    return -1;
}

int c_XEDASVR_Server::Write()
{
    if (m_bConnectionEnded)
        return -1;
    DWORD cbWritten = 0;
    BOOL bWritten = WriteFile(m_hPipe, &m_reply, m_cbReply, &cbWritten, &m_overlapped);
    if (!bWritten && ::GetLastError() == ERROR_IO_PENDING)
        bWritten = WaitForPipe(&cbWritten);
    if (bWritten && cbWritten == m_cbReply)
        return static_cast<int>(cbWritten);
    if (bWritten)
        SetLastError(ERROR_WRITE_FAULT); // a short write
    m_dwLastError = ReportPipeFailure(__LINE__);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

// Filter code runs under a frame of its own, so that its fault becomes a C++ exception here and
// the server's frames above unwind with their destructors instead of being jumped over.
template <class Body>
void c_XEDASVR_Server::CallFilterCode(Body& body)
{
    DriverCallScope scope(*this);
    CallUnderSehFrame(body);
}

struct c_XEDASVR_Server::ClassEntry
{
    const char* szName;
    int (c_XEDASVR_Server::*pfnDispatch)();
};

struct c_XEDASVR_Server::MethodEntry
{
    const char* szName;
    DWORD cbRecord; // the request record that the action copies before it works
    int (c_XEDASVR_Server::*pfnAction)(PipeMessage& record);
};

const c_XEDASVR_Server::ClassEntry c_XEDASVR_Server::c_aClasses[] = {
    {XEDAPROTO_CLASS_SERVER, &c_XEDASVR_Server::DispatchServer},
    {XEDAPROTO_CLASS_DRIVER, &c_XEDASVR_Server::DispatchDriver},
    {XEDAPROTO_CLASS_CALLBACK, &c_XEDASVR_Server::DispatchCallbackAnswer},
};

const c_XEDASVR_Server::MethodEntry c_XEDASVR_Server::c_aServerMethods[] = {
    {XEDAPROTO_METHOD_ECHO, XEDAPROTO_ECHO_BYTES, &c_XEDASVR_Server::Echo},
    {XEDAPROTO_METHOD_GET_VERSION, XEDAPROTO_GET_VERSION_BYTES, &c_XEDASVR_Server::GetVersion},
    {XEDAPROTO_METHOD_CREATE_FILTER, XEDAPROTO_CREATE_FILTER_BYTES, &c_XEDASVR_Server::CreateFilter},
    {XEDAPROTO_METHOD_GET_FILTER_NAME, XEDAPROTO_GET_FILTER_NAME_BYTES, &c_XEDASVR_Server::GetFilterName},
    {XEDAPROTO_METHOD_DESTROY_FILTER, XEDAPROTO_DESTROY_FILTER_BYTES, &c_XEDASVR_Server::DestroyFilter},
    {XEDAPROTO_METHOD_SHUTDOWN, XEDAPROTO_HEADER_BYTES, &c_XEDASVR_Server::Shutdown},
};

const c_XEDASVR_Server::MethodEntry c_XEDASVR_Server::c_aDriverMethods[] = {
    {XEDAPROTO_METHOD_INIT, XEDAPROTO_HEADER_BYTES, &c_XEDASVR_Server::DriverInit},
    {XEDAPROTO_METHOD_CLEAN, XEDAPROTO_HEADER_BYTES, &c_XEDASVR_Server::DriverClean},
    {XEDAPROTO_METHOD_INVOKE, sizeof(PipeMessage), &c_XEDASVR_Server::DriverInvoke},
    {XEDAPROTO_METHOD_GET_LAST_ERROR, XEDAPROTO_GET_LAST_ERROR_BYTES, &c_XEDASVR_Server::DriverGetLastError},
    {XEDAPROTO_METHOD_FORMAT_MESSAGE, XEDAPROTO_FORMAT_MESSAGE_BYTES, &c_XEDASVR_Server::DriverFormatMessage},
    {XEDAPROTO_METHOD_GET_TAG_NAME_BY_ID, XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, &c_XEDASVR_Server::DriverGetTagNameByID},
    {XEDAPROTO_METHOD_GET_TAG_ID_BY_NAME, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES, &c_XEDASVR_Server::DriverGetTagIDByName},
};

int c_XEDASVR_Server::Dispatch()
{
    memset(&m_reply, 0, sizeof m_reply);
    m_request.liRecvTime = PerformanceCounterNow();
    c_XEDASVR_RingScope ring(m_request, m_cbRead);
    for (const ClassEntry& entry : c_aClasses)
        if (NameIs(m_request.szClass, entry.szName))
            return (this->*entry.pfnDispatch)();
    return Refuse(__LINE__, c_idInvalidClass);
}

int c_XEDASVR_Server::DispatchServer()
{
    return DispatchMethod(c_aServerMethods, sizeof c_aServerMethods / sizeof *c_aServerMethods, __LINE__);
}

int c_XEDASVR_Server::DispatchDriver()
{
    if (!m_pDriver)
        return Refuse(__LINE__, c_idInvalidDriver);
    return DispatchMethod(c_aDriverMethods, sizeof c_aDriverMethods / sizeof *c_aDriverMethods, __LINE__);
}

int c_XEDASVR_Server::DispatchCallbackAnswer()
{
    return 0;
}

int c_XEDASVR_Server::DispatchMethod(const MethodEntry* pMethods, size_t cMethods, int nRefusalLine)
{
    for (size_t i = 0; i < cMethods; ++i)
    {
        if (!NameIs(m_request.szMethod, pMethods[i].szName))
            continue;
        // Nested exchanges of the callback channel reuse m_request: the action works on a copy.
        PipeMessage record;
        memcpy(&record, &m_request, pMethods[i].cbRecord);
        return (this->*pMethods[i].pfnAction)(record);
    }
    return Refuse(nRefusalLine, c_idInvalidMethod);
}

int c_XEDASVR_Server::Refuse(int nLine, DWORD dwId)
{
    // All zeros, also when callback exchanges during the action have used the reply buffer.
    memset(&m_reply, 0, sizeof m_reply);
    m_dwLastError = LogStringId(__FILE__, nLine, dwId);
    return 1;
}

int c_XEDASVR_Server::Reply(PipeMessage& record, DWORD cbReply)
{
    m_cbReply = cbReply;
    memcpy(&m_reply, &record, cbReply);
    m_reply.liSendTime = PerformanceCounterNow();
    return 1;
}

int c_XEDASVR_Server::Echo(PipeMessage& record)
{
    return Reply(record, XEDAPROTO_ECHO_BYTES);
}

int c_XEDASVR_Server::GetVersion(PipeMessage& record)
{
    record.version.nVersion = m_nVersion;
    return Reply(record, XEDAPROTO_GET_VERSION_BYTES);
}

int c_XEDASVR_Server::CreateFilter(PipeMessage& record)
{
    DWORD hFactory = record.createFilter.hFactory;
    if (hFactory == 0 || hFactory > c_cMaxFactories || !m_apfnFactories[hFactory - 1])
        return Refuse(__LINE__, c_idInvalidParameter);

    XEDASVR_Filter* pFilter = nullptr;
    auto make = [&] { pFilter = m_apfnFactories[hFactory - 1](); };
    CallFilterCode(make);
    record.createFilter.hFilter = 0;
    if (pFilter)
    {
        DWORD iFree = 0;
        while (iFree < c_cMaxFilters && m_apFilters[iFree])
            ++iFree;
        if (iFree == c_cMaxFilters)
        {
            // No handle left: the new filter cannot be reached, so it goes again.
            if (pFilter->pfnDestroy)
            {
                auto destroy = [&] { pFilter->pfnDestroy(pFilter); };
                CallFilterCode(destroy);
            }
            return Refuse(__LINE__, c_idInvalidParameter);
        }
        m_apFilters[iFree] = pFilter;
        record.createFilter.hFilter = iFree + 1;
    }
    return Reply(record, XEDAPROTO_CREATE_FILTER_BYTES);
}

int c_XEDASVR_Server::GetFilterName(PipeMessage& record)
{
    DWORD hFilter = record.filterName.hFilter;
    if (hFilter == 0 || hFilter > c_cMaxFilters || !m_apFilters[hFilter - 1])
        return Refuse(__LINE__, c_idInvalidParameter);
    // A filter's record is the driver's memory: it is read under a frame of its own, as filter
    // code runs, so that a fault in the read is a fault of this request alone.
    XEDASVR_Filter* pFilter = m_apFilters[hFilter - 1];
    auto read = [&] { CopyText(record.filterName.szName, sizeof record.filterName.szName, pFilter->szName); };
    CallUnderSehFrame(read);
    return Reply(record, XEDAPROTO_GET_FILTER_NAME_BYTES);
}

int c_XEDASVR_Server::DestroyFilter(PipeMessage& record)
{
    DWORD hFilter = record.destroyFilter.hFilter;
    if (hFilter == 0 || hFilter > c_cMaxFilters || !m_apFilters[hFilter - 1])
        return Refuse(__LINE__, c_idInvalidParameter);
    XEDASVR_Filter* pFilter = m_apFilters[hFilter - 1];
    bool bDestroyable = false;
    auto read = [&] { bDestroyable = pFilter->pfnDestroy != nullptr; };
    CallUnderSehFrame(read);
    if (!bDestroyable)
        return Refuse(__LINE__, c_idInvalidParameter);
    m_apFilters[hFilter - 1] = nullptr;
    auto destroy = [&] { pFilter->pfnDestroy(pFilter); };
    CallFilterCode(destroy);
    return Reply(record, XEDAPROTO_DESTROY_FILTER_BYTES);
}

int c_XEDASVR_Server::Shutdown(PipeMessage&)
{
    return -1;
}

int c_XEDASVR_Server::DriverInit(PipeMessage& record)
{
    {
        DriverCallScope scope(*this);
        m_pDriver->Init();
    }
    return Reply(record, XEDAPROTO_HEADER_BYTES);
}

int c_XEDASVR_Server::DriverClean(PipeMessage& record)
{
    {
        DriverCallScope scope(*this);
        m_pDriver->Clean();
    }
    return Reply(record, XEDAPROTO_HEADER_BYTES);
}

int c_XEDASVR_Server::DriverInvoke(PipeMessage& record)
{
    // The driver gets the instruction from the copy, cut at the end of its field when the
    // client sent no terminator; the copy also outlives the driver's callbacks. The result
    // takes the instruction's place once the driver is done with it.
    record.invoke.szInstruction[sizeof record.invoke.szInstruction - 1] = '\0';
    size_t cchResult = 0;
    {
        DriverCallScope scope(*this);
        cchResult = m_pDriver->Invoke(record.invoke.szInstruction, record.invoke.szInstruction,
                                      sizeof record.invoke.szInstruction);
    }
    DWORD cbResult = cchResult > 0 ? static_cast<DWORD>(cchResult + 1) : 0;
    return Reply(record, XEDAPROTO_HEADER_BYTES + cbResult);
}

int c_XEDASVR_Server::DriverGetLastError(PipeMessage& record)
{
    {
        DriverCallScope scope(*this);
        record.lastError.nError = m_pDriver->GetLastError();
    }
    return Reply(record, XEDAPROTO_GET_LAST_ERROR_BYTES);
}

int c_XEDASVR_Server::DriverFormatMessage(PipeMessage& record)
{
    char* szMessage = record.formatMessage.szMessage;
    memset(szMessage, 0, sizeof record.formatMessage.szMessage);
    const char* szCopied = nullptr;
    {
        DriverCallScope scope(*this);
        szCopied =
            m_pDriver->FormatMessage(record.formatMessage.nError, szMessage, sizeof record.formatMessage.szMessage);
    }
    MarkMissingText(szMessage, sizeof record.formatMessage.szMessage, szCopied);
    return Reply(record, XEDAPROTO_FORMAT_MESSAGE_BYTES);
}

int c_XEDASVR_Server::DriverGetTagNameByID(PipeMessage& record)
{
    char* szTagName = record.tagNameByID.szTagName;
    memset(szTagName, 0, sizeof record.tagNameByID.szTagName);
    const char* szCopied = nullptr;
    {
        DriverCallScope scope(*this);
        szCopied = m_pDriver->GetTagNameByID(record.tagNameByID.nTagID, szTagName, sizeof record.tagNameByID.szTagName);
    }
    MarkMissingText(szTagName, sizeof record.tagNameByID.szTagName, szCopied);
    return Reply(record, XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES);
}

int c_XEDASVR_Server::DriverGetTagIDByName(PipeMessage& record)
{
    // The driver gets a terminated copy: a name without a terminator is used up to the end of
    // its field, and the field comes back as the client sent it.
    char szTagName[sizeof record.tagIDByName.szTagName];
    CopyText(szTagName, sizeof szTagName, record.tagIDByName.szTagName);
    DriverCallScope scope(*this);
    record.tagIDByName.nTagID = m_pDriver->GetTagIDByName(szTagName);
    return Reply(record, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES);
}

// ---------------------------------------------------------------------------------------------
// Filters

DWORD c_XEDASVR_Server::RegisterFilterFactory(XEDASVR_FilterFactory pfnFactory)
{
    if (!pfnFactory)
        return 0;
    for (DWORD i = 0; i < c_cMaxFactories; ++i)
    {
        if (m_apfnFactories[i] == pfnFactory)
            return i + 1;
        if (!m_apfnFactories[i])
        {
            m_apfnFactories[i] = pfnFactory;
            return i + 1;
        }
    }
    return 0;
}

// Run by the destructor; a fault goes to the run mode's guard of the destruction. Each filter
// leaves the table first, so that a request from its destroy operation's callback cannot reach
// it; a filter that such a request made goes in a further pass.
void c_XEDASVR_Server::DestroyLiveFilters()
{
    for (bool bAny = true; bAny;)
    {
        bAny = false;
        for (XEDASVR_Filter*& pSlot : m_apFilters)
        {
            XEDASVR_Filter* pFilter = pSlot;
            pSlot = nullptr;
            bAny = bAny || pFilter;
            if (pFilter && pFilter->pfnDestroy)
            {
                DriverCallScope scope(*this);
                pFilter->pfnDestroy(pFilter);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Callback channel

c_XEDASVR_Server::DriverCallScope::DriverCallScope(c_XEDASVR_Server& server)
    : m_server(server), m_dwOuterThreadId(server.m_dwDriverCallThreadId)
{
    ++m_server.m_nDriverCalls;
    m_server.m_dwDriverCallThreadId = GetCurrentThreadId();
}

c_XEDASVR_Server::DriverCallScope::~DriverCallScope()
{
    --m_server.m_nDriverCalls;
    m_server.m_dwDriverCallThreadId = m_dwOuterThreadId;
}

long c_XEDASVR_Server::Call(void* pBuffer, unsigned long cbBuffer)
{
    // A callback message takes the place of a reply that the client is waiting for: only a
    // driver call on the serving thread has one to give. Anything else would write to the
    // pipe out of turn.
    if (m_nDriverCalls == 0 || m_dwDriverCallThreadId != GetCurrentThreadId())
    {
        LogText(__FILE__, __LINE__, "Callback refused: no driver call is in progress on this thread");
        return -1;
    }
    if (cbBuffer > sizeof m_reply)
    {
        char szText[128];
        snprintf(szText, sizeof szText, "Callback refused: a message of %lu bytes is longer than %d", cbBuffer,
                 XEDAPROTO_MESSAGE_BYTES);
        LogText(__FILE__, __LINE__, szText);
        return -1;
    }
    // Each level of nesting costs the serving thread's stack: a client does not decide how deep.
    if (m_cWaitingCallbacks >= c_cMaxWaitingCallbacks)
    {
        char szText[128];
        snprintf(szText, sizeof szText, "Callback refused: %d callbacks are waiting for their answers already",
                 c_cMaxWaitingCallbacks);
        LogText(__FILE__, __LINE__, szText);
        return -1;
    }

    ++m_cWaitingCallbacks;
    long nResult = Exchange(pBuffer, cbBuffer);
    --m_cWaitingCallbacks;
    return nResult;
}

long c_XEDASVR_Server::Exchange(void* pBuffer, unsigned long cbBuffer)
{
    m_cbReply = cbBuffer;
    memcpy(&m_reply, pBuffer, cbBuffer);
    if (Write() == -1)
        return -1;
    for (;;)
    {
        if (Read() == -1)
            return -1;
        int nDispatched = DispatchWhileWaiting();
        if (nDispatched == -1)
            return -1;
        if (nDispatched == 0)
            break;
        if (Write() == -1)
            return -1;
    }
    memcpy(pBuffer, &m_request, m_cbRead < cbBuffer ? m_cbRead : cbBuffer);
    return 0;
}

// A request sent while a callback waits. A fault in its filter code costs that request alone: it
// is reported as it is in a top-level request, the request is refused, and the callback goes
// on waiting. Every request gets its own reply, and the driver code below, which called back,
// never sees the fault.
int c_XEDASVR_Server::DispatchWhileWaiting()
{
    try
    {
        return Dispatch();
    }
    catch (...)
    {
        m_dwLastError = ReportCaughtFault(__FILE__, __LINE__);
    }
    // All zeros, also when callback exchanges of the faulting code have used the reply buffer.
    memset(&m_reply, 0, sizeof m_reply);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Pipe client

c_XEDASVR_Client::c_XEDASVR_Client(int nPipe) : m_dwLastError(0), m_hPipe(INVALID_HANDLE_VALUE), m_buffer()
{
    char szName[260];
    FormatPipeName(szName, nPipe);
    for (;;)
    {
        // SQOS: a process that took the name first learns who we are, but cannot act as us.
        m_hPipe = CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (m_hPipe != INVALID_HANDLE_VALUE)
            break;
        DWORD dwError = ::GetLastError();
        if (dwError != ERROR_PIPE_BUSY)
            throw static_cast<unsigned long>(dwError);
        if (!WaitNamedPipeA(szName, 60000))
            throw static_cast<unsigned long>(::GetLastError());
    }
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(m_hPipe, &dwMode, nullptr, nullptr))
    {
        DWORD dwError = ::GetLastError();
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
        throw static_cast<unsigned long>(dwError);
    }
}

c_XEDASVR_Client::~c_XEDASVR_Client()
{
    if (m_hPipe != INVALID_HANDLE_VALUE)
    {
        CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
    }
}

int c_XEDASVR_Client::Transact(const void* pRequest, DWORD cbRequest, const BYTE** ppReply)
{
    if (Write(pRequest, cbRequest) == -1)
        return -1;
    return Read(ppReply);
}

int c_XEDASVR_Client::Write(const void* pRequest, DWORD cbRequest)
{
    DWORD cbWritten = 0;
    if (!WriteFile(m_hPipe, pRequest, cbRequest, &cbWritten, nullptr) || cbWritten < cbRequest)
    {
        m_dwLastError = ::GetLastError();
        return -1;
    }
    return static_cast<int>(cbWritten);
}

int c_XEDASVR_Client::Read(const BYTE** ppReply)
{
    if (ppReply)
        *ppReply = nullptr;
    memset(m_buffer, 0, sizeof m_buffer);
    DWORD cbRead = 0;
    if (!ReadFile(m_hPipe, m_buffer, sizeof m_buffer, &cbRead, nullptr))
    {
        m_dwLastError = ::GetLastError();
        return -1;
    }
    if (ppReply)
        *ppReply = m_buffer;
    return static_cast<int>(cbRead);
}
