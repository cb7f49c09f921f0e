// Each dump is written by a process of its own (this program with --write-dump), waited for
// within a bound: a dump that takes longer is given up and its writer ended. Under Wine, the
// writing process itself can crash where the dumped process ends meanwhile (its faulting
// threads ending it, or its last call returning); the validator's own process never writes.
#include "finding_dumps.h"

#include "handle_owner.h"
#include "minidump_writer.h"
#include "process.h"

#include <algorithm>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Below the 30 s that the group's process waits for its request to be taken.
const DWORD c_dwDumpWaitMs = 20000;
const char c_szWriteDumpOption[] = "--write-dump";
// A file name's parts are cut to these lengths.
const size_t c_cchMaxDriverName = 40;
const size_t c_cchMaxId = 32;
// Names taken by earlier runs in the same folder are passed over this many times at the most.
const unsigned c_cMaxNameTries = 1000;

std::string SystemError(const char* szWhat, const std::string& path, DWORD dwError)
{
    return std::string(szWhat) + " " + path + " (system error " + std::to_string(dwError) + ")";
}

// The base name without its extension, cut to cchMax.
std::string ShortName(const std::string& path, size_t cchMax)
{
    size_t nStart = path.find_last_of("\\/");
    std::string name = path.substr(nStart == std::string::npos ? 0 : nStart + 1);
    size_t nDot = name.rfind('.');
    if (nDot != std::string::npos && nDot > 0)
        name.erase(nDot);
    return name.substr(0, cchMax);
}

// The length of the path's root, of which no folder is made: the drive (C:), or the share of
// a UNC path (\\server\share); either after a prefix \\?\ or \\.\ where it has one
// (\\?\UNC\server\share), or the volume that follows such a prefix in place of a drive.
size_t RootLength(const std::string& path)
{
    auto isSeparator = [&](size_t nAt) { return nAt < path.size() && (path[nAt] == '\\' || path[nAt] == '/'); };
    auto componentEnd = [&](size_t nFrom) { return std::min(path.find_first_of("\\/", nFrom), path.size()); };
    size_t nAt = 0;
    bool bShare = false;
    if (isSeparator(0) && isSeparator(1) && path.size() > 2 && (path[2] == '?' || path[2] == '.') && isSeparator(3))
    {
        nAt = 4;
        bShare = _strnicmp(path.c_str() + nAt, "UNC", 3) == 0 && isSeparator(nAt + 3);
        if (bShare)
            nAt += 4;
        else if (path.size() >= nAt + 2 && path[nAt + 1] == ':')
            return nAt + 2;
        else
            return componentEnd(nAt);
    }
    else if (isSeparator(0) && isSeparator(1))
    {
        nAt = 2;
        bShare = true;
    }
    else if (path.size() >= 2 && path[1] == ':')
        return 2;
    return bShare ? componentEnd(componentEnd(nAt) + 1) : 0;
}

} // namespace

FindingDumps::FindingDumps(const std::string& folder, const std::string& driverPath)
    : m_folder(folder), m_driverName(ShortName(driverPath, c_cchMaxDriverName))
{
    char szFull[MAX_PATH];
    DWORD cchFull = GetFullPathNameA(folder.c_str(), sizeof szFull, szFull, nullptr);
    if (cchFull > 0 && cchFull < sizeof szFull)
        m_folder = szFull;
    while (m_folder.size() > 1 && (m_folder.back() == '\\' || m_folder.back() == '/'))
        m_folder.pop_back();
}

// The folder and those above it that are missing.
bool FindingDumps::MakeFolder()
{
    for (size_t nAt = RootLength(m_folder); nAt < m_folder.size();)
    {
        nAt = m_folder.find_first_of("\\/", nAt + 1);
        std::string part = m_folder.substr(0, nAt);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        {
            m_whyNot = SystemError("cannot make the folder", part, GetLastError());
            return false;
        }
    }
    DWORD dwAttributes = GetFileAttributesA(m_folder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        m_whyNot = SystemError("cannot make the folder", m_folder, ERROR_DIRECTORY);
        return false;
    }
    return true;
}

