// The file group: checks of the driver's image that run none of its code.
#pragma once

#include "channel.h"

#include <string>

// Sends the file's findings; false when the file is no 32-bit x86 DLL, so that it cannot be
// loaded at all.
bool CheckImage(const std::string& path, const std::string& driverDir, Channel& channel);
