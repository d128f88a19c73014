// The worker's run time against a scripted register service and a recording
// sender: merge, template expansion, dispatch, sending rules and repeats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ctime>
#include <regex>
#include <thread>

#include "CExprUtil.h"
#include "CWorkThread.h"
#include "FakeRegisterService.h"
#include "WorkerFixture.h"
#include "TestSupport.h"
#include "sorbit_log.h"

using namespace velmora::alarm_manager;
using fakerms::stDeliver;
using fakerms::stTimeout;
using amtest::WorkerTest;

namespace {

std::vector<unsigned char> vecValues(std::initializer_list<uint16_t> lstValues)
{
    std::vector<unsigned char> vecBytes;
    for (uint16_t usValue : lstValues) {
        unsigned char auc[2];
        memcpy(auc, &usValue, 2);
        vecBytes.push_back(auc[0]);
        vecBytes.push_back(auc[1]);
    }
    return vecBytes;
}

TEST_F(WorkerTest, MergeCollectsConditionsOfChangedRegisters)
{
    stAddAlarm(0, "a", "{$10}+{$20}>0", 0, 1);
    stAddAlarm(3, "b", "{$20}>0", 0, 1);
    std::set<unsigned int> setIndex;

    struct Case {
        std::vector<unsigned short> vecAddr;
        std::vector<unsigned char> vecBytes;
        std::set<unsigned int> setExpected;
        int iValue10;
        int iValue20;
    } aCases[] = {
        {{10, 20}, vecValues({1, 2}), {0, 3}, 1, 2},
        {{10, 20}, vecValues({1, 2}), {}, 1, 2},       // same values again
        {{10}, vecValues({5}), {0}, 5, 2},             // only 10 changed
        {{20, 20}, vecValues({7, 7}), {0, 3}, 5, 7},   // second occurrence compares with the first
        {{99, 10}, vecValues({1, 6}), {0}, 6, 7},      // unknown address skipped, rest merged
        {{10}, vecValues({65535}), {0}, 65535, 7},     // full unsigned 16-bit range
    };
    for (const Case& c : aCases) {
        std::vector<unsigned short> vecAddr(c.vecAddr);
        std::vector<unsigned char> vecBytes(c.vecBytes);
        setIndex = {42};
        EXPECT_EQ(m_poWorker->m_iGetCalcExprIndex(vecAddr.data(), vecBytes.data(),
                                                static_cast<unsigned short>(vecAddr.size()), setIndex),
                  0);
        EXPECT_EQ(setIndex, c.setExpected);
        EXPECT_EQ(mapReg()[10].m_iRegValue, c.iValue10);
        EXPECT_EQ(mapReg()[20].m_iRegValue, c.iValue20);
    }
}

TEST_F(WorkerTest, MergeValueIsLowByteFirstOnLittleEndianHost)
{
    const uint16_t usProbe = 1;
    if (*reinterpret_cast<const unsigned char*>(&usProbe) != 1) {
        GTEST_SKIP() << "big-endian host";
    }
    stAddAlarm(0, "a", "{$1}>0", 0, 1);
    unsigned short usAddr = 1;
    unsigned char aucBytes[2] = {0x05, 0x02};
    std::set<unsigned int> setIndex;
    ASSERT_EQ(m_poWorker->m_iGetCalcExprIndex(&usAddr, aucBytes, 1, setIndex), 0);
    EXPECT_EQ(mapReg()[1].m_iRegValue, 0x0205);
}

TEST_F(WorkerTest, MergeRejectsAndLogs)
{
    stAddAlarm(0, "a", "{$1}>0", 0, 1);
    unsigned short usAddr = 99;
    unsigned char aucBytes[2] = {1, 0};
    std::set<unsigned int> setIndex = {7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_poWorker->m_iGetCalcExprIndex(&usAddr, aucBytes, 0, setIndex), 20014);
    EXPECT_TRUE(setIndex.empty());
    setIndex = {7};
    EXPECT_EQ(m_poWorker->m_iGetCalcExprIndex(nullptr, aucBytes, 1, setIndex), 20014);
    EXPECT_TRUE(setIndex.empty());
    EXPECT_EQ(m_poWorker->m_iGetCalcExprIndex(&usAddr, aucBytes, 1, setIndex), 0);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(amtest::uCount(strErr, "[EError] ALARM_MANAGER CWorkThreadCycle.cpp:"), 3u) << strErr;
    EXPECT_EQ(amtest::uCount(strErr, "invalid parameters\n"), 2u);
    EXPECT_EQ(amtest::uCount(strErr, "fail to find register addr(99) in map\n"), 1u);
}

std::string strLocalDate(const struct tm& stTm)
{
    char acBuf[32];
    snprintf(acBuf, sizeof(acBuf), "%d/%02d/%02d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday);
    return acBuf;
}

TEST_F(WorkerTest, ComposeExpandsTemplates)
{
    fakerms::vSetRegister(40001, 517);
    fakerms::vSetRegister(12, 3);
    fakerms::vSetRegister(4464, 44);
    fakerms::vSetRegister(0, 9);
    fakerms::vSetRegister(65535, 65535);
    const std::string str479(479, 'x');
    struct Case {
        std::string strTemplate;
        int iResult;
        std::string strExpected;  // regex for the message, or the log text on failure
    } aCases[] = {
        {"plain text, no braces", 0, "plain text, no braces"},
        {"Level {$40001} at {Date} {Time}", 0, R"(Level 517 at \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"},
        {"T={$1", 0, R"(T=\{\$1)"},
        {"50%} ok", 0, R"(50%\} ok)"},
        {"{$}|{$12ab}|{$70000}|{$ 12}|{$-1}", 0, R"(9\|3\|44\|3\|65535)"},
        {"{$4294967296}", 0, "65535"},  // saturates like the 32-bit target
        {str479, 0, str479},
        {"{date}", 20014, "un-support alarm variable (date)"},
        {"{}", 20014, "un-support alarm variable ()"},
        {"{{Date}}", 20014, "un-support alarm variable ({Date)"},
        {"a}b{Date}", 20014, "un-support alarm variable ()"},
        {std::string(469, 'y') + "{Date}", 0, std::string(469, 'y') + R"(\d{4}/\d{2}/\d{2})"},  // 479
        {std::string(470, 'y') + "{Date}", 20014, "alarm content length > 480"},  // 480 after a value
        {"{Date}" + std::string(473, 'z'), 20014, "alarm content length > 480"},  // 483 after the tail
    };
    for (const Case& c : aCases) {
        _SAlarmInfo stAlarm;
        vCopyField(stAlarm.m_szContent, c.strTemplate.c_str());
        std::string strContent = "stale";
        testing::internal::CaptureStderr();
        int iResult = CWorkThread::m_iComposeContent(stAlarm, strContent, fakerms::oEnv());
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iResult, c.iResult) << c.strTemplate;
        if (c.iResult == 0) {
            EXPECT_TRUE(std::regex_match(strContent, std::regex(c.strExpected))) << strContent;
        } else {
            EXPECT_NE(strErr.find("[EError] ALARM_MANAGER CWorkThreadDispatch.cpp:"), std::string::npos) << strErr;
            EXPECT_NE(strErr.find(c.strExpected + "\n"), std::string::npos) << strErr;
        }
    }
}

// The fake world whose wall clock is a second further on at each reading.
class CWallTicks : public CAlarmEnvWrapper {
public:
    using CAlarmEnvWrapper::CAlarmEnvWrapper;

