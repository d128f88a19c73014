// The alarm trigger store: the System V shared-memory segment that keeps
// every alarm event's send history across restarts (byte layout in
// AlarmTriggerStore.h). The worker holds one; alarmctl and the fuzzers read
// segments with the free loader.
#ifndef VELMORA_ALARM_MANAGER_CTRIGGERSTORE_H
#define VELMORA_ALARM_MANAGER_CTRIGGERSTORE_H

#include <map>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

typedef std::map<_SAlarmNameInfo, _SAlarmTimeInfo> AlarmTriggerMap;

// Loads the valid records of a segment image into mapTrigger.
void vLoadTriggerStore(const unsigned char* pucShareMem, AlarmTriggerMap& mapTrigger);

// The send history mapTrigger holds for the event's name and condition;
// zeros when it holds none.
_SAlarmTimeInfo stFindTriggerHistory(const AlarmTriggerMap& mapTrigger, const _SAlarmInfo& stAlarmInfo);

class CTriggerStore {
public:
    CTriggerStore() {}
    ~CTriggerStore() { m_vDetach(); }

    // Attaches the segment under ALARM_MANAGER_SHM_KEY (or the default key):
    // a new one is created owner-only; an existing one is used only when this
    // user owns and created it and it has the store's size, and its records
    // are loaded into mapTrigger. Without a usable segment the store stays
    // detached (a foreign or malformed one is named in the log) and every
    // call below does nothing.
    void m_vAttach(AlarmTriggerMap& mapTrigger);
    // Works on pucImage, ALARM_TRIGGER_SHM_SIZE bytes the caller keeps (null:
    // none), instead of a segment.
    void m_vUseImage(unsigned char* pucImage);
    // Writes every alarm of mapExprInfo, in index order, into the slots from
    // 0 on and the header's count, and gives each alarm its slot number
    // (detached: nothing, the slot numbers stay as they are).
    void m_vRewrite(std::map<unsigned int, _SExprInfo>& mapExprInfo);
    // Writes one alarm's send history into its slot.
    void m_vUpdate(const _SExprInfo& stExprInfo);
    // Detaches a segment m_vAttach attached; forgets an image.
    void m_vDetach();
    bool m_bAttached() const { return m_pucShareMem != nullptr; }

private:
    unsigned char* m_pucShareMem = nullptr;
    bool m_bSegment = false;  // m_pucShareMem is a segment this store attached

    CTriggerStore(const CTriggerStore&) = delete;
    CTriggerStore& operator=(const CTriggerStore&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
