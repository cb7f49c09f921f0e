// The server object with its dispatcher and callback channel, and
// the client end of a server's pipe.
#pragma once

#include "xedadrv.h"

#include <windows.h>

#include <stddef.h>

// The performance counter's value now, as the message record's stamps hold it.
inline int64_t PerformanceCounterNow()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return liNow.QuadPart;
}

// ---------------------------------------------------------------------------------------------

class c_XEDASVR_Driver;

class c_XEDASVR_Server final : public c_XEDASVR_Callback
{
public:
    // Throws the system error code (unsigned long) when the pipe or the driver cannot be had.
    c_XEDASVR_Server(bool bService, int nPipe, int nVersion, const char* szSearchDir, const char* szLibName,
                     const char* szInstallDir);
    ~c_XEDASVR_Server();
    c_XEDASVR_Server(const c_XEDASVR_Server&) = delete;
    c_XEDASVR_Server& operator=(const c_XEDASVR_Server&) = delete;

    long Call(void* pBuffer, unsigned long cbBuffer) override;

    int Run();
    DWORD GetLastError() const { return m_dwLastError; }
    // A manual-reset event whose signal ends Run: pending pipe waits are cancelled, and no
    // further request is read. An operation cut short so is no failure and is not reported.
    // The caller keeps it open while Run runs.
    void WatchStopEvent(HANDLE hStopEvent) { m_hStopEvent = hStopEvent; }

    int Connect();
    int Read();
    int Write();
    int Dispatch();
    void ShowDebugPrompt();

    DWORD RegisterFilterFactory(XEDASVR_FilterFactory pfnFactory);

private:
    struct ClassEntry;
    struct MethodEntry;
    static const ClassEntry c_aClasses[];
    static const MethodEntry c_aServerMethods[];
    static const MethodEntry c_aDriverMethods[];

    int DispatchServer();
    int DispatchDriver();
    int DispatchCallbackAnswer();
    int DispatchMethod(const MethodEntry* pMethods, size_t cMethods, int nRefusalLine);
    int Refuse(int nLine, DWORD dwId);
    int Reply(PipeMessage& record, DWORD cbReply);

    int Echo(PipeMessage& record);
    int GetVersion(PipeMessage& record);
    int CreateFilter(PipeMessage& record);
    int GetFilterName(PipeMessage& record);
    int DestroyFilter(PipeMessage& record);
    int Shutdown(PipeMessage& record);
    int DriverInit(PipeMessage& record);
    int DriverClean(PipeMessage& record);
    int DriverInvoke(PipeMessage& record);
    int DriverGetLastError(PipeMessage& record);
    int DriverFormatMessage(PipeMessage& record);
    int DriverGetTagNameByID(PipeMessage& record);
    int DriverGetTagIDByName(PipeMessage& record);

    void DestroyLiveFilters();
    BOOL WaitForPipe(DWORD* pcbDone);
    bool StopSet() const;
    DWORD ReportPipeFailure(int nLine);
    long Exchange(void* pBuffer, unsigned long cbBuffer);
    int DispatchWhileWaiting();
    template <class Body>
    void CallFilterCode(Body& body);

    // Marks a call into driver-side code (driver entry point, filter factory or destroy
    // operation) on this thread: only then may the driver side call back through Call.
    class DriverCallScope
    {
    public:
        explicit DriverCallScope(c_XEDASVR_Server& server);
        ~DriverCallScope();

    private:
        c_XEDASVR_Server& m_server;
        DWORD m_dwOuterThreadId;
    };

    DWORD m_dwLastError;
    HANDLE m_hPipe;
    OVERLAPPED m_overlapped;
    PipeMessage m_request;
    PipeMessage m_reply;
    DWORD m_cbRead;
    DWORD m_cbReply;
    int m_nVersion;
    c_XEDASVR_Driver* m_pDriver;
    HANDLE m_hStopEvent;

    int m_nDriverCalls;
    DWORD m_dwDriverCallThreadId;
    int m_cWaitingCallbacks;
    // How long a pipe operation may wait: without end while the connection is served; with a
    // bound once the server ends, where a client need not read any more.
    DWORD m_dwPipeWaitMs;
    // Set once a message over 1024 bytes has arrived, or the end has given the client up: the
    // connection is over, wherever that happened, and every later read or write fails without
    // touching the pipe.
    bool m_bConnectionEnded;

    static const DWORD c_cMaxFactories = 32;
    static const DWORD c_cMaxFilters = 256;
    XEDASVR_FilterFactory m_apfnFactories[c_cMaxFactories]; // handle = index + 1
    XEDASVR_Filter* m_apFilters[c_cMaxFilters];             // handle = index + 1
};

// ---------------------------------------------------------------------------------------------

class c_XEDASVR_Client
{
public:
    // Throws the system error code (unsigned long) when the pipe cannot be opened or set up.
    explicit c_XEDASVR_Client(int nPipe);
    ~c_XEDASVR_Client();
    c_XEDASVR_Client(const c_XEDASVR_Client&) = delete;
    c_XEDASVR_Client& operator=(const c_XEDASVR_Client&) = delete;

    int Transact(const void* pRequest, DWORD cbRequest, const BYTE** ppReply = nullptr);
    int Write(const void* pRequest, DWORD cbRequest);
    int Read(const BYTE** ppReply);
    DWORD GetLastError() const { return m_dwLastError; }

private:
    DWORD m_dwLastError;
    HANDLE m_hPipe;
    BYTE m_buffer[XEDAPROTO_MESSAGE_BYTES];
};

// Formats the name of pipe nPipe: "\\.\Pipe\<nPipe>".
void FormatPipeName(char (&szName)[260], int nPipe);
