// The worker's reload on the fake register service and its fake clocks:
// which state an alarm keeps across a reload, which alarms start afresh,
// what the store holds afterwards, a configuration that cannot run, and the
// idle wait RMS_WAIT_MS may shorten. The first configuration is itself
// loaded by a reload of a worker that has no alarm yet (all of them added),
// the path a reload of a running worker takes as well.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "AlarmTriggerStore.h"
#include "CTriggerStore.h"
#include "FakeRegisterService.h"
#include "WorkerFixture.h"
#include "config_api.h"

using namespace velmora::alarm_manager;
using fakerms::stDeliver;
using fakerms::stTimeout;

namespace {

typedef std::vector<std::pair<int64_t, std::string> > SendList;  // ms after the start, sender argument

class ReloadTest : public amtest::WorkerTest {
public:  // the cases' own steps use the helpers too
    void SetUp() override
    {
        amtest::WorkerTest::SetUp();
        m_strConfig = m_oDir.sFile("am.conf");
        setenv("ALARM_MANAGER_CONFIG", m_strConfig.c_str(), 1);
        oStore().m_vUseImage(m_vecStore.data());
    }
    void TearDown() override
    {
        oStore().m_vUseImage(nullptr);
        unsetenv("ALARM_MANAGER_CONFIG");
        unsetenv("RMS_WAIT_MS");
        vReloadConfig();
        amtest::WorkerTest::TearDown();
    }

    void vWriteConfig(const std::vector<std::string>& vecRecords, const std::string& strExtra = "")
    {
        std::string strText = "alarm_sms_sender_type=1\nalarminfo=" + std::to_string(vecRecords.size()) + "\n";
        for (size_t i = 0; i < vecRecords.size(); ++i) {
            strText += "alarm" + std::to_string(i + 1) + "=" + vecRecords[i] + "\n";
        }
        amtest::vWriteFile(m_strConfig, strText + strExtra);
    }

    // Runs the loop: the worker has no alarm, a reload loads the
    // configuration at the start, fnAtReload rewrites it at llReloadAtMs
    // after the start and asks for a second reload there.
    void vRunWithReload(const std::vector<fakerms::Step>& vecSteps, int64_t llReloadAtMs,
                        const std::function<void()>& fnAtReload)
    {
        m_poWorker->m_vRequestReload();
        fakerms::vAt(fakerms::kStartMonoMs + llReloadAtMs, [this, fnAtReload] {
            fnAtReload();
            m_poWorker->m_vRequestReload();
        });
        vRun(vecSteps);
    }

    SendList vecSendsAfterStart() const
    {
        SendList vecOut;
        for (const auto& prSend : fakerms::vecSends()) {
            vecOut.emplace_back(prSend.first - fakerms::kStartMonoMs, prSend.second);
        }
        return vecOut;
    }

    AlarmTriggerMap mapStored() const
    {
        AlarmTriggerMap mapTrigger;
        vLoadTriggerStore(m_vecStore.data(), mapTrigger);
        return mapTrigger;
    }

    static _SAlarmNameInfo stId(const char* pcName, const char* pcCondition)
    {
        _SAlarmNameInfo stId;
        vCopyField(stId.m_szName, pcName);
        vCopyField(stId.m_szCondition, pcCondition);
        return stId;
    }

