#include "folder_files.h"

#include "handle_owner.h"

#include <windows.h>

namespace xeda_test
{

std::set<std::string> FilesIn(const std::string& folder, const char* szPattern)
{
    std::set<std::string> files;
    WIN32_FIND_DATAA found;
    FindHandle search(FindFirstFileA((folder + "\\" + szPattern).c_str(), &found));
    if (!search)
        return files;
    do
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.insert(folder + "\\" + found.cFileName);
    while (FindNextFileA(search.Get(), &found));
    return files;
}

} // namespace xeda_test
