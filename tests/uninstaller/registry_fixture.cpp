/*
 * Plants, finds and deletes subkeys of the installer's product key under HKEY_LOCAL_MACHINE. A
 * FakeRegistration writes its subkey when constructed and deletes it when destroyed, while the two
 * free functions only read, so they also serve for products that a real package registered.
 */
#include "registry_fixture.h"

#include "handle_owner.h"

namespace sweepkit_test
{

namespace
{

const wchar_t kProducts[] = L"SOFTWARE\\Classes\\Installer\\Products";

// A key under HKEY_LOCAL_MACHINE, or no key when it cannot be opened.
RegistryKey OpenKey(const std::wstring& path, REGSAM sam = KEY_READ)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &hKey) != ERROR_SUCCESS)
        hKey = nullptr;
    return RegistryKey(hKey);
}

bool SetText(HKEY hKey, const wchar_t* pszValue, const std::wstring& text)
{
    // The byte count includes the terminating null: "ab" is stored as 6 bytes.
    return RegSetValueExW(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

} // namespace

FakeRegistration::FakeRegistration(const std::wstring& subKeyName, const std::wstring& productName,
                                   const std::wstring& productIcon)
    : m_subKeyName(subKeyName)
{
    RegistryKey key;
    std::wstring path = std::wstring(kProducts) + L"\\" + subKeyName;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Put(), nullptr) !=
        ERROR_SUCCESS)
        return;
    // An empty text counts as success and its value is not written.
    m_bCreated = (productName.empty() || SetText(key.Get(), L"ProductName", productName)) &&
                 (productIcon.empty() || SetText(key.Get(), L"ProductIcon", productIcon));
}

// The subkey is deleted whatever Created() says, since a failed value write leaves the key behind.
// The name must therefore be one that no real product uses.
FakeRegistration::~FakeRegistration()
{
    RegistryKey products = OpenKey(kProducts, KEY_ALL_ACCESS);
    if (products.Get())
        RegDeleteKeyW(products.Get(), m_subKeyName.c_str());
}

bool RegistrationExists(const std::wstring& subKeyName)
{
    RegistryKey key = OpenKey(std::wstring(kProducts) + L"\\" + subKeyName);
    return key.Get() != nullptr;
}

int EnumerationIndex(const std::wstring& subKeyName)
{
    RegistryKey products = OpenKey(kProducts);
    wchar_t szName[256];
    for (DWORD i = 0;; ++i)
    {
        // The call replaces the buffer size with the length of the name found, so it is set again
        // for each index.
        DWORD cchName = ARRAYSIZE(szName);
        LSTATUS status = RegEnumKeyExW(products.Get(), i, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS || !products.Get())
            return -1;
        // This comparison heeds case, while RegistrationExists leaves the match to the registry,
        // which ignores it.
        if (status == ERROR_SUCCESS && subKeyName == szName)
            return static_cast<int>(i);
    }
}

} // namespace sweepkit_test
