#include "service_control.h"

#include "process.h"
#include "service_name.h"

#include <fstream>
#include <sstream>

namespace xeda_test
{

std::ostream& operator<<(std::ostream& out, const ServiceReport& report)
{
    return out << "(" << report.dwState << ", " << report.dwExitCode << ", " << report.dwWaitHint << ")";
}

std::string Describe(const std::vector<ServiceReport>& reports)
{
    std::ostringstream out;
    for (const ServiceReport& report : reports)
        out << report << " ";
    return out.str();
}

// Walks both lists once. next stays on the matched entry, so a report repeated in seen matches it
// again. With expected A, B, C, a seen list of A, C passes, while C, A fails because the search
// for A runs on from C to the end. An empty seen list passes.
bool SeenInOrder(const std::vector<ServiceReport>& seen, const std::vector<ServiceReport>& expected)
{
    size_t next = 0;
    for (const ServiceReport& report : seen)
    {
        while (next < expected.size() && !(expected[next] == report))
            ++next;
        if (next == expected.size())
            return false;
    }
    return true;
}

std::string InstanceName(int nInstance)
{
    return std::string(XEDA_SERVICE_NAME) + " - " + std::to_string(nInstance);
}

TestService::TestService(const std::string& name, const std::string& program)
    : m_name(name), m_manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))
{
    if (!m_manager.Get())
        return;
    RemoveLeftover();
    std::string command = CommandLine({BinPath(program), "-s"});
    m_service.Reset(CreateServiceA(m_manager.Get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

TestService::TestService(int nInstance)
    : m_name(InstanceName(nInstance)), m_manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))
{
    if (!m_manager.Get())
        return;
    RemoveLeftover();
    ChildProcess install;
    if (!install.Start({BinPath("XEDASVR.exe"), "-i", std::to_string(nInstance)}) || !install.Wait(60000) ||
        install.ExitCode() != 0)
        return;
    m_service.Reset(OpenServiceA(m_manager.Get(), m_name.c_str(), SERVICE_ALL_ACCESS));
}

void TestService::RemoveLeftover()
{
    // The manager keeps a running service's record, and refuses a new one of that name, until
    // the service has stopped and the last handle to the record is closed.
    ServiceHandle leftover(OpenServiceA(m_manager.Get(), m_name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!leftover.Get())
        return;
    SERVICE_STATUS status = {};
    if (ControlService(leftover.Get(), SERVICE_CONTROL_STOP, &status))
        for (DWORD dwStart = GetTickCount(); QueryServiceStatus(leftover.Get(), &status) &&
                                             status.dwCurrentState != SERVICE_STOPPED && GetTickCount() - dwStart < 30000;)
            Sleep(10);
    DeleteService(leftover.Get());
}

TestService::~TestService()
{
    if (m_service.Get())
    {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(m_service.Get(), &status) && status.dwCurrentState != SERVICE_STOPPED)
        {
            ControlService(m_service.Get(), SERVICE_CONTROL_STOP, &status);
            std::vector<ServiceReport> seen;
            // Used only as a wait with a limit; the recorded reports are dropped. The record is
            // deleted even if the stop timed out.
            RecordUntil(SERVICE_STOPPED, seen, 30000);
        }
        DeleteService(m_service.Get());
    }
    // A service can report that it has stopped before its process is gone, so the process is
    // waited for separately, for up to 30 seconds.
    if (m_process)
        WaitForSingleObject(m_process.Get(), 30000);
}

bool TestService::Start(const std::vector<std::string>& arguments)
{
    // The pointers borrow from arguments, which must stay unchanged until StartServiceA returns.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    if (!StartServiceA(m_service.Get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
        return false;
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    // A service started again has a new process.
    m_process.Reset();
    // The process id is 0 if the service has already ended. Start still returns true then, and
    // ProcessKnown tells the difference.
    if (QueryServiceStatusEx(m_service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &cbNeeded) &&
        status.dwProcessId)
        m_process.Reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, status.dwProcessId));
    return true;
}

ServiceReport TestService::Query() const
{
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(m_service.Get(), &status))
        return {0xFFFFFFFF, GetLastError(), 0};
    return {status.dwCurrentState, status.dwWin32ExitCode, status.dwWaitHint};
}

DWORD TestService::QueryProcessId() const
{
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    if (!QueryServiceStatusEx(m_service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &cbNeeded))
        return 0;
    return status.dwProcessId;
}

bool TestService::RecordUntil(DWORD dwState, std::vector<ServiceReport>& seen, DWORD dwMilliseconds) const
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        ServiceReport report = Query();
        // Only a change from the last entry is added. A list that already holds reports is
        // continued, not cleared.
        if (seen.empty() || !(seen.back() == report))
            seen.push_back(report);
        if (report.dwState == dwState)
            return true;
        // Checked after the query, so even a limit of 0 polls once. The unsigned difference stays
        // right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (GetTickCount() - dwStart > dwMilliseconds)
            return false;
        Sleep(1);
    }
}

bool TestService::RecordUntilExit(std::vector<ServiceReport>& seen, DWORD dwMilliseconds) const
{
    if (!m_process)
        return false;
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        bool bEnded = WaitForSingleObject(m_process.Get(), 1) == WAIT_OBJECT_0;
        ServiceReport report = Query();
        if (seen.empty() || !(seen.back() == report))
            seen.push_back(report);
        if (bEnded)
            return true;
        if (GetTickCount() - dwStart > dwMilliseconds)
            return false;
    }
}

bool TestService::Control(DWORD dwControl, DWORD* pdwError) const
{
    SERVICE_STATUS status = {};
    BOOL bSent = ControlService(m_service.Get(), dwControl, &status);
    if (pdwError)
        *pdwError = bSent ? 0 : GetLastError();
    return bSent != FALSE;
}

bool TestService::WaitProcessExit(DWORD& dwExitCode, DWORD dwMilliseconds)
{
    // On a time-out, or with no known process, dwExitCode is left as the caller set it.
    return m_process && WaitForSingleObject(m_process.Get(), dwMilliseconds) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(m_process.Get(), &dwExitCode);
}

TempFolder::TempFolder()
{
    char szTemp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szTemp);
    // A name already taken moves on to the next number. Any other error ends the loop with an
    // empty path, which the destructor takes as nothing to remove.
    for (unsigned n = GetTickCount(); m_path.empty(); ++n)
    {
        std::string path = std::string(szTemp) + "xeda-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
        if (CreateDirectoryA(path.c_str(), nullptr))
            m_path = path;
        else if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
}

TempFolder::~TempFolder()
{
    if (m_path.empty())
        return;
    {
        WIN32_FIND_DATAA data = {};
        FindHandle search(FindFirstFileA((m_path + "\\*").c_str(), &data));
        for (BOOL bFound = search.Valid(); bFound; bFound = FindNextFileA(search.Get(), &data))
            DeleteFileA(File(data.cFileName).c_str());
    }
    RemoveDirectoryA(m_path.c_str());
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
        // getline takes off only the "\n", so a "\r" still before it is removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool WaitForLine(const std::string& path, const std::string& line, DWORD dwMilliseconds)
{
    for (DWORD dwStart = GetTickCount(); GetTickCount() - dwStart < dwMilliseconds; Sleep(20))
    {
        for (const std::string& logged : ReadLines(path))
            if (logged == line)
                return true;
    }
    return false;
}

} // namespace xeda_test
