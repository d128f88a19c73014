// The fleet view: the retained status and alarm states, checked one by one,
// and their text and JSON output.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "alarmctl.h"
#include "alarmctl_fleet.h"
#include "alarmctl_json.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

// Printed as the "version" member, the first member of every JSON report from vPrintJson.
const int kJsonVersion = 1;
const size_t kShownPayload = 60;  // bytes of a refused payload shown in its note

// Splits at every '/' and keeps empty levels: "dev1/alarm/hot/state" gives four levels, "" gives
// one empty level, "a/" gives "a" and "". The result always holds one more level than the topic
// has slashes.
std::vector<std::string> vecLevels(const std::string& strTopic)
{
    std::vector<std::string> vecOut(1);
    for (char c : strTopic) {
        if (c == '/') {
            vecOut.emplace_back();
        } else {
            vecOut.back() += c;
        }
    }
    return vecOut;
}

// A payload as a note shows it: as terminal text, cut short.
std::string strShown(const std::string& strPayload)
{
    // Only the kept part goes through text::strTerminal; the quotes and, when the size comparison
    // shows something was dropped, the "..." are added after it.
    const std::string strCut = text::strCutAtCharacter(strPayload, kShownPayload);
    return "\"" + text::strTerminal(strCut) + (strCut.size() < strPayload.size() ? "...\"" : "\"");
}

// Checks shape only: exactly 20 characters, a digit wherever kPattern has 'd' and that same
// character elsewhere. Digit fields are not range checked, and a fraction of a second makes the
// text too long.
bool bUtcTime(const std::string& strText)
{
    static const char* const kPattern = "dddd-dd-ddTdd:dd:ddZ";
    if (strText.size() != 20) {
        return false;
    }
    for (size_t i = 0; i < strText.size(); ++i) {
        const bool bDigit = strText[i] >= '0' && strText[i] <= '9';
        if (kPattern[i] == 'd' ? !bDigit : strText[i] != kPattern[i]) {
            return false;
        }
    }
    return true;
}

// The state's members by their documented types; strWhy tells the first
// that is missing or wrong.
bool bReadAlarmState(const std::map<std::string, SJsonValue>& mapMembers, SFleetAlarm& stAlarm, std::string& strWhy)
{
    // A failed lookup writes its own key into strWhy; the lookups below are chained so only the
    // first missing or mistyped member is looked up and named.
    auto pstMember = [&](const char* pcKey, EJsonType eType) -> const SJsonValue* {
        auto it = mapMembers.find(pcKey);
        if (it == mapMembers.end() || it->second.eType != eType) {
            strWhy = std::string("\"") + pcKey + "\" missing or of the wrong type";
            return nullptr;
        }
        return &it->second;
    };
    const SJsonValue* pstName = pstMember("alarm", EJsonString);
    const SJsonValue* pstCondition = pstName ? pstMember("condition", EJsonString) : nullptr;
    const SJsonValue* pstActive = pstCondition ? pstMember("active", EJsonBool) : nullptr;
    if (pstActive == nullptr) {
        return false;
    }
    stAlarm.strName = pstName->strText;
    stAlarm.strCondition = pstCondition->strText;
    stAlarm.bActive = pstActive->bValue;
    // count and max share this upper bound; either one failing gives the same message, which does
    // not say which.
    const unsigned long long kMaxCount = 4294967295ULL;
    auto itCount = mapMembers.find("count");
    auto itMax = mapMembers.find("max");
    if (itCount == mapMembers.end() || !bJsonWholeNumber(itCount->second, kMaxCount, stAlarm.ullCount) ||
        itMax == mapMembers.end() || !bJsonWholeNumber(itMax->second, kMaxCount, stAlarm.ullMax)) {
        strWhy = "\"count\" or \"max\" missing or not a whole number";
        return false;
    }
    // last_send must be present: JSON null means never sent and is stored as an empty string,
    // which strJsonAlarm turns back into null and vPrintText into "never".
    auto itLast = mapMembers.find("last_send");
    const bool bLastOk = itLast != mapMembers.end() &&
                         (itLast->second.eType == EJsonNull ||
                          (itLast->second.eType == EJsonString && bUtcTime(itLast->second.strText)));
    if (!bLastOk) {
        strWhy = "\"last_send\" missing, or neither null nor a time YYYY-MM-DDTHH:MM:SSZ";
        return false;
    }
    stAlarm.strLastSend = itLast->second.eType == EJsonString ? itLast->second.strText : std::string();
    return true;
}

