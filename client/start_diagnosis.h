// Why a local server ended before it was ready, as far as the driver's file tells.
#pragma once

#include "connection.h"

// Records the cause (driver not found, not a 32-bit library, or a failed start) of the local
// server's end before it was ready, with its exit code; returns the result code.
int32_t DiagnoseStart(xeda_connection* pConnection);
