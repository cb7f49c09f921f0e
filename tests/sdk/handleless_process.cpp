// Closes every handle it holds, its standard handles among them, and then only waits: a process
// with an empty handle table, for the validator to run beside. The end of its output pipe tells
// the test that the handles are closed.
#include <windows.h>

int main()
{
    for (ULONG_PTR nValue = 4; nValue < 0x10000; nValue += 4)
        CloseHandle(reinterpret_cast<HANDLE>(nValue));
    Sleep(10 * 60 * 1000);
    return 0;
}
