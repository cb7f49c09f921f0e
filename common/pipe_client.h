// The client's end of a server's message-mode pipe "\\.\Pipe\<n>": whole messages, in turn,
// optionally with a time-out on every read and write, and the driver's callback messages
// answered during a request. Results are counts, or -1 with the system's error code kept.
#pragma once

#include "xedaproto.h"
#include "handle_owner.h"

#include <stdio.h>
#include <string.h>

// A request record with its class and method names; every other byte zero.
inline PipeMessage MakeRequest(const char* szClass, const char* szMethod)
{
    PipeMessage message;
    memset(&message, 0, sizeof message);
    snprintf(message.szClass, sizeof message.szClass, "%s", szClass);
    snprintf(message.szMethod, sizeof message.szMethod, "%s", szMethod);
    return message;
}

// The length of a text field of a message of cbMessage bytes: up to its terminator, the end of
// its field or the end of the message, whichever comes first. A message from the other side may
// carry texts without a terminator; nothing past those ends is read.
template <size_t cbField>
int FieldLength(const PipeMessage& message, int cbMessage, const char (&field)[cbField])
{
    int offset = static_cast<int>(field - reinterpret_cast<const char*>(&message));
    if (cbMessage <= offset)
        return 0;
    size_t cbInMessage = static_cast<size_t>(cbMessage - offset);
    return static_cast<int>(strnlen(field, cbInMessage < cbField ? cbInMessage : cbField));
}

// Whether a message of cbMessage bytes is a callback message (or a callback's answer): its class
// name is compared within the message's own bytes, terminator included.
inline bool IsCallback(const PipeMessage& message, int cbMessage)
{
    return cbMessage >= static_cast<int>(sizeof XEDAPROTO_CLASS_CALLBACK) &&
           memcmp(message.szClass, XEDAPROTO_CLASS_CALLBACK, sizeof XEDAPROTO_CLASS_CALLBACK) == 0;
}

class PipeClient
{
public:
    // Answers a callback message that came in place of a reply: fills answer and returns its
    // byte count, or -1 to give the request up.
    typedef int (*AnswerFunction)(const PipeMessage& callback, int cbCallback, PipeMessage& answer, void* pContext);

    // Opens pipe nPipe, waiting up to dwBusyWaitMs while another client holds it; 1, or -1 with
    // the error kept and left as the thread's. A send or read that has not completed within an
    // I/O time-out other than INFINITE is cancelled and fails with WAIT_TIMEOUT. With
    // bTimeoutsLater, the pipe is opened so that SetIoTimeout can give it one later.
    int Open(DWORD nPipe, DWORD dwBusyWaitMs = 0, DWORD dwIoTimeoutMs = INFINITE, bool bTimeoutsLater = false);
    // The same for the pipe of that full name.
    int OpenName(const char* szName, DWORD dwBusyWaitMs = 0, DWORD dwIoTimeoutMs = INFINITE,
                 bool bTimeoutsLater = false);
    // The I/O time-out of the sends and reads to come, on a pipe opened with one or for one.
    void SetIoTimeout(DWORD dwIoTimeoutMs) { m_dwIoTimeoutMs = m_bOverlapped ? dwIoTimeoutMs : INFINITE; }
    DWORD IoTimeout() const { return m_dwIoTimeoutMs; }
    // Closes the client's end, which ends the server's connection.
    void Disconnect() { m_pipe.Reset(); }
    bool Connected() const { return m_pipe.Valid(); }
    HANDLE Pipe() const { return m_pipe.Get(); }

    // cbMessage once all of it was written; -1 when not (ERROR_WRITE_FAULT for a part).
    int Send(const void* pMessage, DWORD cbMessage);
    // The byte count of the next whole message, which may be 0; -1 when the read fails
    // (ERROR_MORE_DATA when the message is longer than cbBuffer: its rest stays in the pipe).
    int Read(void* pBuffer, DWORD cbBuffer);
    // Sends the request and reads its reply. With pfnAnswer, each callback message that comes
    // first is answered through it; without, a callback message is returned like a reply. The
    // reply's byte count, or -1 (ERROR_CANCELLED when pfnAnswer gave up).
    int Transact(const void* pRequest, DWORD cbRequest, PipeMessage& reply, AnswerFunction pfnAnswer = nullptr,
                 void* pContext = nullptr);

    // The error of the last failed call, and of the last failed read and write.
    DWORD LastError() const { return m_dwLastError; }
    DWORD LastReadError() const { return m_dwLastReadError; }
    DWORD LastWriteError() const { return m_dwLastWriteError; }

private:
    // Waits for a read or write begun on the pipe; the byte count, or -1 with the error.
    int Complete(BOOL bDone, OVERLAPPED& overlapped, DWORD cbDone, DWORD& dwError);
    int Fail(DWORD& dwKept, DWORD dwError);

    KernelHandle m_pipe;
    KernelHandle m_ioEvent;
    DWORD m_dwIoTimeoutMs = INFINITE;
    bool m_bOverlapped = false;
    DWORD m_dwLastError = 0;
    DWORD m_dwLastReadError = 0;
    DWORD m_dwLastWriteError = 0;
};
