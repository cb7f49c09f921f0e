#include "sweepkit_harness.h"

#include "bar_pixels.h"
#include "handle_owner.h"
#include "load_probe.h"
#include "paint_probe.h"
#include "registry_fixture.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>

namespace sweepkit_test
{

namespace
{

const DWORD kInstallTimeout = 180000;
const UINT kAnswerTimeout = 10000;
const DWORD kEndTimeout = 10000;  // for a process that the test ended

// Room for the clean-ups after the last wait: ending Sweepkit or msiexec, removing the folder.
const DWORD kTestTime = 270000;

DWORD g_dwTestStart = GetTickCount();

class TestStartListener : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo&) override { g_dwTestStart = GetTickCount(); }
};

// Registered before main runs the tests; the listeners own it.
const bool g_bListening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new TestStartListener);
    return true;
}();

// Each byte becomes one wide character with no decoding, so the text must be ASCII.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The installer's packed form of a product code, the name of its registration key.
std::wstring PackedCode(const std::wstring& code)
{
    // The code must have 32 hex digits besides its dashes, and no braces. For example,
    // 01234567-89AB-CDEF-0123-456789ABCDEF becomes 76543210BA98FEDC1032547698BADCFE.
    std::wstring hex;
    for (wchar_t c : code)
    {
        if (c != L'-')
            hex += c;
    }
    std::wstring packed(hex.rbegin() + 24, hex.rend());              // first group, reversed
    packed.append(hex.rbegin() + 20, hex.rbegin() + 24);             // second group, reversed
    packed.append(hex.rbegin() + 16, hex.rbegin() + 20);             // third group, reversed
    for (size_t i = 16; i < 32; i += 2)                              // bytes, nibbles swapped
        packed += std::wstring{hex[i + 1], hex[i]};
    return packed;
}

