// Time stamps along a service's stop path, taken only by the benchmark's trace builds
// (XEDA_STOP_TRACE): each step's performance-counter value goes into a mapping that the
// benchmark made, so that it can line them up with its own control and notification times.
// In every other build a stamp is nothing.
#pragma once

enum StopStep
{
    c_nStopHandler,        // the control handler has the stop
    c_nStopPendingSent,    // its stop pending report has returned
    c_nStopEventSet,       // the handler has set the stop event
    c_nStopWaitEnded,      // the service thread's pipe wait has seen the stop event
    c_nStopCancelled,      // the cancelled pipe operation is over
    c_nStopFailureHandled, // the pipe operation has ended (a failure reported, a stop not)
    c_nStopEndBegun,       // the service thread's end step begins
    c_nStopCleanBegun,     // the driver's Clean is called
    c_nStopCleanDone,
    c_nStopLibraryFreed,
    c_nStopServerGone,     // the server is destroyed
    c_nStopStoppedSent,    // the stopped report has returned
    c_nStopDispatcherDone, // the control dispatcher has returned on the main thread
    c_cStopSteps
};

// One 64-bit counter value per step; 0 for a step not taken.
const char c_szStopTraceMapping[] = "Global\\xedasvr-stop-trace";

#ifdef XEDA_STOP_TRACE
void StopStamp(StopStep nStep);
#define XEDA_STOP_STAMP(step) StopStamp(step)
#else
#define XEDA_STOP_STAMP(step) ((void)0)
#endif
