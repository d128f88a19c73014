// alarmctl fleet [--json] [--wait SECONDS] [--host H] [--port P] [--tls-ca F]
//   [--tls-cert F] [--tls-key F] [--username U] [--password-file F] [--topic PARENT]
// Connects to the broker of the configuration's mqtt_* keys (each option
// overrides its key), subscribes to PARENT/+/status and
// PARENT/+/alarm/+/state, collects the retained messages until --wait
// seconds pass without a new one (at the latest ten times --wait after the
// subscriptions), and prints the devices and their active alarms. Exit 0:
// no alarm active; 1: some are; 2: the broker could not be reached or used,
// the time cap ended the collection while messages were still coming (the
// view so far is printed, with a note), or bad usage.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "MosquittoLib.h"
#include "MqttSettings.h"
#include "alarmctl.h"
#include "alarmctl_fleet.h"
#include "text_number.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

const char* const kFleetUsage =
    "usage: alarmctl fleet [--json] [--wait SECONDS] [--host H] [--port P] [--tls-ca F] [--tls-cert F]\n"
    "                      [--tls-key F] [--username U] [--password-file F] [--topic PARENT]\n";
const double kDefaultWaitSec = 2.0;
const double kMaxWaitSec = 3600.0;
const int kQuietCapFactor = 10;     // the collection ends at the latest after this many waits
const int kConnectTimeoutSec = 10;  // for the connection and the subscriptions
const int kKeepAliveSec = 30;
const int kLoopStepMs = 50;

typedef std::chrono::steady_clock Clock;

struct SFleetOptions {
    bool bJson = false;
    double dWaitSec = kDefaultWaitSec;
    std::string strTopic;  // empty: the parent of mqtt_topic
    bool bTopicSet = false;
};

int iFleetUsage(const std::string& strWhy)
{
    fprintf(stderr, "alarmctl: %s\n%s", strWhy.c_str(), kFleetUsage);
    return kExitError;
}

bool bParseWait(const std::string& strText, double& dWaitSec)
{
    char* pcEnd = nullptr;
    const double dValue = strtod(strText.c_str(), &pcEnd);
    if (strText.empty() || pcEnd == nullptr || *pcEnd != '\0' || !std::isfinite(dValue) || dValue <= 0.0 ||
        dValue > kMaxWaitSec || strText.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    dWaitSec = dValue;
    return true;
}

// The options over the settings read from the configuration; false with
// the usage on standard error.
bool bParseOptions(const std::vector<std::string>& vecArgs, SFleetOptions& stOptions, SMqttSettings& stSettings,
                   int& iRc)
{
    const std::map<std::string, std::string*> mapValues = {
        {"--host", &stSettings.m_strHost},         {"--port", &stSettings.m_strPortText},
        {"--tls-ca", &stSettings.m_strTlsCa},      {"--tls-cert", &stSettings.m_strTlsCert},
        {"--tls-key", &stSettings.m_strTlsKey},    {"--username", &stSettings.m_strUsername},
        {"--password-file", &stSettings.m_strPasswordFile}, {"--topic", &stOptions.strTopic}};
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        if (strArg == "--json") {
            stOptions.bJson = true;
            continue;
        }
        auto it = mapValues.find(strArg);
        if ((it == mapValues.end() && strArg != "--wait") || i + 1 >= vecArgs.size()) {
            iRc = iFleetUsage(it == mapValues.end() && strArg != "--wait" ? "unknown argument '" + strArg + "'"
                                                                           : strArg + " needs a value");
            return false;
        }
        const std::string& strValue = vecArgs[++i];
        if (strArg == "--wait") {
            if (!bParseWait(strValue, stOptions.dWaitSec)) {
                iRc = iFleetUsage("--wait: \"" + strValue + "\" is no number of seconds (above 0, at most 3600)");
                return false;
            }
            continue;
        }
        *it->second = strValue;
        stOptions.bTopicSet = stOptions.bTopicSet || strArg == "--topic";
    }
    return true;
}

