// The worker object and the alarm table set-up.
#include "CWorkThread.h"

#include <new>

#include "AlarmLog.h"
#include "AlarmRecord.h"
#include "CExprUtil.h"

namespace velmora {
namespace alarm_manager {

namespace {

// Reads record n ("alarm" followed by n), compiles its condition and enters
// it under index n-1 with the history stored for its name and condition.
// A record that fails is logged and leaves nothing behind.
void vSetupAlarmEvent(CWorkThread& oWorker, int n, const AlarmTriggerMap& mapTrigger)
{
    _SAlarmInfo stAlarmInfo;
    ExprTokenVector vecTokens;
    const char* pcRecord = nullptr;
    EAlarmRecordRead eRead = eReadAlarmRecord(n, stAlarmInfo, vecTokens, pcRecord);
    if (eRead == EAlarmRecordRejected) {
        AM_LOG_ERROR("invalid alarm event info string(%s) \n", (pcRecord != nullptr) ? pcRecord : "");
        return;
    }
    if (eRead == EAlarmRecordBadCondition) {
        AM_LOG_ERROR("invalid alarm event condition string(%s) \n", stAlarmInfo.m_szCondition);
        return;
    }
    oWorker.m_vUpdateExprData(vecTokens, stAlarmInfo, static_cast<unsigned int>(n - 1),
                              stFindTriggerHistory(mapTrigger, stAlarmInfo));
    oWorker.m_vSetupPolicy(n, static_cast<unsigned int>(n - 1));
}

}  // namespace

CWorkThread::CWorkThread()
    : m_pusRegAddrBuf(nullptr), m_usRegNum(0), m_poEnv(&oSystemAlarmEnv()), m_bServiceDown(false)
{
    m_vBuildDispatcher();
    m_oProgramLimits.m_vSetWatchdog(&m_oWatchdog);
}

CWorkThread::~CWorkThread()
{
    m_vTearDown();  // no-op when the thread was never started or already joined
    m_mapExprInfo.clear();
    m_mapRegInfo.clear();
    delete[] m_pusRegAddrBuf;
    m_pusRegAddrBuf = nullptr;
}

void CWorkThread::m_vTearDown()
{
    m_vStop(false);
    m_poEnv->vInterruptWait();  // a subscription under way ends now, not at its limit
    m_iJoin();
}

int CWorkThread::m_iAnalyseAlarmEvent(char* pcRecord, _SAlarmInfo& stAlarmInfo)
{
    return iParseAlarmRecord(pcRecord, stAlarmInfo);
}

void CWorkThread::m_vUpdateExprData(ExprTokenVector& vecTokens, _SAlarmInfo& stAlarmInfo, unsigned int uiIndex,
                                    const _SAlarmTimeInfo& stTimeInfo)
{
    _SExprInfo& stExpr = m_mapExprInfo[uiIndex];
    stExpr.m_vecExprToken = vecTokens;
    stExpr.m_stAlarmInfo = stAlarmInfo;
    stExpr.m_uiSentTimes = stTimeInfo.m_uiSentTimes;
    stExpr.m_ullLastSendTime = stTimeInfo.m_ullLastSendTime;
    for (const ExprToken& oToken : vecTokens) {
        if (oToken.second != ETokenVariable) {
            continue;
        }
        // operator[] enters a new register with value 0 and no expression.
        m_mapRegInfo[usRegAddrFromText(oToken.first.c_str())].m_setExprIndex.insert(uiIndex);
    }
    // Every register of the condition is in the table by now.
    CExprUtil::m_vCompileExpr(stExpr.m_vecExprToken, m_mapRegInfo, stExpr.m_stProgram);
}

int CWorkThread::m_iCalcCondition(_SExprInfo& stExprInfo, int& iResult)
{
    if (!stExprInfo.m_stProgram.m_bComplete) {
        // Entered without its compiled form, or compiled while one of its
        // registers was not in the table.
        CExprUtil::m_vCompileExpr(stExprInfo.m_vecExprToken, m_mapRegInfo, stExprInfo.m_stProgram);
    }
    return CExprUtil::m_iRunExpr(stExprInfo.m_stProgram, iResult);
}

CWorkThread::ETableLoad CWorkThread::m_eLoadTables(const AlarmTriggerMap& mapTrigger, int& iCount)
{
    m_mapExprInfo.clear();
    m_mapRegInfo.clear();
    m_oPolicies.m_vClear();
    iCount = 0;
    if (iReadAlarmCount(iCount) != AM_SUCCESS) {
        return ETablesNoCount;
    }
    for (int n = 1; n <= iCount && !m_bStop; ++n) {
        vSetupAlarmEvent(*this, n, mapTrigger);
    }
    if (m_bStop) {
        return ETablesStopped;
    }
    if (m_mapExprInfo.empty()) {
        return ETablesNoAlarm;
    }
    return m_mapRegInfo.empty() ? ETablesNoRegister : ETablesLoaded;
}

bool CWorkThread::m_bBuildRegisterList()
{
    const unsigned short usRegNum = static_cast<unsigned short>(m_mapRegInfo.size());
    unsigned short* pusRegAddrBuf = new (std::nothrow) unsigned short[usRegNum];
    if (pusRegAddrBuf == nullptr) {
        AM_LOG_ERROR("no memory for %d register addresses \n", usRegNum);
        return false;
    }
    unsigned short usPos = 0;
    for (const auto& oReg : m_mapRegInfo) {
        pusRegAddrBuf[usPos++] = oReg.first;
    }
    delete[] m_pusRegAddrBuf;
    m_pusRegAddrBuf = pusRegAddrBuf;
    m_usRegNum = usRegNum;
    return true;
}

int CWorkThread::m_iSetup()
{
    m_bStop = false;  // a new run; a stop requested from here on ends the set-up
    AlarmTriggerMap mapTrigger;
    if (m_pucStoreImage != nullptr) {
        m_oTriggerStore.m_vUseImage(m_pucStoreImage);
        vLoadTriggerStore(m_pucStoreImage, mapTrigger);
    } else {
        m_oTriggerStore.m_vAttach(mapTrigger);
    }
    m_vSetMailer(strReadMailer());

    int iCount = 0;
    const ETableLoad eLoad = m_eLoadTables(mapTrigger, iCount);
    if (eLoad == ETablesNoCount || eLoad == ETablesStopped) {
        return AM_EGENERAL;  // a stop during set-up: no worker
    }

    // The store is rewritten only for a run that goes on: a configuration
    // whose records all failed (or that watches no register) leaves every
    // send history as it was, for the next good start.
    delete[] m_pusRegAddrBuf;
    m_pusRegAddrBuf = nullptr;
    m_usRegNum = 0;
    if (eLoad == ETablesNoAlarm && iCount > 0) {
        AM_LOG_ERROR("none of the %d alarm events loaded: nothing to run, the alarm trigger share memory is left "
                     "as it is \n",
                     iCount);
    } else if (eLoad == ETablesNoRegister) {
        AM_LOG_ERROR("no loaded alarm event watches a register: nothing to run, the alarm trigger share memory "
                     "is left as it is \n");
    }
    if (eLoad != ETablesLoaded || !m_bBuildRegisterList()) {
        return AM_EGENERAL;
    }
    m_oTriggerStore.m_vRewrite(m_mapExprInfo);
    return m_iStart();
}

void CWorkThread::m_vRequestReload()
{
    m_bReloadAsked = true;
    m_poEnv->vInterruptWait();  // the reload does not wait for the subscription under way
}

}  // namespace alarm_manager
}  // namespace velmora