// The time is in units of 100 nanoseconds; 0 means that it could not be read, which ChildProcesses
// takes as older than a parent whose time is known.
ULONGLONG CreationTime(HANDLE hProcess)
{
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!GetProcessTimes(hProcess, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Why a message sent to the dialog came back without an answer.
std::string NoAnswer(DWORD dwError)
{
    return "the dialog's thread did not answer a sent message within " + std::to_string(kAnswerTimeout) +
           " ms (error " + std::to_string(dwError) + ")";
}

// The processes that the parent started. A process whose own parent has ended keeps that
// parent's id, which the system may since have given to ours: such a process was created
// before ours and is left out.
std::vector<DWORD> ChildProcesses(DWORD dwParentId, HANDLE hParent)
{
    std::vector<DWORD> children;
    ULONGLONG ullParentCreated = CreationTime(hParent);
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL b = Process32FirstW(snapshot.Get(), &entry); b; b = Process32NextW(snapshot.Get(), &entry))
    {
        if (entry.th32ParentProcessID != dwParentId)
            continue;
        // A process that has ended since the snapshot can usually no longer be opened and is then
        // left out. The handle is needed only for the creation time.
        KernelHandle child(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (child.Get() && CreationTime(child.Get()) >= ullParentCreated)
            children.push_back(entry.th32ProcessID);
    }
    return children;
}

// Carries the criteria into CollectWindow and the matches back out; it lives on the caller's
// stack, which is enough because EnumWindows returns only after the last callback.
struct WindowSearch
{
    DWORD dwProcessId;
    std::wstring caption;
    bool bAnyCaption;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND hWnd, LPARAM lParam)
{
    WindowSearch* pSearch = reinterpret_cast<WindowSearch*>(lParam);
    DWORD dwProcessId = 0;
    GetWindowThreadProcessId(hWnd, &dwProcessId);
    if (dwProcessId == pSearch->dwProcessId && IsWindowVisible(hWnd) &&
        (pSearch->bAnyCaption || WindowText(hWnd) == pSearch->caption))
        pSearch->found.push_back(hWnd);
    // TRUE keeps the enumeration going, so every match is collected.
    return TRUE;
}

std::vector<HWND> VisibleWindows(DWORD dwProcessId)
{
    WindowSearch search = {dwProcessId, L"", true, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool WriteBytes(const std::wstring& path, const void* pData, size_t cb)
{
    KernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD cbWritten = 0;
    // A short write counts as a failure too.
    return file.Get() != INVALID_HANDLE_VALUE &&
           WriteFile(file.Get(), pData, static_cast<DWORD>(cb), &cbWritten, nullptr) && cbWritten == cb;
}

// The screen's pixels of a rectangle, as 32-bit values, top row first.
std::vector<DWORD> ScreenPixels(const RECT& rect)
{
    HDC hScreen = GetDC(nullptr);
    std::vector<DWORD> pixels = DcPixels(hScreen, rect);
    ReleaseDC(nullptr, hScreen);
    return pixels;
}

} // namespace

DWORD WithinTestTime(DWORD dwMilliseconds)
{
    DWORD dwElapsed = GetTickCount() - g_dwTestStart;
    return dwElapsed >= kTestTime ? 0 : std::min(dwMilliseconds, kTestTime - dwElapsed);
}

std::string Narrow(const std::wstring& text)
{
    // The first call measures and the second converts. The length is passed explicitly, so no
    // terminating null ends up in the result; an empty text gives an empty string.
    int cb = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], cb, nullptr, nullptr);
    return out;
}

bool IsInstalled(const TestProduct& product)
{
    return RegistrationExists(PackedCode(product.pszCode));
}

testing::AssertionResult EnsureInstalled(const TestProduct& product)
{
    if (IsInstalled(product))
        return testing::AssertionSuccess();
    wchar_t szSystem[MAX_PATH] = {};
    GetSystemDirectoryW(szSystem, MAX_PATH);
    std::wstring msi = Wide(xeda_test::BinPath(std::string("sweepkit_msi\\") + product.pszKey + ".msi"));
    std::wstring line = L"\"" + std::wstring(szSystem) + L"\\msiexec.exe\" /i \"" + msi + L"\" /qn";
    std::string what = std::string("msiexec /i ") + product.pszKey + ".msi";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return testing::AssertionFailure() << what << " did not start (error " << GetLastError() << ")";
    KernelHandle process(info.hProcess), thread(info.hThread);
    DWORD dwWait = WithinTestTime(kInstallTimeout);
    if (WaitForSingleObject(process.Get(), dwWait) != WAIT_OBJECT_0)
    {
        // A running install holds the installer's one-install lock against every later test.
        TerminateProcess(process.Get(), 1);
        WaitForSingleObject(process.Get(), kEndTimeout);
        return testing::AssertionFailure() << what << " did not end within " << dwWait << " ms";
    }
    DWORD dwExitCode = 0;
    GetExitCodeProcess(process.Get(), &dwExitCode);
    if (!IsInstalled(product))
        return testing::AssertionFailure() << what << " ended with code " << dwExitCode << " and left no registration";
    return testing::AssertionSuccess();
}

// Allows one pixel of rounding either way without dividing. With a width of 298 and position 33
// the target is 9834: 98 filled pixels give 9800 and pass, 97 give 9700, which is 134 off, and
// fail. A width of 0 means that no bar was read, and matches no position.
bool BarShows(const Observation& seen, int nPos)
{
    return seen.nWidth > 0 && abs(seen.nFill * 100 - nPos * seen.nWidth) <= 100;
}

std::string Describe(const Observation& seen)
{
    return "status \"" + Narrow(seen.status) + "\", caption \"" + Narrow(seen.caption) + "\", bar " +
           std::to_string(seen.nFill) + " of " + std::to_string(seen.nWidth) + " pixels";
}

// The label and this process's id name the folder, so two runs alive at once in one test process
// need different labels.
SweepkitRun::SweepkitRun(const std::string& label)
{
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    m_folder = std::wstring(szTemp) + L"sweepkit-" + Wide(label) + L"-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(m_folder.c_str(), nullptr);
    CopyFileW(Wide(xeda_test::BinPath("Sweepkit.exe")).c_str(), (m_folder + L"\\Sweepkit.exe").c_str(), FALSE);
}

SweepkitRun::~SweepkitRun()
{
    if (m_process.Running())
    {
        TerminateProcess(m_process.Handle(), 1);
        m_process.Wait(kEndTimeout);
    }
    {
        WIN32_FIND_DATAW found = {};
        FindHandle search(FindFirstFileW((m_folder + L"\\*").c_str(), &found));
        for (BOOL bFound = search.Valid(); bFound; bFound = FindNextFileW(search.Get(), &found))
            DeleteFileW((m_folder + L"\\" + found.cFileName).c_str());
    }
    RemoveDirectoryW(m_folder.c_str());
}

// The count and the list are independent, so a test can make them disagree. A negative count
// leaves the count line out.
void SweepkitRun::WriteProductIni(int nCount, const std::vector<std::wstring>& names)
{
    // The byte order mark comes first and marks the file as UTF-16, which is how the text is
    // written.
    std::wstring text = L"\ufeff[general]\r\n";
    if (nCount >= 0)
        text += L"count=" + std::to_wstring(nCount) + L"\r\n";
    // Entries are numbered from 0: two names become Product0 and Product1.
    for (size_t i = 0; i < names.size(); ++i)
        text += L"Product" + std::to_wstring(i) + L"=" + names[i] + L"\r\n";
    WriteBytes(m_folder + L"\\Product.ini", text.data(), text.size() * sizeof(wchar_t));
}

void SweepkitRun::RemoveProductIni()
{
    DeleteFileW((m_folder + L"\\Product.ini").c_str());
}

bool SweepkitRun::PlaceBeside(const std::string& program, const std::wstring& name)
{
    return CopyFileW(Wide(xeda_test::BinPath(program)).c_str(), (m_folder + L"\\" + name).c_str(), FALSE) != FALSE;
}

bool SweepkitRun::Start()
{
    return m_process.Start({Narrow(m_folder + L"\\Sweepkit.exe")});
}

testing::AssertionResult SweepkitRun::WaitForDialog(DWORD dwMilliseconds, HWND& hDlg)
{
    dwMilliseconds = WithinTestTime(dwMilliseconds);
    hDlg = nullptr;
    DWORD dwStart = GetTickCount();
    while (GetTickCount() - dwStart < dwMilliseconds && m_process.Running())
    {
        hDlg = FindProcessWindow(m_process.Id(), L"卸载程序");
        if (hDlg)
            return testing::AssertionSuccess();
        Sleep(20);
    }
    if (m_process.Wait(0))
        return testing::AssertionFailure() << "Sweepkit ended with code " << m_process.ExitCode()
                                           << " before its dialog appeared";
    return testing::AssertionFailure() << "no dialog appeared within " << dwMilliseconds << " ms";
}

testing::AssertionResult SweepkitRun::WaitForExit(DWORD dwMilliseconds)
{
    dwMilliseconds = WithinTestTime(dwMilliseconds);
    if (m_process.Wait(dwMilliseconds))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "Sweepkit did not end within " << dwMilliseconds << " ms";
}

std::vector<std::wstring> SweepkitRun::WatchWindowsUntilExit(DWORD dwMilliseconds)
{
    dwMilliseconds = WithinTestTime(dwMilliseconds);
    std::vector<std::wstring> captions;
    DWORD dwStart = GetTickCount();
    while (GetTickCount() - dwStart < dwMilliseconds && m_process.Running())
    {
        for (HWND hWnd : VisibleWindows(m_process.Id()))
            captions.push_back(WindowText(hWnd));
        Sleep(10);
    }
    m_process.Wait(0);
    return captions;
}

std::vector<Observation> SweepkitRun::ObserveRunUntilExit(const PaintProbe& probe, DWORD dwMilliseconds,
                                                         Observation& completion)
{
    dwMilliseconds = WithinTestTime(dwMilliseconds);
    std::vector<DWORD> stepIds;
    std::vector<Observation> steps;
    DWORD dwStart = GetTickCount();
    while (GetTickCount() - dwStart < dwMilliseconds && m_process.Running())
    {
        // A new process is taken as a step only with a reading that did not change while the
        // processes were listed, so that the reading belongs to that step.
        Observation seen, after;
        LONG nReading = probe.Latest(seen);
        std::vector<DWORD> running = ChildProcesses(m_process.Id(), m_process.Handle());
        bool bSteady = nReading != 0 && probe.Latest(after) == nReading;
        for (DWORD dwChild : running)
        {
            if (bSteady && std::find(stepIds.begin(), stepIds.end(), dwChild) == stepIds.end())
            {
                stepIds.push_back(dwChild);
                steps.push_back(seen);
            }
        }
        if (running.empty() && seen.caption == L"卸载完成" && seen.status == L"卸载完成")
            completion = seen;
        Sleep(10);
    }
    m_process.Wait(0);
    return steps;
}

ProbeHook::ProbeHook(HWND hWnd, const wchar_t* pszMappingFormat, DWORD cbRecord, const char* pszLibrary,
                     const char* pszHook, int idHook)
{
    DWORD dwProcessId = 0;
    DWORD dwThreadId = GetWindowThreadProcessId(hWnd, &dwProcessId);
    wchar_t szName[64] = {};
    swprintf(szName, ARRAYSIZE(szName), pszMappingFormat, dwProcessId);
    m_mapping.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, cbRecord, szName));
    if (m_mapping)
        m_pView = MapViewOfFile(m_mapping.Get(), FILE_MAP_WRITE, 0, 0, cbRecord);
    m_library.Reset(LoadLibraryW(Wide(xeda_test::BinPath(pszLibrary)).c_str()));
    HOOKPROC pfnHook =
        m_library ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(m_library.Get(), pszHook)))
                  : nullptr;
    if (dwThreadId && m_pView && pfnHook)
        m_hook.Reset(SetWindowsHookExW(idHook, pfnHook, m_library.Get(), dwThreadId));
    if (!Set())
        m_failure = std::string("the probe ") + pszLibrary + " is not set on the window's thread (error " +
                    std::to_string(GetLastError()) + ")";
}

