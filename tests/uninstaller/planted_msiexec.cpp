// Stands in for a program named msiexec.exe that someone placed beside Sweepkit.exe: it leaves
// a file "planted-ran.txt" in its own folder, so a test can see that it was started.
#include "handle_owner.h"

#include <windows.h>

#include <string>

int main()
{
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path = szPath;
    path = path.substr(0, path.rfind(L'\\') + 1) + L"planted-ran.txt";
    KernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return 0;
}
