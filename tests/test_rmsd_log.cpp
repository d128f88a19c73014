// The register service's log levels: its failures reach the error level (so
// that "journalctl -p err" shows them), its ordinary events stay at info.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "DaemonRig.h"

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

}  // namespace
