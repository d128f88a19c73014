// Faults of the SMS sender: missing, not executable, failing, killed, slow,
// printing a lot. The daemon carries on in every case, serves every phone
// number, loses no register change made during a send and counts each send
// as the sending rules say (the sender's own result does not matter).
#include <signal.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <thread>

#include "test_faults_rig.h"

namespace amfault {
namespace {

struct SenderCase {
    const char* pcName;
    const char* pcBody;  // script body; null: no script at the sender path
    int iMode;           // mode of the script file
    bool bRecords;       // the messages reach sent.log
    const char* pcLog;   // a text the daemon logs once per run; %s is the sender path
    bool bNoisy;         // the sender's output shares the daemon's stdout
};

// Shown in the test's name instead of the structure's bytes.
void PrintTo(const SenderCase& oCase, std::ostream* poOut)
{
    *poOut << oCase.pcName;
}

std::string sPrintable(const testing::TestParamInfo<SenderCase>& oInfo)
{
    return oInfo.param.pcName;
}

class SenderFault : public FaultRig, public testing::WithParamInterface<SenderCase> {};

TEST_P(SenderFault, DaemonCarriesOn)
{
    const SenderCase& oCase = GetParam();
    std::string strSender = sSender();
    if (oCase.pcBody == nullptr) {
        strSender = m_oDir.sFile("no-such-sender");
    } else {
        std::string strBody = oCase.pcBody;
        for (size_t uPos = strBody.find("RECORD"); uPos != std::string::npos; uPos = strBody.find("RECORD")) {
            strBody.replace(uPos, 6, sRecordLine());
        }
        // HOLD: the sender marks its start, then waits until the test
        // releases it.
        for (size_t uPos = strBody.find("HOLD"); uPos != std::string::npos; uPos = strBody.find("HOLD")) {
            strBody.replace(uPos, 4, sHeldSender(""));
        }
        amtest::vWriteFile(sSender(), "#!/bin/sh\n" + strBody + "\n", oCase.iMode);
    }
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Door;1;t;{$2};0;0;Door {$2};5550003,555-0002;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"ALARM_MANAGER_SENDER=" + strSender}));

    // The second change is made while the first send runs (or right after
    // it): it must not be lost. A held sender is released only after it.
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitLog("alarm event content : Door 1")) << sLog();
    const bool bHeld = oCase.pcBody != nullptr && std::string(oCase.pcBody).find("HOLD") != std::string::npos;
    if (bHeld) {
        ASSERT_TRUE(bWaitSenderHeld()) << sLog();
    }
    ASSERT_NO_FATAL_FAILURE(vSet({"2=2"}));
    vReleaseSender();
    ASSERT_TRUE(bWaitLog("alarm event(Door) has sent times(2/0)", 1, 30000)) << sLog();
    EXPECT_TRUE(m_poDaemon->bRunning());

    std::string strLog = sLog();
    char szLine[512];
    snprintf(szLine, sizeof(szLine), oCase.pcLog, strSender.c_str());
    EXPECT_EQ(amtest::uCount(strLog, szLine), 4u) << strLog;  // two phones, two sends
    std::vector<std::string> vecExpected;
    if (oCase.bRecords) {
        vecExpected = {"AT+ALARMSMS 5550002 Door 1", "AT+ALARMSMS 5550003 Door 1", "AT+ALARMSMS 5550002 Door 2",
                       "AT+ALARMSMS 5550003 Door 2"};
    }
    EXPECT_EQ(vecSent(), vecExpected);
    std::vector<StoreRecord> vecStore = this->vecStore();
    ASSERT_EQ(vecStore.size(), 1u);
    EXPECT_EQ(vecStore[0].uiSentTimes, 2u);

    if (!oCase.bNoisy) {
        ASSERT_NO_FATAL_FAILURE(vStopDaemon());
        return;
    }
    // The noise went to the daemon's stdout as well; the stop sequence
    // still ends it.
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(30000, iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    std::string strOut = amtest::sReadFile(sOut());
    std::string strTail = std::string(kStopLines) + "alarm catch signal 15\n" + kStopLines;
    ASSERT_GE(strOut.size(), strTail.size());
    EXPECT_EQ(strOut.substr(strOut.size() - strTail.size()), strTail);
    EXPECT_GE(strOut.size(), 4u * 1000000u);
}

// About 1 MB on stdout and 1 MB on stderr per run, then the record.
const char* const kNoisyBody =
    "i=0; while [ $i -lt 1000 ]; do printf '%01000d\\n' 0; printf '%01000d\\n' 0 >&2; i=$((i+1)); done\nRECORD";

INSTANTIATE_TEST_SUITE_P(
    Faults, SenderFault,
    testing::Values(
        SenderCase{"Missing", nullptr, 0755, false, "fail to run alarm sender %s : No such file or directory", false},
        SenderCase{"NotExecutable", "RECORD", 0644, false, "fail to run alarm sender %s : Permission denied", false},
        SenderCase{"Failing", "RECORD\nexit 3", 0755, true, "exited with status 3", false},
        SenderCase{"KilledBySignal", "RECORD\nkill -KILL $$", 0755, true, "killed by signal 9", false},
        SenderCase{"Slow", "HOLD\nRECORD", 0755, true, ") sent to 555000", false},
        SenderCase{"PrintsALot", kNoisyBody, 0755, true, "[EInfo] ALARM_MANAGER ProgramRun.cpp:", true}),
    sPrintable);

