// The one rig that runs the whole job on private paths, for the tests and
// the benchmarks alike: the register service (rmsd) on a socket in a
// temporary directory, the daemon with a clean environment and a trigger
// store under a key of the calling process alone, and a recording SMS
// sender. Every process is started and stopped by the rig's owner; the
// destructor kills what is left, removes the segment and the directory.
// No test framework here: failures come back as false with a reason.
#ifndef AM_DAEMON_RIG_H
#define AM_DAEMON_RIG_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace amtest {

extern const char* const kStartedLines;  // what stdout shows once the worker runs
extern const char* const kStopLines;     // one run of the stop sequence
// The trace line of every read that delivered values (the first read and
// each delivering subscription); the cycle's passes run after it.
extern const char* const kReadLine;

// One record of the trigger store, decoded from the segment's bytes by the
// documented layout (4-byte count, then 216-byte records).
struct StoreRecord {
    std::string strName;
    std::string strCondition;
    uint64_t ullLastSendTime;
    uint32_t uiSentTimes;
};

// The daemon's subscription wait in the rig (RMS_WAIT_MS): a stop waits for
// the current subscription, so short waits make quick stops.
const int kRigWaitMs = 100;

// True once the process waits out its start-up delay: it holds both ends of
// one pipe (its signal pipe, made right before its signal handlers are
// installed; an inherited pipe has one end only) and its main thread
// sleeps (from the pipe on, nothing sleeps before the delay's wait). /proc's
// list of caught signals would tell the handlers directly, but under a
// user-mode emulator it lists the emulator's own.
bool bInStartDelay(pid_t iPid);

// CPU time (user + system, clock ticks) a process has used so far, -1 when
// it cannot be read.
long lCpuTicks(pid_t iPid);

// Times the main thread of a process has given up the processor of its own
// accord (each blocking wait counts one), -1 when it cannot be read.
long lMainThreadWaits(pid_t iPid);

// Seconds since the epoch.
uint64_t ullNow();

// Record image helpers for a segment prepared by hand.
void vPutRecord(std::vector<unsigned char>& vecImage, unsigned int uiSlot, const std::string& strName,
                const std::string& strCondition, uint64_t ullTime, uint32_t uiSent);
void vPutCount(std::vector<unsigned char>& vecImage, uint32_t uiCount);

// Starts rmsd serving strSocket (vecEnv on top of the clean environment)
// and waits until it accepts connections (a stale socket of a killed
// service refuses them until the new one has replaced it).
bool bStartRmsd(ChildProcess& oChild, const std::string& strSocket, const std::vector<std::string>& vecEnv,
                const std::string& strOut, const std::string& strErr, std::string& strWhy);

// How the daemon is started.
struct DaemonStart {
    // On top of the rig's environment; later entries win, and a bare NAME
    // (no "=") removes that variable.
    std::vector<std::string> vecEnv;
    std::vector<std::string> vecArgs;  // options after the program's name
    bool bPipeStdin = false;
    // Wait for the worker's start and, when the service is up and the log
    // level shows trace lines, for the worker's first read.
    bool bWaitStarted = true;
};

class DaemonRig {
public:
    DaemonRig();
    ~DaemonRig();
    DaemonRig(const DaemonRig&) = delete;
    DaemonRig& operator=(const DaemonRig&) = delete;

    // Kills the daemon, stops the service cleanly, removes the segment (the
    // destructor does it too).
    void vShutdown();

    std::string sSocket() const { return m_oDir.sFile("rms.sock"); }
    std::string sSentLog() const { return m_oDir.sFile("sent.log"); }
    std::string sConfig() const { return m_oDir.sFile("am.conf"); }
    std::string sSender() const { return m_oDir.sFile("sender.sh"); }
    std::string sOut() const { return m_oDir.sFile("daemon.out"); }
    std::string sErr() const { return m_oDir.sFile("daemon.err"); }
    std::string sLog() const { return sReadFile(sErr()); }

