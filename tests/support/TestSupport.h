// Test helpers: private temporary directories and child processes that the
// tests start and stop themselves.
#ifndef AM_TEST_SUPPORT_H
#define AM_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace amtest {

// Path of a built program (alarm_manager, rmsd, rmsctl, ...).
std::string sBinPath(const std::string& strName);
// Path of a file in the source tree.
std::string sSourcePath(const std::string& strRelative);

// A fresh directory under TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& sPath() const { return m_strPath; }
    std::string sFile(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

// The one scheme for private System V shared-memory keys: 0x6d, the low 16
// bits of the process id, then the first sequence byte (from 1) that no
// segment and no semaphore (the daemon's one-daemon lock) uses yet; both
// under it, if any, are removed by the destructor. The benchmark and fuzz
// scripts derive their keys the same way.
class ShmKey {
public:
    ShmKey();
    ~ShmKey();
    ShmKey(const ShmKey&) = delete;
    ShmKey& operator=(const ShmKey&) = delete;
    key_t iKey() const { return m_iKey; }
    // Removes the segment and the lock semaphore under the key.
    void vRemoveSegment() const;

private:
    key_t m_iKey;
};

// A loopback TCP port held by a bound socket that does not listen: a
// connection to it is refused at once, and no other process (a broker or a
// device of a test running beside) can bind it while it is held. The
// socket is bound without SO_REUSEADDR, so a port that a closed server's
// connections still linger on (TIME_WAIT) cannot be held.
class PortHold {
public:
    PortHold() = default;
    ~PortHold() { vRelease(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    // Holds iPort, or a port the kernel picks for 0; false when it is taken.
    bool bHold(int iPort = 0);
    void vRelease();
    int iPort() const { return m_iPort; }

private:
    int m_iFd = -1;
    int m_iPort = 0;
};

// A loopback TCP port that was free a moment ago (0 when none was found).
int iFreePort();

std::string sReadFile(const std::string& strPath);
void vWriteFile(const std::string& strPath, const std::string& strContent, int iMode = 0644);

// A child process with its standard output and error captured in files and,
// on request, a pipe to its standard input. Killed (SIGKILL) and reaped by
// the destructor if still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // How the next bStart sets up a standard stream instead of its usual
    // file: left closed, or (standard output only) a pipe whose reader is
    // already gone.
    enum EStream { ECaptured, EClosed, EBrokenPipe };
    void vSetStream(int iFd, EStream eHow) { m_aeStreams[iFd] = eHow; }

    // vecEnv: extra "NAME=VALUE" entries on top of the test's environment.
    bool bStart(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv,
                const std::string& strOutPath, const std::string& strErrPath, bool bPipeStdin = false);
    bool bWriteStdin(const std::string& strText);
    void vCloseStdin();
    bool bSignal(int iSignal);
    // Waits up to iTimeoutMs; true when the process ended, with its wait status.
    bool bWait(int iTimeoutMs, int& iStatus);
    bool bRunning();
    // Asks the process to end (SIGCONT, then SIGTERM) and waits up to
    // iTimeoutMs for it; one still running is killed by the destructor.
    void vTerminate(int iTimeoutMs = 10000);
    pid_t iPid() const { return m_iPid; }

private:
    pid_t m_iPid = -1;
    int m_iStdinFd = -1;
    EStream m_aeStreams[3] = {ECaptured, ECaptured, ECaptured};
};

// Environment entries that preload the shared library strLib into a built
// program started by ChildProcess (through the emulator in a cross build).
std::vector<std::string> vecPreloadEnv(const std::string& strLib);

// Runs a program to its end (or kills it after iTimeoutMs) and returns its
// wait status, or -1 when it could not run or timed out.
int iRunProgram(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv,
                const std::string& strOutPath, const std::string& strErrPath, int iTimeoutMs = 30000,
                const std::string& strStdin = std::string());

// vecArgv (a built program) run with its address space limited to uLimitMiB
// (prlimit --as), so that a program that would hold more fails. Where no
// such limit can be set, vecArgv itself, with the reason in strWhyNot: under
// an emulator, which reserves its guest's address space and its code buffer
// at its start, or under a sanitizer, which reserves its shadow memory.
std::vector<std::string> vecMemoryLimited(const std::vector<std::string>& vecArgv, unsigned uLimitMiB,
                                          std::string& strWhyNot);

// Polls fnDone every 5 ms until it holds or iTimeoutMs passed.
bool bWaitUntil(const std::function<bool()>& fnDone, int iTimeoutMs);

// Polls a file until it contains strText or iTimeoutMs passed.
bool bWaitForText(const std::string& strPath, const std::string& strText, int iTimeoutMs);

// Number of non-overlapping occurrences of strNeedle in strHay.
size_t uCount(const std::string& strHay, const std::string& strNeedle);

// Lines of a text without their newlines.
std::vector<std::string> vecLines(const std::string& strText);

// Whether Prometheus' own checker (promtool check metrics) accepts strText
// as the text exposition format; strWhy has its words (files in strDir).
bool bPromtoolAccepts(const std::string& strText, const std::string& strDir, std::string& strWhy);

// Whether strText is UTF-8 without a control character (C0, DEL, C1) but
// line feeds, as Python decodes it: text that no terminal takes for a
// control sequence. strWhy names the first fault (files in strDir).
bool bTerminalSafe(const std::string& strText, const std::string& strDir, std::string& strWhy);

// Whether Python's json module reads each of vecDocuments as one JSON value
// (strictly: a text that is not UTF-8, or a control character inside a
// string, is refused); vecCanonical has each again as json.dumps writes it
// (keys sorted, no blanks, every character beyond ASCII as \uXXXX), strWhy
// Python's words on the first one it refused (files in strDir).
bool bPythonReadsJson(const std::vector<std::string>& vecDocuments, const std::string& strDir,
                      std::vector<std::string>& vecCanonical, std::string& strWhy);

}  // namespace amtest

#endif