    std::string m_strConfig;
    std::vector<unsigned char> m_vecStore = std::vector<unsigned char>(ALARM_TRIGGER_SHM_SIZE, 0);
};

std::vector<fakerms::Step> vecTimeouts(int iCount)
{
    return std::vector<fakerms::Step>(static_cast<size_t>(iCount), stTimeout());
}

// Tank is mid-episode (sent once, repeats every minute up to 3), Held is in
// its 30 s hold, Chg and Gone have sent. The reload keeps Tank and Held
// (Tank with a new phone), changes Chg's condition, drops Gone and adds New
// on a register nobody watched before.
TEST_F(ReloadTest, KeepsStateByNameAndConditionAndStartsTheRestAfresh)
{
    vWriteConfig({"Tank;1;t;{$1}>5;1;3;Tank;5550100;0", "Held;1;h;{$2}>0;0;1;Held;5550200;0",
                  "Chg;1;c;{$3}>5;0;1;Chg;5550300;0", "Gone;1;g;{$4}>5;0;1;Gone;5550400;0"},
                 "alarm2.hold=30\n");
    for (uint16_t usReg : {1, 3, 4}) {
        fakerms::vSetRegister(usReg, 9);
    }
    fakerms::vSetRegister(5, 1);
    std::vector<fakerms::Step> vecSteps{stDeliver({{2, 1}}, 5000)};
    const std::vector<fakerms::Step> vecMore = vecTimeouts(7);
    vecSteps.insert(vecSteps.end(), vecMore.begin(), vecMore.end());
    testing::internal::CaptureStderr();
    vRunWithReload(vecSteps, 15000, [this] {
        vWriteConfig({"Tank;1;t;{$1}>5;1;3;Tank;5550199;0", "Held;1;h;{$2}>0;0;1;Held;5550200;0",
                      "Chg;1;c;{$3}>6;0;1;Chg;5550300;0", "New;1;n;{$5}>0;0;1;New;5550500;0"},
                     "alarm2.hold=30\n");
    });
    const std::string strErr = testing::internal::GetCapturedStderr();
    // Held's hold ends 30 s after it began (5 s), not 30 s after the reload;
    // Tank repeats a minute after its first send, at the first pass after
    // that (65 s), to its new number, and not at the reload.
    const SendList vecExpected{{0, "AT+ALARMSMS 5550100 Tank"},  {0, "AT+ALARMSMS 5550300 Chg"},
                               {0, "AT+ALARMSMS 5550400 Gone"},  {15000, "AT+ALARMSMS 5550300 Chg"},
                               {15000, "AT+ALARMSMS 5550500 New"}, {35000, "AT+ALARMSMS 5550200 Held"},
                               {65000, "AT+ALARMSMS 5550199 Tank"}};
    EXPECT_EQ(vecSendsAfterStart(), vecExpected) << strErr;
    EXPECT_EQ(amtest::uCount(strErr, "reload: alarms added 4, removed 0, changed 0, kept 0; 4 registers watched"),
              1u)
        << strErr;
    EXPECT_EQ(amtest::uCount(strErr, "reload: alarms added 1, removed 1, changed 1, kept 2; 4 registers watched"),
              1u)
        << strErr;
    EXPECT_EQ(fakerms::iReads(), 2);  // one full read after each reload

    // The store holds the new set, the kept alarms with their counts.
    const AlarmTriggerMap mapExpected{{stId("Tank", "{$1}>5"), {}},
                                      {stId("Held", "{$2}>0"), {}},
                                      {stId("Chg", "{$3}>6"), {}},
                                      {stId("New", "{$5}>0"), {}}};
    const AlarmTriggerMap mapGot = mapStored();
    ASSERT_EQ(mapGot.size(), mapExpected.size());
    const std::vector<std::pair<_SAlarmNameInfo, unsigned int> > vecCounts{
        {stId("Tank", "{$1}>5"), 2u}, {stId("Held", "{$2}>0"), 1u}, {stId("Chg", "{$3}>6"), 1u},
        {stId("New", "{$5}>0"), 1u}};
    for (const auto& prCount : vecCounts) {
        auto it = mapGot.find(prCount.first);
        ASSERT_NE(it, mapGot.end()) << prCount.first.m_szName;
        EXPECT_EQ(it->second.m_uiSentTimes, prCount.second) << prCount.first.m_szName;
    }
}

// A configuration that cannot run leaves the running set as it was: one
// error line says why, and Tank goes on (its repeat a minute after its
// send, its count in the store).
TEST_F(ReloadTest, ConfigurationThatCannotRunKeepsTheRunningSet)
{
    struct Case {
        const char* pcWhat;
        std::function<void(ReloadTest&)> fnBreak;
        const char* pcLine;
    } aCases[] = {
        {"file gone", [](ReloadTest& t) { unlink(t.m_strConfig.c_str()); },
         "reload: configuration file " },
        {"no valid record", [](ReloadTest& t) { t.vWriteConfig({"Tank;1;t;{$1}>>5;1;3;Tank;5550100;0", "x;y"}); },
         "reload: no alarm event of the configuration loaded, the running alarms are kept"},
        {"sender off",
         [](ReloadTest& t) {
             amtest::vWriteFile(t.m_strConfig, "alarm_sms_sender_type=0\nalarminfo=1\n"
                                               "alarm1=Tank;1;t;{$1}>5;1;3;Tank;5550100;0\n");
         },
         "reload: alarm_sms_sender_type is 0 or missing in the configuration, the running alarms are kept"},
        {"count unreadable", [](ReloadTest& t) { amtest::vWriteFile(t.m_strConfig, "alarm_sms_sender_type=1\n"); },
         "reload: the alarm count cannot be read from the configuration, the running alarms are kept"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        fakerms::vReset();
        unlink(m_strSentLog.c_str());
        std::fill(m_vecStore.begin(), m_vecStore.end(), 0);
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        oStore().m_vUseImage(m_vecStore.data());
        vWriteConfig({"Tank;1;t;{$1}>5;1;3;Tank;5550100;0"});
        fakerms::vSetRegister(1, 9);
        testing::internal::CaptureStderr();
        vRunWithReload(vecTimeouts(7), 15000, [this, &c] { c.fnBreak(*this); });
        const std::string strErr = testing::internal::GetCapturedStderr();
        const SendList vecExpected{{0, "AT+ALARMSMS 5550100 Tank"}, {60000, "AT+ALARMSMS 5550100 Tank"}};
        EXPECT_EQ(vecSendsAfterStart(), vecExpected) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, c.pcLine), 1u) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, "the running alarms are kept"), 1u) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, "reload: alarms added"), 1u) << strErr;  // the first load only
        const AlarmTriggerMap mapGot = mapStored();
        ASSERT_EQ(mapGot.size(), 1u);
        EXPECT_EQ(mapGot.begin()->second.m_uiSentTimes, 2u);
        EXPECT_EQ(CWorkThreadTestAccess::mapExpr(*m_poWorker).size(), 1u);
    }
}

