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
    // none was written. place is the fault's code and the driver's place, or "-": a fault of a
    // place dumped before is not dumped again (a driver that faults in every case would cost a
    // dump per case), its finding names the first one's file. A dump that no finding took is
    // deleted when the next is asked for; a process gets c_cMaxDumpsPerProcess at the most.
    bool Write(HANDLE hProcess, DWORD dwThreadId, ULONG_PTR dwPointers, const std::string& place);
    const std::string& WhyNot() const { return m_whyNot; }

    // What a finding of that ID says of the last dump asked for: " [dump: <file>]", the file
    // renamed with the ID in it, or " [no dump: <why>]"; the dump is then the finding's. Without
    // a request since the last finding, szNoRequest is the reason.
    std::string TakeForFinding(const std::string& id, const char* szNoRequest);
    // At a process's start and end: a dump that no finding took is deleted (a process that
    // ended in the driver's load, say, or a request that the driver wrote itself), and the next
    // process's dumps are counted anew.
    void Forget();

    static const unsigned c_cMaxDumpsPerProcess = 8;

private:
    bool MakeFolder();
    void DeleteUntaken();

    std::string m_folder;
    std::string m_driverName;
    unsigned m_nDumps = 0;
    unsigned m_cProcessDumps = 0; // written for the process in progress
    bool m_bRequested = false;
    std::string m_path;   // the last dump written, until a finding takes it
    std::string m_whyNot; // or why it was not
    std::string m_place;  // the place of the last dump asked for
    std::string m_repeatOf; // the file of an earlier dump at that place
    std::map<std::string, std::string> m_dumped; // the files by place
};

// The writer's command line: "--write-dump <process ID> <thread ID> <pointers> <file>", the file
// made already; its exit code 0 once the dump is written, else 1 with the reason on its output.
bool IsWriteDumpCommand(int argc, char** argv);
int WriteDumpCommand(char** argv);
