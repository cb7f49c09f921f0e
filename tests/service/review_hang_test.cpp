// Review of the stop bound's hang dump: the process of a service whose stop hangs must end
// within a bound also when the dump of its serving thread blocks. The machine's dump values are
// read by every server, so these run alone.
#include "dump_files.h"
#include "local_server.h"
#include "process.h"
#include "service_control.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// The test build's stop bound is 10 s; its dump of the serving thread may take 5 s more.
const DWORD c_dwStoppedWithinMs = 40000;

// A serving thread that the dump suspends while it holds the process heap's lock
// (XEDA_ReviewHeapHang's call): the bound's dump cannot place it without the heap, and the
// stopped report and the end of the process that follow the dump's 5 s must not wait for it.
TEST(ServiceStopBoundReview, EndsTheProcessWhenTheDumpBlocksOnTheHeapThatTheSuspendedThreadHolds)
{
    const int nInstance = 4181;
    const std::string folder = FreshFolder("review_heap_hang");
    DumpSettings settings(HKEY_LOCAL_MACHINE, folder);
    ASSERT_TRUE(settings.Ready());
    WineLog log(WineLog::ServicesLogPath());
    TempFolder installation;
    TestService service("XEDA Test Service - " + std::to_string(nInstance), "XEDASVR_StopWindow.exe");
    ASSERT_TRUE(service.Created());
    ASSERT_TRUE(service.Start({"2", BinDir(), "XEDA_ReviewHeapHang", installation.Path()}));
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(service.RecordUntil(SERVICE_RUNNING, seen)) << Describe(seen);
    const DWORD dwProcessId = service.QueryProcessId();
    ASSERT_NE(dwProcessId, 0u);

    const std::string begunName = "XedaReviewHeapHang-" + std::to_string(GetCurrentProcessId());
    KernelHandle begun(CreateEventA(nullptr, TRUE, FALSE, begunName.c_str()));
    ASSERT_TRUE(begun);
    PipeClient client;
    ASSERT_EQ(client.Open(nInstance), 1) << "error " << GetLastError();
    InvokeRequest request = MakeInvoke(begunName);
    ASSERT_TRUE(Send(client, &request.record, request.cbRecord));
    ASSERT_EQ(WaitForSingleObject(begun.Get(), 30000), WAIT_OBJECT_0) << "the driver's call did not begin";

    DWORD dwError = 0;
    service.Control(SERVICE_CONTROL_STOP, &dwError);
    const bool bStopped = service.RecordUntil(SERVICE_STOPPED, seen, c_dwStoppedWithinMs);
    DWORD dwExitCode = 0xDEAD;
    const bool bEnded = bStopped && service.WaitProcessExit(dwExitCode, 10000);
    if (!bEnded)
    {
        // Ended here so that the service record can go.
        KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwProcessId));
        if (process && TerminateProcess(process.Get(), 1))
            WaitForSingleObject(process.Get(), 10000);
    }
    EXPECT_TRUE(bStopped) << "no stopped report within " << c_dwStoppedWithinMs << " ms of the stop: "
                          << Describe(seen);
    // The bound fired (its report comes before the dump), and what the dump thread reported.
    EXPECT_TRUE(log.WaitForEventReport("ERROR 1053> ", 10000)) << log.Describe();
    EXPECT_TRUE(bEnded) << "the service process did not end; " << log.Describe();
    if (bEnded)
    {
        EXPECT_EQ(dwExitCode, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    }
}

} // namespace