    int64_t tWallNow() override { return CAlarmEnvWrapper::tWallNow() + 1000000 * m_llReads++; }

private:
    int64_t m_llReads = 0;
};

TEST_F(WorkerTest, ComposeUsesOneInstantAndLocalDate)
{
    // One second before local midnight, and a clock that moves a second at
    // every reading: a message that read it twice would mix two days.
    time_t tNow = static_cast<time_t>(fakerms::llWallSeconds());
    struct tm stTm;
    localtime_r(&tNow, &stTm);
    stTm.tm_hour = 23;
    stTm.tm_min = 59;
    stTm.tm_sec = 59;
    time_t tEve = mktime(&stTm);
    fakerms::vStepWallSeconds(tEve);
    CWallTicks oEnv(fakerms::oEnv());
    _SAlarmInfo stAlarm;
    vCopyField(stAlarm.m_szContent, "{Date} {Time}|{Time}|{Date}");
    std::string strContent;
    ASSERT_EQ(CWorkThread::m_iComposeContent(stAlarm, strContent, oEnv), 0);
    EXPECT_EQ(strContent, strLocalDate(stTm) + " 23:59:59|23:59:59|" + strLocalDate(stTm));
}

TEST_F(WorkerTest, RegisterReadFailureShowsLastKnownValueOrMark)
{
    fakerms::vSetRegister(7, 77);
    fakerms::vSetRegister(8, 88);
    _SAlarmInfo stAlarm;
    vCopyField(stAlarm.m_szContent, "v={$7} w={$8}");
    stAlarm.m_setPhoneNumber = {"5550100"};
    mapReg()[7].m_iRegValue = 70;  // watched by the worker, last seen 70

    struct Case {
        int iFailReads;
        const char* pcSent;
    } aCases[] = {
        {0, "AT+ALARMSMS 5550100 v=77 w=88"},
        {-1, "AT+ALARMSMS 5550100 v=70 w=?"},  // never an invented 0
    };
    for (const Case& c : aCases) {
        fakerms::vFailReads(c.iFailReads);
        EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stAlarm), 0);
        EXPECT_EQ(vecSent().back(), c.pcSent);
    }
    std::string strContent;
    ASSERT_EQ(CWorkThread::m_iComposeContent(stAlarm, strContent, fakerms::oEnv()), 0);
    EXPECT_EQ(strContent, "v=? w=?");  // no table of known values: both unknown
}

