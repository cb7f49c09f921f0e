// Product registrations written straight into the installer's registry key, for the shapes that
// a real package never makes (no icon, no braces, one name twice, very long key names).
#pragma once

#include <windows.h>

#include <string>

namespace sweepkit_test
{

// One subkey under HKLM\SOFTWARE\Classes\Installer\Products, deleted at destruction. An empty
// value text leaves that value out.
class FakeRegistration
{
public:
    FakeRegistration(const std::wstring& subKeyName, const std::wstring& productName, const std::wstring& productIcon);
    ~FakeRegistration();
    FakeRegistration(const FakeRegistration&) = delete;
    FakeRegistration& operator=(const FakeRegistration&) = delete;

    bool Created() const { return m_bCreated; }
    const std::wstring& Name() const { return m_subKeyName; }

private:
    std::wstring m_subKeyName;
    bool m_bCreated = false;
};

// True when a subkey of that name is registered.
bool RegistrationExists(const std::wstring& subKeyName);

// The index of a subkey in the key's enumeration order, or -1.
int EnumerationIndex(const std::wstring& subKeyName);

} // namespace sweepkit_test
