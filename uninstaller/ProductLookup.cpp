// Reads the product list from the profile file and looks products up in the installer's
// per-machine registrations. Every failure gives an empty list or an empty code.
#include "ProductLookup.h"

#include "handle_owner.h"

#include <windows.h>

#include <strsafe.h>

namespace
{

const wchar_t kProductsKey[] = L"SOFTWARE\\Classes\\Installer\\Products";
const wchar_t kSection[] = L"general";

// A value's text as far as the first null, never past the 260-character buffer; empty when
// the value is missing or does not fit. Configured names are never empty, so an empty text
// matches none of them.
std::wstring ReadText(HKEY hKey, const wchar_t* pszValue)
{
    wchar_t szText[260] = {};
    DWORD cbText = sizeof szText;
    if (RegQueryValueExW(hKey, pszValue, nullptr, nullptr, reinterpret_cast<BYTE*>(szText), &cbText) != ERROR_SUCCESS)
        return std::wstring();
    return std::wstring(szText, wcsnlen(szText, ARRAYSIZE(szText)));
}

} // namespace

std::wstring GetModuleDirectory()
{
    wchar_t szPath[260] = {};
    GetModuleFileNameW(nullptr, szPath, 260);
    std::wstring path = szPath;
    size_t nSlash = path.rfind(L'\\');
    return nSlash == std::wstring::npos ? path : path.substr(0, nSlash + 1);
}

void LoadProductList(ProductList& list)
{
    LoadProductListFrom(GetModuleDirectory() + L"Product.ini", list);
}

void LoadProductListFrom(const std::wstring& iniPath, ProductList& list)
{
    int nCount = static_cast<int>(GetPrivateProfileIntW(kSection, L"count", 0, iniPath.c_str()));
    for (int i = 0; i < nCount; ++i)
    {
        wchar_t szKey[32] = {};
        StringCchPrintfW(szKey, ARRAYSIZE(szKey), L"Product%d", i);
        wchar_t szName[200] = {};
        GetPrivateProfileStringW(kSection, szKey, L"", szName, ARRAYSIZE(szName), iniPath.c_str());
        if (szName[0])
            list.push_back(szName);
    }
}

bool ProductNamesMatch(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

std::wstring ExtractProductCode(const std::wstring& iconPath)
{
    std::wstring code = iconPath;
    size_t nOpen = code.find(L'{');
    if (nOpen != std::wstring::npos)
        code.erase(0, nOpen + 1);
    size_t nClose = code.find(L'}');
    if (nClose != std::wstring::npos)
        code.resize(nClose);
    return code;
}

std::wstring FindProductCode(const std::wstring& productName)
{
    // Full access, as the installer's own tools ask for it: a process that may not remove
    // products sees none.
    RegistryKey products;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductsKey, 0, KEY_ALL_ACCESS, products.Put()) != ERROR_SUCCESS)
        return std::wstring();
    DWORD cSubKeys = 0;
    RegQueryInfoKeyW(products.Get(), nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    for (DWORD i = 0; i < cSubKeys; ++i)
    {
        wchar_t szName[255] = {};
        DWORD cchName = ARRAYSIZE(szName);
        if (RegEnumKeyExW(products.Get(), i, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        wchar_t szPath[ARRAYSIZE(kProductsKey) + 1 + ARRAYSIZE(szName)] = {};
        StringCchPrintfW(szPath, ARRAYSIZE(szPath), L"%ls\\%ls", kProductsKey, szName);
        RegistryKey product;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_QUERY_VALUE, product.Put()) != ERROR_SUCCESS)
            continue;
        if (!ProductNamesMatch(ReadText(product.Get(), L"ProductName"), productName))
            continue;
        // The first product of that name decides, even when it has no icon to name its code.
        return ExtractProductCode(ReadText(product.Get(), L"ProductIcon"));
    }
    return std::wstring();
}
