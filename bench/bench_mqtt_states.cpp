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
            SMqttState stState;  // as the worker filled it from its tables
            stState.m_strAlarm = stSource.m_strAlarm;
            stState.m_strCondition = stSource.m_strCondition;
            stState.m_bActive = stSource.m_bActive;
            stState.m_uiCount = stSource.m_uiCount;
            stState.m_uiMax = stSource.m_uiMax;
            stState.m_ullLastSend = stSource.m_ullLastSend;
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
    std::vector<SMqttStateFields> vecFields;
    for (const SMqttState& stState : vecAll) {
        SMqttStateFields stFields;
        stFields.m_bActive = stState.m_bActive;
        stFields.m_uiCount = stState.m_uiCount;
        stFields.m_uiMax = stState.m_uiMax;
        stFields.m_ullLastSend = stState.m_ullLastSend;
        vecFields.push_back(stFields);
        oBook.m_bUnchanged(static_cast<unsigned int>(vecFields.size()), stFields);
    }
    for (auto _ : oState) {
        unsigned int uiIndex = 0;
        for (const SMqttStateFields& stFields : vecFields) {
            benchmark::DoNotOptimize(oBook.m_bUnchanged(++uiIndex, stFields));
        }
    }
    oState.SetItemsProcessed(oState.iterations() * kAlarms);
}
BENCHMARK(BM_StatePassFields);

}  // namespace

BENCHMARK_MAIN();
