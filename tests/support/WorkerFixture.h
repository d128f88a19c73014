// The worker on the fake register service and its fake clocks, with a
// recording SMS sender: alarms are entered into the worker's tables directly
// (through CWorkThreadTestAccess, the worker's friend) and the loop runs on
// the test's thread until the script is used up.
#ifndef AM_WORKER_FIXTURE_H
#define AM_WORKER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CExprUtil.h"
#include "CWorkThread.h"
#include "FakeRegisterService.h"
#include "TestSupport.h"
#include "WorkerAccess.h"
#include "sorbit_log.h"

namespace amtest {

using namespace velmora::alarm_manager;

// Each test gets a fresh worker, temporary directory and sender script. The environment variables
// that SetUp sets are removed again in TearDown.
class WorkerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake register service is reset before the worker gets its environment, so no script
        // or handle from an earlier test remains.
        fakerms::vReset();
        m_strSentLog = m_oDir.sFile("sent.log");
        m_strSender = m_oDir.sFile("sender.sh");
        // The worker's sender is this script, which appends all of its arguments as one line per
        // call to sent.log; vecSent reads those lines back.
        amtest::vWriteFile(m_strSender, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_strSentLog + "'\n", 0755);
        setenv("ALARM_MANAGER_SENDER", m_strSender.c_str(), 1);
        setenv("ALARM_MANAGER_LOG_LEVEL", "5", 1);
        // The log level is read again, so ALARM_MANAGER_LOG_LEVEL takes effect at once.
        sorbit_log_reload_level();
        m_poWorker->m_vSetEnv(fakerms::oEnv());
    }

    void TearDown() override
    {
        unsetenv("ALARM_MANAGER_SENDER");
        unsetenv("ALARM_MANAGER_LOG_LEVEL");
        sorbit_log_reload_level();
        // Every handle the worker opened on the fake service must be closed by the end of the
        // test.
        EXPECT_EQ(fakerms::iOpenHandles(), 0);
    }

    _SExprInfo& stAddAlarm(unsigned int uiIndex, const char* pcName, const char* pcCondition, unsigned int uiInterval,
                           unsigned int uiMaxRetry, const char* pcContent = nullptr,
                           std::set<std::string> setPhones = {"5550100"})
    {
        // operator[] creates the entry when the index is new; an existing one is overwritten field
        // by field.
        _SExprInfo& stExpr = mapExpr()[uiIndex];
        EXPECT_EQ(CExprUtil::m_iExprAnalysis(stExpr.m_vecExprToken, pcCondition), 0) << pcCondition;
        vCopyField(stExpr.m_stAlarmInfo.m_szName, pcName);
        vCopyField(stExpr.m_stAlarmInfo.m_szCondition, pcCondition);
        vCopyField(stExpr.m_stAlarmInfo.m_szContent, pcContent ? pcContent : pcName);
        stExpr.m_stAlarmInfo.m_uiInterval = uiInterval;
        stExpr.m_stAlarmInfo.m_uiMaxRetryTimes = uiMaxRetry;
        stExpr.m_stAlarmInfo.m_setPhoneNumber = setPhones;
        for (const ExprToken& stToken : stExpr.m_vecExprToken) {
            // Each variable in the condition records this alarm's index under its register, so a
            // register used by several alarms collects several indices.
            if (stToken.second == ETokenVariable) {
                mapReg()[usRegAddrFromText(stToken.first.c_str())].m_setExprIndex.insert(uiIndex);
            }
        }
        return stExpr;
    }

    void vFinishTables()
    {
        CWorkThreadTestAccess::vSetRegisterList(*m_poWorker);
        unsigned short k = 0;
        for (auto& prExpr : mapExpr()) {
            // Shared-memory slots follow the map's ascending key order: alarms 3 and 7 get slots 0
            // and 1.
            prExpr.second.m_usShmIndex = k++;
        }
    }

    // Runs the worker's loop on this thread until the script is used up.
    void vRun(const std::vector<fakerms::Step>& vecSteps)
    {
        vFinishTables();
        fakerms::vScript(vecSteps);
        // The stop request at the end of the script is what makes m_vProcessVirtual return.
        fakerms::vOnScriptEnd([this] { m_poWorker->m_vStop(false); });
        m_poWorker->m_vProcessVirtual();
    }

    std::map<unsigned int, _SExprInfo>& mapExpr() { return CWorkThreadTestAccess::mapExpr(*m_poWorker); }
    RegInfoMap& mapReg() { return CWorkThreadTestAccess::mapReg(*m_poWorker); }
    CTriggerStore& oStore() { return CWorkThreadTestAccess::oStore(*m_poWorker); }

    std::vector<std::string> vecSent() { return amtest::vecLines(amtest::sReadFile(m_strSentLog)); }

    amtest::TempDir m_oDir;
    std::string m_strSentLog;
    std::string m_strSender;
    std::unique_ptr<CWorkThread> m_poWorker{new CWorkThread()};
};

}  // namespace amtest

#endif