TEST_F(WorkerTest, CallbackSendsOncePerPhoneInStringOrderAndTraces)
{
    _SAlarmInfo stAlarm;
    vCopyField(stAlarm.m_szName, "Pump");
    vCopyField(stAlarm.m_szDescription, "desc");
    vCopyField(stAlarm.m_szCondition, "{$1}>0");
    vCopyField(stAlarm.m_szContent, "level high");
    stAlarm.m_uiInterval = 300;
    stAlarm.m_uiMaxRetryTimes = 2;
    stAlarm.m_setPhoneNumber = {"20", "100", "+100", "0049"};
    stAlarm.m_setEmail = {"ops@example.org"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stAlarm), 0);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vecSent(), (std::vector<std::string>{"AT+ALARMSMS +100 level high", "AT+ALARMSMS 0049 level high",
                                                   "AT+ALARMSMS 100 level high", "AT+ALARMSMS 20 level high"}));
    const char* apcTrace[] = {"alarm event trigger, alarm event info as below\n", "alarm event name : Pump\n",
                              "alarm event description : desc\n", "alarm event condition : {$1}>0\n",
                              "alarm event interval : 300\n", "alarm event max retry time : 2\n",
                              "alarm event content : level high\n", "alarm event phone number : +100\n",
                              "alarm event phone number : 0049\n", "alarm event phone number : 100\n",
                              "alarm event phone number : 20\n"};
    size_t uPos = 0;
    for (const char* pcLine : apcTrace) {
        size_t uFound = strErr.find(std::string("[ETrace] ALARM_MANAGER CWorkThreadDispatch.cpp:"), uPos);
        ASSERT_NE(uFound, std::string::npos) << pcLine;
        uFound = strErr.find(pcLine, uFound);
        ASSERT_NE(uFound, std::string::npos) << pcLine << "\n" << strErr;
        uPos = uFound;
    }
    EXPECT_EQ(strErr.find("ops@example.org"), std::string::npos);
}

TEST_F(WorkerTest, CallbackWithoutPhoneOrWithBadTemplate)
{
    _SAlarmInfo stMailOnly;
    vCopyField(stMailOnly.m_szContent, "x");
    stMailOnly.m_setEmail = {"ops@example.org"};
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stMailOnly), 0);

    _SAlarmInfo stBad;
    vCopyField(stBad.m_szContent, "{Level}");
    stBad.m_setPhoneNumber = {"5550100"};
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stBad), 20014);
    EXPECT_TRUE(vecSent().empty());
}