ProbeHook::~ProbeHook()
{
    if (m_pView)
        UnmapViewOfFile(m_pView);
}

PaintProbe::PaintProbe(HWND hDlg)
    : m_probe(hDlg, kPaintProbeMapping, sizeof(PaintProbeRecord), kPaintProbeLibrary, kPaintProbeHook,
              WH_CALLWNDPROCRET),
      m_pRecord(static_cast<const PaintProbeRecord*>(m_probe.Record()))
{
    // The first message that the dialog's thread answers loads the library there, and this one
    // asks for a reading. The answer can come before the hook has run (seen under Wine), so the
    // reading itself is awaited.
    DWORD_PTR dwResult = 0;
    if (!m_probe.Set())
    {
        m_failure = m_probe.Failure();
        return;
    }
    if (!SendMessageTimeoutW(hDlg, WM_NULL, 0, 0, SMTO_BLOCK, kAnswerTimeout, &dwResult))
    {
        m_failure = NoAnswer(GetLastError());
        return;
    }
    Observation seen;
    DWORD dwStart = GetTickCount();
    while (Latest(seen) == 0 && GetTickCount() - dwStart < kAnswerTimeout)
        Sleep(10);
    if (Latest(seen) == 0)
        m_failure = "the paint probe gave no reading within " + std::to_string(kAnswerTimeout) + " ms";
}

