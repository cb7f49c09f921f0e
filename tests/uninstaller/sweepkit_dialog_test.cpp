// The real Sweepkit.exe under Wine: its start-up check, its dialog as a person sees it, and its
// uninstall run against real MSI products that Wine's msiexec installed.
#include "handle_owner.h"
#include "registry_fixture.h"
#include "sweepkit_harness.h"

#include <gtest/gtest.h>

#include <commctrl.h>

namespace
{

using namespace sweepkit_test;

const DWORD kWindowTimeout = 60000;
const DWORD kRunTimeout = 240000;
const UINT kAnswerTimeout = 10000;  // for a message sent to the dialog

const wchar_t kIntroduction[] =
    L"安装过程将自动删除系统已经安装的程序，请按“开始”确认删除操作。为确保卸载成功，请先关闭所有应用程序。";

const TestProduct kSolo = {"solo", L"Sweepkit Solo", L"80BDF05A-3157-48B6-ADB2-ED6A1980ECD6"};
const TestProduct kPairA = {"pair_a", L"Sweepkit Pair A", L"2F44541A-B6BC-45B5-94BE-E5900CADA5B5"};
const TestProduct kPairB = {"pair_b", L"Sweepkit Pair B", L"31E78ACB-0B06-42C7-BCD0-B30EA3CB0645"};
const TestProduct kTrioA = {"trio_a", L"Sweepkit Trio A", L"CEA793DE-C01F-44BB-99D2-32A5A3DABE0F"};
const TestProduct kTrioB = {"trio_b", L"Sweepkit Trio B", L"5AC5C497-FFA4-47B6-9FAB-97214EAD219B"};
const TestProduct kTrioC = {"trio_c", L"Sweepkit Trio C", L"DF1AEA70-15B5-4359-9851-E3220E65A0C4"};
const TestProduct kTwinA = {"twin_a", L"Sweepkit Twin A", L"DC9E3F9A-CF38-4A1E-8CCE-9BCA8EAA0C4D"};
const TestProduct kTwinB = {"twin_b", L"Sweepkit Twin B", L"EA4322C5-2671-4506-A81E-ADE06EB1B21D"};
const TestProduct kStay = {"stay", L"Sweepkit Stay", L"82D17AF5-CD23-48EB-9A37-B7471D1E9CC7"};
const TestProduct kGuard = {"guard", L"Sweepkit Guard", L"BA2402F9-5A28-4962-BD58-B6087CEE4342"};

// Cases that end the program at once, before it takes any input.
struct QuietCase
{
    const char* pszLabel;
    bool bIni;
    int nCount;
    std::vector<std::wstring> names;
};

void PrintTo(const QuietCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class SweepkitQuietStart : public testing::TestWithParam<QuietCase>
{
};

TEST_P(SweepkitQuietStart, EndsWithoutAWord)
{
    const QuietCase& c = GetParam();
    SweepkitRun run(c.pszLabel);
    if (c.bIni)
        run.WriteProductIni(c.nCount, c.names);
    ASSERT_TRUE(run.Start());
    DWORD dwWait = WithinTestTime(kWindowTimeout);
    std::vector<std::wstring> captions = run.WatchWindowsUntilExit(dwWait);
    ASSERT_FALSE(run.Running()) << "Sweepkit did not end by itself within " << dwWait << " ms";
    // The dialog may flash up as it is created and ended at once; nothing else may show.
    for (const std::wstring& caption : captions)
        EXPECT_EQ(caption, L"卸载程序") << "a window other than the dialog was shown";
}

INSTANTIATE_TEST_SUITE_P(
    Sweepkit, SweepkitQuietStart,
    testing::Values(QuietCase{"no_ini", false, 0, {}},
                    QuietCase{"no_count", true, -1, {L"Sweepkit Stay"}},
                    QuietCase{"count_0", true, 0, {L"Sweepkit Stay"}},
                    QuietCase{"negative_count", true, -1, {}},
                    QuietCase{"none_installed", true, 2, {L"Sweepkit Never Installed", L"Sweepkit Nor This"}}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.pszLabel); });

// The dialog as it opens when a listed product is installed.
class SweepkitDialog : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnsureInstalled(kStay));
        m_run.WriteProductIni(1, {L"sweepkit stay"});
        ASSERT_TRUE(m_run.Start());
        ASSERT_TRUE(m_run.WaitForDialog(kWindowTimeout, m_hDlg));
    }
    void TearDown() override { EXPECT_TRUE(IsInstalled(kStay)) << "the product was removed"; }

    void ExpectWaiting()
    {
        EXPECT_EQ(WindowText(m_hDlg), L"卸载程序");
        EXPECT_EQ(ControlText(m_hDlg, 1001), kIntroduction);
        DWORD_PTR nPos = 99;
        ASSERT_TRUE(SendMessageTimeoutW(GetDlgItem(m_hDlg, 1002), PBM_GETPOS, 0, 0, SMTO_BLOCK, kAnswerTimeout, &nPos))
            << "the bar did not answer PBM_GETPOS within " << kAnswerTimeout << " ms";
        EXPECT_EQ(nPos, 0u);
    }

    SweepkitRun m_run{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    HWND m_hDlg = nullptr;
};

