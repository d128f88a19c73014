// With MQTT on, the worker looks at every alarm's state after each cycle.
// One pass over 200 alarms whose states did not move:
//   json      each state made into its topic and JSON text and compared
//             with what was posted last (the state book's own check);
//   fields    each state's moving fields compared with those seen last,
//             as the worker does before it builds anything.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CMqttChannel.h"
#include "CMqttOutbox.h"

using namespace velmora::alarm_manager;

namespace {

const unsigned int kAlarms = 200;

std::vector<SMqttState> vecStates()
{
    std::vector<SMqttState> vecOut;
    for (unsigned int i = 0; i < kAlarms; ++i) {
        SMqttState stState;
        stState.m_strAlarm = "Tank level " + std::to_string(i);
        stState.m_strCondition = "{$" + std::to_string(40001 + i) + "}>=100 & {$40002}!=0";
        stState.m_uiCount = i % 3;
        stState.m_uiMax = 3;
        stState.m_ullLastSend = i % 3 == 0 ? 0 : 1700000000ULL + i;
        vecOut.push_back(stState);
    }
    return vecOut;
}

void BM_StatePassJson(benchmark::State& oState)
{
    CMqttOutbox oBox(kAlarms * 2);
    CMqttStateBook oBook(oBox, "alarm_manager/gw", "");
    const std::vector<SMqttState> vecAll = vecStates();
    for (const SMqttState& stState : vecAll) {
        oBook.m_vNote(stState);
    }
    for (auto _ : oState) {
        for (const SMqttState& stSource : vecAll) {
            const SMqttState stState = stSource;  // as the worker fills it from its tables
            oBook.m_vNote(stState);
        }
    }
    oState.SetItemsProcessed(oState.iterations() * kAlarms);
}
BENCHMARK(BM_StatePassJson);

void BM_StatePassFields(benchmark::State& oState)
{
    CMqttOutbox oBox(kAlarms * 2);
    CMqttStateBook oBook(oBox, "alarm_manager/gw", "");
    const std::vector<SMqttState> vecAll = vecStates();
    for (unsigned int i = 0; i < kAlarms; ++i) {
        oBook.m_bUnchanged(i, vecAll[i]);
    }
    for (auto _ : oState) {
        for (unsigned int i = 0; i < kAlarms; ++i) {
            benchmark::DoNotOptimize(oBook.m_bUnchanged(i, vecAll[i]));
        }
    }
    oState.SetItemsProcessed(oState.iterations() * kAlarms);
}
BENCHMARK(BM_StatePassFields);

}  // namespace

BENCHMARK_MAIN();
