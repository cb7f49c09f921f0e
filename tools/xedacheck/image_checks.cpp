// The file group: the driver's image read as a file, without running any of its code. Is it a
// 32-bit x86 DLL, are the entry points exported under their plain names, can every import be
// found from the driver's folder, and does it import window functions that hang a service.
#include "image_checks.h"

#include "checks.h"
#include "handle_owner.h"
#include "pe_image.h"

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

// Why the file is no 32-bit x86 DLL, or empty when it is one.
std::string FormatProblem(const PeImage& image)
{
    if (!image.HasDosHeader())
        return "it is not a Windows image (no MZ header)";
    const IMAGE_NT_HEADERS32* pNt = image.Headers();
    if (!pNt)
        return "it is not a Windows image (no PE header)";
    char szMachine[64];
    if (pNt->FileHeader.Machine != IMAGE_FILE_MACHINE_I386)
    {
        snprintf(szMachine, sizeof szMachine, "it is built for machine 0x%04x, not for 32-bit x86 (0x014c)",
                 pNt->FileHeader.Machine);
        return szMachine;
    }
    if (pNt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return "its optional header is not the 32-bit one";
    if (!(pNt->FileHeader.Characteristics & IMAGE_FILE_DLL))
        return "it is a program, not a DLL";
    return "";
}

struct Import
{
    std::string dll;
    std::vector<std::string> functions; // "#<ordinal>" for an import by ordinal
};

std::vector<Import> Imports(const PeImage& image)
{
    std::vector<Import> imports;
    PeImportedLibrary library = {};
    for (DWORD nLibrary = 0; image.ImportedLibrary(nLibrary, &library); ++nLibrary)
    {
        Import import = {library.szName, {}};
        PeImportedFunction function = {};
        for (DWORD nFunction = 0; image.ImportedFunction(library, nFunction, &function); ++nFunction)
        {
            if (function.bByOrdinal)
                import.functions.push_back("#" + std::to_string(function.wOrdinal));
            else if (function.szName)
                import.functions.push_back(function.szName);
        }
        imports.push_back(import);
    }
    return imports;
}

void CheckExports(const PeImage& image, Channel& channel)
{
    std::vector<std::string> exports;
    for (DWORD nName = 0; const char* szName = image.ExportedName(nName); ++nName)
        exports.push_back(szName);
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

void CheckImports(const PeImage& image, const std::string& driverDir, Channel& channel)
{
    for (const Import& import : Imports(image))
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
    PeImage image;
    if (!image.Read(path.c_str()))
    {
        channel.Finding(check_id::FileFormat, "the file cannot be read");
        return false;
    }
    std::string problem = FormatProblem(image);
    if (!problem.empty())
    {
        channel.Finding(check_id::FileFormat, problem);
        return false;
    }
    CheckExports(image, channel);
    CheckImports(image, driverDir, channel);
    return true;
}
