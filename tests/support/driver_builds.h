// The builds of the test driver that the tests of the driver boundary run against: one built
// by our compiler, and one built in MSVC mode, the ABI of the drivers the server loads in the
// field (name decoration, thiscall, vtables, C++ exceptions of the platform's compiler).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace xeda_test
{

struct DriverBuild
{
    const char* szLabel; // part of the test's name
    const char* szLibrary;
};

inline const DriverBuild c_aTestDriverBuilds[] = {
    {"gxx", "XEDA_TestDriver"},
    {"msvc", "XEDA_TestDriver_msvc"},
};

inline void PrintTo(const DriverBuild& build, std::ostream* pStream)
{
    *pStream << build.szLibrary;
}

inline std::string DriverBuildName(const ::testing::TestParamInfo<DriverBuild>& info)
{
    return info.param.szLabel;
}

} // namespace xeda_test
