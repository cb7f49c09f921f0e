// Service instances of XEDASVR under the real service control manager, seen from a test: made
// and deleted through the service API, started with start arguments, their status polled.
#pragma once

#include "handle_owner.h"

#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

namespace xeda_test
{

// One status as the manager shows it: (state, exit code, wait hint).
struct ServiceReport
{
    DWORD dwState;
    DWORD dwExitCode;
    DWORD dwWaitHint;
    bool operator==(const ServiceReport& other) const
    {
        return dwState == other.dwState && dwExitCode == other.dwExitCode && dwWaitHint == other.dwWaitHint;
    }
};
std::ostream& operator<<(std::ostream& out, const ServiceReport& report);
std::string Describe(const std::vector<ServiceReport>& reports);

// True when every report seen appears in expected, in expected's order (the manager shows only
// the latest status, so a poll may miss some).
bool SeenInOrder(const std::vector<ServiceReport>& seen, const std::vector<ServiceReport>& expected);

// The service name of instance N, as XEDASVR forms it.
std::string InstanceName(int nInstance);

// A service record that runs a program of this build (XEDASVR.exe unless named) with "-s",
// deleted (after a stop, if it runs) at destruction.
class TestService
{
public:
    explicit TestService(const std::string& name, const std::string& program = "XEDASVR.exe");
    // Instance nInstance as "XEDASVR.exe -i <nInstance>" installs it, deleted alike.
    explicit TestService(int nInstance);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    bool Created() const { return m_service.Get() != nullptr; }
    const std::string& Name() const { return m_name; }

    // StartServiceA with these start arguments; remembers the service process once it has one.
    bool Start(const std::vector<std::string>& arguments);
    ServiceReport Query() const;
    // The process that the manager shows for the service now; 0 for none.
    DWORD QueryProcessId() const;
    // Polls fast, keeping each change of status, until one has state dwState or dwMilliseconds
    // have passed; false then.
    bool RecordUntil(DWORD dwState, std::vector<ServiceReport>& seen, DWORD dwMilliseconds = 60000) const;
    // Polls the same way until the service process has ended; false when it has not ended
    // within dwMilliseconds.
    bool RecordUntilExit(std::vector<ServiceReport>& seen, DWORD dwMilliseconds = 60000) const;
    // Sends a control; the status that ControlService returned, or false.
    bool Control(DWORD dwControl, DWORD* pdwError = nullptr) const;
    bool ProcessKnown() const { return m_process.Valid(); }
    DWORD ProcessId() const { return m_process ? GetProcessId(m_process.Get()) : 0; }
    // Waits for the service process to end and gives its exit code.
    bool WaitProcessExit(DWORD& dwExitCode, DWORD dwMilliseconds = 60000);

private:
    // Deletes a record of the name that an aborted run left behind.
    void RemoveLeftover();

    std::string m_name;
    // Destroyed in reverse: the process, then the service, then its manager.
    ServiceHandle m_manager;
    ServiceHandle m_service;
    KernelHandle m_process;
};

// A fresh folder under the temporary folder, removed with its files at destruction.
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

// Lines of a text file; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);
// Waits until the line appears in the file; false after the time-out.
bool WaitForLine(const std::string& path, const std::string& line, DWORD dwMilliseconds);

} // namespace xeda_test
