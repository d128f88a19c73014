/*
 * Builds every text payload the daemon publishes over MQTT as plain strings: topic slugs, UTC
 * timestamps, and the event, state and Home Assistant discovery JSON objects. The functions keep
 * no state and can be called in any order. strEventJson and strStateJson both format times through
 * strUtcTime, and strDiscoveryJson derives the device node from strMqttSlug of the device name.
 * Free text such as names, messages and topics goes through strJsonString, while fixed names such
 * as the send kind and the time are written between literal quotes without escaping.
 */
#include "MqttJson.h"

#include <ctime>
#include <set>

#include "text_out.h"

namespace velmora {
namespace alarm_manager {

using text::strJsonString;

const char* pcSendKindName(EAlarmSendKind eKind)
{
    switch (eKind) {
        case ESendAlarm:
            return "alarm";
        case ESendRepeat:
            return "repeat";
        case ESendChange:
            return "change";
        case ESendRecovery:
            return "recovery";
        case ESendTest:
            return "test";
    }
    // A value outside the five enumerators, such as an int cast to EAlarmSendKind, falls out of
    // the switch and is reported as alarm.
    return "alarm";
}

std::string strMqttSlug(const std::string& strName)
{
    std::string strSlug;
    for (char c : strName) {
        // Only ASCII letters are folded. A byte of a multi-byte UTF-8 character matches no range
        // and becomes '_', so the slug has as many bytes as the name: a two-byte "é" gives "__".
        const char cLower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const bool bKept = (cLower >= 'a' && cLower <= 'z') || (cLower >= '0' && cLower <= '9') || cLower == '_' ||
                           cLower == '-';
        strSlug.push_back(bKept ? cLower : '_');
    }
    return strSlug;
}

std::map<unsigned int, std::string> mapMqttSlugs(const std::map<unsigned int, std::string>& mapNames)
{
    std::map<unsigned int, std::string> mapSlugs;
    std::set<std::string> setTaken;
    for (const auto& oName : mapNames) {
        std::string strSlug = strMqttSlug(oName.second);
        // A suffix ends in the record's own number, so suffixed slugs of two
        // records never meet; one that meets an earlier name's is suffixed again.
        while (!setTaken.insert(strSlug).second) {
            // std::map walks record numbers in ascending order. Take names "x" in alarm2, "x_5" in
            // alarm3 and "x" in alarm5: alarm2 gets x and alarm3 gets x_5. Alarm5 tries x, then
            // x_5 (taken), then x_5_5.
            strSlug += "_" + std::to_string(oName.first);
        }
        mapSlugs[oName.first] = strSlug;
    }
    return mapSlugs;
}

std::string strUtcTime(int64_t llSeconds)
{
    const time_t tTime = static_cast<time_t>(llSeconds);
    struct tm stTm;
    // The buffer starts as the epoch text, which is returned unchanged when gmtime_r cannot
    // convert the seconds; 86400 gives 1970-01-02T00:00:00Z.
    char szText[32] = "1970-01-01T00:00:00Z";
    if (gmtime_r(&tTime, &stTm) != nullptr) {
        strftime(szText, sizeof(szText), "%Y-%m-%dT%H:%M:%SZ", &stTm);
    }
    return szText;
}

std::string strEventJson(const SMqttEvent& stEvent)
{
    std::string strRegisters;
    for (const auto& oReg : stEvent.m_mapRegisters) {
        // JSON keys must be strings, so each register number is quoted while its value stays a
        // bare integer. The first pair gets no comma, and an empty map yields "registers": {}.
        strRegisters += (strRegisters.empty() ? "\"" : ", \"") + std::to_string(oReg.first) +
                        "\": " + std::to_string(oReg.second);
    }
    return "{\"alarm\": " + strJsonString(stEvent.m_strAlarm) + ", \"kind\": \"" + pcSendKindName(stEvent.m_eKind) +
           "\", \"message\": " + strJsonString(stEvent.m_strMessage) +
           ", \"count\": " + std::to_string(stEvent.m_uiCount) + ", \"max\": " + std::to_string(stEvent.m_uiMax) +
           ", \"time\": \"" + strUtcTime(stEvent.m_llTime) + "\", \"registers\": {" + strRegisters + "}}";
}

std::string strStateJson(const SMqttState& stState)
{
    const std::string strLast =
        stState.m_ullLastSend == 0 ? "null"
                                   : "\"" + strUtcTime(static_cast<int64_t>(stState.m_ullLastSend)) + "\"";
    return "{\"alarm\": " + strJsonString(stState.m_strAlarm) +
           ", \"condition\": " + strJsonString(stState.m_strCondition) +
           ", \"active\": " + (stState.m_bActive ? "true" : "false") +
           ", \"count\": " + std::to_string(stState.m_uiCount) + ", \"max\": " + std::to_string(stState.m_uiMax) +
           ", \"last_send\": " + strLast + "}";
}

std::string strDiscoveryJson(const std::string& strAlarm, const std::string& strSlug, const std::string& strDevice,
                             const std::string& strStateTopic, const std::string& strStatusTopic)
{
    const std::string strName = strJsonString(strAlarm);
    const std::string strId = strJsonString(strMqttSlug(strDevice) + "_" + strSlug);
    const std::string strState = strJsonString(strStateTopic);
    const std::string strStatus = strJsonString(strStatusTopic);
    const std::string strNode = strJsonString(strMqttSlug(strDevice));
    const std::string strDeviceName = strJsonString(strDevice);
    // Each field after the text before it; one loop, not a chain of
    // concatenations, keeps the code small.
    static const char* const apcTexts[] = {
        "{\"name\": ", ", \"unique_id\": ", ", \"object_id\": ", ", \"state_topic\": ",
        ", \"value_template\": \"{{ 'ON' if value_json.active else 'OFF' }}\", \"json_attributes_topic\": ",
        ", \"availability_topic\": ",
        (", \"payload_available\": \"online\", \"payload_not_available\": \"offline\", \"device_class\": "
         "\"problem\", \"device\": {\"identifiers\": ["),
        "], \"name\": ", ", \"model\": \"alarm_manager\"}}"};
    // The eight fields pair with the first eight of the nine texts. strId serves both unique_id
    // and object_id, and strState serves both state_topic and json_attributes_topic. Device "Pump
    // 1" with slug tank_a gives the id "pump_1_tank_a".
    const std::string* const apstFields[] = {&strName,  &strId,  &strId,         &strState,
                                             &strState, &strStatus, &strNode, &strDeviceName};
    std::string strOut;
    for (size_t u = 0; u < sizeof(apstFields) / sizeof(apstFields[0]); ++u) {
        strOut += apcTexts[u];
        strOut += *apstFields[u];
    }
    // The last text closes the device object and the outer object, so apcTexts must stay exactly
    // one entry longer than apstFields.
    return strOut + apcTexts[sizeof(apcTexts) / sizeof(apcTexts[0]) - 1];
}

}  // namespace alarm_manager
}  // namespace velmora
