// The system implementation of the worker's seam.
#include "AlarmEnv.h"

#include <apr_time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "rmsapi.h"

extern char** environ;

namespace velmora {
namespace alarm_manager {

namespace {

class CSystemAlarmEnv : public CAlarmEnv {
public:
    int64_t tWallNow() override { return apr_time_now(); }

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
        // The worker thread blocks the stop signals and the daemon ignores
        // SIGPIPE; the sender gets the defaults back.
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

        pid_t iPid = -1;
        iStartError = posix_spawn(&iPid, pcPath, nullptr, &stAttr, apcArgv, environ);
        posix_spawnattr_destroy(&stAttr);
        if (iStartError != 0) {
            return -1;
        }
        int iStatus = 0;
        while (waitpid(iPid, &iStatus, 0) < 0) {
            if (errno != EINTR) {
                iStartError = errno;
                return -1;
            }
        }
        return iStatus;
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