// Returns the sequence number of the reading copied, or 0 when there is none, in which case seen
// is left alone. Equal numbers from two calls mean that no reading was written in between.
LONG PaintProbe::Latest(Observation& seen) const
{
    if (!m_pRecord)
        return 0;
    // The probe writes only on the dialog's thread, and a reading takes it a moment: a copy made
    // across a write is taken again.
    for (int nTry = 0; nTry < 1000; ++nTry)
    {
        LONG nBefore = m_pRecord->nSequence;
        // The two barriers keep the reads of the record between the two reads of nSequence;
        // otherwise a mixed copy could pass the check.
        MemoryBarrier();
        Observation copy;
        // The lengths are bounded by the arrays, because a copy made during a write might find no
        // terminating null.
        copy.caption.assign(m_pRecord->szCaption, wcsnlen(m_pRecord->szCaption, ARRAYSIZE(m_pRecord->szCaption)));
        copy.status.assign(m_pRecord->szStatus, wcsnlen(m_pRecord->szStatus, ARRAYSIZE(m_pRecord->szStatus)));
        copy.nFill = m_pRecord->nFill;
        copy.nWidth = m_pRecord->nWidth;
        MemoryBarrier();
        // With 7 before, a write is under way; with 8 before and 9 after, one began during the
        // copy. Only 8 both times makes the copy good.
        if (nBefore % 2 == 0 && m_pRecord->nSequence == nBefore)
        {
            if (nBefore != 0)
                seen = copy;
            return nBefore;
        }
        // Gives up the rest of the time slice so that the writer can finish. After 1000 failed
        // tries the answer is 0, as if there were no reading.
        SwitchToThread();
    }
    return 0;
}

