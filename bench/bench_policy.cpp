// Cost of the opt-in policies where alarms without them could pay for them:
//   setup     the set-up of 200 records read from a configuration file,
//             without policy keys and with all five keys on every record
//             (each key is one more configuration look-up);
//   change    one evaluated change of an alarm whose condition stays false,
//             without and with a policy object.
// The trigger store lives under a private key and is removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "AlarmPolicy.h"
#include "CExprUtil.h"
#include "CWorkThread.h"
#include "TestSupport.h"
#include "config_api.h"
#include "sorbit_log.h"

using namespace velmora::alarm_manager;

namespace {

// A worker whose thread ends at once: only the set-up is measured.
class CSetupOnly : public CWorkThread {
public:
    void m_vProcessVirtual() override {}
};

void vWriteConfig(const std::string& strPath, bool bPolicies)
{
    std::ofstream oOut(strPath);
    oOut << "alarm_sms_sender_type=1\nalarminfo=200\n";
    for (int n = 1; n <= 200; ++n) {
        oOut << "alarm" << n << "=A" << n << ";1;d;{$" << n << "}>" << n << ";1;3;Level {$" << n << "};5550100;0\n";
        if (bPolicies) {
            oOut << "alarm" << n << ".hold=30\nalarm" << n << ".clear={$" << n << "}<1\nalarm" << n
                 << ".recover=ok\nalarm" << n << ".gap=60\nalarm" << n << ".quiet=22:00-06:00\n";
        }
    }
}

void vSetup(benchmark::State& oState, bool bPolicies)
{
    const amtest::TempDir oDir;
    const amtest::ShmKey oKey;  // the segment under it goes with it
    vWriteConfig(oDir.sFile("am.conf"), bPolicies);
    setenv("ALARM_MANAGER_CONFIG", oDir.sFile("am.conf").c_str(), 1);
    setenv("ALARM_MANAGER_SHM_KEY", std::to_string(oKey.iKey()).c_str(), 1);
    for (auto _ : oState) {
        vReloadConfig();  // each set-up reads the file, as a start does
        CSetupOnly oWorker;
        benchmark::DoNotOptimize(oWorker.m_iSetup());
        oWorker.m_vTearDown();
    }
}

void BM_SetupWithoutPolicyKeys(benchmark::State& oState) { vSetup(oState, false); }
void BM_SetupWithAllPolicyKeys(benchmark::State& oState) { vSetup(oState, true); }

void vChange(benchmark::State& oState, bool bPolicy)
{
    CWorkThread oWorker;
    ExprTokenVector vecTokens;
    CExprUtil::m_iExprAnalysis(vecTokens, "{$1}>70000");
    _SAlarmInfo stInfo;
    oWorker.m_vUpdateExprData(vecTokens, stInfo, 0, _SAlarmTimeInfo());
    if (bPolicy) {
        std::shared_ptr<SAlarmPolicy> poPolicy(new SAlarmPolicy);
        poPolicy->m_iGapSec = 60;
        oWorker.m_vAttachPolicy(0, poPolicy);
    }
    for (auto _ : oState) {
        oWorker.m_vChangePass(0, false, 0);
    }
}

void BM_ChangeWithoutPolicy(benchmark::State& oState) { vChange(oState, false); }
void BM_ChangeWithPolicy(benchmark::State& oState) { vChange(oState, true); }

}  // namespace

// Errors only: the set-up's per-record lines would be measured otherwise.
int main(int argc, char** argv)
{
    setenv("ALARM_MANAGER_LOG_LEVEL", "1", 1);
    sorbit_log_reload_level();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

BENCHMARK(BM_SetupWithoutPolicyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetupWithAllPolicyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeWithoutPolicy);
BENCHMARK(BM_ChangeWithPolicy);
