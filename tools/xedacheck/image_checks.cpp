// The file group: the driver's image read as a file, without running any of its code. Is it a
// 32-bit x86 DLL, are the entry points exported under their plain names, can every import be
// found from the driver's folder, and does it import window functions that hang a service.
#include "image_checks.h"

#include "checks.h"
#include "handle_owner.h"

#include <windows.h>

#include <string.h>

#include <vector>

namespace
{

const char* const c_aszEntryPoints[] = {
    "IniXEDADrvLib",      "CleanXEDADrvLib", "XEDADRV_Call",           "XEDADRV_GetLastErr",
    "XEDADRV_GetErrInfo", "XEDADRV_Free",    "XEDADRV_GetXEDATagName", "XEDADRV_GetXEDATagConst",
};

// Functions that show a window or wait for window messages: in a service there is no desktop
// to show them on, so the call waits for an answer that never comes.
const char* const c_aszWindowFunctions[] = {
    "MessageBoxA",         "MessageBoxW",         "MessageBoxExA",         "MessageBoxExW",
    "MessageBoxIndirectA", "MessageBoxIndirectW", "DialogBoxParamA",       "DialogBoxParamW",
    "DialogBoxIndirectParamA", "DialogBoxIndirectParamW", "CreateDialogParamA", "CreateDialogParamW",
    "CreateWindowExA",     "CreateWindowExW",     "GetMessageA",           "GetMessageW",
};

const size_t c_cbMaxImage = 256u << 20;

// The file's bytes, with the headers found and every look-up bounded by the file's size.
class ImageFile
{
public:
    bool Read(const std::string& path)
    {
        KernelHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file)
            return false;
        DWORD cbFile = GetFileSize(file.Get(), nullptr);
        bool bRead = false;
        if (cbFile != INVALID_FILE_SIZE && cbFile <= c_cbMaxImage)
        {
            m_bytes.resize(cbFile);
            DWORD cbDone = 0;
            bRead = cbFile == 0 || (ReadFile(file.Get(), m_bytes.data(), cbFile, &cbDone, nullptr) && cbDone == cbFile);
        }
        return bRead;
    }

