// An MQTT broker for the tests and the benchmarks: Debian's mosquitto on a
// free loopback port, with a configuration, optional password file and
// optional TLS material (a CA, a server certificate for 127.0.0.1 and
// localhost, a client certificate) all written into a temporary directory;
// nothing is kept outside it. The broker can be stopped, killed and started
// again on the same port. The clients mosquitto_sub and mosquitto_pub act
// as the peers. No test framework here: failures come back as false, with
// the broker's log to tell why.
#ifndef AM_MQTT_BROKER_H
#define AM_MQTT_BROKER_H

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace amtest {

struct MqttBrokerOptions {
    std::string strUser;      // with a password: allow_anonymous false and a password file
    std::string strPassword;
    bool bTls = false;        // the listener speaks TLS only
    bool bClientCert = false; // with TLS: a client certificate is made and required
};

class MqttBroker;

// mosquitto_sub in the background (-v: "TOPIC PAYLOAD" per line), its
// output collected in a file; it reconnects and subscribes again by itself
// when the broker restarts. Killed by the destructor.
class MqttSubscriber {
public:
    MqttSubscriber(const MqttBroker& oBroker, const std::vector<std::string>& vecTopics,
                   const std::string& strClientId);
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;
    // Whether the client started and the broker has acknowledged its
    // subscription (waits up to iTimeoutMs).
    bool bReady(int iTimeoutMs = 10000);
    std::string sOutput() const { return sReadFile(m_strOutPath); }
    std::vector<std::string> vecMessages() const { return vecLines(sOutput()); }
    // Waits until the output holds strText uCount times or iTimeoutMs passed.
    bool bWaitFor(const std::string& strText, size_t uTimes = 1, int iTimeoutMs = 10000) const;
    void vStop() { m_oChild.vTerminate(); }

private:
    const MqttBroker& m_oBroker;
    std::string m_strClientId;
    std::string m_strOutPath;
    ChildProcess m_oChild;
    bool m_bStarted = false;
};

class MqttBroker {
public:
    explicit MqttBroker(const MqttBrokerOptions& stOptions = MqttBrokerOptions());
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Starts the broker (the first time on a fresh free port, picked again
    // when another process takes it first; then on the same one) and waits
    // until it accepts connections. strWhy tells a failure.
    bool bStart(std::string& strWhy);
    // SIGTERM, waiting for the end; the broker's will messages go out.
    // Until the next start its port is held (unless connections the broker
    // closed still linger on it), so that no other process takes it.
    void vStop();
    // SIGKILL: the broker vanishes without a word.
    void vKill();
    bool bRestart(std::string& strWhy);
    bool bRunning() { return m_oChild.bRunning(); }

    int iPort() const { return m_iPort; }
    const std::string& sHost() const { return m_strHost; }
    const std::string& sDir() const { return m_oDir.sPath(); }
    // The broker's log of its current run (log_type all).
    std::string sLog() const { return sReadFile(m_strLogPath); }
    const MqttBrokerOptions& stOptions() const { return m_stOptions; }
    // TLS material (empty paths without TLS / without a client certificate).
    std::string sCaFile() const;
    std::string sClientCertFile() const;
    std::string sClientKeyFile() const;
    // A CA of its own that signed nothing the broker shows: for a client
    // that must refuse the server. Made on the first call.
    std::string sOtherCaFile(std::string& strWhy);
    // A password file holding strPassword, owner-only, in the directory.
    std::string sPasswordFile(const std::string& strName, const std::string& strPassword) const;

    // The connection options of mosquitto_pub and mosquitto_sub for this
    // broker: host, port, credentials, TLS files.
    std::vector<std::string> vecClientArgs() const;
    // mosquitto_pub -q 1 [-r]; a payload of "" with bRetain clears a
    // retained message. True when the client exited 0.
    bool bPublish(const std::string& strTopic, const std::string& strPayload, bool bRetain,
                  std::string& strWhy) const;

private:
    bool bPrepare(std::string& strWhy);
    bool bLaunch(std::string& strWhy);
    bool bMakeTls(std::string& strWhy);
    void vWriteConfig() const;
    void vHoldPort();

    MqttBrokerOptions m_stOptions;
    TempDir m_oDir;
    std::string m_strHost = "127.0.0.1";
    std::string m_strLogPath;
    int m_iPort = 0;
    bool m_bPrepared = false;
    bool m_bStartedOnce = false;
    ChildProcess m_oChild;
    PortHold m_oPortHold;
};

// Runs a tool in strDir with its output in files there; strWhy has the
// output when it did not exit 0.
bool bRunTool(const std::vector<std::string>& vecArgv, const std::string& strDir, std::string& strWhy);

}  // namespace amtest

#endif