// The port: as set (key or option), else 8883 with TLS and 1883 without.
bool bSettlePort(SMqttSettings& stSettings)
{
    stSettings.m_uiPort = stSettings.m_bTls() ? 8883 : 1883;
    if (stSettings.m_strPortText.empty()) {
        return true;
    }
    int64_t llPort = 0;
    if (!number::bParseWholeNumber(stSettings.m_strPortText.c_str(), number::ENumberDigits, 1, 65535, llPort)) {
        return false;
    }
    stSettings.m_uiPort = static_cast<unsigned int>(llPort);
    return true;
}

// The password file must be owner-only and belong to the caller (root may
// use the daemon's user's file). A symbolic link is refused when the file is
// opened; its own owner is taken here, never its target's.
uid_t uidPasswordOwner(const std::string& strPath)
{
    struct stat stInfo;
    if (geteuid() == 0 && lstat(strPath.c_str(), &stInfo) == 0) {
        return stInfo.st_uid;
    }
    return geteuid();
}

std::string strParentTopic(const SFleetOptions& stOptions, const SMqttSettings& stSettings)
{
    if (stOptions.bTopicSet) {
        return stOptions.strTopic;
    }
    const size_t uSlash = stSettings.m_strTopic.rfind('/');
    return uSlash == std::string::npos ? std::string() : stSettings.m_strTopic.substr(0, uSlash);
}

// The broker session's state, shared with libmosquitto's callbacks.
struct SSession {
    const SMosquittoApi* poMq = nullptr;  // libmosquitto's calls
    CFleetView* poView = nullptr;
    std::string strStatusPattern;
    std::string strStatePattern;
    int iConnack = -1;     // the broker's answer to the connection, -1 none yet
    int iSubAcks = 0;      // subscriptions acknowledged
    bool bRefused = false; // a subscription refused
    bool bLost = false;
    std::string strLastError;  // libmosquitto's last error line (TLS and socket errors)
    Clock::time_point tSubscribed;  // both subscriptions acknowledged
    Clock::time_point tLastMessage;
    unsigned long long ullMessages = 0;
    bool bCutShort = false;  // the time cap ended the collection while messages were still coming
};

