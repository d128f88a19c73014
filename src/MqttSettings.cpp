// The mqtt_* keys: reader, validator and the password file.
#include "MqttSettings.h"

#include <unistd.h>

#include <algorithm>

#include "config_api.h"
#include "text_number.h"
#include "text_out.h"
#include "trusted_file.h"

namespace velmora {
namespace alarm_manager {

namespace {

// stReadMqttSettings picks the 8883 default when mqtt_tls_ca is set (m_bTls) and 1883 otherwise,
// and keeps that default when mqtt_port is unset or refused.
const unsigned int kPlainPort = 1883;
const unsigned int kTlsPort = 8883;

// A key's value as written, whole even past a NUL byte (empty when unset).
std::string strConfigText(const char* pcKey)
{
    std::string strValue;
    // The result of bConfigValue is not checked; the callers treat an empty text as an unset key.
    bConfigValue(pcKey, strValue);
    return strValue;
}

// What keeps strText from being a string of MQTT's (UTF-8 without NUL; the
// broker also refuses control characters), or empty; bTopic: a topic
// messages are published to, which holds no wildcard either.
std::string strMqttTextProblem(const std::string& strText, bool bTopic)
{
    // The checks run in this order, and the first failing one is the only reason given. The NUL
    // test comes first because strConfigText keeps the bytes past a NUL.
    if (strText.find('\0') != std::string::npos) {
        return "holds a NUL byte";
    }
    if (!text::bValidUtf8(strText)) {
        return "is not UTF-8";
    }
    if (text::bHoldsControl(strText)) {
        return "holds a control character";
    }
    // Only the topic is checked for wildcards; a client id may hold + or #.
    if (bTopic && strText.find_first_of("+#") != std::string::npos) {
        return "holds a wildcard (+ or #), which no topic a message is published to may hold";
    }
    return "";
}

std::string strHostName()
{
    char szName[256] = {};
    // The buffer is zeroed and gethostname gets one byte less, so a truncated name still ends in
    // NUL. A failure or an empty name gives "localhost", and hence the topic
    // alarm_manager/localhost.
    if (gethostname(szName, sizeof(szName) - 1) != 0 || szName[0] == '\0') {
        return "localhost";
    }
    return szName;
}

bool bNumberIn(const std::string& strText, int64_t llMin, int64_t llMax, int64_t& llValue)
{
    // True only when the parser accepts the text and the number lies in [llMin, llMax]. The reader
    // relies on false leaving the field's default in place.
    return number::bParseWholeNumber(strText.c_str(), number::ENumberDigits, llMin, llMax, llValue);
}

// Longer than any password; a bigger file is refused rather than cut.
const size_t kMaxPasswordFileBytes = 4096;

}  // namespace

SMqttSettings stReadMqttSettings()
{
    SMqttSettings stSettings;
    stSettings.m_strHost = strConfigText("mqtt_host");
    stSettings.m_strTlsCa = strConfigText("mqtt_tls_ca");
    stSettings.m_strTlsCert = strConfigText("mqtt_tls_cert");
    stSettings.m_strTlsKey = strConfigText("mqtt_tls_key");
    stSettings.m_strUsername = strConfigText("mqtt_username");
    stSettings.m_strPasswordFile = strConfigText("mqtt_password_file");
    stSettings.m_strTopic = strConfigText("mqtt_topic");
    stSettings.m_strClientId = strConfigText("mqtt_client_id");
    stSettings.m_strPortText = strConfigText("mqtt_port");
    stSettings.m_strQosText = strConfigText("mqtt_qos");
    stSettings.m_strQueueText = strConfigText("mqtt_queue");
    stSettings.m_strDiscovery = strConfigText("mqtt_discovery");

    // The host name is read once and fills both defaults; values set in the store are kept as
    // written.
    const std::string strHost = strHostName();
    if (stSettings.m_strTopic.empty()) {
        stSettings.m_strTopic = "alarm_manager/" + strHost;
    }
    if (stSettings.m_strClientId.empty()) {
        stSettings.m_strClientId = "alarm_manager-" + strHost;
    }
    int64_t llValue = 0;
    // The default port follows TLS before the text is tried. With mqtt_tls_ca set and mqtt_port
    // "abc", the port stays 8883, and only vecMqttProblems reports the text.
    stSettings.m_uiPort = stSettings.m_bTls() ? kTlsPort : kPlainPort;
    if (bNumberIn(stSettings.m_strPortText, 1, 65535, llValue)) {
        stSettings.m_uiPort = static_cast<unsigned int>(llValue);
    }
    // llValue is shared by the three parses, but each assignment happens only under its own
    // successful parse.
    if (bNumberIn(stSettings.m_strQosText, 0, 1, llValue)) {
        stSettings.m_iQos = static_cast<int>(llValue);
    }
    if (bNumberIn(stSettings.m_strQueueText, 1, 10000000, llValue)) {
        stSettings.m_uiQueue = static_cast<unsigned int>(llValue);
    }
    return stSettings;
}

std::vector<std::string> vecMqttProblems(const SMqttSettings& stSettings, uid_t uidOwner)
{
    std::vector<std::string> vecProblems;
    // With MQTT off no key is judged, so a bad mqtt_port then produces no line.
    if (!stSettings.m_bEnabled()) {
        return vecProblems;
    }
    int64_t llValue = 0;
    // Empty text means unset and takes the default. A written value is a problem only when it
    // fails the same range the reader uses.
    if (!stSettings.m_strPortText.empty() && !bNumberIn(stSettings.m_strPortText, 1, 65535, llValue)) {
        vecProblems.push_back("mqtt_port: \"" + stSettings.m_strPortText + "\" is no port number (1 to 65535)");
    }
    if (!stSettings.m_strQosText.empty() && !bNumberIn(stSettings.m_strQosText, 0, 1, llValue)) {
        vecProblems.push_back("mqtt_qos: \"" + stSettings.m_strQosText + "\" is neither 0 nor 1");
    }
    if (!stSettings.m_strQueueText.empty() && !bNumberIn(stSettings.m_strQueueText, 1, 10000000, llValue)) {
        vecProblems.push_back("mqtt_queue: \"" + stSettings.m_strQueueText +
                              "\" is no positive number of events (at most 10000000)");
    }
    // The loop makes one pass per key: the topic with the wildcard rule, the client id without it.
    for (const bool bTopic : {true, false}) {
        const std::string& strValue = bTopic ? stSettings.m_strTopic : stSettings.m_strClientId;
        const std::string strProblem = strMqttTextProblem(strValue, bTopic);
        if (!strProblem.empty()) {
            vecProblems.push_back(std::string(bTopic ? "mqtt_topic" : "mqtt_client_id") + ": \"" +
                                  strValue + "\" " + strProblem);
        }
    }
    // The match is exact, so "HomeAssistant" is refused.
    if (!stSettings.m_strDiscovery.empty() && !stSettings.m_bDiscovery()) {
        vecProblems.push_back("mqtt_discovery: \"" + stSettings.m_strDiscovery + "\" is not homeassistant");
    }
    if (!stSettings.m_strTlsKey.empty() && stSettings.m_strTlsCert.empty()) {
        vecProblems.push_back("mqtt_tls_key: set without mqtt_tls_cert");
    }
    if (!stSettings.m_strTlsCert.empty() && stSettings.m_strTlsKey.empty()) {
        vecProblems.push_back("mqtt_tls_cert: set without mqtt_tls_key");
    }
    if (!stSettings.m_strPasswordFile.empty()) {
        // A password file without a user name and an untrusted file are judged separately, so they
        // can give two lines.
        if (stSettings.m_strUsername.empty()) {
            vecProblems.push_back("mqtt_password_file: set without mqtt_username");
        }
        const std::string strProblem = trusted_file::strTrustProblem(stSettings.m_strPasswordFile, uidOwner);
        if (!strProblem.empty()) {
            vecProblems.push_back("mqtt_password_file: " + strProblem);
        }
    }
    return vecProblems;
}

bool bReadMqttPassword(const SMqttSettings& stSettings, uid_t uidOwner, std::string& strPassword,
                       std::string& strError)
{
    std::string strText;
    // The trust check and the read happen in one call, capped at kMaxPasswordFileBytes.
    if (!trusted_file::bReadTrusted(stSettings.m_strPasswordFile, uidOwner, kMaxPasswordFileBytes, strText,
                                    strError)) {
        return false;
    }
    if (strText.empty()) {
        strError = stSettings.m_strPasswordFile + ": is empty";
        return false;
    }
    // find_first_of gives npos when there is no line end, and assign then takes the whole text.
    // "secret\r\nnext" gives "secret", and so does "secret".
    strPassword.assign(strText, 0, strText.find_first_of("\r\n"));
    // Overwrites this local copy before strText is destroyed, so its buffer does not keep the
    // password after the call.
    std::fill(strText.begin(), strText.end(), '\0');
    return true;
}

}  // namespace alarm_manager
}  // namespace velmora