LoadProbe::LoadProbe(HWND hDlg)
    : m_hDlg(hDlg),
      m_probe(hDlg, kLoadProbeMapping, sizeof(LoadProbeRecord), kLoadProbeLibrary, kLoadProbeHook, WH_CALLWNDPROC),
      m_pRecord(static_cast<LoadProbeRecord*>(m_probe.Record()))
{
}

testing::AssertionResult LoadProbe::Load(const std::wstring& name, DWORD& dwModule)
{
    if (!m_probe.Set())
        return testing::AssertionFailure() << m_probe.Failure();
    if (name.size() >= ARRAYSIZE(m_pRecord->szName))
        return testing::AssertionFailure() << "the name is longer than the probe takes: " << Narrow(name);
    wcsncpy(m_pRecord->szName, name.c_str(), ARRAYSIZE(m_pRecord->szName));
    MemoryBarrier();
    LONG nRequest = InterlockedIncrement(&m_pRecord->nRequest);
    // The first message that the thread answers may only load the probe library there; the
    // request is asked again until it is answered.
    DWORD dwStart = GetTickCount();
    while (m_pRecord->nAnswered != nRequest)
    {
        DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= kAnswerTimeout)
            return testing::AssertionFailure() << "the load probe did not answer within " << kAnswerTimeout
                                               << " ms for " << Narrow(name);
        DWORD_PTR dwResult = 0;
        if (!SendMessageTimeoutW(m_hDlg, WM_NULL, kLoadProbeAsk, 0, SMTO_BLOCK, kAnswerTimeout - dwElapsed, &dwResult))
            return testing::AssertionFailure() << NoAnswer(GetLastError());
        if (m_pRecord->nAnswered != nRequest)
            Sleep(10);
    }
    MemoryBarrier();
    dwModule = m_pRecord->dwModule;
    return testing::AssertionSuccess() << "LoadLibraryW(" << Narrow(name) << ") gave " << dwModule << ", error "
                                       << m_pRecord->dwError;
}

std::wstring WindowText(HWND hWnd)
{
    // Text beyond 511 characters is cut off.
    wchar_t szText[512] = {};
    GetWindowTextW(hWnd, szText, ARRAYSIZE(szText));
    return szText;
}

std::wstring ControlText(HWND hDlg, int nID)
{
    return WindowText(GetDlgItem(hDlg, nID));
}

