// The MQTT publisher: its own thread takes what the worker posts to the
// outbox and publishes it to the broker of the settings (libmosquitto),
// connects with a retained "offline" last will on PREFIX/status, says
// "online" there once connected and "offline" on a clean stop, reconnects
// with a back-off of 1 s doubling to 30 s, and republishes every retained
// state after each connect. One log line per episode of failure (broker
// unreachable, TLS refused, credentials refused); nothing of it reaches
// the worker, whose sends go on.
#ifndef VELMORA_ALARM_MANAGER_CMQTTPUBLISHER_H
#define VELMORA_ALARM_MANAGER_CMQTTPUBLISHER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "CMqttOutbox.h"
#include "MosquittoLib.h"
#include "MqttSettings.h"

namespace velmora {
namespace alarm_manager {

class CMqttPublisher {
public:
    // bDeviceStatus: this client speaks for the device on PREFIX/status
    // (the daemon); a one-off client (alarmctl's test send) leaves the
    // status alone and uses the client id with "-test" appended.
    CMqttPublisher(const SMqttSettings& stSettings, bool bDeviceStatus);
    ~CMqttPublisher();

    CMqttOutbox& m_oOutbox() { return m_oBox; }
    const std::string& m_strEventTopic() const { return m_strEvents; }

    // Starts the thread. False (logged) when the library cannot be set up.
    bool m_bStart();
    // Stops the thread. Connected, it publishes what the outbox still holds
    // and "offline", and waits up to iFlushMs for the broker to acknowledge
    // them before it disconnects. bAwaitConnection: not connected yet, it
    // keeps trying within iFlushMs first (a one-off client).
    // False (logged) when the thread has not ended STOP_GRACE_MS after
    // that, held in the library (a connection attempt to a broker that
    // never answers lasts minutes): it is left to end with the process,
    // and the publisher must then not be destroyed.
    bool m_bStop(int iFlushMs, bool bAwaitConnection = false);
    // After m_bStop: whether the broker acknowledged everything posted.
    bool m_bAllDelivered() const { return m_oBox.m_uEvents() == 0 && m_lUnacked == 0 && m_bEverUp; }

private:
    enum EState { EStateDown, EStateConnecting, EStateUp };

    const SMqttSettings m_stSettings;
    const bool m_bDeviceStatus;
    const std::string m_strStatus;
    const std::string m_strEvents;
    CMqttOutbox m_oBox;
    std::thread m_oThread;
    std::atomic<bool> m_bStopAsked{false};
    int m_aiWake[2] = {-1, -1};

    // Thread side.
    const SMosquittoApi* m_pstApi = nullptr;
    struct mosquitto* m_pstMosq = nullptr;
    EState m_eState = EStateDown;
    bool m_bConnectedOnce = false;   // mosquitto_connect done: later attempts reconnect
    int m_iConnack = -1;             // the broker's answer to the last CONNECT, -1: none yet
    int64_t m_llNextTryMs = 0;
    int64_t m_llConnectingSinceMs = 0;
    int m_iBackOffS = 1;
    std::string m_strFailure;        // the failure episode under way ("" : none)
    std::string m_strLastLibError;   // the library's last error line (TLS reasons)
    long m_lUnacked = 0;             // publishes the broker has not acknowledged
    bool m_bEverUp = false;          // connected at least once

    bool m_bSetUpClient();
    void m_vRun();
    void m_vTryConnect(int64_t llNowMs);
    void m_vStep(int iWaitMs);
    void m_vOnConnack(int64_t llNowMs);
    void m_vLost(const std::string& strWhy, bool bRefusal, int64_t llNowMs);
    void m_vFlush();
    void m_vFinish(int iFlushMs);
    void m_vAwaitConnection(int64_t llUntilMs);
    void m_vWaitForWake(int iWaitMs);
    int m_iPublish(const std::string& strTopic, const std::string& strPayload, bool bRetain);
    std::string m_strWhy(int iRc) const;

    static void vOnConnect(struct mosquitto*, void* pvSelf, int iRc);
    static void vOnPublish(struct mosquitto*, void* pvSelf, int iMid);
    static void vOnLog(struct mosquitto*, void* pvSelf, int iLevel, const char* pcText);

    std::atomic<int> m_iFlushMs{0};
    std::atomic<bool> m_bAwaitConnection{false};
    // Set by the thread as its last step.
    std::mutex m_oEndLock;
    std::condition_variable m_oEnded;
    bool m_bEnded = false;
    bool m_bLeftBehind = false;

    CMqttPublisher(const CMqttPublisher&) = delete;
    CMqttPublisher& operator=(const CMqttPublisher&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