    // The register service on the rig's socket, with vecEnv on top.
    bool bStartService(const std::vector<std::string>& vecEnv, std::string& strWhy);
    void vStopService();
    bool bServiceRunning() const;
    // rmsctl set ADDR=VALUE ...
    bool bSet(const std::vector<std::string>& vecPairs, std::string& strWhy);
    // Sets registers and waits until the daemon logs one more read: reads
    // are handled in order, so whatever earlier ones brought has been
    // handled by then (and a stop lets the cycle of this one finish).
    bool bSetAndWaitRead(const std::vector<std::string>& vecPairs, std::string& strWhy);
    // Watching for a limit that holds: a few timed-out subscriptions. A
    // subscription that times out leaves no trace outside the daemon (no
    // log line, nothing at the service); where a test can, it has a marker
    // alarm of its own repeat after the watched one instead. This pause is
    // for the tests whose configuration or store takes no such alarm.
    static void vObserveFewWaits();

    // Sender type 1, the count, then alarm1 .. alarmN from vecRecords (""
    // leaves the key out), then strExtra as it stands.
    void vWriteConfig(const std::vector<std::string>& vecRecords, const std::string& strExtra = std::string());
    // Replaces the sender by a script with this body (after "#!/bin/sh").
    void vWriteSender(const std::string& strBody);
    // A sender body that appends its argument as one line to sent.log.
    std::string sRecordLine() const;
    // A sender body that marks its start, waits until the test releases it
    // (at most about 20 s) and then runs strThen.
    std::string sHeldSender(const std::string& strThen) const;
    bool bWaitSenderHeld(int iTimeoutMs = 20000) const;
    void vReleaseSender() const;

    std::vector<std::string> vecDaemonEnv(const std::vector<std::string>& vecExtra) const;
    // alarmctl with these arguments in the daemon's environment: its exit
    // status (-1: it did not exit) and what it wrote.
    struct CtlResult {
        int iExit;
        std::string strOut;
        std::string strErr;
        std::vector<std::string> vecLines() const { return amtest::vecLines(strOut); }
    };
    CtlResult stCtl(const std::vector<std::string>& vecArgs) const;
    bool bStartDaemon(const DaemonStart& stStart, std::string& strWhy);
    // SIGTERM, then the daemon must end by itself within iTimeoutMs; its
    // wait status in iStatus.
    bool bStopDaemon(int iTimeoutMs, int& iStatus);

    std::vector<std::string> vecSent() const;
    bool bWaitSent(size_t uCount, int iTimeoutMs = 20000) const;
    // Waits until the sender has been run with strLine uTimes times.
    bool bWaitSentLine(const std::string& strLine, size_t uTimes, int iTimeoutMs = 20000) const;
    // Waits until the daemon's log holds strText at least uTimes times.
    bool bWaitLog(const std::string& strText, size_t uTimes = 1, int iTimeoutMs = 20000) const;

    // The trigger store segment under the rig's key.
    bool bSegmentExists() const;
    // Creates a segment of uSize bytes filled with vecBytes (zero-padded).
    bool bCreateSegment(size_t uSize, const std::vector<unsigned char>& vecBytes, std::string& strWhy);
    std::vector<unsigned char> vecSegmentBytes() const;
    // The valid records (header count, at most 200).
    std::vector<StoreRecord> vecStore() const;
    // Waits until the store's records satisfy fnDone.
    bool bWaitStore(const std::function<bool(const std::vector<StoreRecord>&)>& fnDone, int iTimeoutMs = 20000) const;
    void vRemoveSegment();

    // Standard streams 0, 1, 2 of the processes started from now on (the
    // usual files where not given).
    std::vector<ChildProcess::EStream> m_vecStreams;

    TempDir m_oDir;
    ShmKey m_oShmKey;
    key_t m_iShmKey = m_oShmKey.iKey();
    std::unique_ptr<ChildProcess> m_poService;
    std::unique_ptr<ChildProcess> m_poDaemon;

private:
    void m_vApplyStreams(ChildProcess& oChild) const;
};

}  // namespace amtest

#endif