// The register service's interrupt as the real client keeps it: one that
// comes while no wait is under way ends the next wait at once, and the
// failure then names it.
class CPendingInterrupt : public CAlarmEnvWrapper {
public:
    using CAlarmEnvWrapper::CAlarmEnvWrapper;

    void vInterruptWait() override { m_bPending = true; }
    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        m_bInterrupted = m_bPending;
        if (m_bPending) {
            m_bPending = false;
            return 20014;
        }
        return CAlarmEnvWrapper::iSubscribeWithReg(iSubHandle, pusRegAddrBuf, pusRegNum, pucRegValueBuf, pusMaxRegNum,
                                                   iWaitLimit);
    }
    bool bRegisterServiceDown(std::string& strCause) override
    {
        strCause = "interrupted";
        return m_bInterrupted;
    }

private:
    bool m_bPending = false;
    bool m_bInterrupted = false;
};

// A reload asked for while no wait is under way (here: in the scripted
// wait's last moment, which then ends by itself) leaves its interrupt
// behind; it ends the first wait after the reload at once. That is neither
// an outage nor a reason to repeat anything.
TEST_F(ReloadTest, LateInterruptOfAReloadIsNoOutage)
{
    CPendingInterrupt oEnv(fakerms::oEnv());
    m_poWorker->m_vSetEnv(oEnv);
    vWriteConfig({"Tank;1;t;{$1}>5;0;3;Tank;5550100;0"});
    fakerms::vSetRegister(1, 9);
    testing::internal::CaptureStderr();
    vRunWithReload(vecTimeouts(3), 5000, [] {});
    const std::string strErr = testing::internal::GetCapturedStderr();
    m_poWorker->m_vSetEnv(fakerms::oEnv());  // the worker outlives oEnv
    EXPECT_EQ(strErr.find("register service unreachable"), std::string::npos) << strErr;
    EXPECT_EQ(amtest::uCount(strErr, "reload: alarms added 0, removed 0, changed 0, kept 1"), 1u) << strErr;
    // Sent at the start, then repeated by each timed-out wait (interval 0):
    // at 10 s and 20 s, nothing at the interrupted wait after the reload.
    const SendList vecExpected{{0, "AT+ALARMSMS 5550100 Tank"}, {10000, "AT+ALARMSMS 5550100 Tank"},
                               {20000, "AT+ALARMSMS 5550100 Tank"}};
    EXPECT_EQ(vecSendsAfterStart(), vecExpected) << strErr;
}

// RMS_WAIT_MS shortens the idle register wait only, and a policy's shorter
// wait (here the end of a 3 s hold) is never replaced by it.
TEST_F(ReloadTest, WaitVariableOnlyShortensTheIdleWait)
{
    struct Case {
        const char* pcEnv;  // null: unset
        std::vector<int> vecLimits;
    } aCases[] = {
        {nullptr, {10000, 3000, 10000}},
        {"600000", {10000, 3000, 10000}},
        {"5000", {5000, 3000, 5000}},
        {"200", {200, 200, 200}},
        {"x", {10000, 3000, 10000}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcEnv ? c.pcEnv : "unset");
        fakerms::vReset();
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        oStore().m_vUseImage(m_vecStore.data());
        if (c.pcEnv != nullptr) {
            setenv("RMS_WAIT_MS", c.pcEnv, 1);
        } else {
            unsetenv("RMS_WAIT_MS");
        }
        vWriteConfig({"Hot;1;h;{$1}>5;0;1;Hot;5550100;0"}, "alarm1.hold=3\n");
        m_poWorker->m_vRequestReload();
        testing::internal::CaptureStderr();
        vRun({stDeliver({{1, 9}}), stTimeout(), stTimeout()});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(fakerms::vecWaitLimits().size(), 4u);  // the last one finds the script used up
        std::vector<int> vecLimits = fakerms::vecWaitLimits();
        vecLimits.resize(3);
        EXPECT_EQ(vecLimits, c.vecLimits);
    }
}

}  // namespace
