// The MQTT settings in the configuration store ("mqtt_*" keys): one reader
// and one validator, shared by the daemon, alarmctl check and alarmctl's
// fleet view. Without mqtt_host the daemon publishes nothing.
#ifndef VELMORA_ALARM_MANAGER_MQTTSETTINGS_H
#define VELMORA_ALARM_MANAGER_MQTTSETTINGS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora {
namespace alarm_manager {

struct SMqttSettings {
    std::string m_strHost;          // mqtt_host; empty: MQTT is off
    unsigned int m_uiPort = 1883;   // mqtt_port; 1883, or 8883 with TLS
    std::string m_strTlsCa;         // mqtt_tls_ca; set: TLS on, server verified
    std::string m_strTlsCert;       // mqtt_tls_cert: client certificate
    std::string m_strTlsKey;        // mqtt_tls_key: its key
    std::string m_strUsername;      // mqtt_username
    std::string m_strPasswordFile;  // mqtt_password_file: the password, read at connect
    std::string m_strTopic;         // mqtt_topic: this device's prefix
    std::string m_strClientId;      // mqtt_client_id
    int m_iQos = 1;                 // mqtt_qos: 0 or 1
    unsigned int m_uiQueue = 1000;  // mqtt_queue: events kept while the broker is away
    std::string m_strDiscovery;     // mqtt_discovery: "homeassistant" or unset

    // The texts of the numeric keys as written (empty: unset), for the
    // validator: a value it refuses leaves the default above in place.
    std::string m_strPortText;
    std::string m_strQosText;
    std::string m_strQueueText;

    bool m_bEnabled() const { return !m_strHost.empty(); }
    bool m_bTls() const { return !m_strTlsCa.empty(); }
    // Home Assistant discovery configs beside the retained states.
    bool m_bDiscovery() const { return m_strDiscovery == "homeassistant"; }
};

// Reads every mqtt_* key from the configuration snapshot (bConfigValue: a
// value is whole even past a NUL byte), with
// the defaults above; the host name (gethostname) fills the default topic
// prefix "alarm_manager/<hostname>" and client id "alarm_manager-<hostname>".
// Logs nothing.
SMqttSettings stReadMqttSettings();

// One line per bad key, "key: reason" (a topic prefix that is no MQTT
// topic name: not UTF-8, or holding a NUL byte, a control character or a
// wildcard "+" or "#"; a client id not UTF-8 or holding a NUL byte or a
// control character; port out of 1..65535, qos not 0 or 1,
// queue not a positive number, discovery set but not "homeassistant", TLS
// certificate without key or key without certificate, password file without
// user name, a password file refused as trusted_file.h says: missing, a
// symbolic link, not a regular file, readable or writable by group or
// others, or not owned by uidOwner, the user the daemon runs as). Empty when
// MQTT is off or all is well. Opens the password file but never reads it. A
// line quotes a value as written: show it as terminal text (text_out.h).
std::vector<std::string> vecMqttProblems(const SMqttSettings& stSettings, uid_t uidOwner);

// Reads the password from the settings' password file (the first line,
// without its line end) into strPassword, through trusted_file.h: what is
// read is the file that was judged. False with the reason in strError (the
// file's problem as vecMqttProblems states it, a read error, an empty file or
// one of more than 4096 bytes); the password itself never appears in
// strError.
bool bReadMqttPassword(const SMqttSettings& stSettings, uid_t uidOwner, std::string& strPassword,
                       std::string& strError);

}  // namespace alarm_manager
}  // namespace velmora

#endif
