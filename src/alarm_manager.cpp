// Program entry: options, the one-daemon lock, the SMS-sender gate, the
// worker's life, signals, the manual-exit loop and the exit status of a
// daemon that cannot run.
#include <apr_general.h>
#include <apr_getopt.h>
#include <apr_pools.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AlarmEnv.h"
#include "AlarmLog.h"
#include "CMqttPublisher.h"
#include "CWorkThread.h"
#include "InstanceLock.h"
#include "MqttSettings.h"
#include "ProcessWait.h"
#include "ProgramRun.h"
#include "build_info.h"
#include "config_api.h"
#include "one_heap.h"
#include "service_notify.h"
#include "std_streams.h"
#include "text_out.h"

namespace velmora {
namespace alarm_manager {

// APR's C headers use int for booleans (TRUE/FALSE); the manual-exit flag is one.
typedef int apr_bool_t;

const int LOOP_PAUSE_MS = 100;
// Without manual exit the main thread only waits for a signal; it wakes at
// once for one, so the wait itself may be long.
const int IDLE_WAIT_MS = 3600 * 1000;
// Exit statuses of a daemon that cannot run: its configuration is at fault
// (a restart does not help), or anything else kept it from starting.
const int EXIT_CONFIG_FAULT = EX_CONFIG;  // 78
const int EXIT_START_FAILED = 1;

// Initialises APR before main and terminates it at process exit.
class CAlarmManagerGlobalInit {
public:
    CAlarmManagerGlobalInit() { apr_initialize(); }
    ~CAlarmManagerGlobalInit() { apr_terminate(); }
};

CAlarmManagerGlobalInit g_stAlarmManagerGlobalInitObject;
// Read by the signal handler (on the main thread, which alone receives the
// stop signals): it is cleared before the worker is destroyed, so the
// handler finds either a live worker or none.
std::atomic<CWorkThread*> poWorkThread{nullptr};
static_assert(std::atomic<CWorkThread*>::is_always_lock_free, "the signal handler reads the worker pointer");

namespace {

// The signal handler only records the signal and wakes the main thread
// through this pipe; the stop itself runs on the main thread.
volatile sig_atomic_t g_iPendingSignal = 0;
// A reload asked for by SIGHUP; the main thread passes it on once the
// worker runs (one asked for earlier waits until then).
volatile sig_atomic_t g_iReloadPending = 0;
bool g_bWorkerReady = false;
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

// The MQTT publisher, when mqtt_host is set; it outlives the worker, whose
// last sends it still publishes at the stop.
CMqttPublisher* g_poMqtt = nullptr;
// A publisher whose thread a stop could not end (held in the library).
CMqttPublisher* g_poMqttLeftBehind = nullptr;
const int MQTT_STOP_FLUSH_MS = 500;

// Starts the publisher and hands its outbox to the worker; without
// mqtt_host nothing happens at all. Bad keys (logged) leave MQTT off.
void vStartMqtt(CWorkThread& oWorker)
{
    const SMqttSettings stSettings = stReadMqttSettings();
    if (!stSettings.m_bEnabled()) {
        return;
    }
    const std::vector<std::string> vecProblems = vecMqttProblems(stSettings, geteuid());
    for (const std::string& strProblem : vecProblems) {
        AM_LOG_ERROR("mqtt: %s \n", velmora::text::strTerminal(strProblem).c_str());
    }
    if (!vecProblems.empty()) {
        AM_LOG_ERROR("mqtt: settings refused, nothing is published \n");
        return;
    }
    CMqttPublisher* poPublisher = new CMqttPublisher(stSettings, true);
    if (!poPublisher->m_bStart()) {
        delete poPublisher;
        return;
    }
    g_poMqtt = poPublisher;
    oWorker.m_vSetMqtt(&poPublisher->m_oOutbox(), stSettings.m_strTopic,
                       stSettings.m_bDiscovery() ? stSettings.m_strClientId : std::string());
}

void vStopMqtt()
{
    CMqttPublisher* poPublisher = g_poMqtt;
    g_poMqtt = nullptr;
    if (poPublisher == nullptr) {
        return;
    }
    if (poPublisher->m_bStop(MQTT_STOP_FLUSH_MS)) {
        delete poPublisher;
        return;
    }
    // Its thread is still held in the library: the publisher stays, and
    // both end with the process.
    g_poMqttLeftBehind = poPublisher;
}

void vStopAlarmManager()
{
    puts("\n stopping alarm manager... ");
    static bool bStoppingSaid = false;  // the sequence runs again at exit
    if (!bStoppingSaid) {
        bStoppingSaid = true;
        velmora::service::bNotify("STOPPING=1");
    }
    CWorkThread* poWorker = poWorkThread.exchange(nullptr);
    if (poWorker != nullptr) {
        poWorker->m_vTearDown();
        delete poWorker;
    }
    vStopMqtt();
    puts("\n alarm manager stopped ");
}

void cs(int iSignal)
{
    int iSavedErrno = errno;
    // The first stop signal is the one reported; the handlers do not nest
    // (each blocks the other signal while it runs).
    if (g_iPendingSignal == 0) {
        g_iPendingSignal = iSignal;
    }
    // A set-up under way stops between records and starts no worker (the
    // request is one atomic store).
    CWorkThread* poWorker = poWorkThread.load();
    if (poWorker != nullptr) {
        poWorker->m_vStop(false);
    }
    if (g_aiSignalPipe[1] >= 0) {
        ssize_t iIgnored = write(g_aiSignalPipe[1], "s", 1);
        (void)iIgnored;
    }
    errno = iSavedErrno;
}

void vOnHangup(int)
{
    int iSavedErrno = errno;
    g_iReloadPending = 1;
    if (g_aiSignalPipe[1] >= 0) {
        ssize_t iIgnored = write(g_aiSignalPipe[1], "r", 1);
        (void)iIgnored;
    }
    errno = iSavedErrno;
}

// Tells the service manager that a reload starts (with the monotonic time,
// as it asks) and has the worker reload; the worker says READY=1 when done.
void vPassOnReload()
{
    CWorkThread* poWorker = poWorkThread.load();
    if (g_iReloadPending == 0 || !g_bWorkerReady || poWorker == nullptr || g_iPendingSignal != 0) {
        return;
    }
    g_iReloadPending = 0;
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    char acState[64];
    snprintf(acState, sizeof(acState), "RELOADING=1\nMONOTONIC_USEC=%llu",
             static_cast<unsigned long long>(stNow.tv_sec) * 1000000ULL +
                 static_cast<unsigned long long>(stNow.tv_nsec / 1000));
    velmora::service::bNotify(acState);
    AM_LOG_DEBUG("reload asked for: the configuration is read again \n");
    poWorker->m_vRequestReload();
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
    sigaddset(&stAction.sa_mask, SIGINT);
    sigaddset(&stAction.sa_mask, SIGTERM);
    stAction.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    stAction.sa_handler = vOnHangup;
    sigaction(SIGHUP, &stAction, nullptr);
    // A reader of the output that goes away must not end the daemon; write
    // errors are simply ignored. The sender gets the default back.
    signal(SIGPIPE, SIG_IGN);
}

// Passes on a reload; runs the stop sequence for a recorded stop signal and
// does not return then.
void vHandlePendingSignal()
{
    vPassOnReload();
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

namespace {

// APR's getopt knows no long options and ends the options at any argument
// that starts with "--": "--help" and "--version" are given their short
// forms here; any other long option is refused (false) before anything
// else. A lone "--" still ends the options.
bool bTranslateLongOptions(int argc, char** argv, std::vector<char*>& vecArgs)
{
    static char acHelp[] = "-h";
    static char acVersion[] = "-v";
    vecArgs.assign(argv, argv + argc);
    vecArgs.push_back(nullptr);
    for (int i = 1; i < argc; ++i) {
        const char* pcArg = argv[i];
        if (pcArg[0] != '-' || strcmp(pcArg, "--") == 0) {
            break;  // the options end here, as for apr_getopt
        }
        if (strncmp(pcArg, "--", 2) != 0) {
            continue;
        }
        if (strcmp(pcArg, "--help") == 0) {
            vecArgs[static_cast<size_t>(i)] = acHelp;
        } else if (strcmp(pcArg, "--version") == 0) {
            vecArgs[static_cast<size_t>(i)] = acVersion;
        } else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], pcArg);
            return false;
        }
    }
    return true;
}

// One daemon per trigger store: false when another one holds the lock.
bool bTakeInstanceLock()
{
    key_t iKey = 0;
    pid_t iHolder = 0;
    if (eTakeInstanceLock(iKey, iHolder) != EInstanceLockHeld) {
        return true;  // taken, or none to take (logged): run
    }
    AM_LOG_ERROR("another alarm_manager (pid %d) runs on the trigger store 0x%08X, not started \n",
                 static_cast<int>(iHolder), static_cast<unsigned int>(iKey));
    return false;
}

}  // namespace

int iRunAlarmManager(int argc, char** argv)
{
    atexit(vStopAlarmManager);
    vInstallSignalHandlers();

    std::vector<char*> vecArgs;
    if (!bTranslateLongOptions(argc, argv, vecArgs)) {
        vPrintHelp();
        return APR_EGENERAL;
    }
    argv = vecArgs.data();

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
            printf("Current version of %s is %s \n", argv[0], pcBuildVersion());
            printf("commit %s\n", pcBuildCommit());
            apr_pool_destroy(pstPool);
            exit(0);
        } else if (cOption == 'e') {
            bManualExit = TRUE;
        }
    }

    if (!bTakeInstanceLock()) {
        return EXIT_START_FAILED;
    }
    vWaitStartDelay(oSystemAlarmEnv(), g_aiSignalPipe[0], vHandlePendingSignal);
    puts("\n starting alarm manager... ");
    const char* pcConfigProblem = config_file_problem();
    if (pcConfigProblem != nullptr) {
        AM_LOG_ERROR("configuration file %s \n", pcConfigProblem);
        if (config_file_unread() != 0) {
            AM_LOG_ERROR("no configuration, alarm manager not started \n");
            return EXIT_CONFIG_FAULT;
        }
    }

    const char* pcSenderType = config_get("alarm_sms_sender_type");
    int iSenderType = (pcSenderType != nullptr) ? iTargetStrtol(pcSenderType) : 0;
    if (iSenderType == 0) {
        puts("\n Device not join domian, can not send alarm from cloud... ");
        // Started and done: under systemd an end before READY=1 would count
        // as a failed start.
        velmora::service::bNotify("READY=1\nSTOPPING=1");
        return 0;
    }

    if (poWorkThread.load() == nullptr) {
        CWorkThread* poWorker = new CWorkThread();
        poWorker->m_vSetProgramLimit(iProgramLimitMs());
        poWorker->m_vSetWatchdogPeriodUs(velmora::service::ullWatchdogUs());
        vStartMqtt(*poWorker);
        poWorkThread = poWorker;
        vHandlePendingSignal();
        int iSetup = poWorker->m_iSetup();
        vHandlePendingSignal();  // a stop during set-up ends the process here
        if (iSetup != 0) {
            // Nothing to watch is the configuration's fault; a worker that
            // had alarms but did not start is not.
            if (poWorker->m_vecWatchedRegs().empty()) {
                AM_LOG_ERROR("no alarm loaded from the configuration, alarm manager not started \n");
                return EXIT_CONFIG_FAULT;
            }
            AM_LOG_ERROR("alarm worker cannot start, alarm manager not started \n");
            return EXIT_START_FAILED;
        }
    }
    puts("\n alarm manager startted ");
    velmora::service::bNotify("READY=1");  // the worker runs
    g_bWorkerReady = true;
    vPassOnReload();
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
    if (!bUseOneHeap()) {
        AM_LOG_DEBUG("the allocator keeps its own heaps per thread (it refused one shared heap) \n");
    }
    return velmora::alarm_manager::iRunAlarmManager(argc, argv);
}
