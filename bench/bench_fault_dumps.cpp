// The cost of a fault's dump: an Invoke whose driver call faults (an access violation that the
// server's guard catches and answers with an error reply), timed on a local server that writes a
// dump of every fault into a folder of the benchmark's own, against a local server with dumps
// off (DumpCount 0). A local server reads its user's dump values once, at its start: the
// benchmark sets them for each of the two starts only, and puts the user's own values back at
// once after them, and at exit when a start fails.
#include "dump_folder.h"
#include "xedabench.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace xeda_bench
{
namespace
{

// What the guard's error reply says of a call that failed.
const char c_szFailedReply[] = "<boolVal val=\"false\" name=\"SUCCESS\"/>";

// One of the user's values as it was before the benchmark set it: absent, or its type and data.
struct SavedValue
{
    const char* szName;
    bool bPresent;
    DWORD dwType;
    std::vector<BYTE> abData;
};

SavedValue g_aSaved[] = {{c_szDumpFolderValue, false, 0, {}}, {c_szDumpCountValue, false, 0, {}}};
bool g_bChanged = false;     // the user's values are the benchmark's now
bool g_bMadeKey = false;     // the key did not exist before the benchmark made it

// Puts the user's values back as they were (and removes the key if the benchmark made it).
// Runs at exit too, so it reports nothing and never fails.
void RestoreUserValues()
{
    if (!g_bChanged)
        return;
    g_bChanged = false;
    RegistryKey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, c_szDumpKey, 0, KEY_SET_VALUE, key.Put()) != ERROR_SUCCESS)
        return;
    for (const SavedValue& saved : g_aSaved)
    {
        if (saved.bPresent)
            RegSetValueExA(key.Get(), saved.szName, 0, saved.dwType, saved.abData.data(),
                           static_cast<DWORD>(saved.abData.size()));
        else
            RegDeleteValueA(key.Get(), saved.szName);
    }
    key.Reset();
    if (g_bMadeKey)
        RegDeleteKeyA(HKEY_CURRENT_USER, c_szDumpKey);
}

void SaveUserValues()
{
    static bool s_bAtExit = false;
    if (!s_bAtExit)
        atexit(RestoreUserValues);
    s_bAtExit = true;
    RegistryKey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, c_szDumpKey, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
        key.Reset();
    for (SavedValue& saved : g_aSaved)
    {
        DWORD cbData = 0;
        saved.bPresent =
            key && RegQueryValueExA(key.Get(), saved.szName, nullptr, &saved.dwType, nullptr, &cbData) == ERROR_SUCCESS;
        saved.abData.assign(cbData, 0);
        if (saved.bPresent && cbData > 0 &&
            RegQueryValueExA(key.Get(), saved.szName, nullptr, &saved.dwType, saved.abData.data(), &cbData) !=
                ERROR_SUCCESS)
            Fail("cannot read the user's dump values");
    }
}

// Sets the user's values to szFolder and cMaxDumps, which the next local server reads at its start.
void SetUserValues(const char* szFolder, DWORD cMaxDumps)
{
    RegistryKey key;
    DWORD dwDisposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, c_szDumpKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Put(),
                        &dwDisposition) != ERROR_SUCCESS)
        Fail("cannot open the user's dump key");
    if (!g_bChanged)
        g_bMadeKey = dwDisposition == REG_CREATED_NEW_KEY;
    g_bChanged = true;
    if (RegSetValueExA(key.Get(), c_szDumpFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(szFolder),
                       static_cast<DWORD>(strlen(szFolder) + 1)) != ERROR_SUCCESS ||
        RegSetValueExA(key.Get(), c_szDumpCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cMaxDumps),
                       sizeof cMaxDumps) != ERROR_SUCCESS)
        Fail("cannot set the user's dump values");
}

// The dumps in the folder.
int CountDumps(const char* szFolder)
{
    char szPattern[MAX_PATH];
    snprintf(szPattern, sizeof szPattern, "%s\\%s", szFolder, c_szDumpPattern);
    WIN32_FIND_DATAA found;
    FindHandle search(FindFirstFileA(szPattern, &found));
    int cDumps = 0;
    if (search)
        do
            ++cDumps;
        while (FindNextFileA(search.Get(), &found));
    return cDumps;
}

} // namespace

void RunFaultDumps(const Options& options, Results& results)
{
    // The benchmark's own folder, beside its programs' folder in the build folder.
    char szFolder[MAX_PATH];
    snprintf(szFolder, sizeof szFolder, "%s", g_szBinDir);
    char* pSlash = strrchr(szFolder, '\\');
    if (!pSlash)
        Fail("cannot find the build folder");
    snprintf(pSlash, sizeof szFolder - static_cast<size_t>(pSlash - szFolder), "\\bench-dumps");
    // Dumps left behind by a run that was killed go (the limit 1 keeps none).
    RemoveOldestDumps(szFolder, 1);

    Server dumps;
    Server noDumps;
    SaveUserValues();
    // Room for every fault of a round and its warm-up; the folder is emptied between rounds.
    SetUserValues(szFolder, static_cast<DWORD>(options.nFaults + 2));
    StartXedasvr(dumps);
    SetUserValues(szFolder, 0);
    StartXedasvr(noDumps);
    RestoreUserValues();

    const PipeMessage init = MakeMessage("XEDA_Driver", "Init", "");
    const PipeMessage fault = MakeMessage("XEDA_Driver", "Invoke", "fault");
    const DWORD cbFault = XEDAPROTO_HEADER_BYTES + sizeof "fault";
    const std::vector<Server*> servers = {&dumps, &noDumps};
    for (Server* pServer : servers)
    {
        pServer->Connect();
        pServer->Transact(init, XEDAPROTO_HEADER_BYTES);
    }
    // The first fault of each is not counted: it makes the folder and runs the dump's code once.
    TimeRequestsInTurn(servers, fault, cbFault, 0, 1, c_szFailedReply);

    Figure figure = NewFigure("Guarded fault, dump written", "dumps off", 0);
    for (int nRound = 0; nRound < options.nRounds; ++nRound)
    {
        RemoveOldestDumps(szFolder, 1);
        // The servers take turns fault by fault, so that a drift of the machine's speed favours neither.
        std::vector<CallTimes> times = TimeRequestsInTurn(servers, fault, cbFault, 0, options.nFaults, c_szFailedReply);
        // Every fault of the one server wrote its dump, and none of the other's did.
        if (CountDumps(szFolder) != options.nFaults)
            Fail("the faults did not leave one dump each");
        AddRound(figure, times[0].dMean, times[1].dMean);
    }
    dumps.Stop(true);
    noDumps.Stop(true);
    RemoveOldestDumps(szFolder, 1);
    RemoveDirectoryA(szFolder);
    results.figures.push_back(figure);
}

} // namespace xeda_bench
