/*
 * Turns the rig's bool-returning steps into test assertions, each failure carrying the rig's
 * reason text; the void helpers only end themselves on failure, so callers wrap them in
 * ASSERT_NO_FATAL_FAILURE.
 */
#include "test_faults_rig.h"

#include <sys/wait.h>

namespace amfault {

void FaultRig::vStartService(const std::vector<std::string>& vecEnv)
{
    std::string strWhy;
    ASSERT_TRUE(bStartService(vecEnv, strWhy)) << strWhy;
}

void FaultRig::vSet(const std::vector<std::string>& vecPairs)
{
    std::string strWhy;
    ASSERT_TRUE(bSet(vecPairs, strWhy)) << strWhy;
}

void FaultRig::vSetAndWaitRead(const std::vector<std::string>& vecPairs)
{
    std::string strWhy;
    ASSERT_TRUE(bSetAndWaitRead(vecPairs, strWhy)) << strWhy;
}

void FaultRig::vStartDaemon(const std::vector<std::string>& vecEnv, bool bWaitStarted)
{
    amtest::DaemonStart stStart;
    stStart.vecEnv = vecEnv;
    // With false, no start is awaited, so a daemon that exits at once (status 78 for an unreadable
    // configuration) can still be checked.
    stStart.bWaitStarted = bWaitStarted;
    std::string strWhy;
    ASSERT_TRUE(bStartDaemon(stStart, strWhy)) << strWhy;
}

void FaultRig::vStopDaemon(int iTimeoutMs)
{
    int iStatus = 0;
    ASSERT_TRUE(bStopDaemon(iTimeoutMs, iStatus)) << "the daemon did not stop";
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    // The whole stdout must match exactly: the start lines, a stop sequence, the SIGTERM line,
    // then a second stop sequence.
    EXPECT_EQ(amtest::sReadFile(sOut()),
              std::string(kStartedLines) + kStopLines + "alarm catch signal 15\n" + kStopLines);
}

void FaultRig::vCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes)
{
    std::string strWhy;
    ASSERT_TRUE(bCreateSegment(uSize, vecBytes, strWhy)) << strWhy;
}

}  // namespace amfault
