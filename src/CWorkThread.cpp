// The worker object and its alarm table set-up.
#include "CWorkThread.h"

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

CWorkThread::CWorkThread() : m_pusRegAddrBuf(nullptr), m_usRegNum(0), m_pucShareMem(nullptr) {}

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
    m_iJoin();
}

int CWorkThread::m_iSetup()
{
    // Nothing is watched until the alarm table is read from the configuration.
    m_mapExprInfo.clear();
    m_mapRegInfo.clear();
    if (m_mapRegInfo.empty()) {
        return AM_EGENERAL;
    }
    return m_iStart();
}

}  // namespace alarm_manager
}  // namespace velmora
