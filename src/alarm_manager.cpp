// Program entry: options, the SMS-sender gate, the worker's life, signals and
// the manual-exit loop.
#include <apr_general.h>
#include <apr_getopt.h>
#include <apr_pools.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmEnv.h"
#include "AlarmLog.h"
#include "CWorkThread.h"
#include "ProcessWait.h"
#include "config_api.h"
#include "std_streams.h"

namespace velmora {
namespace alarm_manager {

// APR's C headers use int for booleans (TRUE/FALSE); the manual-exit flag is one.
typedef int apr_bool_t;

const char* const ALARM_MANAGER_VERSION = "1.4.0.2";
const int LOOP_PAUSE_MS = 100;
// Without manual exit the main thread only waits for a signal; it wakes at
// once for one, so the wait itself may be long.
const int IDLE_WAIT_MS = 3600 * 1000;

// Initialises APR before main and terminates it at process exit.
class CAlarmManagerGlobalInit {
public:
    CAlarmManagerGlobalInit() { apr_initialize(); }
    ~CAlarmManagerGlobalInit() { apr_terminate(); }
};

CAlarmManagerGlobalInit g_stAlarmManagerGlobalInitObject;
CWorkThread* poWorkThread = nullptr;

namespace {

// The signal handler only records the signal and wakes the main thread
// through this pipe; the stop itself runs on the main thread.
volatile sig_atomic_t g_iPendingSignal = 0;
int g_aiSignalPipe[2] = {-1, -1};

void vPrintHelp()
{
    puts("alarm_manager use as:");
    puts("\t alarm_manager [-v][-h][-e]");
    puts("Parameters:");
    puts("\t-v for alarm manager version.");
    puts("\t-h for help msg.");
    puts("\t-e for supporting manual exit.");
}

void vStopAlarmManager()
{
    puts("\n stopping alarm manager... ");
    if (poWorkThread != nullptr) {
        poWorkThread->m_vTearDown();
        delete poWorkThread;
        poWorkThread = nullptr;
    }
    puts("\n alarm manager stopped ");
}

void cs(int iSignal)
{
    int iSavedErrno = errno;
    g_iPendingSignal = iSignal;
    // A set-up under way stops between records and starts no worker (the
    // request is one atomic store).
    if (poWorkThread != nullptr) {
        poWorkThread->m_vStop(false);
    }
    if (g_aiSignalPipe[1] >= 0) {
        ssize_t iIgnored = write(g_aiSignalPipe[1], "s", 1);
        (void)iIgnored;
    }
    errno = iSavedErrno;
}

void vInstallSignalHandlers()
{
    if (pipe2(g_aiSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_aiSignalPipe[0] = g_aiSignalPipe[1] = -1;
    }
    struct sigaction stAction;
    memset(&stAction, 0, sizeof(stAction));
    stAction.sa_handler = cs;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    // A reader of the output that goes away must not end the daemon; write
    // errors are simply ignored. The sender gets the default back.
    signal(SIGPIPE, SIG_IGN);
}

// Runs the stop sequence for a recorded signal; does not return then.
void vHandlePendingSignal()
{
    int iSignal = g_iPendingSignal;
    if (iSignal == 0) {
        return;
    }
    vStopAlarmManager();
    printf("alarm catch signal %d\n", iSignal);
    exit(0);
}

// Waits up to iTimeoutMs for a signal, watching iFd for input as well when it
// is not negative. Returns true when iFd became readable (or failed).
bool bWaitForInputOrSignal(int iFd, int iTimeoutMs)
{
    return velmora::alarm_manager::bWaitForInputOrSignal(oSystemAlarmEnv(), g_aiSignalPipe[0], iFd, iTimeoutMs,
                                                         vHandlePendingSignal);
}

void vPause(int iMs)
{
    bWaitForInputOrSignal(-1, iMs);
}

// Reads standard input line by line as fgets would (at most iSize - 1
// characters, through the newline), without blocking the process against
// signals: it waits for input at most one pause at a time.
class CStdinLineReader {
public:
    // 1: a line is in pcLine; 0: nothing yet; -1: end of input or read error.
    int iReadLine(char* pcLine, size_t uSize)
    {
        size_t uMax = uSize - 1;
        for (;;) {
            size_t uTake = uLineLength(uMax);
            if (uTake > 0) {
                memcpy(pcLine, m_acPending, uTake);
                pcLine[uTake] = '\0';
                memmove(m_acPending, m_acPending + uTake, m_uPending - uTake);
                m_uPending -= uTake;
                return 1;
            }
            if (m_bEof) {
                m_bEof = false;  // try again after the caller's pause
                return -1;
            }
            if (!bWaitForInputOrSignal(STDIN_FILENO, LOOP_PAUSE_MS)) {
                return 0;
            }
            ssize_t iRead = read(STDIN_FILENO, m_acPending + m_uPending, sizeof(m_acPending) - m_uPending);
            if (iRead > 0) {
                m_uPending += static_cast<size_t>(iRead);
            } else if (iRead == 0 || errno != EINTR) {
                m_bEof = true;
                if (m_uPending == 0) {
                    m_bEof = false;
                    return -1;
                }
            }
        }
    }

private:
    // Length of the next complete line, 0 when more input is needed.
    size_t uLineLength(size_t uMax) const
    {
        size_t uLimit = m_uPending < uMax ? m_uPending : uMax;
        const void* pvNewline = memchr(m_acPending, '\n', uLimit);
        if (pvNewline != nullptr) {
            return static_cast<size_t>(static_cast<const char*>(pvNewline) - m_acPending) + 1;
        }
        if (m_uPending >= uMax || (m_bEof && m_uPending > 0)) {
            return uLimit;
        }
        return 0;
    }

    char m_acPending[2048] = {};
    size_t m_uPending = 0;
    bool m_bEof = false;
};

}  // namespace

void vEnterLoop(apr_bool_t bManualExit)
{
    char acLine[1024];
    CStdinLineReader oReader;
    for (;;) {
        if (!bManualExit) {
            vPause(IDLE_WAIT_MS);
            continue;
        }
        memset(acLine, 0, sizeof(acLine));
        int iRead = oReader.iReadLine(acLine, sizeof(acLine));
        if (iRead < 0) {
            vPause(LOOP_PAUSE_MS);  // end of input: wait, never spin
            continue;
        }
        if (iRead == 0) {
            continue;
        }
        if (strcmp(acLine, "stop\n") == 0) {
            break;
        }
        vPause(LOOP_PAUSE_MS);
    }
    AM_LOG_DEBUG("\n receive stop command \n");
}

int iRunAlarmManager(int argc, char** argv)
{
    atexit(vStopAlarmManager);
    vInstallSignalHandlers();

    apr_pool_t* pstPool = nullptr;
    if (apr_pool_create_ex(&pstPool, nullptr, nullptr, nullptr) != APR_SUCCESS) {
        return APR_EGENERAL;
    }
    apr_getopt_t* pstOpt = nullptr;
    if (apr_getopt_init(&pstOpt, pstPool, argc, argv) != APR_SUCCESS) {
        puts("\n Create getopt error ");
        apr_pool_destroy(pstPool);
        return APR_EGENERAL;
    }
    apr_bool_t bManualExit = FALSE;
    for (;;) {
        char cOption = 0;
        const char* pcArg = nullptr;
        apr_status_t iStatus = apr_getopt(pstOpt, "vhe", &cOption, &pcArg);
        if (iStatus != APR_SUCCESS) {
            apr_pool_destroy(pstPool);
            if (iStatus == APR_EOF) {
                break;
            }
            vPrintHelp();
            return APR_EGENERAL;
        }
        if (cOption == 'h') {
            vPrintHelp();
            apr_pool_destroy(pstPool);
            exit(0);
        } else if (cOption == 'v') {
            printf("Current version of %s is %s \n", argv[0], ALARM_MANAGER_VERSION);
            apr_pool_destroy(pstPool);
            exit(0);
        } else if (cOption == 'e') {
            bManualExit = TRUE;
        }
    }

    vWaitStartDelay(oSystemAlarmEnv(), g_aiSignalPipe[0], vHandlePendingSignal);
    puts("\n starting alarm manager... ");
    const char* pcConfigProblem = config_file_problem();
    if (pcConfigProblem != nullptr) {
        AM_LOG_ERROR("configuration file %s \n", pcConfigProblem);
    }

    const char* pcSenderType = config_get("alarm_sms_sender_type");
    int iSenderType = (pcSenderType != nullptr) ? iTargetStrtol(pcSenderType) : 0;
    if (iSenderType == 0) {
        puts("\n Device not join domian, can not send alarm from cloud... ");
        return 0;
    }

    if (poWorkThread == nullptr) {
        poWorkThread = new CWorkThread();
        vHandlePendingSignal();
        int iSetup = poWorkThread->m_iSetup();
        vHandlePendingSignal();  // a stop during set-up ends the process here
        if (iSetup != 0) {
            return 0;
        }
    }
    puts("\n alarm manager startted ");
    vEnterLoop(bManualExit);
    return 0;
}

}  // namespace alarm_manager
}  // namespace velmora

int main(int argc, char** argv)
{
    bEnsureStdStreams();
    // Line-buffered, so that a supervisor or a pipe sees each line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return velmora::alarm_manager::iRunAlarmManager(argc, argv);
}
