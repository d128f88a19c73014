// The one-daemon lock left behind by others, on the real processes: a
// semaphore under the store's key made by the test with a loose mode, more
// semaphores than one, or given to another user, raised without SEM_UNDO by
// a process that then ended or became a bystander (`sleep`, which SIGHUP
// would end) standing for whatever process got that pid next. alarmctl
// reload refuses with one line and signals nothing; the daemon starts all
// the same, says why in one error line, and (where the semaphore is this
// user's) holds a proper lock afterwards: a second daemon is refused and
// alarmctl reload reaches the first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_faults_rig.h"

namespace amfault {
namespace {

enum EHolder {
    EHolderNone,       // never raised
    EHolderDead,       // raised by a process that ended
    EHolderBystander,  // raised by a process that is now `sleep`
};

// The process that raised a semaphore without SEM_UNDO; a bystander is
// killed and reaped at the end whatever happened.
class Raiser {
public:
    Raiser() = default;
    Raiser(const Raiser&) = delete;
    Raiser& operator=(const Raiser&) = delete;
    ~Raiser()
    {
        if (m_iPid > 0 && !m_bReaped) {
            kill(m_iPid, SIGKILL);
            int iStatus = 0;
            waitpid(m_iPid, &iStatus, 0);
        }
    }

    // Raises iSemId from a child: it then ends, or becomes `sleep` (eHolder).
    void vRaise(int iSemId, EHolder eHolder)
    {
        const char* const apcSleep[] = {"sleep", "600", nullptr};
        m_iPid = fork();
        ASSERT_GE(m_iPid, 0);
        if (m_iPid == 0) {
            struct sembuf stRaise = {0, 1, 0};  // no SEM_UNDO: the value stays when it ends
            if (semop(iSemId, &stRaise, 1) != 0) {
                _exit(2);
            }
            if (eHolder == EHolderBystander) {
                execv("/bin/sleep", const_cast<char* const*>(apcSleep));
            }
            _exit(eHolder == EHolderDead ? 0 : 3);
        }
        if (eHolder == EHolderDead) {
            int iStatus = 0;
            ASSERT_EQ(waitpid(m_iPid, &iStatus, 0), m_iPid);
            m_bReaped = true;
            ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        } else {
            ASSERT_TRUE(amtest::bWaitUntil([this] { return sName() == "sleep\n"; }, 10000)) << sName();
        }
        ASSERT_EQ(semctl(iSemId, 0, GETVAL), 1);
        ASSERT_EQ(semctl(iSemId, 0, GETPID), m_iPid);
    }

    // Ends the bystander with SIGTERM: true when that is what ended it, so
    // no SIGHUP reached it before (a pending SIGHUP is delivered first).
    bool bEndedByTermAlone()
    {
        int iStatus = 0;
        if (kill(m_iPid, SIGTERM) != 0 || waitpid(m_iPid, &iStatus, 0) != m_iPid) {
            return false;
        }
        m_bReaped = true;
        return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGTERM;
    }

    pid_t iPid() const { return m_iPid; }

private:
    std::string sName() const { return amtest::sReadFile("/proc/" + std::to_string(m_iPid) + "/comm"); }

