// Figures of the whole daemon on the host platform, with the real register
// service on a private socket:
//   idle      CPU time and wake-ups while the registers stay still;
//   latency   from a register write to the sender program starting, beside
//             the bare cost of starting that sender;
//   throughput register changes absorbed with 200 alarms over 400 registers,
//             and a check that the final state of every register was seen.
// The sender is this program itself: started with "AT+ALARMSMS ..." it only
// appends the monotonic time at which it runs to the file in AM_BENCH_STAMPS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonRig.h"
#include "rms_protocol.h"

// Passed to posix_spawn, so bare sender runs inherit this process's environment, including the
// AM_BENCH_STAMPS that CBench sets.
extern char** environ;

namespace {

using velmora::rms::CRmsConnection;
using velmora::rms::_SRmsRegPair;

// The monotonic clock is shared by this process and the spawned senders, so their stamps can be
// subtracted directly. For example, 2 s plus 500 ns gives 2000000500.
int64_t llMonoNs()
{
    struct timespec st;
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<int64_t>(st.tv_sec) * 1000000000LL + st.tv_nsec;
}

// Sender mode: appends one stamp line. It returns 1 when AM_BENCH_STAMPS is unset or the file
// cannot be opened. O_APPEND keeps stamps from successive sends from overwriting each other.
int iSenderMain()
{
    const char* pcFile = getenv("AM_BENCH_STAMPS");
    if (pcFile == nullptr) {
        return 1;
    }
    std::string strLine = std::to_string(llMonoNs()) + "\n";
    int iFd = open(pcFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (iFd < 0) {
        return 1;
    }
    ssize_t iIgnored = write(iFd, strLine.data(), strLine.size());
    (void)iIgnored;
    close(iFd);
    return 0;
}

// Parses one stamp per non-empty line. A missing file gives an empty vector, so "not sent yet" and
// "file just unlinked" look the same to callers. A non-numeric line makes std::stoll throw.
std::vector<int64_t> vecStamps(const std::string& strFile)
{
    std::vector<int64_t> vecOut;
    std::ifstream oFile(strFile);
    std::string strLine;
    while (std::getline(oFile, strLine)) {
        if (!strLine.empty()) {
            vecOut.push_back(std::stoll(strLine));
        }
    }
    return vecOut;
}

// Runs vecArgs[0] by path without any PATH search. The child's stdout goes to strOut and its
// stderr to strOut + ".err", both truncated. Returns the pid, or -1 when the spawn fails.
pid_t iSpawn(const std::vector<std::string>& vecArgs, const std::string& strOut)
{
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_addopen(&stActions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&stActions, 2, (strOut + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> vecArgv;
    for (const std::string& str : vecArgs) {
        vecArgv.push_back(const_cast<char*>(str.c_str()));
    }
    vecArgv.push_back(nullptr);
    pid_t iPid = -1;
    if (posix_spawn(&iPid, vecArgv[0], &stActions, nullptr, vecArgv.data(), environ) != 0) {
        iPid = -1;
    }
    posix_spawn_file_actions_destroy(&stActions);
    return iPid;
}

// Polls every 50 us until fnDone is true or the time runs out. It checks once more after the
// deadline, so a condition that became true during the last sleep still counts.
bool bWaitFor(const std::function<bool()>& fnDone, int iTimeoutMs)
{
    for (int64_t llEnd = llMonoNs() + iTimeoutMs * 1000000LL; llMonoNs() < llEnd;) {
        if (fnDone()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return fnDone();
}

std::string sReadAll(const std::string& strPath)
{
    std::ifstream oFile(strPath);
    std::stringstream oStream;
    oStream << oFile.rdbuf();
    return oStream.str();
}

// CPU ticks (user + system) and context switches of all threads of a process.
void vProcessCost(pid_t iPid, long& lTicks, long& lSwitches)
{
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')'. The +2 skips ") ", and the stream then begins at field 3.
    std::string strStat = sReadAll("/proc/" + std::to_string(iPid) + "/stat");
    std::istringstream oFields(strStat.substr(strStat.rfind(')') + 2));
    std::string strField;
    lTicks = 0;
    // Fields 14 and 15 are utime and stime in clock ticks, and they already cover all threads of
    // the process.
    for (int i = 3; i <= 15 && oFields >> strField; ++i) {
        if (i == 14 || i == 15) {
            lTicks += std::stol(strField);
        }
    }
    lSwitches = 0;
    // Context-switch counts are per thread, so every task's status is read and its voluntary and
    // nonvoluntary counts are added up.
    std::string strTaskDir = "/proc/" + std::to_string(iPid) + "/task";
    DIR* pstDir = opendir(strTaskDir.c_str());
    while (pstDir != nullptr) {
        struct dirent* pstEntry = readdir(pstDir);
        if (pstEntry == nullptr) {
            break;
        }
        // Skips "." and "..", which are not tasks.
        if (pstEntry->d_name[0] == '.') {
            continue;
        }
        std::istringstream oStatus(sReadAll(strTaskDir + "/" + pstEntry->d_name + "/status"));
        std::string strLine;
        while (std::getline(oStatus, strLine)) {
            if (strLine.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                strLine.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                lSwitches += std::stol(strLine.substr(strLine.find(':') + 1));
            }
        }
    }
    if (pstDir != nullptr) {
        closedir(pstDir);
    }
}

double dPercentile(std::vector<double> vec, double dQ)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[static_cast<size_t>(dQ * (vec.size() - 1))];
}

class CBench {
public:
    // The stamps file lives in the rig's directory. setenv makes the bare sender runs, which
    // inherit environ, write to it too.
    CBench(const std::string& strSelf) : m_strSelf(strSelf), m_strStamps(m_oRig.m_oDir.sFile("stamps"))
    {
        setenv("AM_BENCH_STAMPS", m_strStamps.c_str(), 1);  // for the bare sender runs
    }

    // A failed service start prints its reason. A failed connect returns false without printing
    // anything.
    bool bStartService()
    {
        std::string strWhy;
        if (!m_oRig.bStartService({}, strWhy)) {
            printf("%s\n", strWhy.c_str());
            return false;
        }
        return m_oConn.bConnect(m_oRig.sSocket(), strWhy);
    }

    // A daemon on a fresh store with these records; vecEnv on top of the
    // rig's environment (quiet log, this program as the sender).
    bool bStartDaemon(const std::vector<std::string>& vecRecords, const std::vector<std::string>& vecEnv = {})
    {
        // Stops any earlier daemon for up to 10 s before removing its segment. The new daemon then
        // starts on an empty store, with no stamps left from earlier runs.
        int iStatus = 0;
        m_oRig.bStopDaemon(10000, iStatus);
        m_oRig.vRemoveSegment();
        m_oRig.vWriteConfig(vecRecords);
        unlink(m_strStamps.c_str());
        amtest::DaemonStart stStart;
        stStart.vecEnv = {"ALARM_MANAGER_SENDER=" + m_strSelf, "AM_BENCH_STAMPS=" + m_strStamps,
                          "ALARM_MANAGER_LOG_LEVEL=1", "RMS_WAIT_MS"};
        // Caller entries come after the defaults. vIdle uses this to add
        // ALARM_MANAGER_LOG_LEVEL=5.
        stStart.vecEnv.insert(stStart.vecEnv.end(), vecEnv.begin(), vecEnv.end());
        std::string strWhy;
        if (!m_oRig.bStartDaemon(stStart, strWhy)) {
            printf("%s\n", strWhy.c_str());
            return false;
        }
        return true;
    }

    // Sends one write request with a 5 s deadline and discards the reply body. True only when the
    // round trip succeeds.
    bool bWrite(const std::vector<_SRmsRegPair>& vecPairs)
    {
        std::vector<uint8_t> vecBody;
        return m_oConn.bRoundTrip(velmora::rms::vecWriteRequest(vecPairs), vecBody, velmora::rms::llNowMs() + 5000);
    }

    // Runs 200 spawns, each with a cleared stamps file. A run that leaves no stamp is dropped, so
    // the printed count can be below 200.
    void vBareSenderCost()
    {
        std::vector<double> vecUs;
        for (int i = 0; i < 200; ++i) {
            unlink(m_strStamps.c_str());
            int64_t llStart = llMonoNs();
            pid_t iPid = iSpawn({m_strSelf, "AT+ALARMSMS 1 x"}, m_oRig.m_oDir.sFile("sender.out"));
            int iStatus = 0;
            waitpid(iPid, &iStatus, 0);
            std::vector<int64_t> vecT = vecStamps(m_strStamps);
            if (!vecT.empty()) {
                vecUs.push_back((vecT[0] - llStart) / 1000.0);
            }
        }
        // Kept as the baseline that vLatency subtracts.
        m_dBareMedianUs = dPercentile(vecUs, 0.5);
        printf("sender start (bare posix_spawn to first instruction): median %.0f us, p90 %.0f us (%zu runs)\n",
               m_dBareMedianUs, dPercentile(vecUs, 0.9), vecUs.size());
    }

    void vLatency()
    {
        // A single change alarm on register 1.
        if (!bStartDaemon({"Latency;1;change alarm;{$1};0;0;x;5550100;0"})) {
            printf("latency: daemon did not start\n");
            return;
        }
        // A change before the daemon's first read sends nothing: changes go
        // in until one is sent, and the measured ones follow.
        uint16_t usWarm = 0;
        bool bWarm = false;
        // Makes up to 200 warm-up writes with values 1, 2, 3, and so on, waiting 100 ms after each
        // for a stamp. It stops at the first send or at a failed write.
        while (!bWarm && usWarm < 200 && bWrite({{1, ++usWarm}})) {
            bWarm = bWaitFor([&] { return !vecStamps(m_strStamps).empty(); }, 100);
        }
        if (!bWarm) {
            printf("latency: the daemon sent nothing\n");
            return;
        }
        // Cleared so that the send for change i is the i-th stamp line.
        unlink(m_strStamps.c_str());
        std::vector<double> vecUs;
        const int iChanges = 300;
        for (int i = 1; i <= iChanges; ++i) {
            int64_t llStart = llMonoNs();
            // The values continue past the last warm-up value, so every write is a real change.
            if (!bWrite({{1, static_cast<uint16_t>(usWarm + i)}})) {
                break;
            }
            if (!bWaitFor([&] { return vecStamps(m_strStamps).size() >= static_cast<size_t>(i); }, 5000)) {
                printf("latency: no send for change %d\n", i);
                break;
            }
            // Latency runs from just before the write request to the sender's stamp. For example,
            // a start at 1000000 ns and a stamp at 1850000 ns give 850 us.
            vecUs.push_back((vecStamps(m_strStamps)[i - 1] - llStart) / 1000.0);
        }
        double dMedian = dPercentile(vecUs, 0.5);
        printf("register write -> sender start: median %.0f us, p90 %.0f us, p99 %.0f us (%zu changes)\n", dMedian,
               dPercentile(vecUs, 0.9), dPercentile(vecUs, 0.99), vecUs.size());
        // The difference of the two medians, not the median of per-change differences.
        printf("added by service + daemon (median minus bare sender start): %.0f us\n", dMedian - m_dBareMedianUs);
    }

    void vIdle(int iSeconds)
    {
        // The first read shows as a trace line, and nothing is logged while
        // the registers stay still.
        if (!bStartDaemon({"Idle;1;d;{$1}>5;1;1;x;5550100;0"}, {"ALARM_MANAGER_LOG_LEVEL=5"})) {
            printf("idle: daemon did not start\n");
            return;
        }
        long lTicks0 = 0, lSwitches0 = 0, lTicks1 = 0, lSwitches1 = 0;
        // Ticks divided by _SC_CLK_TCK give seconds; for example, 12 ticks at 100 Hz are 0.120 s.
        vProcessCost(iDaemon(), lTicks0, lSwitches0);
        std::this_thread::sleep_for(std::chrono::seconds(iSeconds));
        vProcessCost(iDaemon(), lTicks1, lSwitches1);
        printf("idle for %d s with registers still: %.3f s CPU, %ld context switches (all threads)\n", iSeconds,
               static_cast<double>(lTicks1 - lTicks0) / sysconf(_SC_CLK_TCK), lSwitches1 - lSwitches0);
    }

    void vThroughput(int iSeconds)
    {
        std::vector<std::string> vecRecords;
        // Alarm k watches registers 1000+2k and 1001+2k, so the 200 alarms cover registers
        // 1000..1399 with no overlap.
        for (int k = 0; k < 200; ++k) {
            int iA = 1000 + 2 * k;
            vecRecords.push_back("T" + std::to_string(k) + ";1;d;{$" + std::to_string(iA) + "}>=60000 | {$" +
                                 std::to_string(iA + 1) + "}>=60000;0;1;x;5550100;0");
        }
        // Conditions, not change alarms: a change that reaches the first read
        // counts as well as one after it.
        if (!bStartDaemon(vecRecords)) {
            printf("throughput: daemon did not start\n");
            return;
        }
        // The fixed seed 7 gives the same write sequence on every run.
        std::mt19937 oRandom(7);
        long lTicks0 = 0, lSwitches0 = 0, lTicks1 = 0, lSwitches1 = 0;
        vProcessCost(iDaemon(), lTicks0, lSwitches0);
        long lChanges = 0;
        int64_t llEnd = llMonoNs() + iSeconds * 1000000000LL;
        int64_t llStart = llMonoNs();
        while (llMonoNs() < llEnd) {
            std::vector<_SRmsRegPair> vecPairs;
            for (int j = 0; j < 8; ++j) {  // eight changed registers per write
                // Values stay in 0..59999, below the 60000 threshold, so these writes alone never
                // make a condition hold.
                vecPairs.push_back({static_cast<uint16_t>(1000 + oRandom() % 400), static_cast<uint16_t>(oRandom() % 60000)});
            }
            if (!bWrite(vecPairs)) {
                break;
            }
            // Counts 8 offered changes per write, even when a pair repeats an address or writes a
            // value already held.
            lChanges += static_cast<long>(vecPairs.size());
        }
        double dSeconds = (llMonoNs() - llStart) / 1e9;
        // Gives the daemon time to work off queued changes before the second cost reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        vProcessCost(iDaemon(), lTicks1, lSwitches1);
        double dCpu = static_cast<double>(lTicks1 - lTicks0) / sysconf(_SC_CLK_TCK);
        printf("changes offered: %ld in %.1f s = %.0f changes/s; daemon CPU %.2f s (%.0f%% of one core)\n", lChanges,
               dSeconds, lChanges / dSeconds, dCpu, 100.0 * dCpu / dSeconds);
        if (dCpu > 0) {
            printf("daemon capacity at this rate: %.0f changes per CPU second\n", lChanges / dCpu);
        }
        // Final state: every register over the threshold at once. Each of the
        // 200 alarms must fire exactly once if no last change was lost.
        std::vector<_SRmsRegPair> vecAll;
        for (int r = 0; r < 400; ++r) {
            vecAll.push_back({static_cast<uint16_t>(1000 + r), 60000});
        }
        int64_t llFinal = llMonoNs();
        // The write result is not checked; a lost write shows up as fewer than 200 sends.
        bWrite(vecAll);
        bWaitFor([&] { return vecStamps(m_strStamps).size() >= 200; }, 30000);
        // The extra 300 ms catches duplicate sends beyond 200. It is subtracted again from the
        // printed elapsed time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        size_t uSends = vecStamps(m_strStamps).size();
        printf("final state: %zu of 200 alarms sent once (%s), all sent %.0f ms after the write\n", uSends,
               uSends == 200 ? "no change lost" : "CHANGES LOST", (llMonoNs() - llFinal) / 1e6 - 300);
    }

private:
    // Valid only while a daemon that bStartDaemon started is running.
    pid_t iDaemon() const { return m_oRig.m_poDaemon->iPid(); }

    amtest::DaemonRig m_oRig;
    std::string m_strSelf;
    std::string m_strStamps;
    CRmsConnection m_oConn;
    // Zero until vBareSenderCost runs. vLatency's "added by" line depends on it.
    double m_dBareMedianUs = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    // Sender mode is exactly one argument starting with the prefix, such as the "AT+ALARMSMS 1 x"
    // that vBareSenderCost passes.
    if (argc == 2 && strncmp(argv[1], "AT+ALARMSMS", 11) == 0) {
        return iSenderMain();
    }
    char acSelf[4096];
    // readlink does not add a terminator, so one byte is kept free for it. A path of 4095 bytes or
    // more is cut short.
    ssize_t iLen = readlink("/proc/self/exe", acSelf, sizeof(acSelf) - 1);
    if (iLen <= 0) {
        return 1;
    }
    acSelf[iLen] = '\0';
    CBench oBench(acSelf);
    if (!oBench.bStartService()) {
        printf("rmsd did not start\n");
        return 1;
    }
    // Must run before vLatency, which subtracts the median measured here.
    oBench.vBareSenderCost();
    oBench.vLatency();
    oBench.vIdle(5);
    oBench.vThroughput(3);
    return 0;
}
