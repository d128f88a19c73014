// The daemon as a process: options, exit statuses, the sender gate, the
// start-up delay and signals during it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <cstring>
#include <string>
#include <thread>

#include "DaemonRig.h"
#include "TestSupport.h"
#include "build_info.h"

namespace {

using amtest::kStopLines;
const char* const kUsage =
    "alarm_manager use as:\n\t alarm_manager [-v][-h][-e]\nParameters:\n\t-v for alarm manager version.\n"
    "\t-h for help msg.\n\t-e for supporting manual exit.\n";

class ProcessTest : public testing::Test {
protected:
    amtest::ShmKey m_oShmKey;
    int iShmKey() const { return m_oShmKey.iKey(); }
    std::vector<std::string> vecEnv(const std::string& strDelayMs = "0")
    {
        return {"ALARM_MANAGER_CONFIG=" + m_oDir.sFile("am.conf"), "ALARM_MANAGER_START_DELAY_MS=" + strDelayMs,
                "ALARM_MANAGER_SHM_KEY=" + std::to_string(iShmKey()),
                "RMS_SOCKET=" + m_oDir.sFile("rms.sock"), "ALARM_MANAGER_SENDER=/bin/true"};
    }
    int iRun(const std::vector<std::string>& vecArgs, const std::vector<std::string>& vecEnvironment)
    {
        std::vector<std::string> vecArgv{amtest::sBinPath("alarm_manager")};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        return amtest::iRunProgram(vecArgv, vecEnvironment, sOut(), sErr());
    }
    std::string sOut() { return m_oDir.sFile("out"); }
    std::string sErr() { return m_oDir.sFile("err"); }
    amtest::TempDir m_oDir;
};

// Every program names its version and the commit it was built from; the
// commit is the source tree's when the sources are a git tree.
TEST_F(ProcessTest, EveryProgramAnswersVersion)
{
    const bool bGitTree = access(amtest::sSourcePath(".git").c_str(), F_OK) == 0;
    const std::regex oCommit(bGitTree ? "[0-9a-f]{12}(-dirty)?" : "unknown");
    EXPECT_TRUE(std::regex_match(pcBuildCommit(), oCommit)) << pcBuildCommit();
    for (const char* pcProgram : {"rmsd", "rmsctl", "alarmctl"}) {
        SCOPED_TRACE(pcProgram);
        int iStatus = amtest::iRunProgram({amtest::sBinPath(pcProgram), "--version"}, vecEnv(), sOut(), sErr());
        ASSERT_TRUE(WIFEXITED(iStatus));
        EXPECT_EQ(0, WEXITSTATUS(iStatus));
        EXPECT_EQ(std::string(pcProgram) + " 1.4.0.2 (commit " + pcBuildCommit() + ")\n", amtest::sReadFile(sOut()));
        EXPECT_EQ("", amtest::sReadFile(sErr()));
    }
}

TEST_F(ProcessTest, OptionsAndExitStatus)
{
    const std::string strBin = amtest::sBinPath("alarm_manager");
    const std::string strVersion = "Current version of " + strBin + " is 1.4.0.2 \ncommit " + pcBuildCommit() + "\n";
    struct Case {
        std::vector<std::string> vecArgs;
        int iExit;
        std::string strStdout;
    } aCases[] = {
        {{"-v"}, 0, strVersion + kStopLines},
        {{"-h"}, 0, std::string(kUsage) + kStopLines},
        {{"-e", "-v"}, 0, strVersion + kStopLines},
        {{"-v", "-h"}, 0, strVersion + kStopLines},
        {{"-x"}, 46, std::string(kUsage) + kStopLines},
        {{"-e", "-x"}, 46, std::string(kUsage) + kStopLines},
        // Long forms (APR's getopt alone would end the options at "--" and
        // start the daemon).
        {{"--help"}, 0, std::string(kUsage) + kStopLines},
        {{"--version"}, 0, strVersion + kStopLines},
        {{"-e", "--help"}, 0, std::string(kUsage) + kStopLines},
        {{"--version", "-h"}, 0, strVersion + kStopLines},
        {{"--bogus"}, 46, std::string(kUsage) + kStopLines},
        {{"-v", "--help=1"}, 46, std::string(kUsage) + kStopLines},
    };
    for (const Case& c : aCases) {
        int iStatus = iRun(c.vecArgs, vecEnv());
        ASSERT_TRUE(WIFEXITED(iStatus)) << c.vecArgs[0];
        EXPECT_EQ(WEXITSTATUS(iStatus), c.iExit) << c.vecArgs.back();
        EXPECT_EQ(amtest::sReadFile(sOut()), c.strStdout) << c.vecArgs.back();
    }
    iRun({"-x"}, vecEnv());
    EXPECT_NE(amtest::sReadFile(sErr()).find("-- x"), std::string::npos) << amtest::sReadFile(sErr());
    iRun({"--bogus"}, vecEnv());
    EXPECT_EQ(amtest::sReadFile(sErr()), strBin + ": unknown option --bogus\n");
}

TEST_F(ProcessTest, SenderGateStopsWithoutWorker)
{
    const std::string strExpected = std::string("\n starting alarm manager... \n") +
                                    "\n Device not join domian, can not send alarm from cloud... \n" + kStopLines;
    for (const char* pcConfig : {"alarm_sms_sender_type=0\n", "other=1\n", "alarm_sms_sender_type=abc\n"}) {
        amtest::vWriteFile(m_oDir.sFile("am.conf"), pcConfig);
        int iStatus = iRun({}, vecEnv());
        ASSERT_TRUE(WIFEXITED(iStatus));
        EXPECT_EQ(WEXITSTATUS(iStatus), 0) << pcConfig;
        EXPECT_EQ(amtest::sReadFile(sOut()), strExpected) << pcConfig;
    }
}

// The delay's length (and its default) is checked on the fake clock; here a
// short one runs out and the process goes on to read its configuration:
// nothing is printed before the delay ends (a signal during it shows no
// start line, see below), then the start line and the sender gate.
TEST_F(ProcessTest, StartLineComesAfterAShortStartupDelay)
{
    amtest::vWriteFile(m_oDir.sFile("am.conf"), "alarm_sms_sender_type=0\n");
    const std::string strExpected = std::string("\n starting alarm manager... \n") +
                                    "\n Device not join domian, can not send alarm from cloud... \n" + kStopLines;
    int iStatus = iRun({}, vecEnv("300"));
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(amtest::sReadFile(sOut()), strExpected);
}

// A daemon that cannot run ends with a status that says so (78, a fault of
// the configuration), one error line and no started line; one that is
// deliberately not joined (sender type 0) ends with 0.
TEST_F(ProcessTest, StartFailuresExitStatus)
{
    const std::string strConfig = m_oDir.sFile("am.conf");
    const std::string strStarting = "\n starting alarm manager... \n";
    struct Case {
        const char* pcName;
        const char* pcConfig;  // null: no file; "/": a directory in its place
        int iExit;
        std::string strError;  // an error line that must be there; empty: no error line at all
        std::string strStdout;
    } aCases[] = {
        {"no file", nullptr, 78, strConfig + ": No such file or directory, read as empty",
         strStarting + kStopLines},
        {"directory", "/", 78, strConfig + ": not a regular file, read as empty", strStarting + kStopLines},
        {"no valid record", "alarm_sms_sender_type=1\nalarminfo=1\nalarm1=A;1;d;{$1}>;0;1;m;5550100;0\n", 78,
         "no alarm loaded from the configuration, alarm manager not started", strStarting + kStopLines},
        {"no record", "alarm_sms_sender_type=1\nalarminfo=0\n", 78,
         "no alarm loaded from the configuration, alarm manager not started", strStarting + kStopLines},
        {"bad count", "alarm_sms_sender_type=1\nalarminfo=201\nalarm1=A;1;d;{$1}>5;0;1;m;5550100;0\n", 78,
         "no alarm loaded from the configuration, alarm manager not started", strStarting + kStopLines},
        {"no count", "alarm_sms_sender_type=1\nalarm1=A;1;d;{$1}>5;0;1;m;5550100;0\n", 78,
         "no alarm loaded from the configuration, alarm manager not started", strStarting + kStopLines},
        {"not joined", "alarm_sms_sender_type=0\nalarminfo=1\nalarm1=A;1;d;{$1}>5;0;1;m;5550100;0\n", 0, "",
         strStarting + "\n Device not join domian, can not send alarm from cloud... \n" + kStopLines},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        rmdir(strConfig.c_str());
        unlink(strConfig.c_str());
        if (c.pcConfig != nullptr && std::string(c.pcConfig) == "/") {
            ASSERT_EQ(mkdir(strConfig.c_str(), 0755), 0);
        } else if (c.pcConfig != nullptr) {
            amtest::vWriteFile(strConfig, c.pcConfig);
        }
        int iStatus = iRun({}, vecEnv());
        ASSERT_TRUE(WIFEXITED(iStatus));
        EXPECT_EQ(WEXITSTATUS(iStatus), c.iExit);
        EXPECT_EQ(amtest::sReadFile(sOut()), c.strStdout);
        const std::string strErr = amtest::sReadFile(sErr());
        if (c.strError.empty()) {
            EXPECT_EQ(strErr.find("[EError]"), std::string::npos) << strErr;
        } else {
            EXPECT_NE(strErr.find("[EError] ALARM_MANAGER alarm_manager.cpp:"), std::string::npos) << strErr;
            EXPECT_NE(strErr.find(c.strError), std::string::npos) << strErr;
        }
    }
    rmdir(strConfig.c_str());
}

TEST_F(ProcessTest, SignalDuringStartupDelayStopsAtOnce)
{
    amtest::vWriteFile(m_oDir.sFile("am.conf"), "alarm_sms_sender_type=1\n");
    for (int iSignal : {SIGTERM, SIGINT}) {
        amtest::ChildProcess oChild;
        ASSERT_TRUE(oChild.bStart({amtest::sBinPath("alarm_manager")}, vecEnv("20000"), sOut(), sErr()));
        // A signal before the handlers are installed would end it at once.
        ASSERT_TRUE(amtest::bWaitUntil([&] { return amtest::bInStartDelay(oChild.iPid()); }, 10000));
        ASSERT_TRUE(oChild.bSignal(iSignal));
        int iStatus = 0;
        ASSERT_TRUE(oChild.bWait(5000, iStatus));  // long before the 20 s delay ends
        ASSERT_TRUE(WIFEXITED(iStatus));
        EXPECT_EQ(WEXITSTATUS(iStatus), 0);
        EXPECT_EQ(amtest::sReadFile(sOut()),
                  std::string(kStopLines) + "alarm catch signal " + std::to_string(iSignal) + "\n" + kStopLines);
    }
}

}  // namespace
