// alarmctl fleet: the devices and active alarms that the daemons of a fleet
// keep as retained messages on their MQTT broker. The view (this header)
// is built from the messages alone; alarmctl_fleet.cpp holds the options
// and the broker session.
#ifndef VELMORA_ALARMCTL_FLEET_H
#define VELMORA_ALARMCTL_FLEET_H

#include <map>
#include <string>

namespace velmora {
namespace alarmctl {

// One alarm's retained state (PREFIX/alarm/SLUG/state).
struct SFleetAlarm {
    std::string strName;
    std::string strCondition;
    bool bActive = false;
    unsigned long long ullCount = 0;
    unsigned long long ullMax = 0;
    std::string strLastSend;  // "YYYY-MM-DDTHH:MM:SSZ", empty: never
};

struct SFleetDevice {
    std::string strStatus;  // "online", "offline", empty: no status seen
    std::map<std::string, SFleetAlarm> mapAlarms;  // by slug
};

// What the retained messages under one parent topic tell.
class CFleetView {
public:
    explicit CFleetView(const std::string& strParent) : m_strParent(strParent) {}
    // The topics to subscribe to: PARENT/+/status and PARENT/+/alarm/+/state.
    std::string strStatusPattern() const;
    std::string strStatePattern() const;
    // Takes one message; an empty payload removes what the topic held. A
    // malformed one is left out with a note on standard error.
    void vTake(const std::string& strTopic, const std::string& strPayload);

    size_t uActiveAlarms() const;
    size_t uSkipped() const { return m_uSkipped; }
    void vPrintText(const std::string& strBroker) const;
    void vPrintJson(const std::string& strHost, unsigned int uiPort, bool bTls) const;

private:
    void vSkip(const std::string& strTopic, const std::string& strWhy);
    void vTakeStatus(const std::string& strTopic, const std::string& strDevice, const std::string& strPayload);
    void vTakeState(const std::string& strTopic, const std::string& strDevice, const std::string& strSlug,
                    const std::string& strPayload);

    std::string m_strParent;
    std::map<std::string, SFleetDevice> m_mapDevices;
    size_t m_uSkipped = 0;
};

}  // namespace alarmctl
}  // namespace velmora

#endif