TEST_F(WorkerTest, SenderGetsMessageLiterallyWithoutShell)
{
    const std::string strMessage = "a\"b' $(touch " + m_oDir.sFile("p1") + ") `touch " + m_oDir.sFile("p2") +
                                   "`; touch " + m_oDir.sFile("p3") + " $HOME \\n";
    _SAlarmInfo stAlarm;
    vCopyField(stAlarm.m_szContent, strMessage.c_str());
    stAlarm.m_setPhoneNumber = {"555;touch " + m_oDir.sFile("p4")};
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stAlarm), 0);
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 555;touch " + m_oDir.sFile("p4") + " " + strMessage});
    for (const char* pcName : {"p1", "p2", "p3", "p4"}) {
        struct stat stInfo;
        EXPECT_NE(stat(m_oDir.sFile(pcName).c_str(), &stInfo), 0) << pcName;
    }
    // The message is no longer bound by a fixed command buffer.
    std::string strLong(479, 'L');
    vCopyField(stAlarm.m_szContent, strLong.c_str());
    stAlarm.m_setPhoneNumber = {"12345678901234567890"};
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stAlarm), 0);
    EXPECT_EQ(vecSent().back(), "AT+ALARMSMS 12345678901234567890 " + strLong);
}

TEST_F(WorkerTest, MissingSenderStillCountsAsSent)
{
    setenv("ALARM_MANAGER_SENDER", m_oDir.sFile("no-such-sender").c_str(), 1);
    _SAlarmInfo stAlarm;
    vCopyField(stAlarm.m_szContent, "x");
    stAlarm.m_setPhoneNumber = {"1", "2"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(m_poWorker->m_iAlarmEventTriggerCallback(stAlarm), 0);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(amtest::uCount(strErr, "fail to run alarm sender"), 2u) << strErr;
}

// Sending rules over whole runs of the cycle. Each scenario: one alarm, the
// register values at start, the script of deliveries, the expected sends.
struct RuleCase {
    const char* pcName;
    const char* pcCondition;
    unsigned int uiInterval;
    unsigned int uiMaxRetry;
    std::vector<std::pair<uint16_t, uint16_t> > vecInitial;
    std::vector<fakerms::Step> vecSteps;
    size_t uExpectedSends;
};

TEST_F(WorkerTest, SendingRules)
{
    const RuleCase aCases[] = {
        // Compound, true at start: sent in the first cycle, repeated by the
        // resend pass up to N, reset by a false evaluation, sent again.
        {"compound", "{$1}>5", 0, 2, {{1, 10}},
         {stTimeout(), stTimeout(), stDeliver({{1, 3}}), stDeliver({{1, 7}})}, 3},
        // Three true changes within the limit: three sends, no repeat after.
        {"changes", "{$1}>5", 600, 3, {}, {stDeliver({{1, 6}}), stDeliver({{1, 7}}), stDeliver({{1, 8}}),
                                          stDeliver({{1, 9}}), stTimeout()}, 3},
        // N = 0: once per episode, no repeats.
        {"n0", "{$1}>5", 0, 0, {}, {stDeliver({{1, 6}}), stTimeout(), stDeliver({{1, 7}}), stDeliver({{1, 1}}),
                                    stDeliver({{1, 9}})}, 2},
        // Registers all 0 at start: not evaluated until one changes.
        {"zero-start", "{$1}==0", 0, 1, {}, {stTimeout(), stDeliver({{1, 4}}), stDeliver({{1, 0}})}, 1},
        // Single variable, N = 0 and I = 0: every change, never the first read.
        {"change-any", "{$2}", 0, 0, {{2, 5}}, {stDeliver({{2, 6}}), stDeliver({{2, 0}}), stTimeout()}, 2},
        // Single variable, N = 0 and I = 60: never.
        {"change-never", "{$2}", 60, 0, {{2, 5}}, {stDeliver({{2, 6}}), stDeliver({{2, 7}})}, 0},
        // Single variable, N = 2: two sends in all, the count is never reset.
        {"change-limit", "{$2}", 3600, 2, {}, {stDeliver({{2, 6}}), stDeliver({{2, 0}}), stDeliver({{2, 1}})}, 2},
        // A failed evaluation neither resets nor sends.
        {"div0", "10/{$3}>1", 0, 1, {{3, 2}}, {stDeliver({{3, 0}}), stDeliver({{3, 1}})}, 1},
        // A delivery with no register is rejected: nothing evaluated.
        {"empty", "{$1}>5", 0, 1, {}, {fakerms::stEmptyDelivery(), stDeliver({{1, 9}})}, 1},
    };
    for (const RuleCase& c : aCases) {
        SCOPED_TRACE(c.pcName);
        fakerms::vReset();
        unlink(m_strSentLog.c_str());
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        stAddAlarm(0, c.pcName, c.pcCondition, c.uiInterval, c.uiMaxRetry);
        for (const auto& prInit : c.vecInitial) {
            fakerms::vSetRegister(prInit.first, prInit.second);
        }
        testing::internal::CaptureStderr();
        vRun(c.vecSteps);
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vecSent().size(), c.uExpectedSends) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, "has sent times("), c.uExpectedSends);
        EXPECT_EQ(fakerms::iReads(), 1);
        EXPECT_EQ(fakerms::iOpenHandles(), 0);
    }
}

