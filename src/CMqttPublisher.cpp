/*
 * Runs the MQTT client on its own thread. m_vRun waits out a back-off while down, starts a connect
 * when it is due, flushes the outbox while up, and steps the network in m_vStep. The library's
 * callbacks run inside the loop calls on that same thread: they set m_iConnack, count m_lUnacked
 * down and keep the last error line. m_vStep turns a CONNACK, a loop failure or a silent broker
 * into m_vOnConnack or m_vLost, which move the state between down, connecting and up and set the
 * next try time. Posts wake the thread through a non-blocking pipe; m_bStop writes to the same
 * pipe, then waits for m_vFinish to flush, publish offline and disconnect.
 */
#include "CMqttPublisher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "AlarmLog.h"
#include "rms_protocol.h"

namespace velmora {
namespace alarm_manager {

namespace {

const int kKeepAliveS = 60;
const int kMaxBackOffS = 30;
// A connect with no CONNACK after this long is treated as lost by m_vStep.
const int64_t kConnackLimitMs = 10000;
// An m_vStep while up waits at most this long, so the stop flag and the outbox are rechecked at
// least this often.
const int kIdleWaitMs = 1000;
// How long a stop waits for the thread beyond its flush.
const int STOP_GRACE_MS = 500;

using velmora::rms::llNowMs;

}  // namespace

CMqttPublisher::CMqttPublisher(const SMqttSettings& stSettings, bool bDeviceStatus)
    : m_stSettings(stSettings),
      m_bDeviceStatus(bDeviceStatus),
      m_strStatus(stSettings.m_strTopic + "/status"),
      m_strEvents(stSettings.m_strTopic + "/events"),
      m_oBox(stSettings.m_uiQueue)
{
}

CMqttPublisher::~CMqttPublisher()
{
    // A stop with no flush time, so the thread ends before the client and the pipe it uses are
    // released.
    m_bStop(0);
    if (m_pstMosq != nullptr) {
        m_pstApi->mosquitto_destroy(m_pstMosq);
    }
    for (int iFd : m_aiWake) {
        if (iFd >= 0) {
            close(iFd);
        }
    }
}

void CMqttPublisher::vOnConnect(struct mosquitto*, void* pvSelf, int iRc)
{
    // Called within a loop call on the publisher thread; m_vStep reads the answer once the loop
    // calls return.
    static_cast<CMqttPublisher*>(pvSelf)->m_iConnack = iRc;
}

void CMqttPublisher::vOnPublish(struct mosquitto*, void* pvSelf, int)
{
    // Counts down what m_iPublish counted up, so zero means nothing is outstanding.
    --static_cast<CMqttPublisher*>(pvSelf)->m_lUnacked;
}

void CMqttPublisher::vOnLog(struct mosquitto*, void* pvSelf, int iLevel, const char* pcText)
{
    if ((iLevel & MOSQ_LOG_ERR) != 0 && pcText != nullptr) {
        // Kept for m_strWhy, which appends it to a TLS refusal.
        static_cast<CMqttPublisher*>(pvSelf)->m_strLastLibError = pcText;
    }
}

bool CMqttPublisher::m_bSetUpClient()
{
    std::string strError;
    m_pstApi = pstMosquittoApi(strError);
    if (m_pstApi == nullptr) {
        AM_LOG_ERROR("mqtt: cannot load the MQTT library: %s \n", strError.c_str());
        return false;
    }
    // The test client's id differs from the daemon's, so its connection does not displace the
    // daemon's. The daemon asks for a persistent session (clean_session false) and the test client
    // for a clean one.
    const std::string strClientId = m_stSettings.m_strClientId + (m_bDeviceStatus ? "" : "-test");
    m_pstMosq = m_pstApi->mosquitto_new(strClientId.c_str(), !m_bDeviceStatus, this);
    if (m_pstMosq == nullptr) {
        AM_LOG_ERROR("mqtt: cannot create the client: %s \n", strerror(errno));
        return false;
    }
    m_pstApi->mosquitto_connect_callback_set(m_pstMosq, vOnConnect);
    m_pstApi->mosquitto_publish_callback_set(m_pstMosq, vOnPublish);
    m_pstApi->mosquitto_log_callback_set(m_pstMosq, vOnLog);
    // Set before any connect, so the broker publishes the retained "offline" if the connection
    // drops without a DISCONNECT; 7 is the length of "offline".
    if (m_bDeviceStatus &&
        m_pstApi->mosquitto_will_set(m_pstMosq, m_strStatus.c_str(), 7, "offline", m_stSettings.m_iQos, true) !=
            MOSQ_ERR_SUCCESS) {
        AM_LOG_ERROR("mqtt: cannot set the last will on %s \n", m_strStatus.c_str());
        return false;
    }
    if (m_stSettings.m_bTls()) {
        // An empty cert or key name passes null, so the server is verified without a client
        // certificate.
        const char* pcCert = m_stSettings.m_strTlsCert.empty() ? nullptr : m_stSettings.m_strTlsCert.c_str();
        const char* pcKey = m_stSettings.m_strTlsKey.empty() ? nullptr : m_stSettings.m_strTlsKey.c_str();
        int iRc =
            m_pstApi->mosquitto_tls_set(m_pstMosq, m_stSettings.m_strTlsCa.c_str(), nullptr, pcCert, pcKey, nullptr);
        if (iRc == MOSQ_ERR_SUCCESS) {
            iRc = m_pstApi->mosquitto_tls_opts_set(m_pstMosq, 1 /* verify the server */, nullptr, nullptr);
        }
        if (iRc != MOSQ_ERR_SUCCESS) {
            AM_LOG_ERROR("mqtt: TLS files refused (mqtt_tls_ca %s, mqtt_tls_cert, mqtt_tls_key): %s \n",
                         m_stSettings.m_strTlsCa.c_str(), m_pstApi->mosquitto_strerror(iRc));
            return false;
        }
    }
    return true;
}

bool CMqttPublisher::m_bStart()
{
    // Both ends are non-blocking: a write to a full pipe fails instead of blocking the worker, and
    // the drain loops stop once the pipe is empty.
    if (pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        AM_LOG_ERROR("mqtt: no wake pipe: %s, nothing is published \n", strerror(errno));
        return false;
    }
    if (!m_bSetUpClient()) {
        AM_LOG_ERROR("mqtt: nothing is published \n");
        return false;
    }
    const int iWakeFd = m_aiWake[1];
    m_oBox.m_vSetWaker([iWakeFd] {
        ssize_t iIgnored = write(iWakeFd, "w", 1);  // a full pipe wakes the thread as well
        (void)iIgnored;
    });
    AM_LOG_INFO("mqtt: publishing to %s:%u%s under %s \n", m_stSettings.m_strHost.c_str(), m_stSettings.m_uiPort,
                m_stSettings.m_bTls() ? " (TLS)" : "", m_stSettings.m_strTopic.c_str());
    // m_bEnded is set under the lock after m_vRun returns, so m_bStop's wait sees it whether it
    // starts waiting before or after.
    m_oThread = std::thread([this] {
        m_vRun();
        std::lock_guard<std::mutex> oGuard(m_oEndLock);
        m_bEnded = true;
        m_oEnded.notify_all();
    });
    return true;
}

bool CMqttPublisher::m_bStop(int iFlushMs, bool bAwaitConnection)
{
    // A publisher that was never started, or was already stopped, returns at once; only a detached
    // thread reports failure again.
    if (!m_oThread.joinable()) {
        return !m_bLeftBehind;
    }
    m_iFlushMs = iFlushMs;
    m_bAwaitConnection = bAwaitConnection;
    // The flush settings are stored before the stop flag, so the thread reads them once it sees
    // the flag; the pipe write cuts its current poll short.
    m_bStopAsked = true;
    ssize_t iIgnored = write(m_aiWake[1], "s", 1);
    (void)iIgnored;
    std::unique_lock<std::mutex> oLock(m_oEndLock);
    // Waits the flush time plus STOP_GRACE_MS. m_vFinish keeps within iFlushMs unless a blocking
    // library call, such as a connect, holds it.
    if (!m_oEnded.wait_for(oLock, std::chrono::milliseconds(iFlushMs + STOP_GRACE_MS), [this] { return m_bEnded; })) {
        oLock.unlock();
        AM_LOG_ERROR("mqtt: the publisher is still held in a connection attempt to %s:%u; it ends with the process \n",
                     m_stSettings.m_strHost.c_str(), m_stSettings.m_uiPort);
        m_oThread.detach();
        // The detached thread still uses this object; the flag makes every later m_bStop return
        // false.
        m_bLeftBehind = true;
        return false;
    }
    oLock.unlock();
    m_oThread.join();
    return true;
}

std::string CMqttPublisher::m_strWhy(int iRc) const
{
    // The reason is in errno, so it must be read before any other call can change it.
    if (iRc == MOSQ_ERR_ERRNO) {
        return strerror(errno);
    }
    if (iRc == MOSQ_ERR_TLS) {
        // The library's last error line is cleared before each connect attempt, so it belongs to
        // this failure.
        return "TLS refused" + (m_strLastLibError.empty() ? std::string() : " (" + m_strLastLibError + ")");
    }
    return m_pstApi->mosquitto_strerror(iRc);
}

// One line per episode: its first failure, and a refusal (TLS, credentials)
// that differs from the line before; the retries' failures of the same
// outage are not logged again.
void CMqttPublisher::m_vLost(const std::string& strWhy, bool bRefusal, int64_t llNow)
{
    // A loss while up opens a new episode: the failure text is reset so the next line is logged,
    // and the back-off restarts at 1 s.
    if (m_eState == EStateUp) {
        m_strFailure.clear();  // a new episode
        m_iBackOffS = 1;
    }
    // Within an episode, only a refusal whose reason differs from the last logged one is logged
    // again.
    if (m_strFailure.empty() || (bRefusal && strWhy != m_strFailure)) {
        // If the text is all full stops, npos plus 1 wraps to 0 and nothing is printed. Example:
        // "connection lost." prints as "connection lost".
        const size_t uEnd = strWhy.find_last_not_of('.');  // the library's texts end in a full stop
        AM_LOG_ERROR("mqtt: broker %s:%u: %s; events are kept (up to %u) and published after reconnection \n",
                     m_stSettings.m_strHost.c_str(), m_stSettings.m_uiPort, strWhy.substr(0, uEnd + 1).c_str(),
                     m_stSettings.m_uiQueue);
        m_strFailure = strWhy;
    }
    // Down means there is nothing to close; a client that is connecting or up is disconnected.
    if (m_eState != EStateDown) {
        m_pstApi->mosquitto_disconnect(m_pstMosq);
    }
    m_eState = EStateDown;
    AM_LOG_DEBUG("mqtt: next connection attempt in %d s \n", m_iBackOffS);
    m_llNextTryMs = llNow + m_iBackOffS * 1000LL;
    // The back-off goes 1, 2, 4, 8, 16, 30 s, then stays at 30 until a connect succeeds.
    m_iBackOffS = m_iBackOffS * 2 > kMaxBackOffS ? kMaxBackOffS : m_iBackOffS * 2;
}

void CMqttPublisher::m_vTryConnect(int64_t llNow)
{
    if (!m_stSettings.m_strUsername.empty()) {
        std::string strPassword;
        std::string strError;
        // The password file is read again for each attempt, and a read failure counts as a
        // refusal.
        if (!m_stSettings.m_strPasswordFile.empty() &&
            !bReadMqttPassword(m_stSettings, geteuid(), strPassword, strError)) {
            m_vLost("mqtt_password_file " + strError, true, llNow);
            return;
        }
        const bool bPassword = !m_stSettings.m_strPasswordFile.empty();
        m_pstApi->mosquitto_username_pw_set(m_pstMosq, m_stSettings.m_strUsername.c_str(),
                                            bPassword ? strPassword.c_str() : nullptr);
        // The local copy of the password is overwritten once it has been handed to the library.
        std::fill(strPassword.begin(), strPassword.end(), '\0');
    }
    m_strLastLibError.clear();
    m_iConnack = -1;
    // m_bConnectedOnce is set even when the first call fails, so every later attempt goes through
    // mosquitto_reconnect.
    const int iRc = m_bConnectedOnce
                        ? m_pstApi->mosquitto_reconnect(m_pstMosq)
                        : m_pstApi->mosquitto_connect(m_pstMosq, m_stSettings.m_strHost.c_str(),
                                                      static_cast<int>(m_stSettings.m_uiPort), kKeepAliveS);
    m_bConnectedOnce = true;
    if (iRc != MOSQ_ERR_SUCCESS) {
        m_vLost(m_strWhy(iRc), iRc == MOSQ_ERR_TLS, llNow);
        return;
    }
    m_eState = EStateConnecting;
    m_llConnectingSinceMs = llNow;
}

int CMqttPublisher::m_iPublish(const std::string& strTopic, const std::string& strPayload, bool bRetain)
{
    const int iRc =
        m_pstApi->mosquitto_publish(m_pstMosq, nullptr, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                    strPayload.data(), m_stSettings.m_iQos, bRetain);
    if (iRc == MOSQ_ERR_SUCCESS) {
        // Counted only when the library accepted the publish; vOnPublish counts it back down.
        ++m_lUnacked;
    }
    return iRc;
}

void CMqttPublisher::m_vOnConnack(int64_t llNow)
{
    // Reset to -1 before it is handled, so the same answer is not handled twice.
    const int iConnack = m_iConnack;
    m_iConnack = -1;
    if (iConnack != 0) {
        // A non-zero CONNACK, such as refused credentials, is a refusal: it is logged again when
        // its text differs from the episode's last line.
        m_vLost(std::string("connection refused: ") + m_pstApi->mosquitto_connack_string(iConnack), true, llNow);
        return;
    }
    AM_LOG_INFO("mqtt: connected to %s:%u \n", m_stSettings.m_strHost.c_str(), m_stSettings.m_uiPort);
    m_eState = EStateUp;
    m_bEverUp = true;
    m_strFailure.clear();
    m_iBackOffS = 1;
    if (m_bDeviceStatus) {
        // Retained, so later subscribers see "online"; it replaces the will's "offline" on the
        // same topic.
        m_iPublish(m_strStatus, "online", true);
    }
    // After each connect, every retained state still held is sent again, including those posted
    // while down.
    for (const auto& oRetained : m_oBox.m_vecTakeRetained(true)) {
        m_iPublish(oRetained.first, oRetained.second, true);
    }
    // Events dropped while down are reported once per reconnection, and the count then restarts.
    const unsigned long long ullDropped = m_oBox.m_ullTakeDropped();
    if (ullDropped != 0) {
        AM_LOG_ERROR("mqtt: %llu oldest events dropped while the broker was away (mqtt_queue=%u) \n", ullDropped,
                     m_stSettings.m_uiQueue);
    }
}

void CMqttPublisher::m_vFlush()
{
    // Takes only topics posted since the last take; the full set is sent on connect.
    for (const auto& oRetained : m_oBox.m_vecTakeRetained(false)) {
        m_iPublish(oRetained.first, oRetained.second, true);
    }
    std::string strPayload;
    while (m_oBox.m_bTakeEvent(strPayload)) {
        if (m_iPublish(m_strEvents, strPayload, false) != MOSQ_ERR_SUCCESS) {
            m_oBox.m_vPutBack(strPayload);  // the connection went; the event waits for the next
            return;
        }
    }
}

void CMqttPublisher::m_vWaitForWake(int iWaitMs)
{
    struct pollfd stWake = {m_aiWake[0], POLLIN, 0};
    if (poll(&stWake, 1, iWaitMs) > 0) {
        char acDrain[64];
        // Reads until the non-blocking pipe is empty, so many posts cost one wake.
        while (read(m_aiWake[0], acDrain, sizeof(acDrain)) > 0) {
        }
    }
}

// One round of the network: waits up to iWaitMs for the socket or a post,
// then lets the library read, write and keep the connection alive.
void CMqttPublisher::m_vStep(int iWaitMs)
{
    struct pollfd astFd[2] = {{m_pstApi->mosquitto_socket(m_pstMosq), POLLIN, 0}, {m_aiWake[0], POLLIN, 0}};
    // POLLOUT is asked for only while the library has data queued; otherwise a writable socket
    // would end every poll at once.
    if (m_pstApi->mosquitto_want_write(m_pstMosq)) {
        astFd[0].events |= POLLOUT;
    }
    // A poll interrupted by a signal still runs the loop calls; any other poll error skips this
    // step.
    if (poll(astFd, 2, iWaitMs) < 0 && errno != EINTR) {
        return;
    }
    if (astFd[1].revents != 0) {
        char acDrain[64];
        while (read(m_aiWake[0], acDrain, sizeof(acDrain)) > 0) {
        }
    }
    int iRc = MOSQ_ERR_SUCCESS;
    if (astFd[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        iRc = m_pstApi->mosquitto_loop_read(m_pstMosq, 1);
    }
    if (iRc == MOSQ_ERR_SUCCESS && m_pstApi->mosquitto_want_write(m_pstMosq)) {
        iRc = m_pstApi->mosquitto_loop_write(m_pstMosq, 1);
    }
    if (iRc == MOSQ_ERR_SUCCESS) {
        // loop_misc runs the library's keep-alive handling.
        iRc = m_pstApi->mosquitto_loop_misc(m_pstMosq);
    }
    const int64_t llNow = llNowMs();
    if (m_iConnack > 0) {
        m_vOnConnack(llNow);  // refused: the broker's reason, not the closed connection after it
    } else if (iRc != MOSQ_ERR_SUCCESS) {
        m_vLost(m_eState == EStateUp ? "connection lost: " + m_strWhy(iRc) : m_strWhy(iRc), iRc == MOSQ_ERR_TLS,
                llNow);
    } else if (m_iConnack >= 0) {
        m_vOnConnack(llNow);
    } else if (m_eState == EStateConnecting && llNow - m_llConnectingSinceMs > kConnackLimitMs) {
        m_vLost("no answer to the connection request", false, llNow);
    }
}

void CMqttPublisher::m_vRun()
{
    // Each round lasts at most kIdleWaitMs or the back-off wait, and the stop's pipe write cuts
    // both short.
    while (!m_bStopAsked) {
        const int64_t llNow = llNowMs();
        if (m_eState == EStateDown) {
            if (llNow < m_llNextTryMs) {
                m_vWaitForWake(static_cast<int>(m_llNextTryMs - llNow));
                continue;
            }
            m_vTryConnect(llNow);
            continue;
        }
        if (m_eState == EStateUp) {
            // The flush comes before the step, so posted data is written in the same round.
            m_vFlush();
        }
        m_vStep(kIdleWaitMs);
    }
    m_vFinish(m_iFlushMs);
}

void CMqttPublisher::m_vAwaitConnection(int64_t llUntilMs)
{
    // Runs the same down, connecting and up transitions as m_vRun until the deadline, without
    // flushing; m_vFinish flushes once the client is up.
    for (int64_t llNow = llNowMs(); m_eState != EStateUp && llNow < llUntilMs; llNow = llNowMs()) {
        if (m_eState != EStateDown) {
            m_vStep(static_cast<int>(llUntilMs - llNow));
        } else if (llNow >= m_llNextTryMs) {
            m_vTryConnect(llNow);
        } else {
            // Waits for whichever comes first, the next try or the deadline.
            m_vWaitForWake(static_cast<int>(std::min(m_llNextTryMs, llUntilMs) - llNow));
        }
    }
}

void CMqttPublisher::m_vFinish(int iFlushMs)
{
    const int64_t llUntil = llNowMs() + iFlushMs;
    if (m_bAwaitConnection) {
        m_vAwaitConnection(llUntil);
    }
    // Not up, nothing can be sent, so the unsent events and the drops are logged.
    if (m_eState != EStateUp) {
        const size_t uLeft = m_oBox.m_uEvents();
        const unsigned long long ullDropped = m_oBox.m_ullTakeDropped();
        if (uLeft != 0) {
            AM_LOG_ERROR("mqtt: %zu events not published at the stop (%llu older ones dropped), the broker was away \n",
                         uLeft, ullDropped);
        }
        return;
    }
    m_vFlush();
    if (m_bDeviceStatus) {
        // Retained "offline" replaces "online" for later subscribers; a clean disconnect does not
        // trigger the will.
        m_iPublish(m_strStatus, "offline", true);
    }
    // Steps until every publish is acknowledged and nothing is left to write, or the connection
    // drops, or the flush time runs out.
    while (m_eState == EStateUp && (m_lUnacked > 0 || m_pstApi->mosquitto_want_write(m_pstMosq)) &&
           llNowMs() < llUntil) {
        m_vStep(static_cast<int>(llUntil - llNowMs()));
    }
    if (m_eState == EStateUp) {
        m_pstApi->mosquitto_disconnect(m_pstMosq);
        // One more write pass pushes the DISCONNECT packet out before the thread ends.
        m_pstApi->mosquitto_loop_write(m_pstMosq, 1);
    }
}

}  // namespace alarm_manager
}  // namespace velmora
