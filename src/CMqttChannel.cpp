#include "CMqttChannel.h"

namespace velmora {
namespace alarm_manager {

void CMqttChannel::m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    if (!m_stNote.m_bSet) {
        return;
    }
    SMqttEvent stEvent;
    stEvent.m_strAlarm = stAlarmInfo.m_szName;
    stEvent.m_eKind = m_stNote.m_eKind;
    stEvent.m_strMessage = strContent;
    stEvent.m_uiCount = m_stNote.m_uiCount;
    stEvent.m_uiMax = m_stNote.m_uiMax;
    stEvent.m_llTime = m_stNote.m_llTime;
    stEvent.m_mapRegisters = m_stNote.m_mapRegisters;
    m_oOutbox.m_vPostEvent(strEventJson(stEvent));
}

std::string CMqttStateBook::m_strTopic(const std::string& strName) const
{
    return m_strPrefix + "/alarm/" + strMqttSlug(strName) + "/state";
}

std::string CMqttStateBook::m_strDiscoveryTopic(const std::string& strName) const
{
    return "homeassistant/binary_sensor/" + strMqttSlug(m_strDevice) + "/" + strMqttSlug(strName) + "/config";
}

void CMqttStateBook::m_vPostChanged(const std::string& strTopic, const std::string& strPayload)
{
    std::string& strPosted = m_mapPosted[strTopic];
    if (strPosted == strPayload) {
        return;
    }
    strPosted = strPayload;
    m_oOutbox.m_vPostRetained(strTopic, strPayload);
}

void CMqttStateBook::m_vNote(const SMqttState& stState)
{
    const std::string strTopic = m_strTopic(stState.m_strAlarm);
    const std::string strPayload = strStateJson(stState);
    const auto itPosted = m_mapPosted.find(strTopic);
    if (itPosted != m_mapPosted.end() && itPosted->second == strPayload) {
        return;  // the config too is as posted: it follows the name, which is in the state
    }
    if (!m_strDevice.empty()) {
        m_vPostChanged(m_strDiscoveryTopic(stState.m_strAlarm),
                       strDiscoveryJson(stState.m_strAlarm, m_strDevice, strTopic, m_strPrefix + "/status"));
    }
    m_vPostChanged(strTopic, strPayload);
}

bool CMqttStateBook::m_bUnchanged(unsigned int uiIndex, const SMqttStateFields& stFields)
{
    const auto prSeen = m_mapSeen.emplace(uiIndex, stFields);
    SMqttStateFields& stSeen = prSeen.first->second;
    const bool bSame = !prSeen.second && stSeen.m_bActive == stFields.m_bActive &&
                       stSeen.m_uiCount == stFields.m_uiCount && stSeen.m_uiMax == stFields.m_uiMax &&
                       stSeen.m_ullLastSend == stFields.m_ullLastSend;
    stSeen = stFields;
    return bSame;
}

void CMqttStateBook::m_vKeepOnly(const std::set<std::string>& setNames)
{
    m_mapSeen.clear();
    std::set<std::string> setTopics;
    for (const std::string& strName : setNames) {
        setTopics.insert(m_strTopic(strName));
        setTopics.insert(m_strDiscoveryTopic(strName));
    }
    for (auto it = m_mapPosted.begin(); it != m_mapPosted.end();) {
        if (setTopics.count(it->first) != 0) {
            ++it;
            continue;
        }
        m_oOutbox.m_vPostRetained(it->first, "");
        it = m_mapPosted.erase(it);
    }
}

}  // namespace alarm_manager
}  // namespace velmora