TEST_F(WorkerTest, SendIsRecordedInMemoryStoreAndLog)
{
    std::vector<unsigned char> vecStore(43204, 0);
    oStore().m_vUseImage(vecStore.data());
    stAddAlarm(0, "other", "{$9}>0", 0, 1);
    _SExprInfo& stExpr = stAddAlarm(4, "Tank", "{$1}>5", 60, 3);
    const unsigned long long ullStart = static_cast<unsigned long long>(fakerms::llWallSeconds());
    stExpr.m_uiSentTimes = 1;  // restored history, last send two minutes ago
    stExpr.m_ullLastSendTime = ullStart - 120;
    testing::internal::CaptureStderr();
    vRun({stTimeout()});
    std::string strErr = testing::internal::GetCapturedStderr();
    ASSERT_EQ(vecSent().size(), 1u) << strErr;
    EXPECT_EQ(stExpr.m_uiSentTimes, 2u);
    EXPECT_EQ(stExpr.m_ullLastSendTime, ullStart + SUBSCRIBE_WAIT_LIMIT / 1000);  // stamped after the wait
    // Slot 1 (the second alarm in index order): count at 208, time at 200.
    const unsigned char* pucSlot = vecStore.data() + 4 + 216 * 1;
    uint32_t uiStored = 0;
    uint64_t ullStored = 0;
    memcpy(&uiStored, pucSlot + 208, 4);
    memcpy(&ullStored, pucSlot + 200, 8);
    EXPECT_EQ(uiStored, 2u);
    EXPECT_EQ(ullStored, stExpr.m_ullLastSendTime);
    EXPECT_TRUE(std::all_of(vecStore.begin(), vecStore.begin() + 4 + 216, [](unsigned char c) { return c == 0; }));
    EXPECT_NE(strErr.find("alarm event(Tank) has sent times(2/3)\n"), std::string::npos) << strErr;
    oStore().m_vUseImage(nullptr);
}