void vOnLog(struct mosquitto*, void* pvSession, int iLevel, const char* pcText)
{
    if ((iLevel & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && pcText != nullptr) {
        static_cast<SSession*>(pvSession)->strLastError = pcText;
    }
}

void vOnConnect(struct mosquitto* poMosq, void* pvSession, int iRc)
{
    SSession& stSession = *static_cast<SSession*>(pvSession);
    const SMosquittoApi& stMq = *stSession.poMq;
    stSession.iConnack = iRc;
    if (iRc == 0) {
        stMq.mosquitto_subscribe(poMosq, nullptr, stSession.strStatusPattern.c_str(), 1);
        stMq.mosquitto_subscribe(poMosq, nullptr, stSession.strStatePattern.c_str(), 1);
    }
}

void vOnSubscribe(struct mosquitto*, void* pvSession, int, int iCount, const int* piGranted)
{
    SSession& stSession = *static_cast<SSession*>(pvSession);
    ++stSession.iSubAcks;
    for (int i = 0; i < iCount; ++i) {
        stSession.bRefused = stSession.bRefused || piGranted[i] > 2;
    }
    stSession.tLastMessage = Clock::now();
    if (stSession.iSubAcks == 2) {
        stSession.tSubscribed = stSession.tLastMessage;
    }
}

void vOnMessage(struct mosquitto*, void* pvSession, const struct mosquitto_message* pstMessage)
{
    SSession& stSession = *static_cast<SSession*>(pvSession);
    const std::string strPayload(static_cast<const char*>(pstMessage->payload),
                                 pstMessage->payload != nullptr ? static_cast<size_t>(pstMessage->payloadlen) : 0);
    stSession.poView->vTake(pstMessage->topic, strPayload);
    stSession.tLastMessage = Clock::now();
    ++stSession.ullMessages;
}

void vOnDisconnect(struct mosquitto*, void* pvSession, int)
{
    static_cast<SSession*>(pvSession)->bLost = true;
}

// A text of the library without its closing full stop, for a line of ours.
std::string strLibText(const char* pcText)
{
    std::string strText = pcText != nullptr ? pcText : "";
    while (!strText.empty() && strText.back() == '.') {
        strText.pop_back();
    }
    return strText;
}

std::string strBrokerText(const SMqttSettings& stSettings)
{
    return stSettings.m_strHost + ":" + std::to_string(stSettings.m_uiPort) + (stSettings.m_bTls() ? " (TLS)" : "");
}

// Why the session failed, from libmosquitto's code and its last error line.
std::string strFailure(const SSession& stSession, int iRc)
{
    const SMosquittoApi& stMq = *stSession.poMq;
    if (stSession.iConnack > 0) {
        return std::string("the broker refused the connection: ") +
               strLibText(stMq.mosquitto_connack_string(stSession.iConnack));
    }
    const std::string strCause = iRc == MOSQ_ERR_ERRNO ? strerror(errno) : strLibText(stMq.mosquitto_strerror(iRc));
    std::string strWhy = "not reached: " + strCause;
    if (!stSession.strLastError.empty()) {
        strWhy += " (" + stSession.strLastError + ")";
    }
    return strWhy;
}

// Sets up the client: credentials and TLS. False with the reason.
bool bConfigure(const SMosquittoApi& stMq, struct mosquitto* poMosq, const SMqttSettings& stSettings, const std::string& strPassword,
                std::string& strWhy)
{
    int iRc = MOSQ_ERR_SUCCESS;
    if (!stSettings.m_strUsername.empty()) {
        iRc = stMq.mosquitto_username_pw_set(poMosq, stSettings.m_strUsername.c_str(),
                                        stSettings.m_strPasswordFile.empty() ? nullptr : strPassword.c_str());
    }
    for (const std::string* pstrFile : {&stSettings.m_strTlsCa, &stSettings.m_strTlsCert, &stSettings.m_strTlsKey}) {
        if (stSettings.m_bTls() && !pstrFile->empty() && access(pstrFile->c_str(), R_OK) != 0) {
            strWhy = *pstrFile + ": " + strerror(errno);
            return false;
        }
    }
    if (iRc == MOSQ_ERR_SUCCESS && stSettings.m_bTls()) {
        const char* pcCert = stSettings.m_strTlsCert.empty() ? nullptr : stSettings.m_strTlsCert.c_str();
        const char* pcKey = stSettings.m_strTlsKey.empty() ? nullptr : stSettings.m_strTlsKey.c_str();
        iRc = stMq.mosquitto_tls_set(poMosq, stSettings.m_strTlsCa.c_str(), nullptr, pcCert, pcKey, nullptr);
        if (iRc != MOSQ_ERR_SUCCESS) {
            strWhy = std::string("TLS files not usable (") + strLibText(stMq.mosquitto_strerror(iRc)) + ")";
            return false;
        }
    }
    if (iRc != MOSQ_ERR_SUCCESS) {
        strWhy = strLibText(stMq.mosquitto_strerror(iRc));
        return false;
    }
    return true;
}

// Waits until the connection that mosquitto_connect_async began is made.
// With TLS to do, libmosquitto keeps a socket whose connection already
// failed and would spin on it; iConnectErrno is errno right after the
// call, the only trace of a connection refused at once.
bool bTcpConnected(const SMosquittoApi& stMq, struct mosquitto* poMosq, int iConnectErrno, std::string& strWhy)
{
    const int iFd = stMq.mosquitto_socket(poMosq);
    if (iFd < 0) {
        return true;  // nothing pending: the loop tells what follows
    }
    struct pollfd stPoll = {iFd, POLLOUT, 0};
    const int iReady = poll(&stPoll, 1, kConnectTimeoutSec * 1000);
    if (iReady == 0) {
        strWhy = "not reached: no answer within " + std::to_string(kConnectTimeoutSec) + " s";
        return false;
    }
    struct sockaddr_storage stPeer;
    socklen_t uPeerLen = sizeof(stPeer);
    if (iReady > 0 && getpeername(iFd, reinterpret_cast<struct sockaddr*>(&stPeer), &uPeerLen) == 0) {
        return true;
    }
    int iError = 0;
    socklen_t uLen = sizeof(iError);
    if (getsockopt(iFd, SOL_SOCKET, SO_ERROR, &iError, &uLen) != 0 || iError == 0) {
        iError = iConnectErrno != 0 ? iConnectErrno : ENOTCONN;
    }
    strWhy = std::string("not reached: ") + strerror(iError);
    return false;
}

// Connects, subscribes and collects; false with the reason when the broker
// cannot be reached or used.
bool bCollect(struct mosquitto* poMosq, SSession& stSession, const SMqttSettings& stSettings,
              const SFleetOptions& stOptions, std::string& strWhy)
{
    const SMosquittoApi& stMq = *stSession.poMq;
    errno = 0;
    int iRc = stMq.mosquitto_connect_async(poMosq, stSettings.m_strHost.c_str(),
                                           static_cast<int>(stSettings.m_uiPort), kKeepAliveSec);
    if (iRc == MOSQ_ERR_SUCCESS && !bTcpConnected(stMq, poMosq, errno, strWhy)) {
        return false;
    }
    const Clock::time_point tStart = Clock::now();
    const auto tWait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stOptions.dWaitSec));
    while (iRc == MOSQ_ERR_SUCCESS && stSession.iConnack <= 0 && !stSession.bRefused && !stSession.bLost) {
        const Clock::time_point tNow = Clock::now();
        if (stSession.iSubAcks < 2 && tNow - tStart > std::chrono::seconds(kConnectTimeoutSec)) {
            strWhy = "not reached: no answer within " + std::to_string(kConnectTimeoutSec) + " s";
            return false;
        }
        if (stSession.iSubAcks >= 2 && tNow - stSession.tLastMessage >= tWait) {
            return true;
        }
        if (stSession.iSubAcks >= 2 && tNow - stSession.tSubscribed >= tWait * kQuietCapFactor) {
            stSession.bCutShort = true;  // a message came within the last wait
            return true;
        }
        iRc = stMq.mosquitto_loop(poMosq, kLoopStepMs, 1);
    }
    if (stSession.bRefused) {
        strWhy = "the broker refused the subscription to " + stSession.strStatusPattern + " or " +
                 stSession.strStatePattern;
    } else {
        strWhy = strFailure(stSession, iRc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : iRc);
    }
    return false;
}

