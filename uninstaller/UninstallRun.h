// Running the installer's command-line tool for one product, and the form of its command line.
#pragma once

#include <string>

// Runs the command line with a hidden window and returns when the process has ended, or at
// once when it cannot be started.
void RunAndWait(wchar_t* pszCommandLine);

// The full path of a file in the system folder; empty when the folder cannot be had.
std::wstring SystemFilePath(const wchar_t* pszName);

// A product GUID without braces: 8-4-4-4-12 hex digits.
bool IsProductCodeForm(const std::wstring& code);

// The silent uninstall of one product, by the tool's full path in the system folder so that
// no program beside ours can stand in for it; empty when the code is not a product GUID, so
// that registry text never adds switches of its own.
std::wstring UninstallCommandLine(const std::wstring& productCode);