bool FindingDumps::Write(HANDLE hProcess, DWORD dwThreadId, ULONG_PTR dwPointers, const std::string& place)
{
    DeleteUntaken();
    m_bRequested = true;
    m_whyNot.clear();
    m_place = place == "-" ? "" : place;
    auto earlier = m_dumped.find(m_place);
    m_repeatOf = m_place.empty() || earlier == m_dumped.end() ? "" : earlier->second;
    if (!m_repeatOf.empty())
        return true;
    if (m_cProcessDumps >= c_cMaxDumpsPerProcess)
    {
        m_whyNot = "the process had been dumped " + std::to_string(c_cMaxDumpsPerProcess) + " times already";
        return false;
    }
    ++m_cProcessDumps;
    if (!MakeFolder())
        return false;
    std::string path;
    for (unsigned nTry = 0; nTry < c_cMaxNameTries && path.empty(); ++nTry)
    {
        std::string name = m_folder + "\\" + m_driverName + "-" + std::to_string(++m_nDumps) + ".dmp";
        // The name is taken here, so that no other run takes it; the writer fills the file.
        KernelHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file)
            path = name;
        else if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (path.empty())
    {
        m_whyNot = SystemError("cannot create a file in", m_folder, GetLastError());
        return false;
    }
    char szProgram[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    {
        // Ended, where it ran over its time, as it goes out of scope: it holds the file.
        xeda_test::ChildProcess writer;
        if (!writer.Start({szProgram, c_szWriteDumpOption, std::to_string(GetProcessId(hProcess)),
                           std::to_string(dwThreadId), std::to_string(dwPointers), path},
                          ""))
            m_whyNot = SystemError("cannot start the writer of", path, GetLastError());
        else if (!writer.Wait(c_dwDumpWaitMs))
            m_whyNot = "not written within " + std::to_string(c_dwDumpWaitMs / 1000) + " s";
        else if (writer.ExitCode() != 0)
            m_whyNot = "its writer ended with exit code " + std::to_string(writer.ExitCode()) + " writing " + path +
                       (writer.Output().empty() ? "" : ": " + writer.Output());
    }
    if (!m_whyNot.empty())
    {
        DeleteFileA(path.c_str());
        return false;
    }
    m_path = path;
    return true;
}

void FindingDumps::DeleteUntaken()
{
    if (!m_path.empty())
        DeleteFileA(m_path.c_str());
    m_path.clear();
}

void FindingDumps::Forget()
{
    DeleteUntaken();
    m_bRequested = false;
    m_cProcessDumps = 0;
}

std::string FindingDumps::TakeForFinding(const std::string& id, const char* szNoRequest)
{
    bool bRequested = m_bRequested;
    m_bRequested = false;
    if (!bRequested)
        return std::string(" [no dump: ") + szNoRequest + "]";
    if (!m_repeatOf.empty())
        return " [dump: " + m_repeatOf + ", of the first fault of that code at that place of the driver]";
    if (m_path.empty())
        return " [no dump: " + m_whyNot + "]";
    // <driver>-<n>.dmp becomes <driver>-<ID>-<n>.dmp, or the first number after n that an
    // earlier run left free.
    std::string path = m_path;
    m_path.clear();
    std::string stem = m_folder + "\\" + m_driverName + "-" + id.substr(0, c_cchMaxId) + "-";
    unsigned nNumber = strtoul(path.c_str() + m_folder.size() + 1 + m_driverName.size() + 1, nullptr, 10);
    DWORD dwError = ERROR_ALREADY_EXISTS;
    for (unsigned nTry = 0; nTry < c_cMaxNameTries && dwError == ERROR_ALREADY_EXISTS; ++nTry, ++nNumber)
    {
        std::string named = stem + std::to_string(nNumber) + ".dmp";
        if (MoveFileA(path.c_str(), named.c_str()))
        {
            path = named;
            dwError = ERROR_SUCCESS;
        }
        else
            dwError = GetLastError() == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : GetLastError();
    }
    if (!m_place.empty())
        m_dumped[m_place] = path;
    if (dwError != ERROR_SUCCESS)
        return " [dump: " + path + ", not renamed with the finding's ID (system error " + std::to_string(dwError) + ")]";
    return " [dump: " + path + "]";
}

bool IsWriteDumpCommand(int argc, char** argv)
{
    return argc == 6 && strcmp(argv[1], c_szWriteDumpOption) == 0;
}

int WriteDumpCommand(char** argv)
{
    DWORD dwProcessId = strtoul(argv[2], nullptr, 10);
    DWORD dwThreadId = strtoul(argv[3], nullptr, 10);
    ULONG_PTR dwPointers = strtoul(argv[4], nullptr, 10);
    const char* szPath = argv[5];
    MiniDumpWriteDumpFunction pfnWrite = LoadMiniDumpWriteDump();
    if (!pfnWrite)
    {
        printf("cannot load dbghelp.dll (system error %lu)", GetLastError());
        return 1;
    }
    KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, dwProcessId));
    KernelHandle file(CreateFileA(szPath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!process || !file)
    {
        printf("cannot open the %s (system error %lu)", process ? "file" : "process", GetLastError());
        return 1;
    }
    // The pointers lie in the dumped process: dbghelp reads the record and context from there.
    MINIDUMP_EXCEPTION_INFORMATION exception = {dwThreadId, reinterpret_cast<EXCEPTION_POINTERS*>(dwPointers), TRUE};
    if (!pfnWrite(process.Get(), dwProcessId, file.Get(), c_miniDumpType, &exception, nullptr, nullptr))
    {
        printf("system error %lu", GetLastError());
        return 1;
    }
    return 0;
}
