// A Windows image read as a file, none of its code run: its headers, the names it exports and
// the libraries and functions it imports, for the validator and for the client library's
// diagnosis of a driver that did not load. Every offset, address and count that the file gives
// is checked against the file's size, so that a truncated or hostile file is read no further
// than its end; the directories are those of a 32-bit image, read by a process of either width.
#pragma once

#include "handle_owner.h"

#include <windows.h>

// One entry of the import directory: a library, and the table of what is imported from it.
struct PeImportedLibrary
{
    const char* szName;
    DWORD rvaLookup; // one thunk a function, zero after the last
};

struct PeImportedFunction
{
    bool bByOrdinal;
    WORD wOrdinal;
    const char* szName; // null for an import by ordinal, or where the file does not hold the name
};

class PeImage
{
public:
    // Maps the file for reading and finds its headers; false when it cannot be opened or mapped.
    bool Read(const char* szPath);

    bool HasDosHeader() const;
    // The PE headers, read in the 32-bit layout; null when the file has none.
    const IMAGE_NT_HEADERS32* Headers() const { return m_pNt; }

    // The nth name of the export directory (from 0); null after the last one, or where the file
    // holds no more of them. A walk stops at the first null.
    const char* ExportedName(DWORD nName) const;
    // The nth library of the import directory (from 0); false at the directory's end, or where
    // the file holds no more of it. A walk stops at the first false.
    bool ImportedLibrary(DWORD nLibrary, PeImportedLibrary* pLibrary) const;
    // The nth function imported from a library; false after its last one, or where the file
    // holds no more of them.
    bool ImportedFunction(const PeImportedLibrary& library, DWORD nFunction, PeImportedFunction* pFunction) const;

private:
    template <class T>
    const T* At(ULONGLONG offset) const;
    bool FileOffset(DWORD rva, ULONGLONG* pOffset) const;
    template <class T>
    const T* AtRva(DWORD rva, ULONGLONG index = 0) const;
    const char* TextAtRva(DWORD rva) const;
    const IMAGE_DATA_DIRECTORY* Directory(int nEntry) const;

    MappedView m_view;
    const BYTE* m_pbFile = nullptr;
    size_t m_cbFile = 0;
    const IMAGE_NT_HEADERS32* m_pNt = nullptr;
    ULONGLONG m_offSections = 0;
    WORD m_cSections = 0;
};
