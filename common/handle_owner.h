// Owners of the system's handles, one type per family. An owner cannot be copied, so a handle
// has exactly one owner and is closed once, on every path; it can be moved to another owner.
#pragma once

#include <windows.h>

template <class Traits>
class UniqueHandle
{
public:
    using Type = typename Traits::Type;

    UniqueHandle() = default;
    explicit UniqueHandle(Type h) : m_h(h) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Type Get() const { return m_h; }
    bool Valid() const { return Traits::Valid(m_h); }
    explicit operator bool() const { return Valid(); }
    Type Release()
    {
        Type h = m_h;
        m_h = Traits::Invalid();
        return h;
    }
    // Closes the handle held and takes h. The thread's last-error code survives the close, so
    // that a failure is still reported by its own code when its owners go out of scope first.
    void Reset(Type h = Traits::Invalid())
    {
        Type hOld = m_h;
        m_h = h;
        if (Traits::Valid(hOld))
        {
            DWORD dwError = GetLastError();
            Traits::Close(hOld);
            SetLastError(dwError);
        }
    }
    // For a call that gives the handle through an out-parameter: the handle held is closed first.
    Type* Put()
    {
        Reset();
        return &m_h;
    }

private:
    Type m_h = Traits::Invalid();
};

// A family whose only invalid value is null, closed by pfnClose.
template <class T, class R, R(WINAPI* pfnClose)(T)>
struct ClosedBy
{
    using Type = T;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { pfnClose(h); }
};

// Kernel objects. Some calls fail with null (CreateEvent, OpenProcess), others with
// INVALID_HANDLE_VALUE (CreateFile, CreateNamedPipe, CreateToolhelp32Snapshot): neither is a
// handle to close.
struct KernelHandleTraits : ClosedBy<HANDLE, BOOL, CloseHandle>
{
    static bool Valid(Type h) { return h && h != INVALID_HANDLE_VALUE; }
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// The service control manager and its services.
using ServiceHandle = UniqueHandle<ClosedBy<SC_HANDLE, BOOL, CloseServiceHandle>>;

// Registry keys that were opened or created; a predefined key (HKEY_LOCAL_MACHINE and the like)
// is never given to an owner, since closing it would close it for the whole process.
using RegistryKey = UniqueHandle<ClosedBy<HKEY, LSTATUS, RegCloseKey>>;

// Libraries loaded with LoadLibrary; GetModuleHandle's modules are not counted and have no owner.
using LoadedModule = UniqueHandle<ClosedBy<HMODULE, BOOL, FreeLibrary>>;

// Views of a file mapped with MapViewOfFile.
using MappedView = UniqueHandle<ClosedBy<LPCVOID, BOOL, UnmapViewOfFile>>;

// Event sources registered for reports to the event log.
using EventSource = UniqueHandle<ClosedBy<HANDLE, BOOL, DeregisterEventSource>>;

// Searches begun with FindFirstFile, which fails with INVALID_HANDLE_VALUE alone.
struct FindHandleTraits
{
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Type h) { return h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { FindClose(h); }
};
using FindHandle = UniqueHandle<FindHandleTraits>;

// Hooks set with SetWindowsHookEx (user32's: only code that sets one links it).
using WindowsHook = UniqueHandle<ClosedBy<HHOOK, BOOL, UnhookWindowsHookEx>>;