// The collection reached its time cap while messages were still coming:
// what was printed may be part of the fleet only.
void vNoteCutShort(const SSession& stSession, const SFleetOptions& stOptions, const std::string& strBroker)
{
    char acCap[32];
    snprintf(acCap, sizeof(acCap), "%g", stOptions.dWaitSec * kQuietCapFactor);
    fprintf(stderr,
            "alarmctl: broker %s: messages were still coming after %s s (ten times --wait), %llu taken: the view "
            "above may lack devices and alarms; give a longer --wait (the broker's settings for a large fleet: "
            "alarmctl(8))\n",
            strBroker.c_str(), acCap, stSession.ullMessages);
}

// Runs the session against the broker; the exit status.
int iRunSession(const SMosquittoApi& stMq, const SMqttSettings& stSettings, const std::string& strPassword,
                const SFleetOptions& stOptions, CFleetView& oView)
{
    SSession stSession;
    stSession.poMq = &stMq;
    stSession.poView = &oView;
    stSession.strStatusPattern = oView.strStatusPattern();
    stSession.strStatePattern = oView.strStatePattern();
    const std::string strClientId = "alarmctl-fleet-" + std::to_string(getpid());
    struct mosquitto* poMosq = stMq.mosquitto_new(strClientId.c_str(), true, &stSession);
    std::string strWhy = "cannot create an MQTT client";
    bool bOk = poMosq != nullptr;
    if (bOk) {
        stMq.mosquitto_log_callback_set(poMosq, vOnLog);
        stMq.mosquitto_connect_callback_set(poMosq, vOnConnect);
        stMq.mosquitto_subscribe_callback_set(poMosq, vOnSubscribe);
        stMq.mosquitto_message_callback_set(poMosq, vOnMessage);
        stMq.mosquitto_disconnect_callback_set(poMosq, vOnDisconnect);
        bOk = bConfigure(stMq, poMosq, stSettings, strPassword, strWhy) &&
              bCollect(poMosq, stSession, stSettings, stOptions, strWhy);
        stMq.mosquitto_disconnect(poMosq);
        stMq.mosquitto_destroy(poMosq);
    }
    if (!bOk) {
        fprintf(stderr, "alarmctl: broker %s: %s\n", strBrokerText(stSettings).c_str(), strWhy.c_str());
        return kExitError;
    }
    if (stOptions.bJson) {
        oView.vPrintJson(stSettings.m_strHost, stSettings.m_uiPort, stSettings.m_bTls());
    } else {
        oView.vPrintText(strBrokerText(stSettings));
    }
    if (fflush(stdout) != 0) {
        return kExitError;
    }
    if (stSession.bCutShort) {
        vNoteCutShort(stSession, stOptions, strBrokerText(stSettings));
        return kExitError;
    }
    return oView.uActiveAlarms() > 0 ? kExitProblem : kExitOk;
}

}  // namespace

