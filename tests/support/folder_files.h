// The files of a folder, for tests that check what a program left in it.
#pragma once

#include <set>
#include <string>

namespace xeda_test
{

// The paths of the folder's files (not its folders) whose names match the pattern; none where
// the folder does not exist.
std::set<std::string> FilesIn(const std::string& folder, const char* szPattern = "*");

} // namespace xeda_test
