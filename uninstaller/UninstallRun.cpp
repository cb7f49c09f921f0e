// Starts the installer's command-line tool and waits for it.
#include "UninstallRun.h"

#include "handle_owner.h"

#include <windows.h>

// Turns a product code into a quiet msiexec removal command and runs a command line to its end.
// UninstallCommandLine checks the code's form before it asks SystemFilePath for the tool, and an
// empty string from it means there is nothing to run. RunAndWait needs a writable buffer, because
// CreateProcessW may change the command line in place, and it blocks the calling thread without
// handling window messages.
void RunAndWait(wchar_t* pszCommandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr,                // the command line names the program
                        pszCommandLine, nullptr, nullptr,
                        FALSE,                  // no handles inherited
                        NORMAL_PRIORITY_CLASS,
                        nullptr,                // our environment
                        nullptr,                // our current directory
                        &startup, &info))
        return;
    // Declared in reverse, so that the process handle is closed before the thread handle.
    KernelHandle thread(info.hThread);
    KernelHandle process(info.hProcess);
    WaitForSingleObject(process.Get(), INFINITE);
}

std::wstring SystemFilePath(const wchar_t* pszName)
{
    wchar_t szSystem[MAX_PATH] = {};
    UINT cchSystem = GetSystemDirectoryW(szSystem, ARRAYSIZE(szSystem));
    // When the buffer is too small, the call returns the size it needs, terminator included, so
    // 260 or more means szSystem holds no usable path.
    if (cchSystem == 0 || cchSystem >= ARRAYSIZE(szSystem))
        return std::wstring();
    return std::wstring(szSystem) + L"\\" + pszName;
}

bool IsProductCodeForm(const std::wstring& code)
{
    const wchar_t kPattern[] = L"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
    // ARRAYSIZE counts the terminator, so the required length is 37 - 1 = 36. Equal lengths also
    // keep kPattern[i] in range below.
    if (code.size() != ARRAYSIZE(kPattern) - 1)
        return false;
    for (size_t i = 0; i < code.size(); ++i)
    {
        wchar_t c = code[i];
        bool bHex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (kPattern[i] == L'-' ? c != L'-' : !bHex)
            return false;
    }
    return true;
}

std::wstring UninstallCommandLine(const std::wstring& productCode)
{
    if (!IsProductCodeForm(productCode))
        return std::wstring();
    std::wstring tool = SystemFilePath(L"msiexec.exe");
    if (tool.empty())
        return std::wstring();
    return L"\"" + tool + L"\" /qn /X {" + productCode + L"}";
}
