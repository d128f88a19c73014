// Faults of the SMS sender: missing, not executable, failing, killed, slow,
// printing a lot. The daemon carries on in every case, serves every phone
// number, loses no register change made during a send and counts each send
// as the sending rules say (the sender's own result does not matter).
#include <signal.h>

#include <chrono>
#include <ostream>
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
    vStartService();
    vWriteConfig({"Door;1;t;{$2};0;0;Door {$2};5550003,555-0002;0"});
    vStartDaemon({"ALARM_MANAGER_SENDER=" + strSender});

    // The second change is made while the first send runs (or right after
    // it): it must not be lost. A held sender is released only after it.
    vSet({"2=1"});
    ASSERT_TRUE(bWaitLog("alarm event content : Door 1")) << sLog();
    const bool bHeld = oCase.pcBody != nullptr && std::string(oCase.pcBody).find("HOLD") != std::string::npos;
    if (bHeld) {
        ASSERT_TRUE(bWaitSenderHeld()) << sLog();
    }
    vSet({"2=2"});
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
        vStopDaemon();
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
        SenderCase{"PrintsALot", kNoisyBody, 0755, true, "[EInfo] ALARM_MANAGER CWorkThreadDispatch.cpp:", true}),
    sPrintable);

}  // namespace
}  // namespace amfault
