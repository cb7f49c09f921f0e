// The minidumps of --dumps DIR: a group's process asks for one at a crash (its fault's record and
// context) or a hang (a record of c_dwHangDumpCode and the calling thread's context), and waits
// while a writer process dumps it from outside, so that a heap or a stack that the driver
// damaged in that process cannot stop the writing. The finding then names the file, or says
// why there is none.
#pragma once

#include <windows.h>

#include <map>
#include <string>

class FindingDumps
{
public:
    // The folder, and the driver whose name begins each file's name.
    FindingDumps(const std::string& folder, const std::string& driverPath);

    // A dump of hProcess at the exception that dwPointers (an EXCEPTION_POINTERS in that
    // process) describes on thread dwThreadId, within a bounded time; false with WhyNot() when
    // none was written. An exception of the same code at the same address as one dumped before
    // is not dumped again (a driver that faults in every case would cost a dump per case): its
    // finding names the first one's file.
    bool Write(HANDLE hProcess, DWORD dwThreadId, ULONG_PTR dwPointers);
    const std::string& WhyNot() const { return m_whyNot; }

    // What a finding of that ID says of the last dump asked for: " [dump: <file>]", the file
    // renamed with the ID in it, or " [no dump: <why>]"; the dump is then the finding's. Without
    // a request since the last finding, szNoRequest is the reason.
    std::string TakeForFinding(const std::string& id, const char* szNoRequest);
    // A request that no finding took (a process that ended in the driver's load, say) is none of
    // the next process's.
    void Forget();

private:
    bool MakeFolder();
    // "<code> <address>" of the exception, read from the process; empty when it cannot be read.
    static std::string FaultPlace(HANDLE hProcess, ULONG_PTR dwPointers);

    std::string m_folder;
    std::string m_driverName;
    unsigned m_nDumps = 0;
    bool m_bRequested = false;
    std::string m_path;   // the last dump written
    std::string m_whyNot; // or why it was not
    std::string m_place;  // FaultPlace of the last dump asked for
    std::string m_repeatOf; // the file of an earlier dump at that place
    std::map<std::string, std::string> m_dumped; // the files by FaultPlace
};

// The writer's command line: "--write-dump <process ID> <thread ID> <pointers> <file>", the file
// made already; its exit code 0 once the dump is written, else 1 with the reason on its output.
bool IsWriteDumpCommand(int argc, char** argv);
int WriteDumpCommand(char** argv);