// The alarms of a device in the order shown: by name, then by slug.
std::vector<std::pair<std::string, const SFleetAlarm*>> vecSorted(const SFleetDevice& stDevice)
{
    // The pointers refer into stDevice.mapAlarms and stay valid only while that map is unchanged.
    std::vector<std::pair<std::string, const SFleetAlarm*>> vecOut;
    for (const auto& stEntry : stDevice.mapAlarms) {
        vecOut.emplace_back(stEntry.first, &stEntry.second);
    }
    // The map already yields slugs in order; stable_sort keeps that order among equal names, which
    // gives the by-slug tie break.
    std::stable_sort(vecOut.begin(), vecOut.end(),
                     [](const auto& stA, const auto& stB) { return stA.second->strName < stB.second->strName; });
    return vecOut;
}

// The SENT column: count 3 with max 5 gives "3 of 5"; max 0 means no limit, so count 3 gives "3
// (no limit)".
std::string strSent(const SFleetAlarm& stAlarm)
{
    return std::to_string(stAlarm.ullCount) +
           (stAlarm.ullMax == 0 ? std::string(" (no limit)") : " of " + std::to_string(stAlarm.ullMax));
}

// Only a count of exactly one takes the singular: "1 device", but "0 devices" and "2 devices".
std::string strPlural(size_t uCount, const char* pcOne, const char* pcMany)
{
    return std::to_string(uCount) + " " + (uCount == 1 ? pcOne : pcMany);
}

// The retained state's members plus "slug"; an empty strLastSend becomes null, the reverse of
// bReadAlarmState.
std::string strJsonAlarm(const std::string& strSlug, const SFleetAlarm& stAlarm)
{
    return "{\"slug\":" + text::strJsonString(strSlug) + ",\"alarm\":" + text::strJsonString(stAlarm.strName) +
           ",\"condition\":" + text::strJsonString(stAlarm.strCondition) + ",\"active\":" +
           (stAlarm.bActive ? "true" : "false") + ",\"count\":" + std::to_string(stAlarm.ullCount) +
           ",\"max\":" + std::to_string(stAlarm.ullMax) + ",\"last_send\":" +
           (stAlarm.strLastSend.empty() ? "null" : text::strJsonString(stAlarm.strLastSend)) + "}";
}

}  // namespace

// With an empty parent the pattern starts at the device level, "+/status"; with parent "plant" it
// is "plant/+/status".
std::string CFleetView::strStatusPattern() const
{
    return (m_strParent.empty() ? "" : m_strParent + "/") + "+/status";
}

std::string CFleetView::strStatePattern() const
{
    return (m_strParent.empty() ? "" : m_strParent + "/") + "+/alarm/+/state";
}

// Each refused message counts once toward uSkipped, which vPrintJson reports as "skipped".
void CFleetView::vSkip(const std::string& strTopic, const std::string& strWhy)
{
    ++m_uSkipped;
    fprintf(stderr, "alarmctl: %s: message left out: %s\n", text::strTerminal(strTopic).c_str(), strWhy.c_str());
}

void CFleetView::vTake(const std::string& strTopic, const std::string& strPayload)
{
    // The parent must match whole leading levels: parent "plant" gives head "plant/", so
    // "plantx/..." is not taken. An empty parent takes every topic.
    const std::string strHead = m_strParent.empty() ? std::string() : m_strParent + "/";
    // Topics outside the parent, and below it those of any other shape, are dropped silently and
    // do not count as skipped.
    if (strTopic.compare(0, strHead.size(), strHead) != 0) {
        return;
    }
    const std::string strBelow = strTopic.substr(strHead.size());
    const std::vector<std::string> vecLevel = vecLevels(strBelow);
    // Under parent "plant", "plant/dev1/alarm/hot/state" splits into dev1, alarm, hot, state and
    // goes to vTakeState with device dev1 and slug hot.
    if (vecLevel.size() == 2 && vecLevel[1] == "status") {
        vTakeStatus(strTopic, vecLevel[0], strPayload);
    } else if (vecLevel.size() == 4 && vecLevel[1] == "alarm" && vecLevel[3] == "state") {
        vTakeState(strTopic, vecLevel[0], vecLevel[2], strPayload);
    }
}

void CFleetView::vTakeStatus(const std::string& strTopic, const std::string& strDevice, const std::string& strPayload)
{
    // Clearing goes through operator[], so it still creates the device entry; such a device is
    // listed as unknown in text and null in JSON.
    if (strPayload.empty()) {
        m_mapDevices[strDevice].strStatus.clear();
    } else if (strPayload == "online" || strPayload == "offline") {
        m_mapDevices[strDevice].strStatus = strPayload;
    } else {
        vSkip(strTopic, "status " + strShown(strPayload) + " is neither online nor offline");
    }
}

