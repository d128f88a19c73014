// The dispatch of one alarm: its message is composed once and handed to
// every channel in the order they were added.
#ifndef VELMORA_ALARM_MANAGER_CALARMDISPATCHER_H
#define VELMORA_ALARM_MANAGER_CALARMDISPATCHER_H

#include <memory>
#include <string>
#include <vector>

#include "AlarmChannel.h"
#include "AlarmEnv.h"
#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

class CAlarmDispatcher {
public:
    explicit CAlarmDispatcher(CAlarmEnv& oEnv) : m_oEnv(oEnv) {}

    void m_vAddChannel(std::unique_ptr<IAlarmChannel> poChannel);

    // Composes the message of stAlarmInfo, traces the alarm and hands the
    // message to each channel. 0, or 20014 when the message cannot be
    // composed (logged; no channel is given anything).
    int m_iDispatch(const _SAlarmInfo& stAlarmInfo, const RegInfoMap* pmapKnown);

    // Expands the content template with register values read from oEnv's
    // register service. A register whose read fails shows its value in
    // pmapKnown, or "?" when it is not there. 0 or 20014.
    static int m_iCompose(const _SAlarmInfo& stAlarmInfo, CAlarmEnv& oEnv, const RegInfoMap* pmapKnown,
                          std::string& strContent);

private:
    CAlarmEnv& m_oEnv;
    std::vector<std::unique_ptr<IAlarmChannel> > m_vecChannels;

    CAlarmDispatcher(const CAlarmDispatcher&) = delete;
    CAlarmDispatcher& operator=(const CAlarmDispatcher&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
