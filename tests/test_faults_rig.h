// The rig (register service, daemon, recording sender on private paths) as
// a test fixture: the steps a test cannot go on without are assertions.
// A failed assertion only ends the helper, so every call of a void helper
// here (and of any test's own void helper that asserts) is wrapped in
// ASSERT_NO_FATAL_FAILURE: the test ends at the failed step instead of
// running on into the waits of the next ones.
#ifndef AM_TEST_FAULTS_RIG_H
#define AM_TEST_FAULTS_RIG_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DaemonRig.h"
#include "TestSupport.h"

namespace amfault {

using amtest::bInStartDelay;
using amtest::kReadLine;
using amtest::kRigWaitMs;
using amtest::kStartedLines;
using amtest::kStopLines;
using amtest::lCpuTicks;
using amtest::StoreRecord;
using amtest::ullNow;
using amtest::vPutCount;
using amtest::vPutRecord;

class FaultRig : public testing::Test, public amtest::DaemonRig {
protected:
    void SetUp() override {}
    void TearDown() override { vShutdown(); }

    // The register service, with vecEnv on top of the rig's environment.
    void vStartService(const std::vector<std::string>& vecEnv = {});
    void vSet(const std::vector<std::string>& vecPairs);
    void vSetAndWaitRead(const std::vector<std::string>& vecPairs);
    // Starts the daemon with the rig's environment plus vecEnv (later
    // entries win) and, unless bWaitStarted is false, waits for its worker
    // and, when the service is up, for the worker's first read.
    void vStartDaemon(const std::vector<std::string>& vecEnv = {}, bool bWaitStarted = true);
    // SIGTERM, then the daemon must end by itself with status 0 and show one
    // stop sequence for the signal.
    void vStopDaemon(int iTimeoutMs = 30000);
    void vCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes);
};

}  // namespace amfault

#endif
