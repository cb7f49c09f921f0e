// Calls the sample driver through a local XEDASVR from C++: Init, an Invoke, an Invoke whose
// callback question this program answers, GetVersion, a tag's name and id, Shutdown.
//
//   example_cpp <folder>    the folder that holds XEDASVR.exe and XEDA_Sample.dll
#include "xedaclient.h"

#include <iostream>
#include <string>

namespace
{

// Prints the connection's last failure; 1 for the exit code.
int Failed(const xeda::Connection& connection, const char* szStep, int32_t nResult)
{
    std::cout << szStep << " failed: " << connection.ErrorText() << " (" << nResult << ": "
              << xeda_result_text(nResult) << ")\n";
    return 1;
}

int Session(xeda::Connection& connection, const std::string& folder)
{
    int32_t nResult = connection.SetServerPath(folder + "\\XEDASVR.exe");
    if (nResult != XEDA_OK)
        return Failed(connection, "the server path", nResult);
    if ((nResult = connection.OpenLocal("XEDA_Sample", folder, 14)) != XEDA_OK)
        return Failed(connection, "open", nResult);
    if ((nResult = connection.Init()) != XEDA_OK)
        return Failed(connection, "Init", nResult);
    std::cout << "Init: done\n";
    std::string result;
    if ((nResult = connection.Invoke("<Hello/>", result)) != XEDA_OK)
        return Failed(connection, "Invoke", nResult);
    std::cout << "Invoke: " << result << "\n";
    auto answer = [](const std::string& method, const std::string& text, std::string& answerText) {
        std::cout << "callback " << method << ": " << text << "\n";
        answerText = "Ada";
        return true;
    };
    if ((nResult = connection.Invoke("<Ask question=\"What is your name?\"/>", result, answer)) != XEDA_OK)
        return Failed(connection, "Invoke with a callback", nResult);
    std::cout << "Invoke with a callback: " << result << "\n";
    int32_t nVersion = 0;
    if ((nResult = connection.GetVersion(nVersion)) != XEDA_OK)
        return Failed(connection, "GetVersion", nResult);
    std::cout << "GetVersion: " << nVersion << "\n";
    std::string tagName;
    if ((nResult = connection.GetTagName(2, tagName)) != XEDA_OK)
        return Failed(connection, "GetTagNameByID", nResult);
    std::cout << "GetTagNameByID 2: " << tagName << "\n";
    int32_t nTagID = 0;
    if ((nResult = connection.GetTagId("stringVal", nTagID)) != XEDA_OK)
        return Failed(connection, "GetTagIDByName", nResult);
    std::cout << "GetTagIDByName stringVal: " << nTagID << "\n";
    if ((nResult = connection.Shutdown()) != XEDA_OK)
        return Failed(connection, "Shutdown", nResult);
    std::cout << "Shutdown: done\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cout << "usage: " << argv[0] << " <folder of XEDASVR.exe and XEDA_Sample.dll>\n";
        return 2;
    }
    xeda::Connection connection;
    if (connection.Created() != XEDA_OK)
        return 1;
    return Session(connection, argv[1]);
}