// The repeat interval runs on the monotonic clock. A run either sends at its
// start (a change at once) or restores a send from the store, stored as
// whole wall-clock seconds; then subscriptions time out every 10 s, each
// followed by the repeat pass. Wall-clock steps move neither way: a step
// back no longer wraps the elapsed time into an early repeat, a step forward
// brings none forward either (the interval is the time that passed, and the
// device's clock may be corrected by an hour in both directions). A stored
// send is taken at the end of its second, and one ahead of the clock counts
// as sent at the start.
TEST_F(WorkerTest, RepeatIntervalRunsOnTheMonotonicClock)
{
    const int64_t llHourS = 3600;
    struct Case {
        const char* pcWhat;
        int64_t llStartFractionMs;  // the wall clock's milliseconds into its second at the start
        bool bRestored;             // false: a change sends at the start
        int64_t llStoredAgoS;       // restored send: seconds before the start's whole second (< 0: ahead)
        unsigned int uiInterval;
        int64_t llStepAfterMs;  // the wall clock is stepped this long after the start...
        int64_t llStepS;        // ...by this many seconds (0: never)
        int iTimeouts;
        std::vector<int64_t> vecSendsMs;  // after the start
    } aCases[] = {
        {"stepped back 1 h after a send", 0, false, 0, 3600, 1000, -llHourS, 365, {0, 3600000}},
        {"stepped forward 1 h after a send", 0, false, 0, 3600, 1000, llHourS, 365, {0, 3600000}},
        {"stepped back 1 h before the send is due", 0, false, 0, 600, 590000, -llHourS, 65, {0, 600000}},
        {"restored 599 s before the first pass", 0, true, 589, 600, 0, 0, 2, {20000}},
        {"restored 600 s before the first pass (599.x s in truth)", 0, true, 590, 600, 0, 0, 2, {20000}},
        {"restored 601 s before the first pass", 0, true, 591, 600, 0, 0, 2, {10000}},
        {"restored 60 s before the first pass as whole seconds, 59.5 s at the least", 500, true, 50, 60, 0, 0, 2,
         {20000}},
        {"restored ahead of the clock: sent at the start", 0, true, -100000, 600, 0, 0, 61, {600000}},
        {"restored 1 s ahead of the clock: sent at the start", 500, true, -1, 60, 0, 0, 7, {60000}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        fakerms::vReset();
        unlink(m_strSentLog.c_str());
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        fakerms::vAdvanceMs(c.llStartFractionMs);
        const int64_t llStartMs = fakerms::llMonoMs();
        _SExprInfo& stExpr = stAddAlarm(0, "Tank", "{$1}>5", c.uiInterval, 3);
        std::vector<fakerms::Step> vecSteps;
        if (c.bRestored) {
            stExpr.m_uiSentTimes = 1;
            stExpr.m_ullLastSendTime = static_cast<unsigned long long>(fakerms::llWallSeconds() - c.llStoredAgoS);
        } else {
            vecSteps.push_back(stDeliver({{1, 9}}));
        }
        for (int i = 0; i < c.iTimeouts; ++i) {
            vecSteps.push_back(stTimeout());
        }
        if (c.llStepS != 0) {
            fakerms::vAt(llStartMs + c.llStepAfterMs,
                         [&c] { fakerms::vStepWallSeconds(fakerms::llWallSeconds() + c.llStepS); });
        }
        vRun(vecSteps);
        std::vector<int64_t> vecSendsMs;
        for (const auto& prSend : fakerms::vecSends()) {
            vecSendsMs.push_back(prSend.first - llStartMs);
        }
        EXPECT_EQ(vecSendsMs, c.vecSendsMs);
        EXPECT_EQ(stExpr.m_uiSentTimes, (c.bRestored ? 1u : 0u) + c.vecSendsMs.size());
    }
}

TEST_F(WorkerTest, FailedSendKeepsCountsAndLogs)
{
    stAddAlarm(0, "Bad", "{$1}>5", 0, 2, "{nope}");
    testing::internal::CaptureStderr();
    vRun({stDeliver({{1, 9}}), stTimeout()});
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vecSent().empty());
    EXPECT_EQ(mapExpr()[0].m_uiSentTimes, 0u);
    EXPECT_NE(strErr.find("[ETrace] ALARM_MANAGER CWorkThreadCycle.cpp:"), std::string::npos);
    EXPECT_NE(strErr.find("alarm event(Bad) index 0 send failed\n"), std::string::npos) << strErr;
}

