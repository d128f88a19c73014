// The texts the daemon publishes over MQTT: the slug of an alarm's name in
// its state topic, the event and state JSON objects and their UTC time.
// Pure functions, without the MQTT library. Every text in the JSON is
// written by the one rule of text_out.h (invalid UTF-8 replaced, control
// characters escaped).
#ifndef VELMORA_ALARM_MANAGER_MQTTJSON_H
#define VELMORA_ALARM_MANAGER_MQTTJSON_H

#include <cstdint>
#include <map>
#include <string>

namespace velmora {
namespace alarm_manager {

// What a send was: an alarm's first send of an episode, a repeat, a send of
// a change alarm, a recovery message, or alarmctl's test send.
enum EAlarmSendKind { ESendAlarm, ESendRepeat, ESendChange, ESendRecovery, ESendTest };

const char* pcSendKindName(EAlarmSendKind eKind);

// One message the daemon sent ("PREFIX/events").
struct SMqttEvent {
    std::string m_strAlarm;
    EAlarmSendKind m_eKind = ESendAlarm;
    std::string m_strMessage;
    unsigned int m_uiCount = 0;  // the alarm's send count after this send
    unsigned int m_uiMax = 0;    // its maximum
    int64_t m_llTime = 0;        // seconds since the epoch
    std::map<unsigned short, int> m_mapRegisters;  // the condition's registers at the send
};

// The fields of an alarm's state that move while the daemon runs (its name
// and condition move only with a reload).
struct SMqttStateFields {
    bool m_bActive = false;  // the condition held at its last evaluation
    unsigned int m_uiCount = 0;
    unsigned int m_uiMax = 0;
    unsigned long long m_ullLastSend = 0;  // seconds since the epoch; 0: never (null)
};

// One alarm's state ("PREFIX/alarm/SLUG/state", retained).
struct SMqttState : SMqttStateFields {
    unsigned int m_uiRecord = 0;  // N of its record alarmN, which names its SLUG (mapMqttSlugs)
    std::string m_strAlarm;
    std::string m_strCondition;
};

// The name in lower case, every character outside a-z, 0-9, "_" and "-"
// (each byte of a multi-byte character included) replaced by "_".
std::string strMqttSlug(const std::string& strName);

// The SLUG of each alarm of one configuration, by record number (mapNames:
// N of alarmN -> name). In record order, each alarm has its name's slug
// unless an alarm before it has that SLUG already; then "_N" is added (its
// record number), again while an alarm before it has the result: "Tank A"
// in alarm1 and "tank_a" in alarm3 are tank_a and tank_a_3. No two alarms
// share a SLUG, and an alarm's SLUG depends only on the records before it:
// records added after it never move it.
std::map<unsigned int, std::string> mapMqttSlugs(const std::map<unsigned int, std::string>& mapNames);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string strUtcTime(int64_t llSeconds);

// {"alarm": ..., "kind": ..., "message": ..., "count": N, "max": M,
//  "time": "...", "registers": {"40001": 950, ...}}
std::string strEventJson(const SMqttEvent& stEvent);

// {"alarm": ..., "condition": ..., "active": true|false, "count": N,
//  "max": M, "last_send": "..."|null}
std::string strStateJson(const SMqttState& stState);

// The Home Assistant discovery config of one alarm (its name and SLUG), a
// binary sensor of device class "problem" on its state topic
// (strStateTopic) and the device's status topic (strStatusTopic);
// strDevice is the client id, the device's name, its slug the node
// ("homeassistant/binary_sensor/NODE/SLUG/config"):
// {"name": ..., "unique_id": "NODE_SLUG", "object_id": "NODE_SLUG",
//  "state_topic": ..., "value_template": ..., "json_attributes_topic": ...,
//  "availability_topic": ..., "payload_available": "online",
//  "payload_not_available": "offline", "device_class": "problem",
//  "device": {"identifiers": ["NODE"], "name": ..., "model": "alarm_manager"}}
std::string strDiscoveryJson(const std::string& strAlarm, const std::string& strSlug, const std::string& strDevice,
                             const std::string& strStateTopic, const std::string& strStatusTopic);

}  // namespace alarm_manager
}  // namespace velmora

#endif
