// Alarm table set-up over a configuration file read through config_get:
// the count, the records, skipped records with their log lines, the
// expression and register tables, the sorted address list and the start of
// the worker thread.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "AlarmTestEnv.h"
#include "CWorkThread.h"
#include "AlarmPolicy.h"
#include "LogCapture.h"
#include "WorkerAccess.h"
#include "config_api.h"

using velmora::alarm_manager::AM_EGENERAL;
using velmora::alarm_manager::CWorkThread;
using velmora::alarm_manager::CWorkThreadTestAccess;
using velmora::alarm_manager::ETokenNumber;
using velmora::alarm_manager::ETokenRelation;
using velmora::alarm_manager::ETokenVariable;
using velmora::alarm_manager::ExprTokenVector;
using amtest::LevelMessage;

namespace {

// Maps a register address to the set of expression keys that read it.
typedef std::map<unsigned short, std::set<unsigned int> > RegTable;

// Interval 1, retry count 3, phone 5550100 and no e-mail; strFlag sets the enable field, so "0"
// makes a disabled record.
std::string sRecord(const std::string& strName, const std::string& strCondition, const std::string& strFlag = "1")
{
    return strName + ";" + strFlag + ";desc;" + strCondition + ";1;3;Alarm {Date};5550100;0";
}

// Besides copying the key sets, it checks that every register value is 0 after set-up.
RegTable RegTableOf(const CWorkThread& oWorker)
{
    RegTable mapOut;
    for (const auto& oReg : oWorker.m_mapRegTable()) {
        EXPECT_EQ(0, oReg.second.m_iRegValue);
        mapOut[oReg.first] = oReg.second.m_setExprIndex;
    }
    return mapOut;
}

std::vector<unsigned short> AddressList(const CWorkThread& oWorker)
{
    return oWorker.m_vecWatchedRegs();
}

// Stops the worker; true when a thread had been started and was joined.
bool bThreadWasRunning(CWorkThread& oWorker)
{
    oWorker.m_vStop(false);
    return oWorker.m_iJoin() == 0;
}

class AlarmSetupTest : public testing::Test {
protected:
    void SetUp() override { amtest::vClearLog(); }

    // Runs the set-up over a configuration and keeps the worker for checks.
    int iSetup(const std::vector<std::string>& vecConfig)
    {
        m_oEnv.vWriteConfig(vecConfig);
        // Cleared after writing the file, so only the set-up's own lines are counted.
        amtest::vClearLog();
        int iResult = m_oWorker.m_iSetup();
        return iResult;
    }

    void TearDown() override { m_oWorker.m_vTearDown(); }

