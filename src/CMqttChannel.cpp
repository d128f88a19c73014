/*
 * Turns each dispatched message into one JSON event in the outbox, and keeps each alarm's retained
 * state, plus its discovery config when a device is named, posting a topic only when its payload
 * differs from the last one posted there. CMqttChannel reads the worker's send note by reference,
 * so it only publishes between the worker setting that note and clearing it. CMqttStateBook keeps
 * three maps: each record's slug from m_vSetAlarms, the last payload posted per topic in
 * m_mapPosted, and the last fields seen per worker key in m_mapSeen. m_vSetAlarms clears each
 * posted topic that no current alarm maps to by posting an empty retained payload.
 */
#include "CMqttChannel.h"

namespace velmora {
namespace alarm_manager {

void CMqttChannel::m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    // Outside a dispatch the note is unset, and the message produces no event.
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

std::string CMqttStateBook::m_strTopic(const std::string& strSlug) const
{
    return m_strPrefix + "/alarm/" + strSlug + "/state";
}

std::string CMqttStateBook::m_strDiscoveryTopic(const std::string& strSlug) const
{
    return "homeassistant/binary_sensor/" + strMqttSlug(m_strDevice) + "/" + strSlug + "/config";
}

std::string CMqttStateBook::m_strSlug(const SMqttState& stState) const
{
    const auto itSlug = m_mapSlugs.find(stState.m_uiRecord);
    // A record that m_vSetAlarms did not list, or any record before its first call, falls back to
    // the slug of the alarm's own name.
    return itSlug != m_mapSlugs.end() ? itSlug->second : strMqttSlug(stState.m_strAlarm);
}

void CMqttStateBook::m_vPostChanged(const std::string& strTopic, const std::string& strPayload)
{
    // A new topic starts as an empty entry, so any non-empty payload differs from it and is
    // posted.
    std::string& strPosted = m_mapPosted[strTopic];
    if (strPosted == strPayload) {
        return;
    }
    strPosted = strPayload;
    m_oOutbox.m_vPostRetained(strTopic, strPayload);
}

void CMqttStateBook::m_vNote(const SMqttState& stState)
{
    const std::string strSlug = m_strSlug(stState);
    const std::string strTopic = m_strTopic(strSlug);
    const std::string strPayload = strStateJson(stState);
    // find rather than operator[], so a lookup that finds nothing leaves m_mapPosted as it was.
    const auto itPosted = m_mapPosted.find(strTopic);
    if (itPosted != m_mapPosted.end() && itPosted->second == strPayload) {
        return;  // the config too is as posted: it follows the name, which is in the state
    }
    // The discovery config goes before the state, and each goes through m_vPostChanged, so each is
    // posted only when its own text changed.
    if (!m_strDevice.empty()) {
        m_vPostChanged(m_strDiscoveryTopic(strSlug),
                       strDiscoveryJson(stState.m_strAlarm, strSlug, m_strDevice, strTopic, m_strPrefix + "/status"));
    }
    m_vPostChanged(strTopic, strPayload);
}

bool CMqttStateBook::m_bUnchanged(unsigned int uiIndex, const SMqttStateFields& stFields)
{
    // emplace inserts only for a new key, and a first sight counts as changed. Example: the first
    // call for key 3 returns false, and a second call with equal fields returns true.
    const auto prSeen = m_mapSeen.emplace(uiIndex, stFields);
    SMqttStateFields& stSeen = prSeen.first->second;
    const bool bSame = !prSeen.second && stSeen.m_bActive == stFields.m_bActive &&
                       stSeen.m_uiCount == stFields.m_uiCount && stSeen.m_uiMax == stFields.m_uiMax &&
                       stSeen.m_ullLastSend == stFields.m_ullLastSend;
    stSeen = stFields;
    return bSame;
}

void CMqttStateBook::m_vSetAlarms(const std::map<unsigned int, std::string>& mapNames)
{
    // Cleared so that after a reload every alarm reads as changed on its next check.
    m_mapSeen.clear();
    m_mapSlugs = mapMqttSlugs(mapNames);
    std::set<std::string> setTopics;
    for (const auto& oSlug : m_mapSlugs) {
        setTopics.insert(m_strTopic(oSlug.second));
        setTopics.insert(m_strDiscoveryTopic(oSlug.second));
    }
    // Each posted topic outside the new set gets an empty retained payload, which clears it on the
    // broker. It is also erased here, so it is posted afresh if it comes back.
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
