// A configuration without policy keys runs exactly as before policies
// existed: the same scripted scenario (set-up from a configuration file, then
// the worker's loop on the fake clocks) gives the same sender runs, at the
// same monotonic times, and the same log calls (level, source file and
// message) as the transcript recorded from the daemon before policies were
// added, tests/data/policy_free_transcript.txt. Source line numbers are left
// out of the comparison: they move with any edit.
//
// AM_WRITE_TRANSCRIPT=PATH writes the transcript of this build to PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AlarmTestEnv.h"
#include "CWorkThread.h"
#include "FakeRegisterService.h"
#include "LogCapture.h"
#include "TestSupport.h"

using namespace velmora::alarm_manager;
using fakerms::stDeliver;
using fakerms::stTimeout;

namespace {

const std::vector<std::string> kConfig = {
    "alarminfo=6",
    "alarm1=Tank;1;tank level;{$1}>850;1;3;Tank {$1} at {Date} {Time};5550100,5550111;0",
    "alarm2=Door;1;door contact;{$2};0;0;Door {$2};5550122;ops@example.com",
    "alarm3=Bad;1;broken;{$3}>;0;1;never;5550100;0",
    "alarm4=Pump;1;pump;{$4}>1&&{$5}<3;0;2;Pump {$4}/{$5};5550133;0",
    "alarm5=Off;0;disabled;{$6}>0;0;1;off;5550100;0",
    "alarm6=Mail;1;mail only;{$7}>=10;0;1;Mail {$7};0;ops@example.com",
};

std::vector<fakerms::Step> vecScenario()
{
    std::vector<fakerms::Step> vecSteps = {
        stDeliver({{1, 850}}, 200), stDeliver({{1, 851}}, 300), stDeliver({{1, 849}}, 300),
        stDeliver({{1, 852}}, 300), stDeliver({{2, 1}}, 500),   stDeliver({{2, 0}}, 500),
        stDeliver({{4, 2}, {5, 1}}, 100), stDeliver({{7, 12}}, 100), stTimeout(), stTimeout(),
        stDeliver({{5, 7}}, 1000), stDeliver({{5, 0}}, 1000),
    };
    for (int i = 0; i < 14; ++i) {
        vecSteps.push_back(stTimeout());
    }
    vecSteps.push_back(stDeliver({{1, 10}}, 100));
    vecSteps.push_back(fakerms::stEmptyDelivery());
    vecSteps.push_back(stTimeout());
    return vecSteps;
}

std::string strTranscript()
{
    std::ostringstream oOut;
    for (const auto& prSend : fakerms::vecSends()) {
        oOut << "send +" << (prSend.first - fakerms::kStartMonoMs) << " " << prSend.second << "\n";
    }
    for (const amtest::LogCall& stCall : amtest::vecLogCalls()) {
        oOut << "log " << stCall.strLevelName << " " << stCall.strFile << " " << stCall.strMessage;
        if (stCall.strMessage.empty() || stCall.strMessage.back() != '\n') {
            oOut << "\n";
        }
    }
    return oOut.str();
}

TEST(PolicyFree, SameSendsAndLogCallsAsBeforePolicies)
{
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("ALARM_MANAGER_SENDER", "/bin/true", 1);
    amtest::AlarmTestEnv oEnv;
    oEnv.vWriteConfig(kConfig);
    fakerms::vReset();
    fakerms::vSetRegister(4, 1);
    fakerms::vScript(vecScenario());
    CWorkThread oWorker;
    oWorker.m_vSetEnv(fakerms::oEnv());
    fakerms::vOnScriptEnd([&oWorker] { oWorker.m_vStop(false); });
    amtest::vClearLog();
    ASSERT_EQ(0, oWorker.m_iSetup());
    oWorker.m_iJoin();
    unsetenv("ALARM_MANAGER_SENDER");
    const std::string strActual = strTranscript();

    const char* pcWrite = getenv("AM_WRITE_TRANSCRIPT");
    if (pcWrite != nullptr) {
        std::ofstream(pcWrite) << strActual;
    }
    const std::string strExpected = amtest::sReadFile(std::string(AM_SOURCE_DIR) + "/tests/data/policy_free_transcript.txt");
    ASSERT_FALSE(strExpected.empty());
    EXPECT_EQ(strExpected, strActual);
}

}  // namespace