TEST_F(SweepkitDialog, ShowsTheIntroductionWithStartFocusedAndNoCloseBox)
{
    ExpectWaiting();
    EXPECT_EQ(ControlText(m_hDlg, IDOK), L"开始");
    EXPECT_EQ(ControlText(m_hDlg, IDCANCEL), L"取消");
    DWORD_PTR nDefault = 0;
    ASSERT_TRUE(SendMessageTimeoutW(m_hDlg, DM_GETDEFID, 0, 0, SMTO_BLOCK, kAnswerTimeout, &nDefault))
        << "the dialog did not answer DM_GETDEFID within " << kAnswerTimeout << " ms";
    EXPECT_EQ(LOWORD(nDefault), IDOK);
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(m_hDlg, nullptr), &info));
    EXPECT_EQ(info.hwndFocus, GetDlgItem(m_hDlg, IDOK));
    LONG style = GetWindowLongW(m_hDlg, GWL_STYLE);
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), WS_CAPTION);
    EXPECT_TRUE(GetWindowLongW(m_hDlg, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    wchar_t szClass[64] = {};
    GetClassNameW(GetDlgItem(m_hDlg, 1002), szClass, ARRAYSIZE(szClass));
    EXPECT_STREQ(szClass, L"msctls_progress32");

    // The screenshot is kept as an artefact of the run. On screen, the introduction is drawn and
    // the bar is empty.
    DWORD dwWait = WithinTestTime(kWindowTimeout);
    EXPECT_TRUE(WaitForDrawnText(GetDlgItem(m_hDlg, 1001), dwWait))
        << "the introduction was not drawn within " << dwWait << " ms";
    Observation seen = Observe(m_hDlg);
    EXPECT_TRUE(BarShows(seen, 0)) << Describe(seen);
    EXPECT_TRUE(SaveScreenshot(m_hDlg, ArtifactPath(L"sweepkit-dialog.bmp")));

    PressKey(m_hDlg, VK_ESCAPE);
    EXPECT_TRUE(m_run.WaitForExit(kWindowTimeout)) << "after Escape";
}

// Whatever Sweepkit loads by name once it runs comes from the system folder: a DLL left in its
// own folder is not found by its name, while the same file loads by its full path.
TEST_F(SweepkitDialog, LoadsNoLibraryByNameFromItsOwnFolder)
{
    ASSERT_TRUE(m_run.PlaceBeside("sweepkit_paint_probe.dll", L"sweepkit_planted.dll"));
    LoadProbe probe(m_hDlg);
    DWORD dwModule = 0;
    ASSERT_TRUE(probe.Load(L"sweepkit_planted.dll", dwModule));
    EXPECT_EQ(dwModule, 0u) << "found by its name in Sweepkit's folder";
    ASSERT_TRUE(probe.Load(m_run.Folder() + L"\\sweepkit_planted.dll", dwModule));
    EXPECT_NE(dwModule, 0u) << "the file does not load even by its full path";
    PressKey(m_hDlg, VK_ESCAPE);
    EXPECT_TRUE(m_run.WaitForExit(kWindowTimeout)) << "after Escape";
}

TEST_F(SweepkitDialog, CancelAndEscapeEndWithoutRemoving)
{
    ClickButton(m_hDlg, IDCANCEL);
    EXPECT_TRUE(m_run.WaitForExit(kWindowTimeout)) << "after 取消";

    SweepkitRun again("escape");
    again.WriteProductIni(1, {L"Sweepkit Stay"});
    ASSERT_TRUE(again.Start());
    HWND hDlg = nullptr;
    ASSERT_TRUE(again.WaitForDialog(kWindowTimeout, hDlg));
    PressKey(hDlg, VK_ESCAPE);
    EXPECT_TRUE(again.WaitForExit(kWindowTimeout)) << "after Escape";
}

TEST_F(SweepkitDialog, StartWithAnEmptyListShowsTheMessageAndKeepsWaiting)
{
    m_run.WriteProductIni(0, {L"Sweepkit Stay"});
    ClickButton(m_hDlg, IDOK);
    HWND hBox = nullptr;
    DWORD dwWait = WithinTestTime(kWindowTimeout);
    DWORD dwStart = GetTickCount();
    while (!hBox && GetTickCount() - dwStart < dwWait)
    {
        hBox = FindProcessWindow(m_run.Id(), L"信息");
        Sleep(20);
    }
    ASSERT_NE(hBox, nullptr) << "no message box appeared within " << dwWait << " ms";
    EXPECT_EQ(GetWindow(hBox, GW_OWNER), m_hDlg);
    EXPECT_EQ(ControlText(hBox, 0xFFFF), L"没有指定要卸载的产品，请检查配置文件是否正确。");
    int cButtons = 0;
    for (HWND hChild = GetWindow(hBox, GW_CHILD); hChild; hChild = GetWindow(hChild, GW_HWNDNEXT))
    {
        wchar_t szClass[16] = {};
        GetClassNameW(hChild, szClass, ARRAYSIZE(szClass));
        cButtons += IsWindowVisible(hChild) && lstrcmpiW(szClass, L"Button") == 0;
    }
    EXPECT_EQ(cButtons, 1);
    ClickButton(hBox, IDOK);
    dwWait = WithinTestTime(kWindowTimeout);
    dwStart = GetTickCount();
    while (IsWindow(hBox) && GetTickCount() - dwStart < dwWait)
        Sleep(20);
    ASSERT_FALSE(IsWindow(hBox)) << "the message box did not close within " << dwWait << " ms of its OK";

    ExpectWaiting();
    ASSERT_TRUE(m_run.Running());
    PressKey(m_hDlg, VK_ESCAPE);
    EXPECT_TRUE(m_run.WaitForExit(kWindowTimeout)) << "after Escape";
}

// An uninstall run: the products to install first, the names in "Product.ini", and what the
// dialog must show while each uninstall runs.
struct RunCase
{
    const char* pszLabel;
    std::vector<TestProduct> products;
    std::vector<std::wstring> names;
    std::vector<std::pair<std::wstring, int>> steps;
    bool bEnter;
};

void PrintTo(const RunCase& c, std::ostream* pOut)
{
    *pOut << c.pszLabel;
}

class SweepkitUninstall : public testing::TestWithParam<RunCase>
{
};

TEST_P(SweepkitUninstall, RemovesEachInstalledProductAsTheBarAdvances)
{
    const RunCase& c = GetParam();
    for (const TestProduct& product : c.products)
        ASSERT_TRUE(EnsureInstalled(product));
    // Registrations that no package makes: a code without braces, and one with switches in it.
    FakeRegistration noBraces(L"5EEC0DE00000000000000000000000A1", L"Sweepkit Fake No Braces", L"C:\\icons\\app.ico");
    FakeRegistration switches(L"5EEC0DE00000000000000000000000A2", L"Sweepkit Fake Switches",
                              L"C:\\x\\{0 /i C:\\evil.msi /qn}\\app.ico");
    ASSERT_TRUE(noBraces.Created() && switches.Created());

    SweepkitRun run(c.pszLabel);
    // A program named like the installer's tool beside Sweepkit.exe must never run.
    ASSERT_TRUE(run.PlaceBeside("sweepkit_planted_msiexec.exe", L"msiexec.exe"));
    run.WriteProductIni(static_cast<int>(c.names.size()), c.names);
    ASSERT_TRUE(run.Start());
    HWND hDlg = nullptr;
    ASSERT_TRUE(run.WaitForDialog(kWindowTimeout, hDlg));
    DWORD_PTR nPos = 99;
    ASSERT_TRUE(SendMessageTimeoutW(GetDlgItem(hDlg, 1002), PBM_GETPOS, 0, 0, SMTO_BLOCK, kAnswerTimeout, &nPos))
        << "the bar did not answer PBM_GETPOS within " << kAnswerTimeout << " ms";
    EXPECT_EQ(nPos, 0u);
    // The run blocks the dialog's thread, so what its windows show is read on that thread.
    PaintProbe probe(hDlg);
    Observation waiting;
    ASSERT_NE(probe.Latest(waiting), 0) << "no reading of the waiting dialog: " << probe.Failure();
    EXPECT_EQ(waiting.status, kIntroduction);
    EXPECT_TRUE(BarShows(waiting, 0)) << Describe(waiting);

    if (c.bEnter)
        PressKey(hDlg, VK_RETURN);
    else
        ClickButton(hDlg, IDOK);
    Observation completion;
    DWORD dwWait = WithinTestTime(kRunTimeout);
    std::vector<Observation> steps = run.ObserveRunUntilExit(probe, dwWait, completion);
    ASSERT_FALSE(run.Running()) << "the run did not end within " << dwWait << " ms";

    std::string seen;
    for (const Observation& step : steps)
        seen += "[" + Describe(step) + "] ";
    ASSERT_EQ(steps.size(), c.steps.size()) << "uninstall processes started: " << seen;
    for (size_t i = 0; i < steps.size(); ++i)
    {
        EXPECT_EQ(steps[i].status, L"正在卸载:" + c.steps[i].first) << "step " << i;
        EXPECT_TRUE(BarShows(steps[i], c.steps[i].second))
            << "step " << i << " should show " << c.steps[i].second << ": " << Describe(steps[i]);
    }
    EXPECT_EQ(completion.caption, L"卸载完成");
    EXPECT_EQ(completion.status, L"卸载完成");
    EXPECT_TRUE(BarShows(completion, 100)) << Describe(completion);

    for (const TestProduct& product : c.products)
        EXPECT_FALSE(IsInstalled(product)) << product.pszKey << " is still installed";
    EXPECT_TRUE(RegistrationExists(noBraces.Name()) && RegistrationExists(switches.Name()));
    EXPECT_EQ(GetFileAttributesW((run.Folder() + L"\\planted-ran.txt").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the msiexec.exe beside Sweepkit.exe ran";
}

INSTANTIATE_TEST_SUITE_P(
    Sweepkit, SweepkitUninstall,
    testing::Values(
        RunCase{"one", {kSolo}, {L"Sweepkit Solo"}, {{L"Sweepkit Solo", 100}}, false},
        RunCase{"two_by_enter", {kPairA, kPairB}, {L"Sweepkit Pair A", L"Sweepkit Pair B"},
                {{L"Sweepkit Pair A", 50}, {L"Sweepkit Pair B", 100}}, true},
        RunCase{"three", {kTrioA, kTrioB, kTrioC}, {L"Sweepkit Trio A", L"Sweepkit Trio B", L"Sweepkit Trio C"},
                {{L"Sweepkit Trio A", 33}, {L"Sweepkit Trio B", 66}, {L"Sweepkit Trio C", 100}}, false},
        // The second entry of a name is no longer found once its first entry removed it.
        RunCase{"duplicate", {kTwinA, kTwinB}, {L"sweepkit twin a", L"Sweepkit Twin A", L"Sweepkit Twin B"},
                {{L"sweepkit twin a", 33}, {L"Sweepkit Twin B", 66}}, false},
        // Codes that are no product GUID start nothing, yet count in the positions.
        RunCase{"skipped_codes", {kGuard}, {L"Sweepkit Fake No Braces", L"Sweepkit Fake Switches", L"Sweepkit Guard"},
                {{L"Sweepkit Guard", 100}}, false}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.pszLabel); });

} // namespace
