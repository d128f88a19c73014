// Trigger store load. The input, cut or padded with zeros to the segment's
// 43204 bytes, is placed in a private System V segment; a trigger store
// attaches it and loads its records, as at start-up. The segment is removed again
// before the next input.
//
// Checked on every input:
// - the loaded trigger map equals the one decoded here from the documented
//   layout (at most 200 records; a record whose name or condition has no
//   terminator inside its field is skipped; a later equal key wins);
// - writing the loaded histories back (one event per map entry) and loading
//   the segment again gives the same map.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AlarmTriggerStore.h"
#include "CTriggerStore.h"
#include "FuzzSupport.h"

using namespace velmora::alarm_manager;

namespace {

const size_t kSize = 43204;
key_t g_iKey = 0;

// Decodes the image field by field, independently of the store code.
AlarmTriggerMap mapDecode(const std::vector<unsigned char>& vecImage)
{
    AlarmTriggerMap mapOut;
    uint32_t uiCount = 0;
    memcpy(&uiCount, vecImage.data(), 4);
    for (uint32_t k = 0; k < uiCount && k < 200; ++k) {
        const unsigned char* pucRecord = vecImage.data() + 4 + 216 * k;
        if (memchr(pucRecord, 0, 96) == nullptr || memchr(pucRecord + 96, 0, 100) == nullptr) {
            continue;
        }
        _SAlarmNameInfo stKey;
        strcpy(stKey.m_szName, reinterpret_cast<const char*>(pucRecord));
        strcpy(stKey.m_szCondition, reinterpret_cast<const char*>(pucRecord + 96));
        _SAlarmTimeInfo stTime;
        memcpy(&stTime.m_ullLastSendTime, pucRecord + 200, 8);
        memcpy(&stTime.m_uiSentTimes, pucRecord + 208, 4);
        mapOut[stKey] = stTime;
    }
    return mapOut;
}

bool bSameMaps(const AlarmTriggerMap& mapA, const AlarmTriggerMap& mapB)
{
    if (mapA.size() != mapB.size()) {
        return false;
    }
    for (AlarmTriggerMap::const_iterator itA = mapA.begin(), itB = mapB.begin(); itA != mapA.end(); ++itA, ++itB) {
        if (strcmp(itA->first.m_szName, itB->first.m_szName) != 0 ||
            strcmp(itA->first.m_szCondition, itB->first.m_szCondition) != 0 ||
            itA->second.m_ullLastSendTime != itB->second.m_ullLastSendTime ||
            itA->second.m_uiSentTimes != itB->second.m_uiSentTimes) {
            return false;
        }
    }
    return true;
}

void vRemoveSegment()
{
    int iShmId = shmget(g_iKey, 0, 0);
    if (iShmId >= 0) {
        shmctl(iShmId, IPC_RMID, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A key of this process alone; AM_FUZZ_SHM_KEY lets the runner choose
    // one it can clean up after a crash.
    const char* pcKey = getenv("AM_FUZZ_SHM_KEY");
    g_iKey = (pcKey != nullptr && *pcKey != '\0') ? static_cast<key_t>(strtoul(pcKey, nullptr, 0))
                                                  : static_cast<key_t>(0x6D000000 | ((getpid() & 0xFFFF) << 8) | 1);
    char szKey[32];
    snprintf(szKey, sizeof(szKey), "%d", static_cast<int>(g_iKey));
    setenv(ALARM_TRIGGER_SHM_KEY_ENV, szKey, 1);
    vRemoveSegment();
    atexit(vRemoveSegment);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    std::vector<unsigned char> vecImage(kSize, 0);
    memcpy(vecImage.data(), pucData, uSize < kSize ? uSize : kSize);

    int iShmId = shmget(g_iKey, kSize, IPC_CREAT | IPC_EXCL | 0600);
    AM_FUZZ_CHECK(iShmId >= 0);
    void* pvAddr = shmat(iShmId, nullptr, 0);
    AM_FUZZ_CHECK(pvAddr != reinterpret_cast<void*>(-1));
    memcpy(pvAddr, vecImage.data(), kSize);
    shmdt(pvAddr);

    AlarmTriggerMap mapLoaded;
    CTriggerStore oFirst;
    oFirst.m_vAttach(mapLoaded);
    AM_FUZZ_CHECK(oFirst.m_bAttached());
    AM_FUZZ_CHECK(bSameMaps(mapLoaded, mapDecode(vecImage)));

    // Each loaded record becomes an event with that history, then the store
    // is rewritten and loaded once more.
    std::map<unsigned int, _SExprInfo> mapExprInfo;
    unsigned int uiIndex = 0;
    for (const auto& oEntry : mapLoaded) {
        _SExprInfo& stExpr = mapExprInfo[uiIndex++];
        vCopyField(stExpr.m_stAlarmInfo.m_szName, oEntry.first.m_szName);
        vCopyField(stExpr.m_stAlarmInfo.m_szCondition, oEntry.first.m_szCondition);
        stExpr.m_ullLastSendTime = oEntry.second.m_ullLastSendTime;
        stExpr.m_uiSentTimes = oEntry.second.m_uiSentTimes;
    }
    oFirst.m_vRewrite(mapExprInfo);
    oFirst.m_vDetach();

    AlarmTriggerMap mapAgain;
    CTriggerStore oSecond;
    oSecond.m_vAttach(mapAgain);
    oSecond.m_vDetach();
    vRemoveSegment();
    AM_FUZZ_CHECK(bSameMaps(mapLoaded, mapAgain));
    return 0;
}
