// Growth with work: the server's private bytes, working set and handles in use, sampled over one
// long connection; the samples are read from outside the process, as the instances' are.
#include "xedabench.h"

#include <winternl.h>

#include <algorithm>

namespace xeda_bench
{
namespace
{

const int c_cSoakSamples = 10;

// The handles in use by a process, counted one by one, since Wine's process list gives the size of
// its handle table instead. Handles take the lowest free slots, so a long run of free ones ends them.
DWORD CountHandlesOf(DWORD dwProcessId)
{
    const ULONG_PTR c_cFreeSlotsPastTheLast = 1024;
    KernelHandle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, dwProcessId));
    if (!process)
        Fail("a process cannot be opened to count its handles");
    DWORD cHandles = 0;
    for (ULONG_PTR nValue = 4, cFreeRun = 0; cFreeRun < c_cFreeSlotsPastTheLast; nValue += 4)
    {
        KernelHandle copy;
        if (!DuplicateHandle(process.Get(), reinterpret_cast<HANDLE>(nValue), GetCurrentProcess(), copy.Put(), 0,
                             FALSE, DUPLICATE_SAME_ACCESS) &&
            GetLastError() == ERROR_INVALID_HANDLE)
        {
            ++cFreeRun;
            continue;
        }
        ++cHandles;
        cFreeRun = 0;
    }
    return cHandles;
}

} // namespace

// Memory is read from the system's process list rather than with GetProcessMemoryInfo: Wine
// answers that with zeros for another process, while the list carries its private (page-file)
// bytes there as on Windows.
MemorySample SampleOf(DWORD dwProcessId, int nRequests)
{
    typedef LONG(NTAPI * QuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
    static const auto pfnQuery = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    const ULONG c_nSystemProcessInformation = 5;
    const LONG c_nInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    if (!pfnQuery)
        Fail("no NtQuerySystemInformation");
    std::vector<BYTE> list(256 * 1024);
    ULONG cbNeeded = 0;
    LONG nStatus;
    while ((nStatus = pfnQuery(c_nSystemProcessInformation, list.data(), static_cast<ULONG>(list.size()),
                               &cbNeeded)) == c_nInfoLengthMismatch)
        list.resize(std::max<size_t>(list.size() * 2, cbNeeded));
    if (nStatus < 0)
        Fail("the process list cannot be read");
    for (size_t offset = 0;;)
    {
        const auto* pProcess = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(pProcess->UniqueProcessId) == dwProcessId)
            return {nRequests, pProcess->VirtualMemoryCounters.PagefileUsage,
                    pProcess->VirtualMemoryCounters.WorkingSetSize, CountHandlesOf(dwProcessId)};
        if (pProcess->NextEntryOffset == 0)
            Fail("the server is not in the process list");
        offset += pProcess->NextEntryOffset;
    }
}

void RunSoak(const Options& options, Results& results)
{
    Server server;
    StartXedasvr(server);
    server.Connect();
    const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
    const PipeMessage invoke = MakeMessage("XEDA_Driver", "Invoke", "callback 0");
    const PipeMessage call = MakeMessage("XEDA_Driver", "Invoke", "callback 1");
    DWORD cbInvoke = XEDAPROTO_HEADER_BYTES + sizeof "callback 0";
    int nInterval = std::max(1, options.nSoak / c_cSoakSamples);
    results.samples.push_back(SampleOf(server.ProcessId(), 0));
    for (int i = 1; i <= nInterval * c_cSoakSamples; ++i)
    {
        // Of ten requests: five Echo, three Invoke, two Invoke with a callback.
        int nKind = i % 10;
        DWORD cbReply = nKind < 5 ? server.Transact(echo, XEDAPROTO_ECHO_BYTES)
                                  : server.Transact(nKind < 8 ? invoke : call, cbInvoke);
        if (cbReply != (nKind < 5 ? XEDAPROTO_ECHO_BYTES : c_cbInvokeReply))
            Fail("a reply of the long connection has the wrong length");
        if (i % nInterval == 0)
            results.samples.push_back(SampleOf(server.ProcessId(), i));
    }
    server.Stop(true);
}

void PrintSoak(const Results& results)
{
    printf("\nServer process over one connection of %d requests (Echo, Invoke, Invoke with a callback):\n",
           results.samples.back().nRequests);
    printf("%12s %16s %16s %8s\n", "requests", "private bytes", "working set", "handles");
    for (const MemorySample& sample : results.samples)
        printf("%12d %16lu %16lu %8lu\n", sample.nRequests, static_cast<unsigned long>(sample.cbPrivate),
               static_cast<unsigned long>(sample.cbWorkingSet), sample.cHandles);
    const MemorySample& first = results.samples[1];
    const MemorySample& last = results.samples.back();
    long nPrivateGrowth = static_cast<long>(last.cbPrivate) - static_cast<long>(first.cbPrivate);
    long nHandleGrowth = static_cast<long>(last.cHandles) - static_cast<long>(first.cHandles);
    printf("Growth from the first sample after requests to the last: %ld bytes private (target < 4096), %ld handles "
           "(target 0)%s\n",
           nPrivateGrowth, nHandleGrowth, nPrivateGrowth < 4096 && nHandleGrowth == 0 ? "" : " !");
}

void WriteSoakJson(FILE* pFile, const Results& results)
{
    fprintf(pFile, "  \"server_samples\": [\n");
    for (size_t i = 0; i < results.samples.size(); ++i)
    {
        const MemorySample& sample = results.samples[i];
        fprintf(pFile, "    {\"requests\": %d, \"private_bytes\": %lu, \"working_set\": %lu, \"handles\": %lu}%s\n",
                sample.nRequests, static_cast<unsigned long>(sample.cbPrivate),
                static_cast<unsigned long>(sample.cbWorkingSet), sample.cHandles,
                i + 1 < results.samples.size() ? "," : "");
    }
    fprintf(pFile, "  ]");
}

} // namespace xeda_bench
