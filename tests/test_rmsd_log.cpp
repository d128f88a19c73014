// The register service's log levels: its failures reach the error level (so
// that "journalctl -p err" shows them), its ordinary events stay at info,
// and a device's single missed polls are traced at debug level only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "DaemonRig.h"
#include "test_modbus_rig.h"

namespace {

// The whole line of strLog that holds strText, "" when none does.
std::string sLineWith(const std::string& strLog, const std::string& strText)
{
    for (const std::string& strLine : amtest::vecLines(strLog)) {
        if (strLine.find(strText) != std::string::npos) {
            return strLine;
        }
    }
    return std::string();
}

TEST(RmsdLog, FailuresAtErrorLevelEventsAtInfo)
{
    amtest::DaemonRig oRig;
    std::string strWhy;
    ASSERT_TRUE(oRig.bStartService({"RMSD_MAX_CLIENTS=lots", "ALARM_MANAGER_LOG_LEVEL=3"}, strWhy)) << strWhy;
    // A second service on the same socket may not start.
    const int iStatus = amtest::iRunProgram({amtest::sBinPath("rmsd")}, {"RMS_SOCKET=" + oRig.sSocket()},
                                            oRig.m_oDir.sFile("second.out"), oRig.m_oDir.sFile("second.err"));
    EXPECT_TRUE(iStatus >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) != 0) << iStatus;
    oRig.vStopService();

    const std::string strFirst = amtest::sReadFile(oRig.m_oDir.sFile("rmsd.err"));
    const std::string strSecond = amtest::sReadFile(oRig.m_oDir.sFile("second.err"));
    struct Case {
        const std::string& strLog;
        const char* pcText;
        const char* pcLevel;
    };
    const std::vector<Case> vecCases = {
        {strFirst, "RMSD_MAX_CLIENTS='lots' is not a number", "[EError] RMSD "},
        {strFirst, "serving 65536 registers on ", "[EInfo] RMSD "},
        {strFirst, "stopped on signal 15", "[EInfo] RMSD "},
        {strSecond, "another register service", "[EError] RMSD "},
    };
    for (const Case& stCase : vecCases) {
        const std::string strLine = sLineWith(stCase.strLog, stCase.pcText);
        ASSERT_FALSE(strLine.empty()) << stCase.pcText << " missing in:\n" << stCase.strLog;
        EXPECT_NE(strLine.find(stCase.pcLevel), std::string::npos) << strLine;
    }
}

// A device that is not there: the two misses before it is declared down
// are debug lines (shown from level 4 on), the drop is one error line, its
// coming up one info line.
TEST(RmsdLog, SourceDownAtErrorUpAtInfoMissesAtDebug)
{
    for (const char* pcLevel : {"3", "4"}) {
        const bool bDebug = std::string(pcLevel) == "4";
        amtest::DaemonRig oRig;
        amtest::PortHold oHold;  // nobody answers there until the device starts
        ASSERT_TRUE(oHold.bHold());
        const int iPort = oHold.iPort();
        const std::string strSource = "tcp://127.0.0.1:" + std::to_string(iPort);
        amtest::vWriteFile(oRig.m_oDir.sFile("rmsd.map"), strSource + " 1 holding 0 1 100 50 65000\n");
        std::string strWhy;
        ASSERT_TRUE(oRig.bStartService({"RMSD_MAP=" + oRig.m_oDir.sFile("rmsd.map"), "RMSD_MODBUS_TCP_BACKOFF_MS=200",
                                        std::string("ALARM_MANAGER_LOG_LEVEL=") + pcLevel},
                                       strWhy))
            << strWhy;
        const std::string strErr = oRig.m_oDir.sFile("rmsd.err");
        ASSERT_TRUE(amtest::bWaitForText(strErr, strSource + " is down: ", 20000)) << amtest::sReadFile(strErr);
        ammodbus::Device oDevice;
        oHold.vRelease();
        ASSERT_TRUE(oDevice.bStartTcp(oRig.m_oDir, iPort));
        ASSERT_TRUE(amtest::bWaitForText(strErr, strSource + " is up", 20000)) << amtest::sReadFile(strErr);
        oRig.vStopService();
        oDevice.vStop();

        const std::string strLog = amtest::sReadFile(strErr);
        struct Case {
            std::string strText;
            const char* pcLevel;  // nullptr: not logged at this level
        };
        const std::vector<Case> vecCases = {
            {strSource + ": poll failed (1 in a row): cannot connect", bDebug ? "[EDebug] RMSD " : nullptr},
            {strSource + ": poll failed (2 in a row): cannot connect", bDebug ? "[EDebug] RMSD " : nullptr},
            {strSource + " is down: cannot connect", "[EError] RMSD "},
            {strSource + " is up", "[EInfo] RMSD "},
        };
        for (const Case& stCase : vecCases) {
            EXPECT_EQ(amtest::uCount(strLog, stCase.strText), stCase.pcLevel != nullptr ? 1u : 0u)
                << pcLevel << ": " << stCase.strText << "\n" << strLog;
            if (stCase.pcLevel != nullptr) {
                EXPECT_NE(sLineWith(strLog, stCase.strText).find(stCase.pcLevel), std::string::npos)
                    << pcLevel << ": " << stCase.strText;
            }
        }
    }
}

}  // namespace