// A process that has ended: gone, or a zombie that nobody has reaped yet
// (whatever started it was killed first).
bool bProcessEnded(pid_t iPid)
{
    if (kill(iPid, 0) != 0) {
        return true;
    }
    const std::string strStat = amtest::sReadFile("/proc/" + std::to_string(iPid) + "/stat");
    size_t uParen = strStat.rfind(')');
    return uParen != std::string::npos && uParen + 2 < strStat.size() && strStat[uParen + 2] == 'Z';
}

// The pids a hung program and the child it started wrote to their file.
std::vector<pid_t> vecPids(const std::string& strPath)
{
    std::vector<pid_t> vecOut;
    std::istringstream oIn(amtest::sReadFile(strPath));
    long lPid = 0;
    while (oIn >> lPid) {
        vecOut.push_back(static_cast<pid_t>(lPid));
    }
    return vecOut;
}

class HungProgram : public FaultRig {
protected:
    // A sender that hangs for the alarm "Hang" (with a child of its own)
    // and records every other message; a mail program that hangs.
    void vWriteHungPrograms()
    {
        vWriteSender("case \"$*\" in *Hang*) sleep 1000 & echo \"$$ $!\" >> '" + m_oDir.sFile("sender.pids") +
                     "'; wait;; esac\n" + sRecordLine());
        amtest::vWriteFile(sMailer(), "#!/bin/sh\ncat > /dev/null\nsleep 1000 & echo \"$$ $!\" >> '" +
                                          m_oDir.sFile("mailer.pids") + "'\nwait\n",
                           0755);
        vWriteConfig({"Hang;1;t;{$1}>5;0;1;Hang;5550001;ops@example.org", "Next;1;t;{$2}>5;0;1;Next;5550002;0"},
                     "alarm_email_sender=" + sMailer() + "\n");
    }
    std::string sMailer() const { return m_oDir.sFile("mailer.sh"); }
    // Every pid the hung programs wrote has ended.
    bool bNoChildLeft() const
    {
        std::vector<pid_t> vecAll = vecPids(m_oDir.sFile("sender.pids"));
        std::vector<pid_t> vecMail = vecPids(m_oDir.sFile("mailer.pids"));
        vecAll.insert(vecAll.end(), vecMail.begin(), vecMail.end());
        for (pid_t iPid : vecAll) {
            if (!bProcessEnded(iPid)) {
                return false;
            }
        }
        return true;
    }
};

// At the limit the process groups of the hung sender and mail program are
// killed (their children with them), each named in an error line, and the
// next alarm goes out.
TEST_F(HungProgram, KilledAtTheLimitAndTheNextAlarmGoesOut)
{
    vWriteHungPrograms();
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon({"ALARM_MANAGER_SENDER_TIMEOUT_MS=300"}));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=9"}));
    ASSERT_TRUE(bWaitLog("alarm event(Hang) mailer " + sMailer() +
                         " for ops@example.org still running after 300 ms, process group killed\n"))
        << sLog();
    EXPECT_EQ(amtest::uCount(sLog(), "alarm event(Hang) sender " + sSender() +
                                         " for 5550001 still running after 300 ms, process group killed\n"),
              1u)
        << sLog();
    EXPECT_EQ(vecPids(m_oDir.sFile("sender.pids")).size(), 2u);
    EXPECT_EQ(vecPids(m_oDir.sFile("mailer.pids")).size(), 2u);
    EXPECT_TRUE(amtest::bWaitUntil([&] { return bNoChildLeft(); }, 10000));

    ASSERT_NO_FATAL_FAILURE(vSet({"2=9"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 Next"});
    // Both sends count, the killed one too.
    ASSERT_TRUE(bWaitStore([](const std::vector<StoreRecord>& v) {
        return v.size() == 2 && v[0].uiSentTimes == 1 && v[1].uiSentTimes == 1;
    })) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
}

// A stop while the sender hangs (the default limit is far off) waits 5 s,
// kills the sender's group and completes.
TEST_F(HungProgram, StopKillsItAfterFiveSeconds)
{
    vWriteHungPrograms();
    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=9"}));
    ASSERT_TRUE(amtest::bWaitUntil([&] { return vecPids(m_oDir.sFile("sender.pids")).size() == 2; }, 20000))
        << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(amtest::uCount(sLog(), "alarm event(Hang) sender " + sSender() +
                                         " for 5550001 still running 5000 ms after the stop, process group killed\n"),
              1u)
        << sLog();
    EXPECT_EQ(amtest::uCount(sLog(), "alarm event(Hang) mailer for ops@example.org not started: stopping\n"), 1u)
        << sLog();
    EXPECT_TRUE(amtest::bWaitUntil([&] { return bNoChildLeft(); }, 10000));
}

}  // namespace
}  // namespace amfault