    pid_t m_iPid = 0;
    bool m_bReaped = false;
};

struct SLeftover {
    const char* pcName;
    int iMode;
    int iSems;
    EHolder eHolder;
    bool bForeign;         // given to uid 65534 (root only)
    const char* pcReason;  // the lock's fault; PID stands for the raiser's pid
};

void PrintTo(const SLeftover& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

class LockLeftover : public FaultRig, public testing::WithParamInterface<SLeftover> {
protected:

    std::string sKey(const char* pcFormat) const
    {
        char szKey[16];
        snprintf(szKey, sizeof(szKey), pcFormat, static_cast<unsigned int>(m_iShmKey));
        return szKey;
    }

    // The semaphore as the test leaves it for the daemon.
    void vLeave(const SLeftover& stCase, Raiser& oRaiser)
    {
        const int iSemId = semget(m_iShmKey, stCase.iSems, IPC_CREAT | IPC_EXCL | stCase.iMode);
        ASSERT_GE(iSemId, 0);
        if (stCase.eHolder != EHolderNone) {
            ASSERT_NO_FATAL_FAILURE(oRaiser.vRaise(iSemId, stCase.eHolder));
        }
        if (stCase.bForeign) {
            struct semid_ds stInfo;
            ASSERT_EQ(semctl(iSemId, 0, IPC_STAT, &stInfo), 0);
            stInfo.sem_perm.uid = 65534;
            ASSERT_EQ(semctl(iSemId, 0, IPC_SET, &stInfo), 0);
        }
    }

    // The lock is the daemon's own now: 0600, one semaphore, this user's,
    // value 1, GETPID naming the daemon.
    void vExpectProperLock(pid_t iDaemon)
    {
        const int iSemId = semget(m_iShmKey, 0, 0);
        ASSERT_GE(iSemId, 0);
        struct semid_ds stInfo;
        ASSERT_EQ(semctl(iSemId, 0, IPC_STAT, &stInfo), 0);
        EXPECT_EQ(stInfo.sem_perm.mode & 0777, 0600u);
        EXPECT_EQ(stInfo.sem_nsems, 1u);
        EXPECT_EQ(stInfo.sem_perm.uid, geteuid());
        EXPECT_EQ(stInfo.sem_perm.cuid, geteuid());
        EXPECT_EQ(semctl(iSemId, 0, GETVAL), 1);
        EXPECT_EQ(semctl(iSemId, 0, GETPID), iDaemon);
    }

    // A second daemon on the key is refused, naming the first.
    void vExpectSecondRefused(pid_t iDaemon)
    {
        const int iStatus =
            amtest::iRunProgram({amtest::sBinPath("alarm_manager")},
                                vecDaemonEnv({"ALARM_MANAGER_START_DELAY_MS=600000"}), m_oDir.sFile("second.out"),
                                m_oDir.sFile("second.err"));
        ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
        EXPECT_EQ(WEXITSTATUS(iStatus), 1);
        const std::string strErr = amtest::sReadFile(m_oDir.sFile("second.err"));
        EXPECT_EQ(amtest::vecLines(strErr).size(), 1u) << strErr;
        EXPECT_EQ(amtest::uCount(strErr, "another alarm_manager (pid " + std::to_string(iDaemon) +
                                             ") runs on the trigger store " + sKey("0x%08X") + ", not started\n"),
                  1u)
            << strErr;
    }
};

std::string sWithPid(std::string strText, pid_t iPid)
{
    const size_t uAt = strText.find("PID");
    if (uAt != std::string::npos) {
        strText.replace(uAt, 3, std::to_string(iPid));
    }
    return strText;
}

TEST_P(LockLeftover, ReloadSignalsNothingAndTheDaemonStartsAnyway)
{
    const SLeftover& stCase = GetParam();
    if (stCase.bForeign && geteuid() != 0) {
        GTEST_SKIP() << "only root gives a semaphore to another user";
    }
    Raiser oRaiser;
    ASSERT_NO_FATAL_FAILURE(vLeave(stCase, oRaiser));
    const std::string strReason = sWithPid(stCase.pcReason, oRaiser.iPid());

    const CtlResult stRefused = stCtl({"reload"});
    EXPECT_EQ(stRefused.iExit, 1);
    EXPECT_EQ(stRefused.strOut, "");
    EXPECT_EQ(stRefused.strErr,
              stCase.bForeign
                  ? "alarmctl: no alarm_manager holds the one-daemon lock " + sKey("0x%08x") + " (it " + strReason +
                        "): nothing to reload\n"
                  : "alarmctl: the one-daemon lock " + sKey("0x%08x") + " " + strReason +
                        ": not trusted, nothing is signalled\n");

    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot;1;t;{$1}>50;0;3;Hot;5550001;0"});
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    const pid_t iDaemon = m_poDaemon->iPid();
    EXPECT_EQ(amtest::uCount(sLog(), "one-daemon lock"), 1u) << sLog();
    EXPECT_EQ(amtest::uCount(sLog(), "one-daemon lock " + sKey("0x%08X") + " " + strReason +
                                         (stCase.bForeign ? ", running without it\n"
                                                          : ": not trusted, replaced by a new one\n")),
              1u)
        << sLog();
    if (!stCase.bForeign) {
        ASSERT_NO_FATAL_FAILURE(vExpectProperLock(iDaemon));
        ASSERT_NO_FATAL_FAILURE(vExpectSecondRefused(iDaemon));
        const CtlResult stReload = stCtl({"reload"});
        EXPECT_EQ(stReload.iExit, 0) << stReload.strErr;
        EXPECT_EQ(stReload.strOut,
                  "alarmctl: alarm_manager (pid " + std::to_string(iDaemon) + ") reloads its configuration\n");
        EXPECT_TRUE(bWaitLog("reload: alarms added 0, removed 0, changed 0, kept 1; 1 registers watched")) << sLog();
    }
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    if (stCase.eHolder == EHolderBystander) {
        EXPECT_TRUE(oRaiser.bEndedByTermAlone()) << "the bystander got a signal meant for the daemon";
    }
}

const char* const kLooseMode = "has mode 0666, not 0600 (others may have raised it)";

INSTANTIATE_TEST_SUITE_P(
    Lock, LockLeftover,
    testing::Values(SLeftover{"LooseModeBystander", 0666, 1, EHolderBystander, false, kLooseMode},
                    SLeftover{"LooseModeDeadHolder", 0666, 1, EHolderDead, false, kLooseMode},
                    SLeftover{"GroupWritableFree", 0620, 1, EHolderNone, false,
                              "has mode 0620, not 0600 (others may have raised it)"},
                    SLeftover{"OwnModeBystander", 0600, 1, EHolderBystander, false,
                              "was raised by pid PID, which is sleep, not alarm_manager"},
                    SLeftover{"OwnModeDeadHolder", 0600, 1, EHolderDead, false,
                              "was raised by pid PID, which no longer runs"},
                    SLeftover{"TwoSemaphores", 0600, 2, EHolderNone, false, "holds 2 semaphores, not 1"},
                    SLeftover{"OtherUsersBystander", 0600, 1, EHolderBystander, true,
                              "belongs to uid 65534, not to this user"}),
    [](const testing::TestParamInfo<SLeftover>& stInfo) { return std::string(stInfo.param.pcName); });

}  // namespace
}  // namespace amfault
