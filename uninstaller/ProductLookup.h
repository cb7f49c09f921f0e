// The configured product names ("Product.ini" beside the program) and the installer's
// registrations of the products that bear them. Nothing is cached: every call reads afresh.
#pragma once

#include <string>
#include <vector>

// Product names in the order of their keys in the file; no empty entries.
typedef std::vector<std::wstring> ProductList;

// The folder of the program's own executable, with its trailing backslash.
std::wstring GetModuleDirectory();

// Appends the names that "Product.ini" beside the program configures.
void LoadProductList(ProductList& list);
// The same for a named profile file.
void LoadProductListFrom(const std::wstring& iniPath, ProductList& list);

// The product code of the installed product with this display name; empty when none is
// installed or no code can be read.
std::wstring FindProductCode(const std::wstring& productName);

// The text between the first "{" and the next "}" of a "ProductIcon" path.
std::wstring ExtractProductCode(const std::wstring& iconPath);

// Equal texts, where only the ASCII letters may differ in case.
bool ProductNamesMatch(const std::wstring& a, const std::wstring& b);