TEST_F(WorkerTest, CycleTracesAndReportsUnknownExpression)
{
    stAddAlarm(0, "a", "{$1}>5", 0, 1);
    mapReg()[1].m_setExprIndex.insert(7);  // no such expression
    fakerms::vSetRegister(1, 0x0102);
    testing::internal::CaptureStderr();
    vRun({});
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("update subscribe register values to map\n"), std::string::npos) << strErr;
    const uint16_t usProbe = 1;
    if (*reinterpret_cast<const unsigned char*>(&usProbe) == 1) {
        EXPECT_NE(strErr.find("pusRegAddrBuf[0]:1,usRegNum:1,pucRegValueBuf[0,1]:0x02,0x01\n"), std::string::npos)
            << strErr;
    }
    EXPECT_NE(strErr.find("fail to find expr index (7) in map\n"), std::string::npos) << strErr;
    EXPECT_EQ(vecSent().size(), 1u);
}

TEST_F(WorkerTest, FailingFirstReadIsRetriedWithoutSpinning)
{
    stAddAlarm(0, "a", "{$1}>5", 0, 1);
    vFinishTables();
    fakerms::vFailReads(-1);
    fakerms::vAt(fakerms::kStartMonoMs + 2500, [this] { m_poWorker->m_vStop(false); });
    m_poWorker->m_vProcessVirtual();
    // One attempt a second (at 0, 1 and 2 s), and the stop noticed inside
    // the pause that follows, not after it.
    EXPECT_EQ(fakerms::iReads(), 3);
    EXPECT_EQ(fakerms::iSubscriptions(), 0);
    EXPECT_LT(fakerms::llMonoMs(), fakerms::kStartMonoMs + 2500 + 50);
}

TEST_F(WorkerTest, RepeatsAreNotStarvedByBusyRegisters)
{
    _SExprInfo& stExpr = stAddAlarm(0, "Tank", "{$1}>5", 0, 2);
    stAddAlarm(1, "noise", "{$2}>100000", 0, 1);
    fakerms::vSetRegister(1, 9);
    std::vector<fakerms::Step> vecSteps;
    for (int i = 0; i < 115; ++i) {  // register 2 changes every 100 ms, no wait ever runs out
        vecSteps.push_back(stDeliver({{2, static_cast<uint16_t>(i + 1)}}, 100));
    }
    vRun(vecSteps);
    EXPECT_EQ(vecSent().size(), 2u);
    EXPECT_EQ(stExpr.m_uiSentTimes, 2u);
}

// A change alarm's repeats (interval 0) while other registers keep the
// service busy: every send is one subscription wait limit after the one
// before it at the earliest, and a change pass that sends is never followed
// by a repeat in the same cycle, even when the paced pass falls due then.
TEST_F(WorkerTest, OneChangeOneSmsWhileOtherRegistersAreBusy)
{
    stAddAlarm(0, "Door", "{$11}>0", 0, 3);
    stAddAlarm(1, "noise", "{$12}>100000", 0, 1);
    std::vector<fakerms::Step> vecSteps;
    uint16_t usNoise = 0;
    for (int i = 0; i < 100; ++i) {  // 10 s of other changes: the paced pass is due
        vecSteps.push_back(stDeliver({{12, ++usNoise}}, 100));
    }
    vecSteps.push_back(stDeliver({{11, 1}}, 100));  // the one change, in the cycle the pass is due
    for (int i = 0; i < 250; ++i) {
        vecSteps.push_back(stDeliver({{12, ++usNoise}}, 100));
    }
    vRun(vecSteps);
    std::vector<std::pair<int64_t, std::string> > vecSends = fakerms::vecSends();
    ASSERT_EQ(vecSends.size(), 3u);
    const int64_t llFirst = fakerms::kStartMonoMs + 101 * 100;
    EXPECT_EQ(vecSends[0].first, llFirst);
    EXPECT_EQ(vecSends[1].first, llFirst + SUBSCRIBE_WAIT_LIMIT);
    EXPECT_EQ(vecSends[2].first, llFirst + 2 * SUBSCRIBE_WAIT_LIMIT);
}

