// The bound driver library and its seven guarded operations.
#pragma once

#include <windows.h>

#include <stddef.h>

class c_XEDASVR_Exception;

// Copies szText into a field of cbField bytes: at most cbField - 1 characters and a terminator.
// It reads no byte of szText beyond those.
void CopyText(char* pField, size_t cbField, const char* szText);

class c_XEDASVR_Driver
{
public:
    // Binds the library (Load); throws the system error code (unsigned long) on failure.
    c_XEDASVR_Driver(const char* szSearchDir, const char* szLibName, const char* szInstallDir);
    // Unbinds it (Unload).
    ~c_XEDASVR_Driver();
    // Unload's first steps on their own, for an owner with work to do before the library goes
    // (filters that callbacks of the clean-up made): the last Clean, after which no entry point
    // is called. Unload then frees the library without a second Clean.
    void FinalClean();
    c_XEDASVR_Driver(const c_XEDASVR_Driver&) = delete;
    c_XEDASVR_Driver& operator=(const c_XEDASVR_Driver&) = delete;

    // Texts that the driver hands back are read and copied into the caller's field inside the
    // guard, never further than the field holds: a pointer that cannot be read, or a text that
    // runs into memory that cannot be read, costs the call like any other fault in the driver.
    void Init();
    void Clean();
    // Copies the result into szResult and returns its length: 0 when the driver yields no text
    // or an empty one. A result longer than cbResult - 1 characters, or one that cannot be
    // read, is replaced by the XML error reply.
    size_t Invoke(const char* szInstruction, char* szResult, size_t cbResult);
    long GetLastError();
    // Copy the text into szText, cut to cbText - 1 characters, and return szText; null when
    // the driver yields no text or the call fails (szText may then hold part of a copy).
    const char* FormatMessage(long nError, char* szText, size_t cbText);
    const char* GetTagNameByID(long nTagID, char* szText, size_t cbText);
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
    void CallGuarded(int nLine, EntryPoint entry, Body& body, char** ppszErrorReply = nullptr);
    // Error replies from exception objects of their own, built outside the operations' frames:
    // an object takes 2 KB, and the operations nest on the serving thread once a callback level.
    const char* ReportCatchAll(int nLine, bool bReply);
    const char* ReportTooLong(size_t cchMax);

    HMODULE m_hLibrary;
    EntryAddress m_apfnEntries[c_cEntryPoints];
    char* m_pErrorReply;
    bool m_bFinalCleanDone;
};
