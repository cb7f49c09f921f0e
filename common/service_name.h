// The service name of XEDASVR's numbered instances, "<name> - <n>": the server's string table
// holds it for its installer and its service runtime, and the client library opens instance n
// by it.
#pragma once

#define XEDA_SERVICE_NAME "Quendo XEDA Service"
