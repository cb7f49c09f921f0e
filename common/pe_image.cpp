#include "pe_image.h"

#include <stddef.h>
#include <string.h>

namespace
{

// Larger than any driver; a view of it fits a 32-bit process.
const LONGLONG c_cbMaxImage = 256 << 20;
// The format's documentation limits the platform's loader to 96 sections; reading no more
// keeps each look-up short whatever count a file gives.
const WORD c_cMaxSections = 96;

} // namespace

bool PeImage::Read(const char* szPath)
{
    m_view.Reset();
    m_pbFile = nullptr;
    m_cbFile = 0;
    m_pNt = nullptr;
    m_offSections = 0;
    m_cSections = 0;

    KernelHandle file(CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size = {};
    if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > c_cbMaxImage)
        return false;
    // An empty file has no view; it is an image without headers.
    if (size.QuadPart > 0)
    {
        KernelHandle mapping(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!mapping)
            return false;
        m_view.Reset(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
        if (!m_view)
            return false;
        m_pbFile = static_cast<const BYTE*>(m_view.Get());
        m_cbFile = static_cast<size_t>(size.QuadPart);
    }

    if (!HasDosHeader())
        return true;
    DWORD offNt = static_cast<DWORD>(At<IMAGE_DOS_HEADER>(0)->e_lfanew);
    const IMAGE_NT_HEADERS32* pNt = At<IMAGE_NT_HEADERS32>(offNt);
    if (!pNt || pNt->Signature != IMAGE_NT_SIGNATURE)
        return true;
    m_pNt = pNt;
    m_offSections =
        ULONGLONG(offNt) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + pNt->FileHeader.SizeOfOptionalHeader;
    m_cSections = pNt->FileHeader.NumberOfSections < c_cMaxSections ? pNt->FileHeader.NumberOfSections : c_cMaxSections;
    return true;
}

bool PeImage::HasDosHeader() const
{
    const IMAGE_DOS_HEADER* pDos = At<IMAGE_DOS_HEADER>(0);
    return pDos && pDos->e_magic == IMAGE_DOS_SIGNATURE;
}

const char* PeImage::ExportedName(DWORD nName) const
{
    const IMAGE_DATA_DIRECTORY* pDirectory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const IMAGE_EXPORT_DIRECTORY* pExports =
        pDirectory ? AtRva<IMAGE_EXPORT_DIRECTORY>(pDirectory->VirtualAddress) : nullptr;
    if (!pExports || nName >= pExports->NumberOfNames)
        return nullptr;
    const DWORD* prvaName = AtRva<DWORD>(pExports->AddressOfNames, nName);
    return prvaName ? TextAtRva(*prvaName) : nullptr;
}

bool PeImage::ImportedLibrary(DWORD nLibrary, PeImportedLibrary* pLibrary) const
{
    const IMAGE_DATA_DIRECTORY* pDirectory = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    const IMAGE_IMPORT_DESCRIPTOR* pDescriptor =
        pDirectory ? AtRva<IMAGE_IMPORT_DESCRIPTOR>(pDirectory->VirtualAddress, nLibrary) : nullptr;
    const char* szName = pDescriptor && pDescriptor->Name != 0 ? TextAtRva(pDescriptor->Name) : nullptr;
    if (!szName)
        return false;
    // The lookup table stays as the file has it; a linker that writes none leaves the address
    // table, which holds the same thunks until the loader binds them.
    pLibrary->szName = szName;
    pLibrary->rvaLookup = pDescriptor->OriginalFirstThunk ? pDescriptor->OriginalFirstThunk : pDescriptor->FirstThunk;
    return true;
}

bool PeImage::ImportedFunction(const PeImportedLibrary& library, DWORD nFunction, PeImportedFunction* pFunction) const
{
    const DWORD* pThunk = AtRva<DWORD>(library.rvaLookup, nFunction);
    if (!pThunk || *pThunk == 0)
        return false;
    pFunction->bByOrdinal = (*pThunk & IMAGE_ORDINAL_FLAG32) != 0;
    pFunction->wOrdinal = pFunction->bByOrdinal ? static_cast<WORD>(*pThunk & 0xffff) : 0;
    pFunction->szName = pFunction->bByOrdinal ? nullptr : TextAtRva(*pThunk + offsetof(IMAGE_IMPORT_BY_NAME, Name));
    return true;
}

template <class T>
const T* PeImage::At(ULONGLONG offset) const
{
    return offset <= m_cbFile && sizeof(T) <= m_cbFile - offset ? reinterpret_cast<const T*>(m_pbFile + offset)
                                                                 : nullptr;
}

// The file offset of an address in the loaded image, through the section that holds it.
bool PeImage::FileOffset(DWORD rva, ULONGLONG* pOffset) const
{
    for (WORD i = 0; i < m_cSections; ++i)
    {
        const IMAGE_SECTION_HEADER* pSection = At<IMAGE_SECTION_HEADER>(m_offSections + i * sizeof(IMAGE_SECTION_HEADER));
        if (!pSection)
            return false;
        if (rva >= pSection->VirtualAddress && rva - pSection->VirtualAddress < pSection->SizeOfRawData)
        {
            *pOffset = ULONGLONG(pSection->PointerToRawData) + (rva - pSection->VirtualAddress);
            return true;
        }
    }
    return false;
}

// The index-th T of an array at rva, read on from the array's place in the file.
template <class T>
const T* PeImage::AtRva(DWORD rva, ULONGLONG index) const
{
    ULONGLONG offset = 0;
    return FileOffset(rva, &offset) ? At<T>(offset + index * sizeof(T)) : nullptr;
}

// A text that ends within the file.
const char* PeImage::TextAtRva(DWORD rva) const
{
    ULONGLONG offset = 0;
    if (!FileOffset(rva, &offset) || offset >= m_cbFile)
        return nullptr;
    const char* szText = reinterpret_cast<const char*>(m_pbFile + offset);
    return memchr(szText, '\0', m_cbFile - offset) ? szText : nullptr;
}

// A directory of the 32-bit optional header, where the image has one.
const IMAGE_DATA_DIRECTORY* PeImage::Directory(int nEntry) const
{
    if (!m_pNt || m_pNt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
        static_cast<DWORD>(nEntry) >= m_pNt->OptionalHeader.NumberOfRvaAndSizes ||
        nEntry >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
        return nullptr;
    const IMAGE_DATA_DIRECTORY* pDirectory = &m_pNt->OptionalHeader.DataDirectory[nEntry];
    return pDirectory->VirtualAddress && pDirectory->Size ? pDirectory : nullptr;
}
