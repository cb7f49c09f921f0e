// Each dump is written by a thread of its own, waited for within a bound: a dump that takes
// longer is given up, its file deleted once the writer returns, and the verdict still comes.
#include "finding_dumps.h"

#include "handle_owner.h"
#include "minidump_writer.h"

#include <stdio.h>

namespace
{

// Below the 30 s that the group's process waits for its request to be taken.
const DWORD c_dwDumpWaitMs = 20000;
// A file name's parts are cut to these lengths.
const size_t c_cchMaxDriverName = 40;
const size_t c_cchMaxId = 32;
// Names taken by earlier runs in the same folder are passed over this many times at the most.
const unsigned c_cMaxNameTries = 1000;

// A dump in progress, held by the waiting thread and the writing one; the last to let go
// deletes it, and its file where the wait gave up.
struct DumpJob
{
    MiniDumpWriteDumpFunction pfnWrite;
    KernelHandle process;
    KernelHandle file;
    DWORD dwThreadId;
    ULONG_PTR dwPointers;
    std::string path;
    BOOL bWritten = FALSE;
    DWORD dwError = 0;
    volatile LONG cHolders = 2;
    volatile LONG lGivenUp = 0;
};

void Release(DumpJob* pJob)
{
    if (InterlockedDecrement(&pJob->cHolders) != 0)
        return;
    if (pJob->lGivenUp || !pJob->bWritten)
    {
        pJob->file.Reset();
        DeleteFileA(pJob->path.c_str());
    }
    delete pJob;
}

DWORD WINAPI WriteDumpJob(void* pParameter)
{
    DumpJob* pJob = static_cast<DumpJob*>(pParameter);
    // The pointers lie in the dumped process: dbghelp reads the record and context from there.
    MINIDUMP_EXCEPTION_INFORMATION exception = {pJob->dwThreadId,
                                                reinterpret_cast<EXCEPTION_POINTERS*>(pJob->dwPointers), TRUE};
    pJob->bWritten = pJob->pfnWrite(pJob->process.Get(), GetProcessId(pJob->process.Get()), pJob->file.Get(),
                                    c_miniDumpType, &exception, nullptr, nullptr);
    pJob->dwError = pJob->bWritten ? 0 : GetLastError();
    pJob->file.Reset();
    Release(pJob);
    return 0;
}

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
    for (size_t nAt = m_folder.find_first_of("\\/", 3); ; nAt = m_folder.find_first_of("\\/", nAt + 1))
    {
        std::string part = m_folder.substr(0, nAt);
        if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        {
            m_whyNot = SystemError("cannot make the folder", part, GetLastError());
            return false;
        }
        if (nAt == std::string::npos)
            break;
    }
    DWORD dwAttributes = GetFileAttributesA(m_folder.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        m_whyNot = SystemError("cannot make the folder", m_folder, ERROR_DIRECTORY);
        return false;
    }
    return true;
}

std::string FindingDumps::FaultPlace(HANDLE hProcess, ULONG_PTR dwPointers)
{
    EXCEPTION_POINTERS pointers;
    EXCEPTION_RECORD record;
    SIZE_T cbRead = 0;
    if (!ReadProcessMemory(hProcess, reinterpret_cast<void*>(dwPointers), &pointers, sizeof pointers, &cbRead) ||
        !ReadProcessMemory(hProcess, pointers.ExceptionRecord, &record, sizeof record, &cbRead))
        return "";
    char szPlace[32];
    snprintf(szPlace, sizeof szPlace, "%08lx %08lx", static_cast<unsigned long>(record.ExceptionCode),
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress)));
    return szPlace;
}

bool FindingDumps::Write(HANDLE hProcess, DWORD dwThreadId, ULONG_PTR dwPointers)
{
    m_bRequested = true;
    m_path.clear();
    m_whyNot.clear();
    m_place = FaultPlace(hProcess, dwPointers);
    auto earlier = m_dumped.find(m_place);
    m_repeatOf = m_place.empty() || earlier == m_dumped.end() ? "" : earlier->second;
    if (!m_repeatOf.empty())
        return true;
    MiniDumpWriteDumpFunction pfnWrite = LoadMiniDumpWriteDump();
    if (!pfnWrite)
    {
        m_whyNot = SystemError("cannot load", "dbghelp.dll", GetLastError());
        return false;
    }
    if (!MakeFolder())
        return false;
    DumpJob* pJob = new DumpJob;
    pJob->pfnWrite = pfnWrite;
    pJob->dwThreadId = dwThreadId;
    pJob->dwPointers = dwPointers;
    for (unsigned nTry = 0; nTry < c_cMaxNameTries && !pJob->file; ++nTry)
    {
        pJob->path = m_folder + "\\" + m_driverName + "-" + std::to_string(++m_nDumps) + ".dmp";
        pJob->file.Reset(CreateFileA(pJob->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!pJob->file && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!pJob->file)
    {
        m_whyNot = SystemError("cannot create a file in", m_folder, GetLastError());
        delete pJob;
        return false;
    }
    KernelHandle thread;
    if (DuplicateHandle(GetCurrentProcess(), hProcess, GetCurrentProcess(), pJob->process.Put(), 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        thread.Reset(CreateThread(nullptr, 0, WriteDumpJob, pJob, 0, nullptr));
    if (!thread)
    {
        m_whyNot = SystemError("cannot start the writer of", pJob->path, GetLastError());
        pJob->cHolders = 1;
        Release(pJob);
        return false;
    }
    if (WaitForSingleObject(thread.Get(), c_dwDumpWaitMs) != WAIT_OBJECT_0)
    {
        m_whyNot = "not written within " + std::to_string(c_dwDumpWaitMs / 1000) + " s";
        InterlockedExchange(&pJob->lGivenUp, 1);
        Release(pJob);
        return false;
    }
    bool bWritten = pJob->bWritten != FALSE;
    if (bWritten)
        m_path = pJob->path;
    else
        m_whyNot = SystemError("cannot write", pJob->path, pJob->dwError);
    Release(pJob);
    return bWritten;
}

std::string FindingDumps::TakeForFinding(const std::string& id, const char* szNoRequest)
{
    bool bRequested = m_bRequested;
    m_bRequested = false;
    if (!bRequested)
        return std::string(" [no dump: ") + szNoRequest + "]";
    if (!m_repeatOf.empty())
        return " [dump: " + m_repeatOf + ", of the first exception of that code at that address]";
    if (m_path.empty())
        return " [no dump: " + m_whyNot + "]";
    // <driver>-<n>.dmp becomes <driver>-<ID>-<n>.dmp.
    size_t nNumber = m_folder.size() + 1 + m_driverName.size();
    std::string named = m_path.substr(0, nNumber) + "-" + id.substr(0, c_cchMaxId) + m_path.substr(nNumber);
    std::string path = MoveFileA(m_path.c_str(), named.c_str()) ? named : m_path;
    m_path.clear();
    if (!m_place.empty())
        m_dumped[m_place] = path;
    return " [dump: " + path + "]";
}
