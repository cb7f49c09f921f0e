// The image reader against a small 32-bit image built here and changed in one place a case: a
// cut file, offsets and counts past its end, a text that the file does not hold. The reader
// reads nothing past the file and gives what the intact parts hold; and it reads a driver of the
// build as the linker wrote it.
#include "pe_image.h"
#include "process.h"
#include "service_control.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

using namespace xeda_test;

namespace
{

// The image's layout: the headers, then one section at file offset 0x200 (address 0x1000)
// holding the import and export directories, their names, and last the import lookup table.
const DWORD c_offNt = 0x40;
const DWORD c_offSection = 0x200;
const DWORD c_rvaSection = 0x1000;
const DWORD c_offExports = 0x40;
const DWORD c_offExportNames = 0x70;
const DWORD c_offExportName = 0x78;
const DWORD c_offLibraryName = 0x90;
const DWORD c_offFunctionName = 0xB0;
const DWORD c_offAddressTable = 0xD0;
const DWORD c_offLookupTable = 0xE0;
const DWORD c_cbSection = 0xEC; // the lookup table's terminator ends the file

template <class T>
T* At(std::string& image, DWORD dwOffset)
{
    return reinterpret_cast<T*>(&image[dwOffset]);
}

IMAGE_NT_HEADERS32* Headers(std::string& image)
{
    return At<IMAGE_NT_HEADERS32>(image, c_offNt);
}

IMAGE_SECTION_HEADER* Section(std::string& image)
{
    return At<IMAGE_SECTION_HEADER>(image, c_offNt + sizeof(IMAGE_NT_HEADERS32));
}

DWORD* InSection(std::string& image, DWORD dwOffset)
{
    return At<DWORD>(image, c_offSection + dwOffset);
}

std::string BuildImage()
{
    std::string image(c_offSection + c_cbSection, '\0');
    IMAGE_DOS_HEADER* pDos = At<IMAGE_DOS_HEADER>(image, 0);
    pDos->e_magic = IMAGE_DOS_SIGNATURE;
    pDos->e_lfanew = c_offNt;
    IMAGE_NT_HEADERS32* pNt = Headers(image);
    pNt->Signature = IMAGE_NT_SIGNATURE;
    pNt->FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
    pNt->FileHeader.NumberOfSections = 1;
    pNt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
    pNt->FileHeader.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
    pNt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    pNt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {c_rvaSection + c_offExports,
                                                                       sizeof(IMAGE_EXPORT_DIRECTORY)};
    pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {c_rvaSection,
                                                                       2 * sizeof(IMAGE_IMPORT_DESCRIPTOR)};
    IMAGE_SECTION_HEADER* pSection = Section(image);
    memcpy(pSection->Name, ".idata", 6);
    pSection->VirtualAddress = c_rvaSection;
    pSection->Misc.VirtualSize = c_cbSection;
    pSection->SizeOfRawData = c_cbSection;
    pSection->PointerToRawData = c_offSection;

    IMAGE_IMPORT_DESCRIPTOR* pDescriptor = At<IMAGE_IMPORT_DESCRIPTOR>(image, c_offSection);
    pDescriptor->OriginalFirstThunk = c_rvaSection + c_offLookupTable;
    pDescriptor->Name = c_rvaSection + c_offLibraryName;
    pDescriptor->FirstThunk = c_rvaSection + c_offAddressTable;
    for (DWORD dwTable : {c_offLookupTable, c_offAddressTable})
    {
        InSection(image, dwTable)[0] = c_rvaSection + c_offFunctionName;
        InSection(image, dwTable)[1] = IMAGE_ORDINAL_FLAG32 | 7;
    }
    strcpy(&image[c_offSection + c_offLibraryName], "missing_helper.dll");
    strcpy(&image[c_offSection + c_offFunctionName + offsetof(IMAGE_IMPORT_BY_NAME, Name)], "HelperFunction");

    IMAGE_EXPORT_DIRECTORY* pExports = At<IMAGE_EXPORT_DIRECTORY>(image, c_offSection + c_offExports);
    pExports->NumberOfNames = 1;
    pExports->AddressOfNames = c_rvaSection + c_offExportNames;
    *InSection(image, c_offExportNames) = c_rvaSection + c_offExportName;
    strcpy(&image[c_offSection + c_offExportName], "XEDADRV_Call");
    return image;
}

// What the reader gives, on one line: "MZ PE | library(function,#ordinal) | export", with "-"
// for a header that it does not find and "?" for a function name that the file does not hold.
std::string Summary(const PeImage& image)
{
    std::string summary = image.HasDosHeader() ? "MZ" : "-";
    summary += image.Headers() ? " PE |" : " - |";
    PeImportedLibrary library = {};
    for (DWORD nLibrary = 0; image.ImportedLibrary(nLibrary, &library); ++nLibrary)
    {
        summary += std::string(" ") + library.szName + "(";
        PeImportedFunction function = {};
        for (DWORD nFunction = 0; image.ImportedFunction(library, nFunction, &function); ++nFunction)
        {
            summary += nFunction ? "," : "";
            summary += function.bByOrdinal ? "#" + std::to_string(function.wOrdinal)
                                           : function.szName ? function.szName : "?";
        }
        summary += ")";
    }
    summary += " |";
    for (DWORD nName = 0; const char* szName = image.ExportedName(nName); ++nName)
        summary += std::string(" ") + szName;
    return summary;
}

const char c_szIntact[] = "MZ PE | missing_helper.dll(HelperFunction,#7) | XEDADRV_Call";
const char c_szHeadersOnly[] = "MZ PE | |";

struct DamagedImage
{
    const char* szName;
    std::function<void(std::string&)> damage;
    const char* szSummary;
};

void CutAt(std::string& image, size_t cb)
{
    image.resize(cb);
}

const DamagedImage c_aDamagedImages[] = {
    {"Intact", [](std::string&) {}, c_szIntact},
    {"Empty", [](std::string& image) { CutAt(image, 0); }, "- - | |"},
    {"CutInTheDosHeader", [](std::string& image) { CutAt(image, sizeof(IMAGE_DOS_HEADER) - 1); }, "- - | |"},
    {"CutInThePeHeaders", [](std::string& image) { CutAt(image, c_offNt + sizeof(IMAGE_NT_HEADERS32) - 1); },
     "MZ - | |"},
    {"CutBeforeTheSection", [](std::string& image) { CutAt(image, c_offSection); }, c_szHeadersOnly},
    {"CutInTheLibraryName", [](std::string& image) { CutAt(image, c_offSection + c_offLibraryName + 4); },
     "MZ PE | | XEDADRV_Call"},
    // The lookup table without its terminator: the walk ends at the file's end.
    {"CutBeforeTheLookupTableEnds", [](std::string& image) { CutAt(image, image.size() - sizeof(DWORD)); },
     c_szIntact},
    {"PeHeaderPastTheEnd", [](std::string& image) { At<IMAGE_DOS_HEADER>(image, 0)->e_lfanew = 0x7ffffff0; },
     "MZ - | |"},
    {"PeHeaderBeforeTheStart", [](std::string& image) { At<IMAGE_DOS_HEADER>(image, 0)->e_lfanew = -8; },
     "MZ - | |"},
    // The section that holds everything comes first; the walk past it ends at the file's end.
    {"SectionCountPastTheEnd", [](std::string& image) { Headers(image)->FileHeader.NumberOfSections = 0xffff; },
     c_szIntact},
    {"SectionTablePastTheEnd",
     [](std::string& image) { Headers(image)->FileHeader.SizeOfOptionalHeader = 0xfff0; }, c_szHeadersOnly},
    {"SectionDataPastTheEnd", [](std::string& image) { Section(image)->PointerToRawData = 0xffffff00; },
     c_szHeadersOnly},
    {"NoDirectories", [](std::string& image) { Headers(image)->OptionalHeader.NumberOfRvaAndSizes = 0; },
     c_szHeadersOnly},
    {"OptionalHeaderOf64Bits",
     [](std::string& image) { Headers(image)->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC; },
     c_szHeadersOnly},
    {"ImportDirectoryAtTheFileEnd",
     [](std::string& image) {
         Headers(image)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress =
             c_rvaSection + c_cbSection - sizeof(DWORD);
     },
     "MZ PE | | XEDADRV_Call"},
    {"FunctionNameOutsideTheSections", [](std::string& image) { *InSection(image, c_offLookupTable) = 0x50000; },
     "MZ PE | missing_helper.dll(?,#7) | XEDADRV_Call"},
    // The names past the first are read from the bytes after it, which name nothing.
    {"ExportCountPastTheEnd",
     [](std::string& image) {
         At<IMAGE_EXPORT_DIRECTORY>(image, c_offSection + c_offExports)->NumberOfNames = 0xffffffff;
     },
     c_szIntact},
};

void PrintTo(const DamagedImage& image, std::ostream* pStream)
{
    *pStream << image.szName;
}

class PeImageDamageTest : public ::testing::TestWithParam<DamagedImage>
{
};

TEST_P(PeImageDamageTest, ReadsNothingPastTheFile)
{
    std::string bytes = BuildImage();
    GetParam().damage(bytes);
    TempFolder folder;
    std::string path = folder.File("image.dll");
    {
        KernelHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        DWORD cbWritten = 0;
        ASSERT_TRUE(file);
        ASSERT_TRUE(WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &cbWritten, nullptr));
        ASSERT_EQ(cbWritten, bytes.size());
    }
    PeImage image;
    ASSERT_TRUE(image.Read(path.c_str()));
    EXPECT_EQ(Summary(image), GetParam().szSummary);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeImageDamageTest, ::testing::ValuesIn(c_aDamagedImages),
                         [](const ::testing::TestParamInfo<DamagedImage>& info) { return info.param.szName; });

TEST(PeImage, ReadsADriverAsTheLinkerWroteIt)
{
    PeImage image;
    ASSERT_TRUE(image.Read(BinPath("XEDA_Broken_ImportsMissingDll.dll").c_str()));
    ASSERT_NE(image.Headers(), nullptr);
    EXPECT_EQ(image.Headers()->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    std::string summary = Summary(image);
    EXPECT_NE(summary.find(" XEDA_MissingHelper.dll(XEDA_MissingHelper)"), std::string::npos) << summary;
    EXPECT_NE(summary.find(" XEDADRV_Call"), std::string::npos) << summary;

    EXPECT_FALSE(image.Read(BinPath("no such image.dll").c_str()));
    EXPECT_EQ(image.Headers(), nullptr) << "a failed read forgets the image before";
}

} // namespace