HWND FindProcessWindow(DWORD dwProcessId, const std::wstring& caption)
{
    WindowSearch search = {dwProcessId, caption, false, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
    return search.found.empty() ? nullptr : search.found.front();
}

// The key is posted to the focused control, as real input would be, so it passes through the
// dialog's message loop, where Enter and Escape get their meaning. A sent message would bypass
// that loop.
void PressKey(HWND hDlg, UINT vk)
{
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &info);
    HWND hTarget = info.hwndFocus ? info.hwndFocus : hDlg;
    PostMessageW(hTarget, WM_KEYDOWN, vk, 1);
    // The top two bits mark the key as having been down and now being released; the low bit is a
    // repeat count of 1.
    PostMessageW(hTarget, WM_KEYUP, vk, 0xC0000001);
}

// Posting returns at once; a sent click would hold the test until the button's handler had
// finished, and with it the whole uninstall.
void ClickButton(HWND hDlg, int nID)
{
    PostMessageW(GetDlgItem(hDlg, nID), BM_CLICK, 0, 0);
}

// The bar is read from the screen, so a window lying over it would be measured instead. If the bar
// cannot be located, only the two texts are filled in.
Observation Observe(HWND hDlg)
{
    Observation seen;
    seen.caption = WindowText(hDlg);
    seen.status = ControlText(hDlg, 1001);
    RECT rect = {};
    if (!GetWindowRect(GetDlgItem(hDlg, 1002), &rect))
        return seen;
    HDC hScreen = GetDC(nullptr);
    ReadBarFill(hScreen, rect, seen.nFill, seen.nWidth);
    ReleaseDC(nullptr, hScreen);
    return seen;
}

bool WaitForDrawnText(HWND hWnd, DWORD dwMilliseconds)
{
    dwMilliseconds = WithinTestTime(dwMilliseconds);
    DWORD dwStart = GetTickCount();
    do
    {
        RECT rect = {};
        GetWindowRect(hWnd, &rect);
        if (rect.right > rect.left && rect.bottom > rect.top)
        {
            std::vector<DWORD> pixels = ScreenPixels(rect);
            size_t cDark = 0;
            for (DWORD pixel : pixels)
                cDark += (pixel & 0xFF) < 0x60 && ((pixel >> 8) & 0xFF) < 0x60 && ((pixel >> 16) & 0xFF) < 0x60;
            // Two lines of Chinese text leave hundreds of dark pixels.
            if (cDark > 200)
                return true;
        }
        Sleep(50);
    } while (GetTickCount() - dwStart < dwMilliseconds);
    return false;
}

bool SaveScreenshot(HWND hWnd, const std::wstring& path)
{
    RECT rect = {};
    if (!GetWindowRect(hWnd, &rect))
        return false;
    int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
    std::vector<DWORD> pixels = ScreenPixels(rect);
    for (DWORD& pixel : pixels)
        pixel |= 0xFF000000;  // opaque, for viewers that read the fourth byte as alpha
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = cx;
    // Negative again for a top-down picture, matching the row order that ScreenPixels delivers.
    info.biHeight = -cy;
    info.biPlanes = 1;
    info.biBitCount = 32;
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    // The headers take 14 + 40 = 54 bytes. Rows of 32-bit pixels need no padding, so a picture of
    // 2 by 3 pixels makes a file of 54 + 24 = 78 bytes.
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size() * sizeof(DWORD));
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
    bytes.append(reinterpret_cast<const char*>(&info), sizeof info);
    bytes.append(reinterpret_cast<const char*>(pixels.data()), pixels.size() * sizeof(DWORD));
    return WriteBytes(path, bytes.data(), bytes.size());
}

std::wstring ArtifactPath(const std::wstring& name)
{
    std::wstring folder = Wide(xeda_test::BinDir());
    // The last part of the binary folder's path is replaced: C:\build\bin leads to
    // C:\build\artifacts. That folder may already exist, so the result of creating it is not
    // checked.
    folder = folder.substr(0, folder.rfind(L'\\')) + L"\\artifacts";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder + L"\\" + name;
}

} // namespace sweepkit_test
