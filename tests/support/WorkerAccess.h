// White-box access to the worker for its own tests: the tables and the
// trigger store that are private to it, writable, so that a test can enter
// alarms and states that set-up would build, or could never build.
#ifndef AM_WORKER_ACCESS_H
#define AM_WORKER_ACCESS_H

#include <map>

#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

class CWorkThreadTestAccess {
public:
    static std::map<unsigned int, _SExprInfo>& mapExpr(CWorkThread& oWorker) { return oWorker.m_mapExprInfo; }
    static RegInfoMap& mapReg(CWorkThread& oWorker) { return oWorker.m_mapRegInfo; }
    static CTriggerStore& oStore(CWorkThread& oWorker) { return oWorker.m_oTriggerStore; }
    // The register list every cycle fetches, as set-up makes it.
    static void vSetRegisterList(CWorkThread& oWorker)
    {
        delete[] oWorker.m_pusRegAddrBuf;
        oWorker.m_usRegNum = static_cast<unsigned short>(oWorker.m_mapRegInfo.size());
        oWorker.m_pusRegAddrBuf = new unsigned short[oWorker.m_usRegNum];
        unsigned short k = 0;
        for (const auto& prReg : oWorker.m_mapRegInfo) {
            oWorker.m_pusRegAddrBuf[k++] = prReg.first;
        }
    }
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
