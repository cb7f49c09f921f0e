// The handle owners against real handles of each family: an owner closes its handle once, when
// it goes or takes another; a move hands the handle on; a failed open gives no owner anything
// to close; a close keeps the thread's last-error code.
#include "handle_owner.h"
#include "process.h"

#include <gtest/gtest.h>

#include <utility>

using namespace xeda_test;

namespace
{

// Set just before a Reset, so that a close which changed the thread's last-error code would show
// as a different value.
const DWORD c_dwMarkedError = 0x2A2A;

// The flags are not used; the query fails when the value names no open handle. Windows may give a
// closed value to a new handle, so probe before opening anything else. A failed probe sets the
// last error, so read that first.
bool IsOpen(HANDLE h)
{
    DWORD dwFlags = 0;
    return GetHandleInformation(h, &dwFlags) != FALSE;
}

// With every output null the call only tests the key, and it returns its error code directly.
bool IsOpen(HKEY hKey)
{
    return RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS;
}

// Without a name each call creates a separate event, so two results never refer to the same
// object.
HANDLE NewEvent()
{
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// Installing a hook needs a procedure; this one changes nothing and hands each message to the next
// hook.
LRESULT CALLBACK PassMessageOn(int nCode, WPARAM wParam, LPARAM lParam)
{
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

TEST(HandleOwner, ClosesItsHandleOnceWhenItGoes)
{
    HANDLE hEvent = NewEvent();
    ASSERT_NE(hEvent, nullptr);
    {
        KernelHandle event(hEvent);
        EXPECT_TRUE(event.Valid());
        EXPECT_TRUE(IsOpen(hEvent));
    }
    EXPECT_FALSE(IsOpen(hEvent));
}

// hFirst goes from source to moved to target, while hSecond is closed by the assignment. The inner
// block then ends with two emptied owners, whose destructors must leave hFirst open.
TEST(HandleOwner, MoveHandsTheHandleOn)
{
    HANDLE hFirst = NewEvent();
    HANDLE hSecond = NewEvent();
    ASSERT_NE(hFirst, nullptr);
    ASSERT_NE(hSecond, nullptr);
    KernelHandle target(hSecond);
    {
        KernelHandle source(hFirst);
        KernelHandle moved(std::move(source));
        EXPECT_FALSE(source.Valid());
        EXPECT_EQ(moved.Get(), hFirst);
        target = std::move(moved);
        EXPECT_FALSE(IsOpen(hSecond)) << "the target's own handle is closed when it takes another";
    }
    EXPECT_TRUE(IsOpen(hFirst)) << "the owners moved from closed nothing";
    // Release gives the handle up without closing it, so the test has to close it itself at the
    // end.
    EXPECT_EQ(target.Release(), hFirst);
    EXPECT_FALSE(target.Valid());
    EXPECT_TRUE(IsOpen(hFirst)) << "a released handle is the caller's";
    CloseHandle(hFirst);
}

// CreateFile fails with INVALID_HANDLE_VALUE, OpenEvent with null: neither is a handle.
TEST(HandleOwner, FailedOpenIsNoHandleAndKeepsItsError)
{
    KernelHandle file(CreateFileA((BinDir() + "\\no such file").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    EXPECT_EQ(file.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file.Valid());
    EXPECT_FALSE(file);
    // A Reset with nothing to close must also leave the open's error code alone, so that a caller
    // can still read why the open failed.
    file.Reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    KernelHandle event(OpenEventA(SYNCHRONIZE, FALSE, "XedaHandleOwnerTest-no such event"));
    EXPECT_FALSE(event);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    WIN32_FIND_DATAA found = {};
    // The missing part here is the folder and not the last name in the path, hence the path error
    // below instead of the file error above.
    FindHandle search(FindFirstFileA((BinDir() + "\\no such folder\\*").c_str(), &found));
    EXPECT_FALSE(search);
    search.Reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(HandleOwner, PutClosesTheHandleHeldBeforeTheCallFillsIt)
{
    HANDLE hEvent = NewEvent();
    ASSERT_NE(hEvent, nullptr);
    KernelHandle token(hEvent);
    // Put gives the address of the owner's own handle, for calls that return one through a
    // pointer. The old handle has to be closed first, since the call overwrites the value and it
    // could no longer be reached.
    HANDLE* phToken = token.Put();
    EXPECT_FALSE(IsOpen(hEvent));
    EXPECT_EQ(*phToken, nullptr);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, phToken));
    EXPECT_TRUE(token);
    EXPECT_TRUE(IsOpen(token.Get()));
}

// Every family: the close happens in Reset, and the last-error code set before it survives. (A
// closed service handle is not probed: under Wine it is freed client memory.)
TEST(HandleOwner, ResetClosesAndKeepsTheLastError)
{
    {
        SCOPED_TRACE("kernel handle");
        KernelHandle event(NewEvent());
        HANDLE hEvent = event.Get();
        ASSERT_TRUE(event);
        SetLastError(c_dwMarkedError);
        event.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(IsOpen(hEvent));
    }
    {
        SCOPED_TRACE("registry key");
        RegistryKey key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_QUERY_VALUE, key.Put()), ERROR_SUCCESS);
        HKEY hKey = key.Get();
        ASSERT_TRUE(IsOpen(hKey));
        SetLastError(c_dwMarkedError);
        key.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(IsOpen(hKey));
    }
    {
        SCOPED_TRACE("service handle");
        ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
        ASSERT_TRUE(manager);
        SetLastError(c_dwMarkedError);
        manager.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(manager);
    }
    {
        SCOPED_TRACE("loaded module");
        // Loaded for its export table only, so none of its code runs; nothing else loads it.
        LoadedModule module(LoadLibraryExA(BinPath("XEDA_EmptyDriver.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
        ASSERT_TRUE(module);
        EXPECT_EQ(GetModuleHandleA("XEDA_EmptyDriver.dll"), module.Get());
        SetLastError(c_dwMarkedError);
        module.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_EQ(GetModuleHandleA("XEDA_EmptyDriver.dll"), nullptr);
    }
    {
        SCOPED_TRACE("mapped view");
        KernelHandle file(CreateFileA(BinPath("XEDA_EmptyDriver.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file);
        KernelHandle mapping(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        ASSERT_TRUE(mapping);
        MappedView view(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
        ASSERT_TRUE(view);
        LPCVOID pView = view.Get();
        SetLastError(c_dwMarkedError);
        view.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        MEMORY_BASIC_INFORMATION memory = {};
        ASSERT_NE(VirtualQuery(pView, &memory, sizeof memory), 0u);
        EXPECT_EQ(memory.State, static_cast<DWORD>(MEM_FREE)) << "the view is unmapped";
    }
    {
        SCOPED_TRACE("search");
        WIN32_FIND_DATAA found = {};
        FindHandle search(FindFirstFileA((BinDir() + "\\*").c_str(), &found));
        ASSERT_TRUE(search);
        SetLastError(c_dwMarkedError);
        search.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(search);
    }
    {
        SCOPED_TRACE("windows hook");
        WindowsHook hook(SetWindowsHookExA(WH_GETMESSAGE, PassMessageOn, nullptr, GetCurrentThreadId()));
        HHOOK hHook = hook.Get();
        ASSERT_TRUE(hook);
        SetLastError(c_dwMarkedError);
        hook.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(UnhookWindowsHookEx(hHook)) << "the hook was removed once already";
    }
    {
        SCOPED_TRACE("event source");
        EventSource source(RegisterEventSourceA(nullptr, "XedaHandleOwnerTest"));
        ASSERT_TRUE(source);
        SetLastError(c_dwMarkedError);
        source.Reset();
        EXPECT_EQ(GetLastError(), c_dwMarkedError);
        EXPECT_FALSE(source);
    }
}

} // namespace