// An evaluation to 0 ends the episode in the store as well: the count goes
// back to 0 there, the last send time stays. A change alarm keeps its count.
TEST_F(WorkerTest, EndedEpisodeIsWrittenToTheStore)
{
    std::vector<unsigned char> vecStore(43204, 0);
    oStore().m_vUseImage(vecStore.data());
    _SExprInfo& stTank = stAddAlarm(0, "Tank", "{$1}>5", 0, 3);
    _SExprInfo& stDoor = stAddAlarm(1, "Door", "{$2}", 0, 3);
    auto uiStoredCount = [&](unsigned int uiSlot) {
        uint32_t uiValue = 0;
        memcpy(&uiValue, vecStore.data() + 4 + 216 * uiSlot + 208, 4);
        return uiValue;
    };
    auto ullStoredTime = [&](unsigned int uiSlot) {
        uint64_t ullValue = 0;
        memcpy(&ullValue, vecStore.data() + 4 + 216 * uiSlot + 200, 8);
        return ullValue;
    };
    vRun({stDeliver({{1, 9}, {2, 1}}), stDeliver({{1, 2}, {2, 0}})});
    EXPECT_EQ(vecSent().size(), 3u);  // Tank once, Door at both changes
    EXPECT_EQ(stTank.m_uiSentTimes, 0u);
    EXPECT_EQ(uiStoredCount(0), 0u);
    EXPECT_EQ(ullStoredTime(0), static_cast<uint64_t>(fakerms::kStartWallSeconds));
    EXPECT_EQ(stDoor.m_uiSentTimes, 2u);
    EXPECT_EQ(uiStoredCount(1), 2u);
    oStore().m_vUseImage(nullptr);
}

// A stop requested while a subscription waits ends the loop as soon as that
// subscription and the pass after it are done: no further fetch. Every
// subscription waits the daemon's own limit.
TEST_F(WorkerTest, StopEndsTheLoopAfterTheCurrentCycle)
{
    stAddAlarm(0, "a", "{$1}>5", 0, 3);
    fakerms::vSetRegister(1, 9);
    vFinishTables();
    fakerms::vScript({stTimeout(), stTimeout(), stTimeout(), stTimeout()});
    fakerms::vAt(fakerms::kStartMonoMs + SUBSCRIBE_WAIT_LIMIT + SUBSCRIBE_WAIT_LIMIT / 2,
                 [this] { m_poWorker->m_vStop(false); });
    m_poWorker->m_vProcessVirtual();
    EXPECT_EQ(fakerms::iSubscriptions(), 2);
    EXPECT_EQ(fakerms::vecWaitLimits(), (std::vector<int>{SUBSCRIBE_WAIT_LIMIT, SUBSCRIBE_WAIT_LIMIT}));
    EXPECT_EQ(fakerms::llMonoMs(), fakerms::kStartMonoMs + 2 * SUBSCRIBE_WAIT_LIMIT);
    // The cycle that was under way finished its pass: the first read sent,
    // each timed-out subscription repeated.
    EXPECT_EQ(fakerms::vecSends().size(), 3u);
}

TEST_F(WorkerTest, ServiceOutageIsLoggedOncePerChange)
{
    stAddAlarm(0, "a", "{$1}>5", 0, 1);
    std::vector<fakerms::Step> vecSteps = {stTimeout(), stTimeout(), stTimeout(), stDeliver({{1, 1}}), stTimeout()};
    fakerms::vAt(fakerms::kStartMonoMs + 1, [] { fakerms::vServiceDown("connect /x.sock: Connection refused"); });
    fakerms::vAt(fakerms::kStartMonoMs + 25000, [] { fakerms::vServiceDown(nullptr); });
    testing::internal::CaptureStderr();
    vRun(vecSteps);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(amtest::uCount(strErr, "register service unreachable"), 1u) << strErr;
    EXPECT_EQ(amtest::uCount(strErr, "[EError] ALARM_MANAGER CWorkThreadCycle.cpp:"), 1u + 1u);  // + the end of script
    EXPECT_EQ(amtest::uCount(strErr, "unreachable: connect /x.sock: Connection refused\n"), 1u);
    EXPECT_EQ(amtest::uCount(strErr, "register service answers again\n"), 1u) << strErr;
}

}  // namespace