int iFleet(const std::vector<std::string>& vecArgs)
{
    SMqttSettings stSettings = stReadMqttSettings();
    SFleetOptions stOptions;
    int iRc = kExitError;
    if (!bParseOptions(vecArgs, stOptions, stSettings, iRc)) {
        return iRc;
    }
    if (stSettings.m_strHost.empty()) {
        return iFleetUsage(std::string("no broker: mqtt_host is not set in ") + pcConfigPath() +
                           " and no --host given");
    }
    if (!bSettlePort(stSettings)) {
        return iFleetUsage("port \"" + stSettings.m_strPortText + "\" is no port number (1 to 65535)");
    }
    const std::string strParent = strParentTopic(stOptions, stSettings);
    if (strParent.find_first_of("+#") != std::string::npos) {
        return iFleetUsage("--topic: \"" + strParent + "\" holds a wildcard; give the topic level above the devices");
    }
    const uid_t uidOwner = uidPasswordOwner(stSettings.m_strPasswordFile);
    const std::vector<std::string> vecProblems = vecMqttProblems(stSettings, uidOwner);
    for (const std::string& strProblem : vecProblems) {
        fprintf(stderr, "alarmctl: %s\n", text::strTerminal(strProblem).c_str());
    }
    std::string strPassword;
    std::string strError;
    if (vecProblems.empty() && !stSettings.m_strPasswordFile.empty() &&
        !bReadMqttPassword(stSettings, uidOwner, strPassword, strError)) {
        fprintf(stderr, "alarmctl: %s\n", strError.c_str());
        return kExitError;
    }
    if (!vecProblems.empty()) {
        return kExitError;
    }
    std::string strLoadError;
    const SMosquittoApi* poMq = pstMosquittoApi(strLoadError);
    if (poMq == nullptr) {
        fprintf(stderr, "alarmctl: cannot load the MQTT library: %s\n", strLoadError.c_str());
        return kExitError;
    }
    CFleetView oView(strParent);
    return iRunSession(*poMq, stSettings, strPassword, stOptions, oView);
}

}  // namespace alarmctl
}  // namespace velmora
