// The daemon's start-up path, as it runs after the start-up delay: the
// configuration file's problem check, the sender type, then the worker's
// set-up of 200 records (mailer, count, records, policy keys, trigger store
// attach, load and rewrite, the thread started and ended at once). Every
// iteration reads the configuration file anew, as a start does. The log runs
// at the daemon's default level (info: one store line per record on load and
// rewrite) into /dev/null, so that formatting and writing are measured too.
//   setup/plain     200 records, no policy keys
//   setup/policies  the same with a gap and quiet hours on every 4th record
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CWorkThread.h"
#include "TestSupport.h"
#include "config_api.h"
#include "sorbit_log.h"

using namespace velmora::alarm_manager;

namespace {

class CSetupOnly : public CWorkThread {
public:
    void m_vProcessVirtual() override {}
};

void vWriteConfig(const std::string& strPath, bool bPolicies)
{
    std::ofstream oOut(strPath);
    oOut << "# 200 alarms, two registers each\nalarm_sms_sender_type=1\nalarminfo=200\n";
    for (int n = 1; n <= 200; ++n) {
        oOut << "alarm" << n << "=Tank " << n << ";1;tank level;{$" << 40000 + n << "}>=" << 100 + n << " & {$"
             << 41000 + n << "}!=0;5;3;Tank " << n << " at {$" << 40000 + n << "} on {Date} {Time};5550100,5550101;0\n";
        if (bPolicies && n % 4 == 0) {
            oOut << "alarm" << n << ".gap=60\nalarm" << n << ".quiet=22:00-06:00\n";
        }
    }
}

// Standard error on /dev/null while it lives.
class CQuietStderr {
public:
    CQuietStderr() : m_iSaved(dup(2))
    {
        int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(iNull, 2);
        close(iNull);
    }
    ~CQuietStderr()
    {
        dup2(m_iSaved, 2);
        close(m_iSaved);
    }

private:
    int m_iSaved;
};

void vSetup(benchmark::State& oState, bool bPolicies)
{
    const amtest::TempDir oDir;
    const amtest::ShmKey oKey;  // the segment under it goes with it
    vWriteConfig(oDir.sFile("am.conf"), bPolicies);
    setenv("ALARM_MANAGER_CONFIG", oDir.sFile("am.conf").c_str(), 1);
    setenv("ALARM_MANAGER_SHM_KEY", std::to_string(oKey.iKey()).c_str(), 1);
    int iLoaded = 0;
    {
        CQuietStderr oQuiet;
        for (auto _ : oState) {
            vReloadConfig();  // a new start reads the file again
            benchmark::DoNotOptimize(config_file_problem());
            benchmark::DoNotOptimize(config_get("alarm_sms_sender_type"));
            CSetupOnly oWorker;
            benchmark::DoNotOptimize(oWorker.m_iSetup());
            oWorker.m_vTearDown();
            iLoaded = static_cast<int>(oWorker.m_mapExprTable().size());
        }
    }
    if (iLoaded != 200) {
        oState.SkipWithError("the set-up did not load 200 alarms");
    }
    unsetenv("ALARM_MANAGER_CONFIG");
    unsetenv("ALARM_MANAGER_SHM_KEY");
}

void BM_DaemonSetup200(benchmark::State& oState) { vSetup(oState, false); }
void BM_DaemonSetup200WithPolicies(benchmark::State& oState) { vSetup(oState, true); }

}  // namespace

BENCHMARK(BM_DaemonSetup200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonSetup200WithPolicies)->Unit(benchmark::kMillisecond);

// The daemon's default log level, whatever the caller's environment says.
int main(int argc, char** argv)
{
    setenv("ALARM_MANAGER_LOG_LEVEL", "3", 1);
    sorbit_log_reload_level();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
