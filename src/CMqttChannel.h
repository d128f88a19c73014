// MQTT beside SMS and mail: every message the dispatcher hands over becomes
// one event on PREFIX/events, and each alarm's state is kept retained on
// PREFIX/alarm/SLUG/state. Both only post to the outbox; the publisher's
// thread does the network.
#ifndef VELMORA_ALARM_MANAGER_CMQTTCHANNEL_H
#define VELMORA_ALARM_MANAGER_CMQTTCHANNEL_H

#include <map>
#include <set>
#include <string>

#include "AlarmChannel.h"
#include "CMqttOutbox.h"
#include "MqttJson.h"

namespace velmora {
namespace alarm_manager {

// What the worker knows of the send under way, beyond the message: set
// before each dispatch, cleared after it.
struct SAlarmSendNote {
    bool m_bSet = false;
    EAlarmSendKind m_eKind = ESendAlarm;
    unsigned int m_uiCount = 0;
    unsigned int m_uiMax = 0;
    int64_t m_llTime = 0;
    std::map<unsigned short, int> m_mapRegisters;
};

class CMqttChannel : public IAlarmChannel {
public:
    // stNote: the worker's note of the send under way; a dispatch without
    // one (m_bSet false) publishes nothing.
    CMqttChannel(CMqttOutbox& oOutbox, const SAlarmSendNote& stNote) : m_oOutbox(oOutbox), m_stNote(stNote) {}

    const char* m_pcName() const override { return "mqtt"; }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override;

private:
    CMqttOutbox& m_oOutbox;
    const SAlarmSendNote& m_stNote;
};

// The retained states: each alarm's state is posted when one of its fields
// differs from what was posted last. With a discovery device, each alarm's
// Home Assistant discovery config is kept retained beside its state.
class CMqttStateBook {
public:
    // strDevice: the client id the discovery configs name as their device;
    // empty: no discovery configs.
    CMqttStateBook(CMqttOutbox& oOutbox, const std::string& strPrefix, const std::string& strDevice)
        : m_oOutbox(oOutbox), m_strPrefix(strPrefix), m_strDevice(strDevice)
    {
    }

    // The alarms of the configuration, by record number (N of alarmN ->
    // name), at the start and after each reload: gives each its SLUG
    // (mapMqttSlugs) and clears the retained state (and discovery config)
    // of every topic posted so far that no alarm has now: alarms a reload
    // removed, or whose SLUG moved. Forgets every alarm's fields
    // (m_bUnchanged): a key may now name another alarm.
    void m_vSetAlarms(const std::map<unsigned int, std::string>& mapNames);
    // "PREFIX/alarm/SLUG/state".
    std::string m_strTopic(const std::string& strSlug) const;
    // "homeassistant/binary_sensor/NODE/SLUG/config".
    std::string m_strDiscoveryTopic(const std::string& strSlug) const;
    // The SLUG of a record; one the alarms set does not name has its
    // name's slug.
    std::string m_strSlug(const SMqttState& stState) const;
    void m_vNote(const SMqttState& stState);
    // Whether alarm uiIndex (the worker's key) showed these fields when last
    // asked; notes them when not. The worker asks after every cycle, so a
    // state that did not move costs a comparison, not a JSON text.
    bool m_bUnchanged(unsigned int uiIndex, const SMqttStateFields& stFields);

private:
    CMqttOutbox& m_oOutbox;
    const std::string m_strPrefix;
    const std::string m_strDevice;
    std::map<unsigned int, std::string> m_mapSlugs;  // record number -> SLUG
    std::map<std::string, std::string> m_mapPosted;  // topic -> payload
    std::map<unsigned int, SMqttStateFields> m_mapSeen;  // worker's key -> fields last asked about

    // Posts strPayload, retained, on strTopic unless it is what was posted there last.
    void m_vPostChanged(const std::string& strTopic, const std::string& strPayload);
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
