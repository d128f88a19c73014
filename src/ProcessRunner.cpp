// The system's child programs: posix_spawn, waits on the system clock.
#include "ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "AlarmClock.h"

extern char** environ;

namespace velmora {
namespace alarm_manager {

namespace {

class CSpawnRunner : public CProcessRunner {
public:
    explicit CSpawnRunner(CAlarmClock& oClock) : m_oClock(oClock) {}

    int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) override
    {
        char* apcArgv[] = {const_cast<char*>(pcPath), const_cast<char*>(pcArgument), nullptr};
        return iSpawn(pcPath, apcArgv, nullptr, iPid);
    }

    int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) override
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            return errno;
        }
        int iError = iFillPipe(aiPipe[1], strMessage);
        close(aiPipe[1]);
        if (iError != 0) {
            close(aiPipe[0]);
            return iError;
        }
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[0], STDIN_FILENO);
        char acT[] = "-t";
        char acI[] = "-i";
        char* apcArgv[] = {const_cast<char*>(pcPath), acT, acI, nullptr};
        iError = iSpawn(pcPath, apcArgv, &stActions, iPid);
        posix_spawn_file_actions_destroy(&stActions);
        close(aiPipe[0]);
        return iError;
    }

    // Sleeps in poll on a descriptor of the process where the kernel has
    // them (pidfd_open, Linux 5.3), so the end is seen at once; elsewhere
    // (older kernels, user-mode emulators) it asks waitpid without blocking,
    // with pauses that grow from 1 ms to 10 ms.
    int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) override
    {
        const int64_t llDeadline = m_oClock.llMonoMs() + (iTimeoutMs > 0 ? iTimeoutMs : 0);
        int iPauseMs = 1;
        for (;;) {
            pid_t iDone = waitpid(iPid, &iStatus, WNOHANG);
            if (iDone == iPid) {
                return 1;
            }
            if (iDone < 0 && errno != EINTR) {
                iStatus = errno;
                return -1;
            }
            int64_t llLeft = llDeadline - m_oClock.llMonoMs();
            if (llLeft <= 0) {
                return 0;
            }
            if (bPollProcess(iPid, static_cast<int>(llLeft))) {
                continue;  // ended, or the wait was cut short: ask again
            }
            m_oClock.vSleepMs(static_cast<int>(llLeft < iPauseMs ? llLeft : iPauseMs));
            iPauseMs = iPauseMs < 10 ? iPauseMs * 2 : 10;
        }
    }

    void vKillProgram(pid_t iPid) override
    {
        kill(-iPid, SIGKILL);
        int iStatus = 0;
        while (waitpid(iPid, &iStatus, 0) < 0 && errno == EINTR) {
        }
    }

private:
    CAlarmClock& m_oClock;

    // Waits in poll until the process iPid ends or iTimeoutMs pass; false
    // when the system cannot watch a process that way.
    static bool bPollProcess(pid_t iPid, int iTimeoutMs)
    {
#ifdef SYS_pidfd_open
        int iFd = static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
        if (iFd < 0) {
            return false;
        }
        struct pollfd stFd = {iFd, POLLIN, 0};
        poll(&stFd, 1, iTimeoutMs);
        close(iFd);
        return true;
#else
        (void)iPid;
        (void)iTimeoutMs;
        return false;
#endif
    }

    // The worker thread blocks the stop signals and the daemon ignores
    // SIGPIPE; the child gets the defaults back.
    static int iSpawn(const char* pcPath, char* const* apcArgv, const posix_spawn_file_actions_t* pstActions,
                      pid_t& iPid)
    {
        posix_spawnattr_t stAttr;
        posix_spawnattr_init(&stAttr);
        sigset_t stSignals;
        sigemptyset(&stSignals);
        posix_spawnattr_setsigmask(&stAttr, &stSignals);
        sigaddset(&stSignals, SIGINT);
        sigaddset(&stSignals, SIGTERM);
        sigaddset(&stSignals, SIGPIPE);
        posix_spawnattr_setsigdefault(&stAttr, &stSignals);
        // A group of its own: a kill at the time limit reaches whatever the
        // program started, and a terminal's Ctrl-C reaches the daemon only.
        posix_spawnattr_setpgroup(&stAttr, 0);
        posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        int iError = posix_spawn(&iPid, pcPath, pstActions, &stAttr, apcArgv, environ);
        posix_spawnattr_destroy(&stAttr);
        return iError;
    }

    // Puts the whole message into the pipe before the program starts, so
    // that no write ever waits for the reader; the pipe is enlarged when the
    // message needs it. EMSGSIZE when it still does not fit.
    static int iFillPipe(int iFd, const std::string& strText)
    {
        if (strText.size() > static_cast<size_t>(PIPE_BUF)) {
            int iSize = fcntl(iFd, F_GETPIPE_SZ);
            if (iSize >= 0 && static_cast<size_t>(iSize) < strText.size()) {
                fcntl(iFd, F_SETPIPE_SZ, static_cast<int>(strText.size()));
            }
        }
        fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) | O_NONBLOCK);
        size_t uDone = 0;
        while (uDone < strText.size()) {
            ssize_t iWritten = write(iFd, strText.data() + uDone, strText.size() - uDone);
            if (iWritten < 0 && errno == EINTR) {
                continue;
            }
            if (iWritten <= 0) {
                return errno == EAGAIN ? EMSGSIZE : errno;
            }
            uDone += static_cast<size_t>(iWritten);
        }
        return 0;
    }
};

}  // namespace

CProcessRunner& oSystemProcessRunner()
{
    static CProcessRunner* poRunner = new CSpawnRunner(oSystemClock());
    return *poRunner;
}

}  // namespace alarm_manager
}  // namespace velmora
