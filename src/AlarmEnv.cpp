// The system implementation of the worker's seam.
#include "AlarmEnv.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "rmsapi.h"

extern char** environ;

// Send times and message dates are seconds since the epoch past 2038 too:
// 32-bit targets build with _TIME_BITS=64 (CMakeLists.txt).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

namespace velmora {
namespace alarm_manager {

namespace {

class CSystemAlarmEnv : public CAlarmEnv {
public:
    // Read here rather than through the APR: the target's libapr-1 may be
    // built with a 32-bit time_t, whose wall clock ends in January 2038.
    int64_t tWallNow() override
    {
        struct timespec stNow;
        clock_gettime(CLOCK_REALTIME, &stNow);
        return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
    }

    int64_t llMonoMs() override
    {
        struct timespec stNow;
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
    }

    void vSleepMs(int iMs) override
    {
        if (iMs <= 0) {
            return;
        }
        struct timespec stDeadline;
        clock_gettime(CLOCK_MONOTONIC, &stDeadline);
        stDeadline.tv_sec += iMs / 1000;
        stDeadline.tv_nsec += static_cast<long>(iMs % 1000) * 1000000L;
        if (stDeadline.tv_nsec >= 1000000000L) {
            stDeadline.tv_sec += 1;
            stDeadline.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stDeadline, nullptr) == EINTR) {
        }
    }

    int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) override
    {
        return poll(pstFds, static_cast<nfds_t>(uCount), iTimeoutMs);
    }

    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short usMaxRegNum) override
    {
        return ::iGetValueWithReg(pusRegAddrBuf, usRegNum, pucRegValueBuf, usMaxRegNum);
    }

    int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) override
    {
        return ::iCreatSubHandleWithReg(pusRegAddrBuf, usRegNum);
    }

    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        return ::iSubscribeWithReg(iSubHandle, pusRegAddrBuf, pusRegNum, pucRegValueBuf, pusMaxRegNum, iWaitLimit);
    }

    void vCloseSubHandle(int iSubHandle) override { ::vCloseSubHandle(iSubHandle); }

    bool bRegisterServiceDown(std::string& strCause) override
    {
        strCause = pcRmsLastFailure();
        return !strCause.empty();
    }

    int iRunSender(const char* pcPath, const char* pcArgument, int& iStartError) override
    {
        char* apcArgv[] = {const_cast<char*>(pcPath), const_cast<char*>(pcArgument), nullptr};
        pid_t iPid = -1;
        iStartError = iSpawn(pcPath, apcArgv, nullptr, iPid);
        return iStartError != 0 ? -1 : iWaitChild(iPid, iStartError);
    }

    int iRunMailer(const char* pcPath, const std::string& strMessage, int& iStartError) override
    {
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) != 0) {
            iStartError = errno;
            return -1;
        }
        posix_spawn_file_actions_t stActions;
        posix_spawn_file_actions_init(&stActions);
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[0], STDIN_FILENO);
        char acT[] = "-t";
        char acI[] = "-i";
        char* apcArgv[] = {const_cast<char*>(pcPath), acT, acI, nullptr};
        pid_t iPid = -1;
        iStartError = iSpawn(pcPath, apcArgv, &stActions, iPid);
        posix_spawn_file_actions_destroy(&stActions);
        close(aiPipe[0]);
        if (iStartError == 0) {
            vWriteAll(aiPipe[1], strMessage);
        }
        close(aiPipe[1]);
        return iStartError != 0 ? -1 : iWaitChild(iPid, iStartError);
    }

private:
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
        posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int iError = posix_spawn(&iPid, pcPath, pstActions, &stAttr, apcArgv, environ);
        posix_spawnattr_destroy(&stAttr);
        return iError;
    }

    static int iWaitChild(pid_t iPid, int& iStartError)
    {
        int iStatus = 0;
        while (waitpid(iPid, &iStatus, 0) < 0) {
            if (errno != EINTR) {
                iStartError = errno;
                return -1;
            }
        }
        return iStatus;
    }

    // Writes the message into the pipe. A reader that went away early is
    // its exit status's business: SIGPIPE is blocked for the write and a
    // pending one taken back, so that no caller's process dies of it.
    static void vWriteAll(int iFd, const std::string& strText)
    {
        sigset_t stPipe;
        sigset_t stOld;
        sigemptyset(&stPipe);
        sigaddset(&stPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &stPipe, &stOld);
        size_t uDone = 0;
        bool bBroken = false;
        while (uDone < strText.size()) {
            ssize_t iWritten = write(iFd, strText.data() + uDone, strText.size() - uDone);
            if (iWritten < 0 && errno == EINTR) {
                continue;
            }
            if (iWritten <= 0) {
                bBroken = errno == EPIPE;
                break;
            }
            uDone += static_cast<size_t>(iWritten);
        }
        if (bBroken && !sigismember(&stOld, SIGPIPE)) {
            struct timespec stZero = {0, 0};
            sigtimedwait(&stPipe, nullptr, &stZero);
        }
        pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
    }
};

}  // namespace

CAlarmEnv& oSystemAlarmEnv()
{
    static CAlarmEnv* poEnv = new CSystemAlarmEnv;
    return *poEnv;
}

}  // namespace alarm_manager
}  // namespace velmora
