// Running the real Sweepkit.exe from a test: real MSI products installed with Wine's msiexec,
// a folder of its own with its "Product.ini", and its window read and driven as a person would.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle_owner.h"
#include "process.h"

namespace sweepkit_test
{

// CTest ends a test program that runs past its time-out (300 s) before it has said a word of
// what it waited for, so a test's waits are bounded together too: each takes at most what is left
// of 270 s from the test's start, and the one that runs out fails and says what it waited for.
DWORD WithinTestTime(DWORD dwMilliseconds);

// One of the packages that the build makes with wixl (tests/uninstaller/CMakeLists.txt).
struct TestProduct
{
    const char* pszKey;
    const wchar_t* pszName;
    const wchar_t* pszCode;
};

bool IsInstalled(const TestProduct& product);
// Installs the package silently with the system's msiexec unless it is installed already; a
// failure says how msiexec ended, or that it did not end in time (it is then ended).
testing::AssertionResult EnsureInstalled(const TestProduct& product);

// What the dialog showed while one uninstall ran, or at completion.
struct Observation
{
    std::wstring status;
    std::wstring caption;
    int nFill = -1;   // bar pixels filled
    int nWidth = 0;   // bar pixels in all
};

// Whether a bar reading shows the position (0 to 100), give or take a pixel of rounding.
bool BarShows(const Observation& seen, int nPos);
std::string Describe(const Observation& seen);

// A probe library of the tests (paint_probe.h, load_probe.h) set by a hook on the thread of a
// window of another process, and the shared memory that the library finds there by that
// process's id. The system loads the library on that thread, at its first hooked message.
class ProbeHook
{
public:
    ProbeHook(HWND hWnd, const wchar_t* pszMappingFormat, DWORD cbRecord, const char* pszLibrary, const char* pszHook,
              int idHook);
    ~ProbeHook();
    ProbeHook(const ProbeHook&) = delete;
    ProbeHook& operator=(const ProbeHook&) = delete;

    // Whether the mapping, the library and the hook are all in place.
    bool Set() const { return m_pView && m_hook; }
    void* Record() const { return m_pView; }
    // What failed when the probe is not set.
    const std::string& Failure() const { return m_failure; }

private:
    // Declared in this order so that the library is freed last, after the unhook and the mapping.
    LoadedModule m_library;
    WindowsHook m_hook;
    KernelHandle m_mapping;
    void* m_pView = nullptr;
    std::string m_failure;
};

struct PaintProbeRecord;

// The dialog as its own thread last left it, read inside Sweepkit by the paint probe
// (paint_probe.h): what its windows hold even while the screen does not show it yet.
class PaintProbe
{
public:
    // Sets the probe on the dialog's thread and asks it for a first reading.
    explicit PaintProbe(HWND hDlg);

    // The latest reading and its number, which grows with every reading; 0 while there is none.
    LONG Latest(Observation& seen) const;
    // What was waited for in vain when there is no first reading.
    const std::string& Failure() const { return m_failure; }

private:
    ProbeHook m_probe;
    const PaintProbeRecord* m_pRecord;
    std::string m_failure;
};

struct LoadProbeRecord;

// LoadLibraryW run inside Sweepkit on its dialog's thread by the load probe (load_probe.h).
class LoadProbe
{
public:
    explicit LoadProbe(HWND hDlg);

    // What LoadLibraryW(name) returned there (its low 32 bits; 0 when nothing was loaded), or a
    // failure that says what was waited for.
    testing::AssertionResult Load(const std::wstring& name, DWORD& dwModule);

private:
    HWND m_hDlg;
    ProbeHook m_probe;
    LoadProbeRecord* m_pRecord;
};

class SweepkitRun
{
public:
    explicit SweepkitRun(const std::string& label);
    ~SweepkitRun();
    SweepkitRun(const SweepkitRun&) = delete;
    SweepkitRun& operator=(const SweepkitRun&) = delete;

    const std::wstring& Folder() const { return m_folder; }
    // Writes "Product.ini" as a UTF-16 profile file; count -1 leaves the key out.
    void WriteProductIni(int nCount, const std::vector<std::wstring>& names);
    void RemoveProductIni();
    // Places a copy of a build program beside Sweepkit.exe under another name.
    bool PlaceBeside(const std::string& program, const std::wstring& name);

    bool Start();
    // The visible uninstaller dialog; a failure says whether the program ended or the time ran out.
    testing::AssertionResult WaitForDialog(DWORD dwMilliseconds, HWND& hDlg);
    testing::AssertionResult WaitForExit(DWORD dwMilliseconds);
    bool Running() const { return m_process.Running(); }
    DWORD Id() const { return m_process.Id(); }

    // Captions of every visible top-level window of the program seen until it ends.
    std::vector<std::wstring> WatchWindowsUntilExit(DWORD dwMilliseconds);
    // The dialog during a run, as the probe reads it: one observation per uninstall process it
    // starts, taken while that process runs, and the last one taken with the completion caption.
    std::vector<Observation> ObserveRunUntilExit(const PaintProbe& probe, DWORD dwMilliseconds, Observation& completion);

private:
    std::wstring m_folder;
    xeda_test::ChildProcess m_process;
};

std::wstring WindowText(HWND hWnd);
std::wstring ControlText(HWND hDlg, int nID);
// The top-level windows of a process with that caption.
HWND FindProcessWindow(DWORD dwProcessId, const std::wstring& caption);
// A keystroke for the control that has the focus in the dialog's thread.
void PressKey(HWND hDlg, UINT vk);
void ClickButton(HWND hDlg, int nID);
Observation Observe(HWND hDlg);
// Waits until the screen shows dark text pixels in the window's rectangle.
bool WaitForDrawnText(HWND hWnd, DWORD dwMilliseconds);
// Saves what the screen shows of a window as a 24-bit BMP file.
bool SaveScreenshot(HWND hWnd, const std::wstring& path);
std::wstring ArtifactPath(const std::wstring& name);

std::string Narrow(const std::wstring& text);

} // namespace sweepkit_test
