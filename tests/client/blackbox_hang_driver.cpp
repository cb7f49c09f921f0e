// A driver that hangs where its client asks, written from the kit's guide and xedadrv.h alone,
// for the black-box cases of hung calls. XEDADRV_Call takes:
//   spin | sleep | wait     hangs in a busy loop, in Sleep, or in WaitForSingleObject on an
//                           event that nobody sets (also with any text after the word) (each bounded at 5 minutes, far past any
//                           test's time-out, so that no process of it outlives a test run)
//   init <how> | clean <how>  the next IniXEDADrvLib or CleanXEDADrvLib hangs so
//   anything else           answers "ok"
// The hanging functions are exported too, so that a test can tell which of them a place names.
#include "xedadrv.h"

#include <windows.h>

#include <string.h>

namespace
{

const DWORD c_dwHangMs = 300000;
char g_szResult[64];
char g_szInitHang[16];
char g_szCleanHang[16];

void Hang(const char* szHow);

} // namespace

extern "C" __attribute__((noinline)) void XEDADRV_CDECL BlackboxSpin(void)
{
    volatile unsigned long cTurns = 0;
    for (DWORD dwStart = GetTickCount(); GetTickCount() - dwStart < c_dwHangMs;)
        for (int i = 0; i < 1000000; ++i)
            cTurns = cTurns + 1;
}

extern "C" __attribute__((noinline)) void XEDADRV_CDECL BlackboxSleep(void)
{
    Sleep(c_dwHangMs);
}

extern "C" __attribute__((noinline)) void XEDADRV_CDECL BlackboxWait(void)
{
    HANDLE hNever = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(hNever, c_dwHangMs);
    CloseHandle(hNever);
}

namespace
{

void Hang(const char* szHow)
{
    if (strncmp(szHow, "spin", 4) == 0)
        BlackboxSpin();
    else if (strncmp(szHow, "sleep", 5) == 0)
        BlackboxSleep();
    else if (strncmp(szHow, "wait", 4) == 0)
        BlackboxWait();
}

// Copies the word after the prefix into the armed hang; true when the instruction was one.
bool Arm(const char* szInstruction, const char* szPrefix, char (&szArmed)[16])
{
    size_t cchPrefix = strlen(szPrefix);
    if (strncmp(szInstruction, szPrefix, cchPrefix) != 0)
        return false;
    strncpy(szArmed, szInstruction + cchPrefix, sizeof szArmed - 1);
    return true;
}

// The armed hang, used once.
void HangOnce(char (&szArmed)[16])
{
    char szHow[16];
    memcpy(szHow, szArmed, sizeof szHow);
    szArmed[0] = '\0';
    Hang(szHow);
}

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
    HangOnce(g_szInitHang);
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
    HangOnce(g_szCleanHang);
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int, char** ppszResult)
{
    if (!Arm(szInstruction, "init ", g_szInitHang) && !Arm(szInstruction, "clean ", g_szCleanHang))
        Hang(szInstruction);
    strcpy(g_szResult, "ok");
    *ppszResult = g_szResult;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int)
{
    return "No error";
}

extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int)
{
    return nullptr;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char*)
{
    return -1;
}
