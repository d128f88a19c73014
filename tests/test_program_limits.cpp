// Time limits of the sender and the mail program, on the fake clocks: a run
// that passes its limit has its process group killed at exactly that time
// and the other programs go on; a stop waits for what is still to run at
// most 5 s in all; the send counts whatever the programs did.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "CWorkThread.h"
#include "FakeRegisterService.h"
#include "ProgramRun.h"
#include "WorkerFixture.h"

using namespace velmora::alarm_manager;
using amtest::WorkerTest;

namespace {

const char* const kMailer = "/usr/sbin/sendmail";

struct LimitCase {
    const char* pcName;
    int64_t llRunMs;      // each program's run (-1: never ends)
    int iLimitMs;         // 0: the default
    int64_t llStopAtMs;   // the worker is asked to stop then (-1: never)
    std::vector<int64_t> vecSendsAt;  // starts of the sender, from the first
    std::vector<int64_t> vecMailsAt;
    std::vector<int64_t> vecKillsAt;
    std::vector<std::string> vecLines;  // each logged exactly once
};

std::vector<int64_t> vecTimes(const std::vector<std::pair<int64_t, std::string> >& vecRuns, int64_t llStart)
{
    std::vector<int64_t> vecOut;
    for (const auto& prRun : vecRuns) {
        vecOut.push_back(prRun.first - llStart);
    }
    return vecOut;
}

TEST_F(WorkerTest, ProgramLimitsAndStopGrace)
{
    const std::string strSender = m_strSender;
    const std::string strSend1 = "alarm event(Hot) sender " + strSender + " for 5550001 ";
    const std::string strSend2 = "alarm event(Hot) sender " + strSender + " for 5550002 ";
    const std::string strMail = std::string("alarm event(Hot) mailer ") + kMailer + " for ops@example.org ";
    const LimitCase aCases[] = {
        {"hung, default limit", -1, 0, -1, {0, 30000}, {60000}, {30000, 60000, 90000},
         {strSend1 + "still running after 30000 ms, process group killed",
          strSend2 + "still running after 30000 ms, process group killed",
          strMail + "still running after 30000 ms, process group killed"}},
        {"hung, limit set", -1, 1000, -1, {0, 1000}, {2000}, {1000, 2000, 3000},
         {strSend1 + "still running after 1000 ms, process group killed"}},
        {"quick", 200, 0, -1, {0, 200}, {400}, {},
         {"alarm event(Hot) sent to 5550001", "alarm event(Hot) sent to 5550002",
          "alarm event(Hot) mailed to ops@example.org"}},
        // The stop is seen at once (on a check of the stop request); the hung
        // run gets 5 s from there, nothing else starts.
        {"hung, stop", -1, 0, 10000, {0}, {}, {15000},
         {strSend1 + "still running 5000 ms after the stop, process group killed",
          "alarm event(Hot) sender for 5550002 not started: stopping",
          "alarm event(Hot) mailer for ops@example.org not started: stopping"}},
        // The 5 s are shared: the first run ends by itself, the second is
        // killed when they are over, the mail program never starts.
        {"slow, stop", 4000, 0, 1000, {0, 4000}, {}, {6000},
         {"alarm event(Hot) sent to 5550001", strSend2 + "still running 5000 ms after the stop, process group killed",
          "alarm event(Hot) mailer for ops@example.org not started: stopping"}},
        // A limit that ends before the stop's grace still decides.
        {"hung, stop after a short limit", -1, 3000, 1000, {0, 3000}, {}, {3000, 6000},
         {strSend1 + "still running after 3000 ms, process group killed",
          strSend2 + "still running after 3000 ms, process group killed",
          "alarm event(Hot) mailer for ops@example.org not started: stopping"}},
    };
    for (const LimitCase& c : aCases) {
        SCOPED_TRACE(c.pcName);
        fakerms::vReset();
        fakerms::vProgramsRunMs(c.llRunMs);
        m_poWorker.reset(new CWorkThread());
        m_poWorker->m_vSetEnv(fakerms::oEnv());
        m_poWorker->m_vSetMailer(kMailer);
        if (c.iLimitMs > 0) {
            m_poWorker->m_vSetProgramLimit(c.iLimitMs);
        }
        _SExprInfo& stExpr = stAddAlarm(0, "Hot", "{$1}>5", 0, 1, "Hot", {"5550001", "5550002"});
        stExpr.m_stAlarmInfo.m_setEmail = {"ops@example.org"};
        const int64_t llStart = fakerms::llMonoMs();
        if (c.llStopAtMs >= 0) {
            fakerms::vAt(llStart + c.llStopAtMs, [this] { m_poWorker->m_vStop(false); });
        }
        testing::internal::CaptureStderr();
        vRun({fakerms::stDeliver({{1, 9}})});
        const std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vecTimes(fakerms::vecSends(), llStart), c.vecSendsAt) << strErr;
        EXPECT_EQ(vecTimes(fakerms::vecMails(), llStart), c.vecMailsAt) << strErr;
        std::vector<int64_t> vecKills;
        for (int64_t llKill : fakerms::vecKills()) {
            vecKills.push_back(llKill - llStart);
        }
        EXPECT_EQ(vecKills, c.vecKillsAt);
        EXPECT_EQ(fakerms::uProgramsRunning(), 0u);
        for (const std::string& strLine : c.vecLines) {
            EXPECT_EQ(amtest::uCount(strErr, strLine + "\n"), 1u) << strLine << "\n" << strErr;
        }
        // Killed or not, the send counts: a sender that hangs after handing
        // the message on must not have it sent again and again.
        EXPECT_EQ(stExpr.m_uiSentTimes, 1u);
    }
}

TEST(ProgramLimitSetting, ValuesAndFaults)
{
    const struct {
        const char* pcValue;  // null: unset
        int iExpected;
        bool bError;
    } aCases[] = {
        {nullptr, 30000, false}, {"", 30000, false},       {"1000", 1000, false},  {"1", 1, false},
        {"3600000", 3600000, false}, {"0", 30000, true},    {"3600001", 30000, true}, {"-5", 30000, true},
        {"abc", 30000, true},    {" 100", 30000, true},    {"100ms", 30000, true},
    };
    for (const auto& c : aCases) {
        const std::string strName = c.pcValue ? c.pcValue : "(unset)";
        if (c.pcValue == nullptr) {
            unsetenv(PROGRAM_LIMIT_ENV);
        } else {
            setenv(PROGRAM_LIMIT_ENV, c.pcValue, 1);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(iProgramLimitMs(), c.iExpected) << strName;
        const std::string strErr = testing::internal::GetCapturedStderr();
        const std::string strLine = "invalid ALARM_MANAGER_SENDER_TIMEOUT_MS(" + std::string(c.pcValue ? c.pcValue : "") +
                                    "), using 30000 ms";
        EXPECT_EQ(amtest::uCount(strErr, "[EError]"), c.bError ? 1u : 0u) << strName << ": " << strErr;
        EXPECT_EQ(strErr.find(strLine) != std::string::npos, c.bError) << strName << ": " << strErr;
    }
    unsetenv(PROGRAM_LIMIT_ENV);
}

}  // namespace