    // Why the file is no 32-bit x86 DLL, or empty when it is one.
    std::string FormatProblem()
    {
        const IMAGE_DOS_HEADER* pDos = At<IMAGE_DOS_HEADER>(0);
        if (!pDos || pDos->e_magic != IMAGE_DOS_SIGNATURE)
            return "it is not a Windows image (no MZ header)";
        m_pNt = At<IMAGE_NT_HEADERS32>(static_cast<DWORD>(pDos->e_lfanew));
        if (!m_pNt || m_pNt->Signature != IMAGE_NT_SIGNATURE)
            return "it is not a Windows image (no PE header)";
        char szMachine[64];
        if (m_pNt->FileHeader.Machine != IMAGE_FILE_MACHINE_I386)
        {
            snprintf(szMachine, sizeof szMachine, "it is built for machine 0x%04x, not for 32-bit x86 (0x014c)",
                     m_pNt->FileHeader.Machine);
            return szMachine;
        }
        if (m_pNt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            return "its optional header is not the 32-bit one";
        if (!(m_pNt->FileHeader.Characteristics & IMAGE_FILE_DLL))
            return "it is a program, not a DLL";
        return "";
    }

    std::vector<std::string> ExportNames() const
    {
        std::vector<std::string> names;
        const IMAGE_EXPORT_DIRECTORY* pExports = Directory<IMAGE_EXPORT_DIRECTORY>(IMAGE_DIRECTORY_ENTRY_EXPORT);
        if (!pExports)
            return names;
        for (DWORD i = 0; i < pExports->NumberOfNames; ++i)
        {
            const DWORD* pdwName = AtRva<DWORD>(pExports->AddressOfNames + i * sizeof(DWORD));
            const char* szName = pdwName ? TextAtRva(*pdwName) : nullptr;
            if (!szName)
                break;
            names.push_back(szName);
        }
        return names;
    }

    struct Import
    {
        std::string dll;
        std::vector<std::string> functions; // "#<ordinal>" for an import by ordinal
    };

    std::vector<Import> Imports() const
    {
        std::vector<Import> imports;
        const IMAGE_IMPORT_DESCRIPTOR* pDescriptor = Directory<IMAGE_IMPORT_DESCRIPTOR>(IMAGE_DIRECTORY_ENTRY_IMPORT);
        for (; pDescriptor && pDescriptor->Name != 0; pDescriptor = Next(pDescriptor))
        {
            const char* szDll = TextAtRva(pDescriptor->Name);
            if (!szDll)
                break;
            Import import = {szDll, {}};
            DWORD rvaThunks = pDescriptor->OriginalFirstThunk ? pDescriptor->OriginalFirstThunk : pDescriptor->FirstThunk;
            for (const DWORD* pThunk = AtRva<DWORD>(rvaThunks); pThunk && *pThunk != 0; pThunk = Next(pThunk))
            {
                if (*pThunk & IMAGE_ORDINAL_FLAG32)
                    import.functions.push_back("#" + std::to_string(*pThunk & 0xffff));
                else if (const char* szName = TextAtRva(*pThunk + offsetof(IMAGE_IMPORT_BY_NAME, Name)))
                    import.functions.push_back(szName);
            }
            imports.push_back(import);
        }
        return imports;
    }

private:
    template <class T>
    const T* At(DWORD dwOffset) const
    {
        return dwOffset <= m_bytes.size() && sizeof(T) <= m_bytes.size() - dwOffset
                   ? reinterpret_cast<const T*>(m_bytes.data() + dwOffset)
                   : nullptr;
    }

    // The file offset of an address in the loaded image, through the section that holds it.
    bool FileOffset(DWORD rva, DWORD* pdwOffset) const
    {
        const IMAGE_SECTION_HEADER* pSection = IMAGE_FIRST_SECTION(m_pNt);
        for (WORD i = 0; i < m_pNt->FileHeader.NumberOfSections; ++i, ++pSection)
        {
            if (!At<IMAGE_SECTION_HEADER>(static_cast<DWORD>(reinterpret_cast<const BYTE*>(pSection) - m_bytes.data())))
                return false;
            if (rva >= pSection->VirtualAddress && rva - pSection->VirtualAddress < pSection->SizeOfRawData)
            {
                *pdwOffset = pSection->PointerToRawData + (rva - pSection->VirtualAddress);
                return true;
            }
        }
        return false;
    }

    template <class T>
    const T* AtRva(DWORD rva) const
    {
        DWORD dwOffset = 0;
        return FileOffset(rva, &dwOffset) ? At<T>(dwOffset) : nullptr;
    }

    template <class T>
    const T* Next(const T* p) const
    {
        return At<T>(static_cast<DWORD>(reinterpret_cast<const BYTE*>(p + 1) - m_bytes.data()));
    }

    const char* TextAtRva(DWORD rva) const
    {
        DWORD dwOffset = 0;
        if (!FileOffset(rva, &dwOffset) || dwOffset >= m_bytes.size())
            return nullptr;
        const char* szText = reinterpret_cast<const char*>(m_bytes.data() + dwOffset);
        return memchr(szText, '\0', m_bytes.size() - dwOffset) ? szText : nullptr;
    }

    template <class T>
    const T* Directory(int nEntry) const
    {
        if (static_cast<DWORD>(nEntry) >= m_pNt->OptionalHeader.NumberOfRvaAndSizes)
            return nullptr;
        const IMAGE_DATA_DIRECTORY& directory = m_pNt->OptionalHeader.DataDirectory[nEntry];
        return directory.VirtualAddress && directory.Size ? AtRva<T>(directory.VirtualAddress) : nullptr;
    }

    std::vector<BYTE> m_bytes;
    const IMAGE_NT_HEADERS32* m_pNt = nullptr;
};

void CheckExports(const ImageFile& image, Channel& channel)
{
    std::vector<std::string> exports = image.ExportNames();
    for (const char* szEntry : c_aszEntryPoints)
    {
        bool bPlain = false;
        std::string decorated;
        for (const std::string& name : exports)
        {
            bPlain = bPlain || name == szEntry;
            if (name != szEntry && decorated.empty() && name.find(szEntry) != std::string::npos)
                decorated = name;
        }
        if (bPlain)
            continue;
        if (!decorated.empty())
            channel.Finding(check_id::ExportDecorated, std::string(szEntry) + " is exported only as " + decorated +
                                                           ": the server looks it up by its plain name");
        else
            channel.Finding(check_id::ExportMissing, std::string(szEntry) + " is not exported");
    }
}

void CheckImports(const ImageFile& image, const std::string& driverDir, Channel& channel)
{
    for (const ImageFile::Import& import : image.Imports())
    {
        // The driver's own folder first, as the server's search path has it; then the system's
        // search, which includes the folder of the program that loads the driver.
        std::string besideDriver = driverDir + "\\" + import.dll;
        bool bBeside = GetFileAttributesA(besideDriver.c_str()) != INVALID_FILE_ATTRIBUTES;
        // Loaded for its export table only: none of its code runs.
        LoadedModule module(
            LoadLibraryExA((bBeside ? besideDriver : import.dll).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
        if (!module)
        {
            channel.Finding(check_id::ImportUnresolved,
                            "imports " + import.dll + ", which is found neither in the driver's folder nor on the search path");
            continue;
        }
        for (const std::string& function : import.functions)
        {
            const char* szProc = function[0] == '#'
                                     ? MAKEINTRESOURCEA(static_cast<WORD>(strtoul(function.c_str() + 1, nullptr, 10)))
                                     : function.c_str();
            if (!GetProcAddress(module.Get(), szProc))
                channel.Finding(check_id::ImportUnresolved, "imports " + function + " from " + import.dll +
                                                                ", which does not export it");
        }
        if (lstrcmpiA(import.dll.c_str(), "user32.dll") != 0)
            continue;
        for (const std::string& function : import.functions)
            for (const char* szWindowFunction : c_aszWindowFunctions)
                if (function == szWindowFunction)
                    channel.Finding(check_id::ServiceUi, "imports " + function + " from " + import.dll);
    }
}

} // namespace

bool CheckImage(const std::string& path, const std::string& driverDir, Channel& channel)
{
    ImageFile image;
    if (!image.Read(path))
    {
        channel.Finding(check_id::FileFormat, "the file cannot be read");
        return false;
    }
    std::string problem = image.FormatProblem();
    if (!problem.empty())
    {
        channel.Finding(check_id::FileFormat, problem);
        return false;
    }
    CheckExports(image, channel);
    CheckImports(image, driverDir, channel);
    return true;
}
