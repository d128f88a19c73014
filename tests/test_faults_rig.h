// A register service, the daemon and a recording SMS sender on private
// paths, for the fault tests: every process is started and stopped by the
// test, the trigger store lives under a key of the test process alone and
// is removed at the end.
#ifndef AM_TEST_FAULTS_RIG_H
#define AM_TEST_FAULTS_RIG_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace amfault {

extern const char* const kStartedLines;  // what stdout shows once the worker runs
extern const char* const kStopLines;     // one run of the stop sequence

// One record of the trigger store, decoded from the segment's bytes by the
// documented layout (4-byte count, then 216-byte records).
struct StoreRecord {
    std::string strName;
    std::string strCondition;
    uint64_t ullLastSendTime;
    uint32_t uiSentTimes;
};

// CPU time (user + system, clock ticks) a process has used so far.
long lCpuTicks(pid_t iPid);

// Seconds since the epoch.
uint64_t ullNow();

class FaultRig : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }
    std::string sSentLog() const { return m_oDir.sFile("sent.log"); }
    std::string sConfig() const { return m_oDir.sFile("am.conf"); }
    std::string sSender() const { return m_oDir.sFile("sender.sh"); }
    std::string sOut() const { return m_oDir.sFile("daemon.out"); }
    std::string sErr() const { return m_oDir.sFile("daemon.err"); }

    // The register service, with vecEnv on top of the rig's environment.
    void vStartService(const std::vector<std::string>& vecEnv = {});
    void vStopService();
    void vSet(const std::vector<std::string>& vecPairs);

    // Writes the configuration: sender type 1, the count, then alarm1 ..
    // alarmN from vecRecords ("" leaves the key out).
    void vWriteConfig(const std::vector<std::string>& vecRecords);
    // Replaces the sender by a script with this body (after "#!/bin/sh").
    void vWriteSender(const std::string& strBody);
    // A sender that appends its argument as one line to sent.log.
    std::string sRecordLine() const;

    // Starts the daemon with the rig's environment plus vecEnv (later
    // entries win) and, unless bWaitStarted is false, waits for its worker
    // and, when the service is up, for the worker's first read.
    void vStartDaemon(const std::vector<std::string>& vecEnv = {}, bool bWaitStarted = true);
    // SIGTERM, then the daemon must end by itself with status 0 and show one
    // stop sequence for the signal.
    void vStopDaemon(int iTimeoutMs = 30000);
    std::vector<std::string> vecDaemonEnv(const std::vector<std::string>& vecExtra) const;

    std::vector<std::string> vecSent() const;
    bool bWaitSent(size_t uCount, int iTimeoutMs = 20000) const;
    // Waits until the daemon's log holds strText at least uTimes times.
    bool bWaitLog(const std::string& strText, size_t uTimes = 1, int iTimeoutMs = 20000) const;
    std::string sLog() const { return amtest::sReadFile(sErr()); }

    // The trigger store segment under the rig's key.
    bool bSegmentExists() const;
    // Creates a segment of uSize bytes filled with vecBytes (zero-padded).
    void vCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes);
    std::vector<unsigned char> vecSegmentBytes() const;
    // The valid records (header count, at most 200).
    std::vector<StoreRecord> vecStore() const;
    // Waits until the store's records satisfy fnDone.
    bool bWaitStore(const std::function<bool(const std::vector<StoreRecord>&)>& fnDone, int iTimeoutMs = 20000) const;
    void vRemoveSegment();

    // Standard streams 0, 1, 2 of the processes started from now on (the
    // usual files where not given).
    std::vector<amtest::ChildProcess::EStream> m_vecStreams;
    void vApplyStreams(amtest::ChildProcess& oChild) const;

    amtest::TempDir m_oDir;
    amtest::ShmKey m_oShmKey;
    key_t m_iShmKey = m_oShmKey.iKey();
    std::unique_ptr<amtest::ChildProcess> m_poService;
    std::unique_ptr<amtest::ChildProcess> m_poDaemon;
};

// Record image helpers for tests that prepare a segment.
void vPutRecord(std::vector<unsigned char>& vecImage, unsigned int uiSlot, const std::string& strName,
                const std::string& strCondition, uint64_t ullTime, uint32_t uiSent);
void vPutCount(std::vector<unsigned char>& vecImage, uint32_t uiCount);

}  // namespace amfault

#endif