void CFleetView::vTakeState(const std::string& strTopic, const std::string& strDevice, const std::string& strSlug,
                            const std::string& strPayload)
{
    // Removing a state drops only that alarm: the device entry stays even when empty, and an
    // unseen device is not created.
    if (strPayload.empty()) {
        auto it = m_mapDevices.find(strDevice);
        if (it != m_mapDevices.end()) {
            it->second.mapAlarms.erase(strSlug);
        }
        return;
    }
    std::map<std::string, SJsonValue> mapMembers;
    std::string strWhy;
    // Read into a local first, so a malformed message leaves the slug's earlier state unchanged.
    // Both readers share strWhy, so the note gives the first reason found.
    SFleetAlarm stAlarm;
    if (!bReadJsonObject(strPayload, mapMembers, strWhy) || !bReadAlarmState(mapMembers, stAlarm, strWhy)) {
        vSkip(strTopic, "state " + strShown(strPayload) + ": " + strWhy);
        return;
    }
    // A well formed state creates the device when needed and replaces the slug's earlier state as
    // a whole.
    m_mapDevices[strDevice].mapAlarms[strSlug] = stAlarm;
}

size_t CFleetView::uActiveAlarms() const
{
    size_t uActive = 0;
    for (const auto& stDevice : m_mapDevices) {
        for (const auto& stAlarm : stDevice.second.mapAlarms) {
            uActive += stAlarm.second.bActive ? 1 : 0;
        }
    }
    return uActive;
}

void CFleetView::vPrintText(const std::string& strBroker) const
{
    // Each device gets a two-cell row, name and status, then one six-cell row per active alarm;
    // inactive alarms appear only in the JSON output.
    std::vector<std::vector<std::string>> vecTable{{"DEVICE", "STATE", "ALARM", "SENT", "LAST SEND", "CONDITION"}};
    size_t uOnline = 0;
    size_t uOffline = 0;
    for (const auto& stDevice : m_mapDevices) {
        const std::string& strStatus = stDevice.second.strStatus;
        uOnline += strStatus == "online" ? 1 : 0;
        uOffline += strStatus == "offline" ? 1 : 0;
        // A device with no status counts toward neither online nor offline, so the two summary
        // counts can add up to less than the device total.
        vecTable.push_back({stDevice.first, strStatus.empty() ? "unknown" : strStatus});
        for (const auto& stEntry : vecSorted(stDevice.second)) {
            const SFleetAlarm& stAlarm = *stEntry.second;
            if (stAlarm.bActive) {
                vecTable.push_back({stDevice.first, "active", stAlarm.strName, strSent(stAlarm),
                                    stAlarm.strLastSend.empty() ? "never" : stAlarm.strLastSend,
                                    stAlarm.strCondition});
            }
        }
    }
    if (m_mapDevices.empty()) {
        printf("no device under %s at %s\n", text::strTerminal(strStatusPattern()).c_str(),
               text::strTerminal(strBroker).c_str());
        return;
    }
    vPrintTable(vecTable);
    printf("%s (%zu online, %zu offline), %s\n", strPlural(m_mapDevices.size(), "device", "devices").c_str(), uOnline,
           uOffline, strPlural(uActiveAlarms(), "active alarm", "active alarms").c_str());
}

void CFleetView::vPrintJson(const std::string& strHost, unsigned int uiPort, bool bTls) const
{
    printf("{\"version\":%d,\"broker\":{\"host\":%s,\"port\":%u,\"tls\":%s},\"parent\":%s,\"devices\":[", kJsonVersion,
           text::strJsonString(strHost).c_str(), uiPort, bTls ? "true" : "false",
           text::strJsonString(m_strParent).c_str());
    // Each separator starts empty and becomes "," after the first element, so the list gets no
    // leading or trailing comma.
    const char* pcDevice = "";
    for (const auto& stDevice : m_mapDevices) {
        const std::string& strStatus = stDevice.second.strStatus;
        printf("%s{\"device\":%s,\"status\":%s,\"alarms\":[", pcDevice, text::strJsonString(stDevice.first).c_str(),
               strStatus.empty() ? "null" : text::strJsonString(strStatus).c_str());
        const char* pcAlarm = "";
        for (const auto& stEntry : vecSorted(stDevice.second)) {
            printf("%s%s", pcAlarm, strJsonAlarm(stEntry.first, *stEntry.second).c_str());
            pcAlarm = ",";
        }
        printf("]}");
        pcDevice = ",";
    }
    // skipped counts every message vSkip refused since construction, including ones whose topic
    // later held a valid state.
    printf("],\"active_alarms\":%zu,\"skipped\":%zu}\n", uActiveAlarms(), m_uSkipped);
}

}  // namespace alarmctl
}  // namespace velmora