    amtest::AlarmTestEnv m_oEnv;
    amtest::CSetupOnlyWorker m_oWorker;
};

// A missing count key and values outside 0..200 end the set-up. 99999999999 and 4294967297 are
// both reported as 2147483647, so the count saturates instead of wrapping to 1.
TEST_F(AlarmSetupTest, CountOutOfRangeOrMissingEndsSetup)
{
    struct Case {
        std::vector<std::string> vecConfig;
        std::string strMessage;
    } aCases[] = {
        {{"alarm1=" + sRecord("A", "{$1}>0")}, "fail to read alarminfo from datalib \n"},
        {{"alarminfo=201"}, "invalid alarm info number(201), should be in range [0,200] \n"},
        {{"alarminfo=-1"}, "invalid alarm info number(-1), should be in range [0,200] \n"},
        {{"alarminfo=99999999999"}, "invalid alarm info number(2147483647), should be in range [0,200] \n"},
        {{"alarminfo=4294967297"}, "invalid alarm info number(2147483647), should be in range [0,200] \n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.strMessage);
        // A fresh worker per case keeps one case's tables out of the next.
        amtest::CSetupOnlyWorker oWorker;
        m_oEnv.vWriteConfig(c.vecConfig);
        amtest::vClearLog();
        EXPECT_EQ(AM_EGENERAL, oWorker.m_iSetup());
        // Only the lines at level 1 are compared, and exactly one is expected.
        std::vector<LevelMessage> vecErrors = amtest::vecLogMessages(1);
        EXPECT_EQ(std::vector<LevelMessage>{LevelMessage("EError", c.strMessage)}, vecErrors);
        // The count is checked before any record is read or the store rewritten.
        EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
        EXPECT_TRUE(oWorker.m_mapExprTable().empty());
        EXPECT_FALSE(bThreadWasRunning(oWorker));
    }
}

// A stop requested while the records are read (a signal during set-up) ends
// the set-up after the record at hand: nothing more is read, the store is
// not rewritten and no worker starts.
TEST_F(AlarmSetupTest, StopDuringSetupStartsNoWorker)
{
    m_oEnv.vWriteConfig({"alarminfo=3", "alarm1=" + sRecord("A", "{$1}>0"), "alarm2=" + sRecord("B", "{$2}>0"),
                         "alarm3=" + sRecord("C", "{$3}>0")});
    amtest::vClearLog();
    // The hook stops the worker when the first record's analysis line is logged, the way a signal
    // would during set-up.
    amtest::vOnLog([this](const amtest::LogCall& stCall) {
        if (stCall.strMessage.find("token analysis success") != std::string::npos) {
            m_oWorker.m_vStop(false);
        }
    });
    EXPECT_EQ(AM_EGENERAL, m_oWorker.m_iSetup());
    // Only the record being read when the stop came was entered.
    EXPECT_EQ(1u, m_oWorker.m_mapExprTable().size());
    EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
    EXPECT_FALSE(bThreadWasRunning(m_oWorker));
    amtest::vClearLog();

    // The next set-up is a new run.
    EXPECT_EQ(0, iSetup({"alarminfo=1", "alarm1=" + sRecord("A", "{$1}>0")}));
    EXPECT_TRUE(bThreadWasRunning(m_oWorker));
}

TEST_F(AlarmSetupTest, CountZeroOrWithoutDigitsReadsNoRecord)
{
    // A count of 0, one without digits and an empty one all read no record and log no error line,
    // yet the set-up still fails.
    for (const char* pcCount : {"0", "abc", ""}) {
        SCOPED_TRACE(pcCount);
        amtest::CSetupOnlyWorker oWorker;
        m_oEnv.vWriteConfig({std::string("alarminfo=") + pcCount, "alarm1=" + sRecord("A", "{$1}>0")});
        amtest::vClearLog();
        EXPECT_EQ(AM_EGENERAL, oWorker.m_iSetup());
        EXPECT_TRUE(amtest::vecLogMessages(1).empty());
        EXPECT_TRUE(oWorker.m_mapExprTable().empty());
        EXPECT_TRUE(oWorker.m_vecWatchedRegs().empty());
        // Nothing loaded: the store keeps every history as it was.
        EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
        EXPECT_FALSE(bThreadWasRunning(oWorker));
    }
}

TEST_F(AlarmSetupTest, SkippedRecordsAreLoggedAndLeaveGaps)
{
    // Count 6 admits alarm1 to alarm6; alarm7 is never read.
    ASSERT_EQ(0, iSetup({
                     "alarminfo=6",
                     "alarm1=" + sRecord("Level", "{$10}>1&{$20}<3"),
                     "alarm2=" + sRecord("Off", "{$11}>0", "0"),
                     // no alarm3
                     "alarm4=" + sRecord("Bad", "a>1"),
                     "alarm5=" + sRecord("Flow", "{$20}+{$30}==0"),
                     "alarm6=" + sRecord("Syntax", "{$12}>"),
                     "alarm7=" + sRecord("Beyond the count", "{$40}>0"),
                 }));
    // Lines come in record order. The disabled record gets the parser line and then one naming it.
    // The absent alarm3 gives "invalid parameter" and an empty name. The bad token and the syntax
    // error each give three lines, ending with the condition.
    std::vector<LevelMessage> vecExpected = {
        {"EError", " this alarm event is setted to disable \n"},
        {"EError", "invalid alarm event info string(Off) \n"},
        {"EError", "invalid parameter \n"},
        {"EError", "invalid alarm event info string() \n"},
        {"EError", " Invalid token in expression string \n"},
        {"EError", " Invalid expression : a>1 \n"},
        {"EError", "invalid alarm event condition string(a>1) \n"},
        {"EError", " syntax analysis fail(eTokenCode = -1, eErrorCode = -1) \n"},
        {"EError", " Invalid expression : {$12}> \n"},
        {"EError", "invalid alarm event condition string({$12}>) \n"},
    };
    EXPECT_EQ(vecExpected, amtest::vecLogMessages(1));

    // Keys are the record number minus one, so skipped records leave gaps (0 and 4). The store
    // slot counts only loaded entries (0 and 1).
    ASSERT_EQ(2u, m_oWorker.m_mapExprTable().size());
    EXPECT_EQ("Level", std::string(m_oWorker.m_mapExprTable().at(0).m_stAlarmInfo.m_szName));
    EXPECT_EQ("Flow", std::string(m_oWorker.m_mapExprTable().at(4).m_stAlarmInfo.m_szName));
    EXPECT_EQ(0, m_oWorker.m_mapExprTable().at(0).m_usShmIndex);
    EXPECT_EQ(1, m_oWorker.m_mapExprTable().at(4).m_usShmIndex);
    // Register 20 is read by both loaded expressions, so its set holds both keys.
    EXPECT_EQ((RegTable{{10, {0}}, {20, {0, 4}}, {30, {4}}}), RegTableOf(m_oWorker));
    // The address list holds each watched register once, in ascending order.
    EXPECT_EQ((std::vector<unsigned short>{10, 20, 30}), AddressList(m_oWorker));
    EXPECT_TRUE(bThreadWasRunning(m_oWorker));
}

TEST_F(AlarmSetupTest, ExpressionEntryHoldsPostfixTokensAlarmAndZeroHistory)
{
    // Interval "5" is stored as 300 s, and the blank description is kept.
    ASSERT_EQ(0, iSetup({"alarminfo=1", "alarm1=Pump low;1; ;{$3}>=100;5;2;Level {$3};555-01-00,5550199;0"}));
    ASSERT_EQ(1u, m_oWorker.m_mapExprTable().size());
    const auto& stExpr = m_oWorker.m_mapExprTable().at(0);
    // The condition is kept in postfix order: operands first, then the relation.
    ExprTokenVector vecPostfix = {{"3", ETokenVariable}, {"100", ETokenNumber}, {">=", ETokenRelation}};
    EXPECT_EQ(vecPostfix, stExpr.m_vecExprToken);
    EXPECT_EQ(0u, stExpr.m_uiSentTimes);
    EXPECT_EQ(0u, stExpr.m_ullLastSendTime);
    EXPECT_STREQ("Pump low", stExpr.m_stAlarmInfo.m_szName);
    EXPECT_STREQ(" ", stExpr.m_stAlarmInfo.m_szDescription);
    EXPECT_STREQ("{$3}>=100", stExpr.m_stAlarmInfo.m_szCondition);
    EXPECT_STREQ("Level {$3}", stExpr.m_stAlarmInfo.m_szContent);
    EXPECT_EQ(300u, stExpr.m_stAlarmInfo.m_uiInterval);
    EXPECT_EQ(2u, stExpr.m_stAlarmInfo.m_uiMaxRetryTimes);
    EXPECT_EQ((std::set<std::string>{"5550100", "5550199"}), stExpr.m_stAlarmInfo.m_setPhoneNumber);
    EXPECT_EQ((RegTable{{3, {0}}}), RegTableOf(m_oWorker));
    EXPECT_EQ((std::vector<unsigned short>{3}), AddressList(m_oWorker));
}

TEST_F(AlarmSetupTest, RegisterTableAndSortedAddressList)
{
    // Addresses keep their low 16 bits: 65537 becomes 1. "{$}" without digits reads register 0.
    // 4294967297 lands on 65535, the low 16 bits of the saturated 2147483647, not on 1. The
    // constant condition "1<2" is loaded but watches nothing.
    ASSERT_EQ(0, iSetup({
                     "alarminfo=7",
                     "alarm1=" + sRecord("A", "{$40002}>{$300}"),
                     "alarm2=" + sRecord("B", "{$300}+{$300}>{$7}"),  // one register twice
                     "alarm3=" + sRecord("C", "({$7}&{$40002})==1"),
                     "alarm4=" + sRecord("Truncated", "{$65537}>0"),  // low 16 bits: register 1
                     "alarm5=" + sRecord("No digits", "{$}!=0"),      // register 0
                     "alarm6=" + sRecord("Saturated", "{$4294967297}>0"),
                     "alarm7=" + sRecord("Constants", "1<2"),  // accepted, adds no register
                 }));
    EXPECT_EQ(7u, m_oWorker.m_mapExprTable().size());
    // Register 300 appears twice in record 2, but the set holds key 1 only once.
    RegTable mapExpected = {
        {0, {4}}, {1, {3}}, {7, {1, 2}}, {300, {0, 1}}, {40002, {0, 2}}, {65535, {5}},
    };
    EXPECT_EQ(mapExpected, RegTableOf(m_oWorker));
    EXPECT_EQ((std::vector<unsigned short>{0, 1, 7, 300, 40002, 65535}), AddressList(m_oWorker));
    // Seven expressions watch six distinct registers.
    EXPECT_EQ(6u, m_oWorker.m_vecWatchedRegs().size());
}

TEST_F(AlarmSetupTest, NoWatchedRegisterMeansNoThread)
{
    // The only loaded condition is a constant (the other record is disabled), so no register is
    // watched and set-up fails.
    EXPECT_EQ(AM_EGENERAL, iSetup({"alarminfo=2", "alarm1=" + sRecord("Constants", "3>2"),
                                   "alarm2=" + sRecord("Off", "{$1}", "0")}));
    // The constant condition is kept; the run ends, so the store is not
    // rewritten, and the log says why nothing runs.
    EXPECT_EQ(1u, m_oWorker.m_mapExprTable().size());
    EXPECT_EQ(0u, amtest::uCountLog("EInfo", "update alarm trigger share memory\n"));
    EXPECT_EQ(1u, amtest::uCountLog("EError", "no loaded alarm event watches a register: nothing to run, the alarm "
                                              "trigger share memory is left as it is \n"));
    EXPECT_TRUE(m_oWorker.m_mapRegTable().empty());
    EXPECT_TRUE(m_oWorker.m_vecWatchedRegs().empty());
    EXPECT_FALSE(bThreadWasRunning(m_oWorker));
}

// 200 records, each with a policy key, and the mail setting: one reading of
// the configuration file serves the whole set-up.
TEST_F(AlarmSetupTest, TwoHundredRecords)
{
    // 201 records are written, but the count 200 caps the reading. The mail program path does not
    // exist, which gives the one error line checked below.
    std::vector<std::string> vecConfig = {"alarminfo=200", "alarm_email_sender=/nonexistent/sendmail"};
    for (int n = 1; n <= 201; ++n) {
        vecConfig.push_back("alarm" + std::to_string(n) + "=" +
                            sRecord("Event " + std::to_string(n), "{$" + std::to_string(1000 - n) + "}>0"));
        vecConfig.push_back("alarm" + std::to_string(n) + ".gap=60");
    }
    // The difference in reads of the configuration file must be one for the count, 200 records,
    // their policy keys and the mail setting.
    const unsigned int uiReadsBefore = uiConfigReads();
    ASSERT_EQ(0, iSetup(vecConfig));
    EXPECT_EQ(1u, uiConfigReads() - uiReadsBefore);
    // Every loaded record has a gap key, so the policy index has 200 entries; alarm201's key is
    // not among them.
    EXPECT_EQ(200u, m_oWorker.m_oPolicyEngine().m_vecIndex().size());
    ASSERT_EQ(200u, m_oWorker.m_mapExprTable().size());
    unsigned int uiSlot = 0;
    for (const auto& oEntry : m_oWorker.m_mapExprTable()) {
        EXPECT_EQ(uiSlot, oEntry.first);
        EXPECT_EQ(uiSlot, oEntry.second.m_usShmIndex);
        // Entry n holds "Event n+1", so keys, slots and record order agree.
        EXPECT_EQ("Event " + std::to_string(uiSlot + 1), oEntry.second.m_stAlarmInfo.m_szName);
        ++uiSlot;
    }
    std::vector<unsigned short> vecAddresses = AddressList(m_oWorker);
    ASSERT_EQ(200u, vecAddresses.size());
    for (size_t i = 0; i < vecAddresses.size(); ++i) {
        // Record n watches register 1000 - n, so records 200..1 give 800..999 and the list runs
        // ascending from 800.
        EXPECT_EQ(800 + i, vecAddresses[i]);  // registers 999 .. 800, ascending
    }
    // The mail program is named once as unusable; nothing else is wrong.
    EXPECT_EQ(1u, amtest::vecLogMessages(1).size());
    EXPECT_TRUE(bThreadWasRunning(m_oWorker));
}

// A second set-up after a tear-down must not keep the first run's entry 0 or its register 5.
TEST_F(AlarmSetupTest, SetupEmptiesEarlierTables)
{
    ASSERT_EQ(0, iSetup({"alarminfo=1", "alarm1=" + sRecord("A", "{$5}>0")}));
    m_oWorker.m_vTearDown();
    ASSERT_EQ(0, iSetup({"alarminfo=2", "alarm2=" + sRecord("B", "{$6}>0")}));
    // Collects the keys of the expression table, which must be only 1, from alarm2.
    EXPECT_EQ((std::vector<unsigned int>{1}), [this] {
        std::vector<unsigned int> vecKeys;
        for (const auto& oEntry : m_oWorker.m_mapExprTable()) {
            vecKeys.push_back(oEntry.first);
        }
        return vecKeys;
    }());
    EXPECT_EQ((RegTable{{6, {1}}}), RegTableOf(m_oWorker));
    EXPECT_EQ((std::vector<unsigned short>{6}), AddressList(m_oWorker));
}

// A register named twice gets one entry, and a number token adds no register.
TEST(AlarmUpdateExprData, EntersExpressionAndItsRegisters)
{
    CWorkThread oWorker;
    velmora::alarm_manager::_SAlarmInfo stInfo;
    velmora::alarm_manager::vCopyField(stInfo.m_szName, "N");
    velmora::alarm_manager::_SAlarmTimeInfo stTime;
    stTime.m_uiSentTimes = 4;
    stTime.m_ullLastSendTime = 1700000000ull;
    ExprTokenVector vecTokens = {{"12", ETokenVariable}, {"12", ETokenVariable}, {"7", ETokenNumber}};
    // Presets the store slot of key 9 so the check below can show that the update keeps it.
    CWorkThreadTestAccess::mapExpr(oWorker)[9].m_usShmIndex = 3;
    amtest::vClearLog();
    oWorker.m_vUpdateExprData(vecTokens, stInfo, 9, stTime);
    const auto& stExpr = oWorker.m_mapExprTable().at(9);
    EXPECT_EQ(vecTokens, stExpr.m_vecExprToken);
    EXPECT_STREQ("N", stExpr.m_stAlarmInfo.m_szName);
    EXPECT_EQ(4u, stExpr.m_uiSentTimes);
    EXPECT_EQ(1700000000ull, stExpr.m_ullLastSendTime);
    EXPECT_EQ(3, stExpr.m_usShmIndex);  // the slot number is kept
    EXPECT_EQ((RegTable{{12, {9}}}), RegTableOf(oWorker));

    // An empty token list enters the expression and no register.
    ExprTokenVector vecEmpty;
    // Key 2 gets an entry with no tokens, and the register table is unchanged.
    oWorker.m_vUpdateExprData(vecEmpty, stInfo, 2, stTime);
    EXPECT_TRUE(oWorker.m_mapExprTable().at(2).m_vecExprToken.empty());
    EXPECT_EQ((RegTable{{12, {9}}}), RegTableOf(oWorker));
    // Neither update writes a log line.
    EXPECT_TRUE(amtest::vecLogCalls().empty());
}

}  // namespace

namespace {

// Policy keys beside the records: read at set-up, a bad value rejected with
// a line naming the key while the alarm and its other policies stay; an
// alarm without keys gets no policy object.
TEST_F(AlarmSetupTest, PolicyKeysAreReadPerKey)
{
    // alarm1 has a bad hold value beside a good gap and clear condition; alarm2 has no keys.
    // alarm3's condition is a single register, so it is a change alarm, with a recover key it
    // cannot use and quiet hours.
    ASSERT_EQ(0, iSetup({"alarminfo=3", "alarm1=" + sRecord("A", "{$1}>0"), "alarm1.hold=abc", "alarm1.gap=10",
                         "alarm1.clear={$4}==0", "alarm2=" + sRecord("B", "{$2}>0"), "alarm3=" + sRecord("C", "{$3}"),
                         "alarm3.recover=over", "alarm3.quiet=22:00-06:00"}));
    // Keys 0 and 2 are the alarms given policy keys; alarm2 has none.
    EXPECT_EQ(std::vector<unsigned int>({0, 2}), m_oWorker.m_oPolicyEngine().m_vecIndex());
    const auto& poA = m_oWorker.m_mapExprTable().at(0).m_poPolicy;
    ASSERT_TRUE(poA != nullptr);
    // The rejected hold stays 0, while the gap and clear condition of the same alarm are kept.
    EXPECT_EQ(0, poA->m_iHoldSec);
    EXPECT_EQ(10, poA->m_iGapSec);
    EXPECT_EQ("{$4}==0", poA->m_strClear);
    EXPECT_TRUE(m_oWorker.m_mapExprTable().at(1).m_poPolicy == nullptr);
    const auto& poC = m_oWorker.m_mapExprTable().at(2).m_poPolicy;
    ASSERT_TRUE(poC != nullptr);
    EXPECT_TRUE(poC->m_strRecover.empty());  // a change alarm has no episode to recover from
    EXPECT_TRUE(poC->m_bQuiet);
    // The clear condition's register is watched for alarm 1.
    EXPECT_EQ((RegTable{{1, {0}}, {2, {1}}, {3, {2}}, {4, {0}}}), RegTableOf(m_oWorker));
    EXPECT_EQ(1u, amtest::uCountLog("EError", "alarm1.hold: not a whole number of seconds (abc), alarm event(A) "
                                              "runs without this policy \n"));
    EXPECT_EQ(1u, amtest::uCountLog("EError", "alarm3.recover: a change alarm (a single register) has no episodes "
                                              "(over), alarm event(C) runs without this policy \n"));
}

}  // namespace
