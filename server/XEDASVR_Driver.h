// The bound driver library and its seven guarded operations.
#pragma once

#include <windows.h>

class c_XEDASVR_Exception;

class c_XEDASVR_Driver
{
public:
    // Binds the library (Load); throws the system error code (unsigned long) on failure.
    c_XEDASVR_Driver(const char* szSearchDir, const char* szLibName, const char* szInstallDir);
    // Unbinds it (Unload).
    ~c_XEDASVR_Driver();
    c_XEDASVR_Driver(const c_XEDASVR_Driver&) = delete;
    c_XEDASVR_Driver& operator=(const c_XEDASVR_Driver&) = delete;

    void Init();
    void Clean();
    void Invoke(const char* szInstruction, char** ppszResult);
    long GetLastError();
    const char* FormatMessage(long nError);
    const char* GetTagNameByID(long nTagID);
    long GetTagIDByName(const char* szTagName);

    const char* MakeErrorReply(const c_XEDASVR_Exception& exception);

private:
    enum EntryPoint
    {
        c_IniXEDADrvLib,
        c_CleanXEDADrvLib,
        c_XEDADRV_Call,
        c_XEDADRV_GetLastErr,
        c_XEDADRV_GetErrInfo,
        c_XEDADRV_Free,
        c_XEDADRV_GetXEDATagName,
        c_XEDADRV_GetXEDATagConst,
        c_cEntryPoints
    };
    typedef void (*EntryAddress)();

    void Load(const char* szSearchDir, const char* szLibName, const char* szInstallDir);
    void Unload();
    template <class Function>
    Function Entry(EntryPoint entry) const
    {
        return reinterpret_cast<Function>(m_apfnEntries[entry]);
    }
    template <class Body>
    void CallGuarded(int nLine, Body& body, char** ppszErrorReply = nullptr);

    HMODULE m_hLibrary;
    EntryAddress m_apfnEntries[c_cEntryPoints];
    char* m_pErrorReply;
};
