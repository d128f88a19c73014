// The daemon publishing over MQTT to a real broker (mosquitto), watched by
// mosquitto_sub: the JSON of each event kind and the retained states, the
// broker down at the start and restarted mid-run, refused credentials and
// certificates, the last will, a reload that removes an alarm, the Home
// Assistant discovery configs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "MqttBroker.h"
#include "test_faults_rig.h"

using amtest::MqttBroker;
using amtest::MqttBrokerOptions;
using amtest::MqttSubscriber;

namespace {

const char* const kPrefix = "test/gw";

// The lines of a subscriber's output on topics ending in strSuffix, each
// time ("YYYY-MM-DDTHH:MM:SSZ") replaced by T.
std::vector<std::string> vecOn(const MqttSubscriber& oSub, const std::string& strSuffix)
{
    static const std::regex oTime("\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"");
    std::vector<std::string> vecOut;
    for (const std::string& strLine : oSub.vecMessages()) {
        const std::string strTopic = strLine.substr(0, strLine.find(' '));
        if (strTopic.size() >= strSuffix.size() &&
            strTopic.compare(strTopic.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
            vecOut.push_back(std::regex_replace(strLine, oTime, "T"));
        }
    }
    return vecOut;
}

size_t uLinesWith(const std::string& strLog, const std::string& strText)
{
    size_t uCount = 0;
    for (const std::string& strLine : amtest::vecLines(strLog)) {
        uCount += strLine.find(strText) != std::string::npos ? 1 : 0;
    }
    return uCount;
}

std::string sEvent(const std::string& strBody)
{
    return std::string(kPrefix) + "/events {" + strBody + "}";
}

MqttBrokerOptions stOptions(bool bPassword, bool bTls, bool bClientCert)
{
    MqttBrokerOptions stOptions;
    if (bPassword) {
        stOptions.strUser = "gateway";
        stOptions.strPassword = "s3cret word";
    }
    stOptions.bTls = bTls;
    stOptions.bClientCert = bClientCert;
    return stOptions;
}

// The keys for the broker's credentials and TLS material; strCa replaces
// the broker's CA, strPassword its password, where not empty.
std::string sCredentialKeys(MqttBroker& oBroker, const std::string& strPassword, const std::string& strCa)
{
    const MqttBrokerOptions& stOpt = oBroker.stOptions();
    std::string strKeys;
    if (!stOpt.strUser.empty()) {
        strKeys += "mqtt_username=" + stOpt.strUser + "\nmqtt_password_file=" +
                   oBroker.sPasswordFile("daemon.pw", strPassword.empty() ? stOpt.strPassword : strPassword) + "\n";
    }
    if (stOpt.bTls) {
        strKeys += "mqtt_tls_ca=" + (strCa.empty() ? oBroker.sCaFile() : strCa) + "\n";
    }
    if (stOpt.bClientCert) {
        strKeys += "mqtt_tls_cert=" + oBroker.sClientCertFile() + "\nmqtt_tls_key=" + oBroker.sClientKeyFile() + "\n";
    }
    return strKeys;
}

// A loopback port whose listener never takes a connection: its queue is
// full, so the kernel drops every further connection request and a
// connect() waits minutes, as for a broker behind a firewall that drops.
class SilentPort {
public:
    SilentPort()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(stAddr);
        if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<struct sockaddr*>(&stAddr), uLen) != 0 ||
            listen(m_iListen, 0) != 0 ||
            getsockname(m_iListen, reinterpret_cast<struct sockaddr*>(&stAddr), &uLen) != 0) {
            return;
        }
        m_iPort = ntohs(stAddr.sin_port);
        // Connections until one is left waiting: the queue is full.
        for (int i = 0; i < 8 && !m_bFull; ++i) {
            const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            m_vecFill.push_back(iFd);
            if (connect(iFd, reinterpret_cast<struct sockaddr*>(&stAddr), uLen) == 0) {
                continue;
            }
            struct pollfd stPoll = {iFd, POLLOUT, 0};
            m_bFull = poll(&stPoll, 1, 500) == 0;
        }
    }
    ~SilentPort()
    {
        for (int iFd : m_vecFill) {
            close(iFd);
        }
        if (m_iListen >= 0) {
            close(m_iListen);
        }
    }
    bool bReady() const { return m_bFull; }
    int iPort() const { return m_iPort; }
    // Connections to the port still waiting for an answer (SYN_SENT).
    size_t uWaiting() const
    {
        std::ifstream oTcp("/proc/net/tcp");
        std::string strLine;
        char acPort[8];
        snprintf(acPort, sizeof(acPort), "%04X", static_cast<unsigned>(m_iPort));
        const std::string strRemote = std::string("0100007F:") + acPort + " 02 ";
        size_t uCount = 0;
        while (std::getline(oTcp, strLine)) {
            uCount += strLine.find(strRemote) != std::string::npos ? 1 : 0;
        }
        return uCount;
    }

private:
    int m_iListen = -1;
    int m_iPort = 0;
    bool m_bFull = false;
    std::vector<int> m_vecFill;
};

class MqttDaemon : public amfault::FaultRig {
protected:
    // The keys that point the daemon at oBroker under kPrefix.
    static std::string sKeys(const MqttBroker& oBroker, const std::string& strMore = std::string())
    {
        return "mqtt_host=127.0.0.1\nmqtt_port=" + std::to_string(oBroker.iPort()) + "\nmqtt_topic=" + kPrefix +
               "\nmqtt_client_id=gw-test\n" + strMore;
    }
    void vStartBroker(MqttBroker& oBroker)
    {
        std::string strWhy;
        ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    }
    void vReady(MqttSubscriber& oSub, const MqttBroker& oBroker)
    {
        ASSERT_TRUE(oSub.bReady()) << oBroker.sLog();
    }
    // The daemon's next connection attempt is at least 4 s away (it has
    // failed three times): time enough to bring the broker and a
    // subscriber up before it.
    void vWaitLongBackOff() { ASSERT_TRUE(bWaitLog("mqtt: next connection attempt in 4 s", 1, 30000)) << sLog(); }
    // The door alarm's changes to iFrom .. iTo, each sent before the next.
    void vDoorChanges(int iFrom, int iTo)
    {
        for (int i = iFrom; i <= iTo; ++i) {
            ASSERT_NO_FATAL_FAILURE(vSet({"2=" + std::to_string(i)}));
            ASSERT_TRUE(bWaitSentLine("AT+ALARMSMS 5550002 Door " + std::to_string(i), 1)) << sLog();
        }
    }
    // The door events a subscriber received, as their messages.
    static std::vector<std::string> vecDoorMessages(const MqttSubscriber& oSub)
    {
        static const std::regex oMessage("\"message\": \"(Door [0-9]+)\"");
        std::vector<std::string> vecOut;
        for (const std::string& strLine : vecOn(oSub, "/events")) {
            std::smatch oMatch;
            if (std::regex_search(strLine, oMatch, oMessage)) {
                vecOut.push_back(oMatch[1]);
            }
        }
        return vecOut;
    }
    static std::vector<std::string> vecDoors(int iFrom, int iTo)
    {
        std::vector<std::string> vecOut;
        for (int i = iFrom; i <= iTo; ++i) {
            vecOut.push_back("Door " + std::to_string(i));
        }
        return vecOut;
    }
    const std::string m_strDoor = "Door;1;d;{$2};0;0;Door {$2};5550002;0";
};

// Every kind of send is one event with the documented JSON, in the order
// of the sends; the retained states hold each alarm's last state, and the
// status says online while the daemon runs and offline after its stop.
TEST_F(MqttDaemon, EventsAndStatesCarryTheDocumentedJson)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot Tank;1;t;{$1}>50;0;2;Hot {$1};5550001;0", "Door;1;d;{$2};0;0;Door \"{$2}\";5550002;0",
                  "Pump;1;p;{$3}>5+{$4};60;1;Pump {$3};5550003;0"},
                 "alarm3.recover=Pump ok {$3}\n" + sKeys(oBroker));
    ASSERT_NO_FATAL_FAILURE(vSet({"1=60", "4=1"}));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oSub.bWaitFor(std::string(kPrefix) + "/status online")) << sLog();
    ASSERT_TRUE(bWaitSent(2));  // Hot Tank, then its repeat
    ASSERT_NO_FATAL_FAILURE(vSet({"2=1"}));
    ASSERT_TRUE(bWaitSent(3));
    ASSERT_NO_FATAL_FAILURE(vSet({"3=9"}));
    ASSERT_TRUE(bWaitSent(4));
    ASSERT_NO_FATAL_FAILURE(vSet({"3=2"}));
    ASSERT_TRUE(bWaitSent(5));
    ASSERT_TRUE(oSub.bWaitFor("/events ", 5)) << oSub.sOutput() << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    ASSERT_TRUE(oSub.bWaitFor(std::string(kPrefix) + "/status offline")) << oSub.sOutput();

    EXPECT_EQ(vecOn(oSub, "/events"),
              (std::vector<std::string>{
                  sEvent("\"alarm\": \"Hot Tank\", \"kind\": \"alarm\", \"message\": \"Hot 60\", \"count\": 1, "
                         "\"max\": 2, \"time\": T, \"registers\": {\"1\": 60}"),
                  sEvent("\"alarm\": \"Hot Tank\", \"kind\": \"repeat\", \"message\": \"Hot 60\", \"count\": 2, "
                         "\"max\": 2, \"time\": T, \"registers\": {\"1\": 60}"),
                  sEvent("\"alarm\": \"Door\", \"kind\": \"change\", \"message\": \"Door \\\"1\\\"\", \"count\": 1, "
                         "\"max\": 0, \"time\": T, \"registers\": {\"2\": 1}"),
                  sEvent("\"alarm\": \"Pump\", \"kind\": \"alarm\", \"message\": \"Pump 9\", \"count\": 1, "
                         "\"max\": 1, \"time\": T, \"registers\": {\"3\": 9, \"4\": 1}"),
                  sEvent("\"alarm\": \"Pump\", \"kind\": \"recovery\", \"message\": \"Pump ok 2\", \"count\": 0, "
                         "\"max\": 1, \"time\": T, \"registers\": {\"3\": 2, \"4\": 1}")}))
        << oSub.sOutput();

    // What a consumer that comes later finds: the last state of each alarm.
    MqttSubscriber oLater(oBroker, {std::string(kPrefix) + "/#"}, "later");
    ASSERT_NO_FATAL_FAILURE(vReady(oLater, oBroker));
    ASSERT_TRUE(oLater.bWaitFor("/state ", 3)) << oLater.sOutput();
    std::vector<std::string> vecStates = vecOn(oLater, "/state");
    std::sort(vecStates.begin(), vecStates.end());
    const std::string strState = std::string(kPrefix) + "/alarm/";
    EXPECT_EQ(vecStates,
              (std::vector<std::string>{
                  strState + "door/state {\"alarm\": \"Door\", \"condition\": \"{$2}\", \"active\": true, "
                             "\"count\": 1, \"max\": 0, \"last_send\": T}",
                  strState + "hot_tank/state {\"alarm\": \"Hot Tank\", \"condition\": \"{$1}>50\", \"active\": "
                             "true, \"count\": 2, \"max\": 2, \"last_send\": T}",
                  strState + "pump/state {\"alarm\": \"Pump\", \"condition\": \"{$3}>5+{$4}\", \"active\": false, "
                             "\"count\": 0, \"max\": 1, \"last_send\": T}"}))
        << oLater.sOutput();
    EXPECT_EQ(vecOn(oLater, "/status"), std::vector<std::string>{std::string(kPrefix) + "/status offline"});
}

// The broker is down when the daemon starts: SMS go out all the same, the
// events wait in the queue (the oldest beyond mqtt_queue dropped, with one
// line giving their count) and arrive in order once the broker is up.
//
// This test and the next stop the broker for a while. Its port is held
// meanwhile where it can be; where it cannot (connections the broker closed
// linger on it), TLS with the broker's own CA keeps the daemon from taking
// another test's broker that took the port for its own.
TEST_F(MqttDaemon, BrokerDownAtStartThenUp)
{
    MqttBroker oBroker(stOptions(false, true, false));
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));  // for its port
    oBroker.vStop();
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker, "mqtt_queue=4\n" + sCredentialKeys(oBroker, "", "")));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 6));
    ASSERT_NO_FATAL_FAILURE(vWaitLongBackOff());
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_TRUE(oSub.bWaitFor("Door 6", 1, 20000)) << oSub.sOutput() << sLog();
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(7, 7));
    ASSERT_TRUE(oSub.bWaitFor("Door 7")) << oSub.sOutput();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecDoorMessages(oSub), vecDoors(3, 7));
    const std::string strLog = sLog();
    EXPECT_EQ(uLinesWith(strLog, "mqtt: 2 oldest events dropped while the broker was away (mqtt_queue=4)"), 1u)
        << strLog;
    EXPECT_EQ(uLinesWith(strLog, "mqtt: broker 127.0.0.1:"), 1u) << strLog;
    EXPECT_EQ(uLinesWith(strLog, "Connection refused; events are kept (up to 4)"), 1u) << strLog;
}

// The broker goes away mid-run and comes back: the events of the outage
// arrive after the reconnection, in order, and nothing is lost.
TEST_F(MqttDaemon, BrokerRestartedMidRun)
{
    MqttBroker oBroker(stOptions(false, true, false));
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oBefore(oBroker, {std::string(kPrefix) + "/events"}, "before");
    ASSERT_NO_FATAL_FAILURE(vReady(oBefore, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker, sCredentialKeys(oBroker, "", "")));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 3));
    ASSERT_TRUE(oBefore.bWaitFor("Door 3")) << oBefore.sOutput() << sLog();
    oBefore.vStop();
    oBroker.vStop();
    ASSERT_TRUE(bWaitLog("mqtt: broker 127.0.0.1:")) << sLog();
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(4, 6));
    ASSERT_NO_FATAL_FAILURE(vWaitLongBackOff());
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oAfter(oBroker, {std::string(kPrefix) + "/events"}, "after");
    ASSERT_NO_FATAL_FAILURE(vReady(oAfter, oBroker));
    ASSERT_TRUE(oAfter.bWaitFor("Door 6", 1, 20000)) << oAfter.sOutput() << sLog();
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(7, 7));
    ASSERT_TRUE(oAfter.bWaitFor("Door 7")) << oAfter.sOutput();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(vecDoorMessages(oBefore), vecDoors(1, 3));
    EXPECT_EQ(vecDoorMessages(oAfter), vecDoors(4, 7));
    // The restarted broker kept nothing; the states were published anew on
    // the reconnection.
    MqttSubscriber oStates(oBroker, {std::string(kPrefix) + "/alarm/#"}, "states");
    ASSERT_NO_FATAL_FAILURE(vReady(oStates, oBroker));
    ASSERT_TRUE(oStates.bWaitFor("/state ")) << oStates.sOutput();
    EXPECT_EQ(vecOn(oStates, "/state"),
              std::vector<std::string>{std::string(kPrefix) +
                                       "/alarm/door/state {\"alarm\": \"Door\", \"condition\": \"{$2}\", "
                                       "\"active\": true, \"count\": 7, \"max\": 0, \"last_send\": T}"});
    // One line for the outage, however many attempts failed.
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: broker 127.0.0.1:"), 1u) << sLog();
}

// The broker takes the connection, over a password and over TLS with a
// client certificate, and the events arrive.
struct SListenerCase {
    const char* pcName;
    MqttBrokerOptions stOptions;
};

void PrintTo(const SListenerCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

class MqttListener : public MqttDaemon, public testing::WithParamInterface<SListenerCase> {};

TEST_P(MqttListener, EventsArrive)
{
    MqttBroker oBroker(GetParam().stOptions);
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker, sCredentialKeys(oBroker, "", "")));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oSub.bWaitFor(std::string(kPrefix) + "/status online")) << sLog() << oBroker.sLog();
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 1));
    ASSERT_TRUE(oSub.bWaitFor("Door 1")) << oSub.sOutput() << sLog();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: broker"), 0u) << sLog();
}

INSTANTIATE_TEST_SUITE_P(Mqtt, MqttListener,
                         testing::Values(SListenerCase{"Password", stOptions(true, false, false)},
                                         SListenerCase{"TlsClientCert", stOptions(true, true, true)}),
                         [](const testing::TestParamInfo<SListenerCase>& stInfo) { return stInfo.param.pcName; });

// A broker that refuses the password, or a server certificate the CA did
// not sign: one error line, however many attempts fail, and the SMS go out.
TEST_F(MqttDaemon, RefusalsGiveOneLineAndSmsGoOn)
{
    struct SRefusal {
        const char* pcName;
        MqttBrokerOptions stOptions;
        bool bWrongPassword;
        bool bWrongCa;
        const char* pcReason;
    } astCases[] = {
        {"WrongPassword", stOptions(true, false, false), true, false,
         "connection refused: Connection Refused: not authorised;"},
        {"WrongCa", stOptions(false, true, false), false, true, "TLS refused (OpenSSL Error"},
    };
    for (const SRefusal& stCase : astCases) {
        SCOPED_TRACE(stCase.pcName);
        MqttBroker oBroker(stCase.stOptions);
        ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
        std::string strWhy;
        const std::string strCa = stCase.bWrongCa ? oBroker.sOtherCaFile(strWhy) : std::string();
        ASSERT_EQ(strWhy, "");
        ASSERT_NO_FATAL_FAILURE(vStartService());
        vWriteConfig({m_strDoor},
                     sKeys(oBroker, sCredentialKeys(oBroker, stCase.bWrongPassword ? "wrong" : "", strCa)));
        ASSERT_NO_FATAL_FAILURE(vStartDaemon());
        ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 1));
        ASSERT_NO_FATAL_FAILURE(vWaitLongBackOff());  // three attempts failed
        ASSERT_NO_FATAL_FAILURE(vDoorChanges(2, 2));
        ASSERT_NO_FATAL_FAILURE(vStopDaemon());
        const std::string strLog = sLog();
        EXPECT_EQ(uLinesWith(strLog, "mqtt: broker 127.0.0.1:"), 1u) << strLog;
        EXPECT_EQ(uLinesWith(strLog, stCase.pcReason), 1u) << strLog;
        EXPECT_EQ(uLinesWith(strLog, "mqtt: connected"), 0u) << strLog;
        EXPECT_EQ(strLog.find("wrong"), std::string::npos) << "the password is never logged";
        vShutdown();
    }
}

// The password file is judged by what the daemon opens: a symbolic link,
// even to an owner-only file of the daemon's user that holds the right
// password, is refused with one line, at the start and at a reconnection
// after the name was checked as a regular file and then swapped for such a
// link; the password never reaches the broker, and the SMS go out.
TEST_F(MqttDaemon, SymlinkedPasswordFileIsNeverSent)
{
    MqttBroker oBroker(stOptions(true, false, false));
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    const std::string strTarget = oBroker.sPasswordFile("target.pw", oBroker.stOptions().strPassword);
    const std::string strFile = m_oDir.sFile("daemon.pw");
    const std::string strRefused = strFile + ": is a symbolic link (not followed: name the file itself)";
    ASSERT_EQ(symlink(strTarget.c_str(), strFile.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker, "mqtt_username=gateway\nmqtt_password_file=" + strFile + "\n"));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 1));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: mqtt_password_file: " + strRefused), 1u) << sLog();
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: settings refused, nothing is published"), 1u) << sLog();
    EXPECT_EQ(oBroker.sLog().find("gw-test"), std::string::npos) << oBroker.sLog();

    ASSERT_EQ(unlink(strFile.c_str()), 0);
    amtest::vWriteFile(strFile, oBroker.stOptions().strPassword + "\n", 0600);
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(bWaitLog("mqtt: connected to 127.0.0.1:")) << sLog() << oBroker.sLog();
    const std::string strSwap = m_oDir.sFile("swap.pw");
    ASSERT_EQ(symlink(strTarget.c_str(), strSwap.c_str()), 0);
    ASSERT_EQ(rename(strSwap.c_str(), strFile.c_str()), 0);
    oBroker.vStop();
    ASSERT_TRUE(bWaitLog("mqtt: broker 127.0.0.1:")) << sLog();
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    ASSERT_TRUE(bWaitLog("mqtt_password_file " + strRefused, 1, 30000)) << sLog();
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(2, 2));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: connected to"), 1u) << sLog();
    EXPECT_EQ(oBroker.sLog().find("gw-test"), std::string::npos) << oBroker.sLog();
}

// The daemon killed outright: the broker publishes its last will.
TEST_F(MqttDaemon, LastWillOnKill)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/status"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oSub.bWaitFor(std::string(kPrefix) + "/status online")) << sLog();
    ASSERT_EQ(kill(m_poDaemon->iPid(), SIGKILL), 0);
    ASSERT_TRUE(oSub.bWaitFor(std::string(kPrefix) + "/status offline")) << oSub.sOutput() << oBroker.sLog();
    EXPECT_EQ(vecOn(oSub, "/status"), (std::vector<std::string>{std::string(kPrefix) + "/status online",
                                                                std::string(kPrefix) + "/status offline"}));
}

// A broker that never answers the connection (dropped by a firewall) holds
// the publisher in the library for minutes: the stop does not wait for it,
// the daemon ends at once and cleanly, and says so.
TEST_F(MqttDaemon, StopDoesNotWaitForABrokerThatNeverAnswers)
{
    SilentPort oSilent;
    ASSERT_TRUE(oSilent.bReady());
    const size_t uBefore = oSilent.uWaiting();
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, "mqtt_host=127.0.0.1\nmqtt_port=" + std::to_string(oSilent.iPort()) + "\n");
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    // The daemon's connection attempt is under way.
    ASSERT_TRUE(amtest::bWaitUntil([&] { return oSilent.uWaiting() > uBefore; }, 10000)) << sLog();
    ASSERT_TRUE(m_poDaemon->bSignal(SIGTERM));
    int iStatus = 0;
    ASSERT_TRUE(m_poDaemon->bWait(10000, iStatus)) << sLog();  // without the bound: about two minutes
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ(uLinesWith(sLog(), "mqtt: the publisher is still held in a connection attempt to 127.0.0.1:" +
                                     std::to_string(oSilent.iPort()) + "; it ends with the process"),
              1u)
        << sLog();
}

// A reload that removes an alarm clears its retained state; the kept
// alarm's state stays.
TEST_F(MqttDaemon, ReloadClearsRemovedAlarmsState)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/alarm/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"Hot Tank;1;t;{$1}>50;60;2;Hot {$1};5550001;0", m_strDoor}, sKeys(oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oSub.bWaitFor("/state ", 2)) << oSub.sOutput() << sLog();
    vWriteConfig({m_strDoor}, sKeys(oBroker));
    ASSERT_EQ(kill(m_poDaemon->iPid(), SIGHUP), 0);
    ASSERT_TRUE(bWaitLog("reload: alarms added 0, removed 1")) << sLog();
    ASSERT_TRUE(oSub.bWaitFor("alarm/hot_tank/state", 2)) << oSub.sOutput();  // the clearing
    ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 1));
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    MqttSubscriber oLater(oBroker, {std::string(kPrefix) + "/alarm/#"}, "later");
    ASSERT_NO_FATAL_FAILURE(vReady(oLater, oBroker));
    ASSERT_TRUE(oLater.bWaitFor("/state ")) << oLater.sOutput();
    EXPECT_EQ(vecOn(oLater, "/state"),
              std::vector<std::string>{std::string(kPrefix) +
                                       "/alarm/door/state {\"alarm\": \"Door\", \"condition\": \"{$2}\", "
                                       "\"active\": true, \"count\": 1, \"max\": 0, \"last_send\": T}"})
        << oLater.sOutput();
}

// With mqtt_discovery=homeassistant each alarm's discovery config is kept
// retained under homeassistant/, and a reload that removes an alarm clears
// its config with its state.
TEST_F(MqttDaemon, DiscoveryConfigsRetainedAndClearedOnReload)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {"homeassistant/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    const std::string strKeys = sKeys(oBroker, "mqtt_discovery=homeassistant\n");
    vWriteConfig({"Hot Tank;1;t;{$1}>50;60;2;Hot {$1};5550001;0", m_strDoor}, strKeys);
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oSub.bWaitFor("/config {", 2)) << oSub.sOutput() << sLog();
    auto fnConfig = [](const std::string& strName, const std::string& strSlug) {
        const std::string strState = std::string("\"") + kPrefix + "/alarm/" + strSlug + "/state\"";
        return "homeassistant/binary_sensor/gw-test/" + strSlug + "/config {\"name\": \"" + strName +
               "\", \"unique_id\": \"gw-test_" + strSlug + "\", \"object_id\": \"gw-test_" + strSlug +
               "\", \"state_topic\": " + strState +
               ", \"value_template\": \"{{ 'ON' if value_json.active else 'OFF' }}\", "
               "\"json_attributes_topic\": " +
               strState + ", \"availability_topic\": \"" + kPrefix +
               "/status\", \"payload_available\": \"online\", \"payload_not_available\": \"offline\", "
               "\"device_class\": \"problem\", \"device\": {\"identifiers\": [\"gw-test\"], \"name\": "
               "\"gw-test\", \"model\": \"alarm_manager\"}}";
    };
    std::vector<std::string> vecConfigs = vecOn(oSub, "/config");
    std::sort(vecConfigs.begin(), vecConfigs.end());
    EXPECT_EQ(vecConfigs, (std::vector<std::string>{fnConfig("Door", "door"), fnConfig("Hot Tank", "hot_tank")}))
        << oSub.sOutput();

    vWriteConfig({m_strDoor}, strKeys);
    ASSERT_EQ(kill(m_poDaemon->iPid(), SIGHUP), 0);
    ASSERT_TRUE(bWaitLog("reload: alarms added 0, removed 1")) << sLog();
    ASSERT_TRUE(oSub.bWaitFor("binary_sensor/gw-test/hot_tank/config", 2)) << oSub.sOutput();  // the clearing
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    MqttSubscriber oLater(oBroker, {"homeassistant/#"}, "later");
    ASSERT_NO_FATAL_FAILURE(vReady(oLater, oBroker));
    ASSERT_TRUE(oLater.bWaitFor("/config ")) << oLater.sOutput();
    EXPECT_EQ(vecOn(oLater, "/config"), std::vector<std::string>{fnConfig("Door", "door")}) << oLater.sOutput();
}

// The topics and payloads of a subscriber's messages on topics ending in
// strSuffix (empty payloads, the clearings, left out).
std::vector<std::pair<std::string, std::string>> vecMessagesOn(const MqttSubscriber& oSub, const std::string& strSuffix)
{
    std::vector<std::pair<std::string, std::string>> vecOut;
    for (const std::string& strLine : oSub.vecMessages()) {
        const size_t uSpace = strLine.find(' ');
        const std::string strTopic = strLine.substr(0, uSpace);
        if (uSpace != std::string::npos && uSpace + 1 < strLine.size() && strTopic.size() >= strSuffix.size() &&
            strTopic.compare(strTopic.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
            vecOut.emplace_back(strTopic, strLine.substr(uSpace + 1));
        }
    }
    return vecOut;
}

// Names and messages that are not UTF-8 (Latin-1), hold terminal controls
// (ESC, C1, BEL, DEL), quotes and backslashes, or are multi-byte UTF-8:
// every event, state and discovery config at a real subscriber is one JSON
// document to Python's strict reader, with U+FFFD for each ill-formed part
// and every control escaped; each alarm has a topic of its own.
TEST_F(MqttDaemon, HostileTextsArePublishedAsValidJson)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/#", "homeassistant/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({"K\xfchlraum;1;d;{$1}>5;0;1;Temp \xfc" "ber {$1}\xb0" "C;5550001;0",
                  "\x1b[2J\xc2\x9b" "31mBell;1;d;{$2}>5;0;1;\x1b[31mred\x07 {$2};5550002;0",
                  "Say \"hi\" \\;1;d;{$3}>5;0;1;q \"{$3}\" \\ \x7f;5550003;0",
                  "K\xc3\xbchlraum;1;d;{$4}>5;0;1;\xe2\x82\xac {$4};5550004;0"},
                 sKeys(oBroker, "mqtt_discovery=homeassistant\n"));
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=9", "2=9", "3=9", "4=9"}));
    ASSERT_TRUE(bWaitSent(4)) << sLog();
    ASSERT_TRUE(oSub.bWaitFor("/events ", 4)) << oSub.sOutput() << sLog();
    ASSERT_TRUE(oSub.bWaitFor("\"active\": true", 4)) << oSub.sOutput();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());

    std::vector<std::string> vecTopics;
    std::vector<std::string> vecDocuments;
    for (const char* pcSuffix : {"/events", "/state", "/config"}) {
        for (const auto& stMessage : vecMessagesOn(oSub, pcSuffix)) {
            vecTopics.push_back(stMessage.first);
            vecDocuments.push_back(stMessage.second);
        }
    }
    std::vector<std::string> vecRead;
    std::string strWhy;
    ASSERT_TRUE(amtest::bPythonReadsJson(vecDocuments, m_oDir.sPath(), vecRead, strWhy))
        << strWhy << oSub.sOutput();
    std::string strAll;
    for (const std::string& strRead : vecRead) {
        strAll += strRead + "\n";
    }
    for (const char* pcPart :
         {"\"alarm\":\"K\\ufffdhlraum\"", "\"message\":\"Temp \\ufffdber 9\\ufffdC\"",
          "\"alarm\":\"\\u001b[2J\\u009b31mBell\"", "\"message\":\"\\u001b[31mred\\u0007 9\"",
          "\"alarm\":\"Say \\\"hi\\\" \\\\\"", "\"message\":\"q \\\"9\\\" \\\\ \\u007f\"",
          "\"alarm\":\"K\\u00fchlraum\"", "\"message\":\"\\u20ac 9\"", "\"name\":\"K\\ufffdhlraum\",\"object_id\""}) {
        EXPECT_NE(strAll.find(pcPart), std::string::npos) << pcPart << "\n" << strAll;
    }
    std::vector<std::string> vecStateTopics;
    for (const auto& stMessage : vecMessagesOn(oSub, "/state")) {
        vecStateTopics.push_back(stMessage.first);
    }
    std::sort(vecStateTopics.begin(), vecStateTopics.end());
    vecStateTopics.erase(std::unique(vecStateTopics.begin(), vecStateTopics.end()), vecStateTopics.end());
    const std::string strState = std::string(kPrefix) + "/alarm/";
    EXPECT_EQ(vecStateTopics, (std::vector<std::string>{strState + "__2j__31mbell/state", strState + "k__hlraum/state",
                                                        strState + "k_hlraum/state", strState + "say__hi___/state"}));
}

// Two names with one slug ("Tank A", "tank_a"): two topics, both kept by
// the broker with their discovery configs, both active alarms shown by
// alarmctl fleet. A reload that removes "Tank A" gives "tank_a" its
// name's slug and clears the topic it leaves, so the broker holds no
// state twice.
TEST_F(MqttDaemon, SharedSlugsGetTopicsOfTheirOwn)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/alarm/#", "homeassistant/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    const std::string strKeys = sKeys(oBroker, "mqtt_discovery=homeassistant\n");
    const std::string strTankA = "Tank A;1;d;{$1}>5;0;1;A {$1};5550001;0";
    const std::string strTank_a = "tank_a;1;d;{$3}>5;0;1;a {$3};5550003;0";
    vWriteConfig({strTankA, m_strDoor, strTank_a}, strKeys);
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_NO_FATAL_FAILURE(vSet({"1=9", "3=9"}));
    ASSERT_TRUE(bWaitSent(2)) << sLog();
    ASSERT_TRUE(oSub.bWaitFor("\"active\": true", 2)) << oSub.sOutput();

    const std::string strState = std::string(kPrefix) + "/alarm/";
    auto fnRetained = [&](const char* pcName) {
        MqttSubscriber oLater(oBroker, {std::string(kPrefix) + "/alarm/#", "homeassistant/#"}, pcName);
        EXPECT_TRUE(oLater.bReady()) << oBroker.sLog();
        // The retained messages come in one burst after the subscription,
        // the marker alarm Door's among them.
        EXPECT_TRUE(oLater.bWaitFor("alarm/door/state ")) << oLater.sOutput();
        EXPECT_TRUE(oLater.bWaitFor("gw-test/door/config ")) << oLater.sOutput();
        std::vector<std::string> vecOut;
        for (const char* pcSuffix : {"/state", "/config"}) {
            for (const auto& stMessage : vecMessagesOn(oLater, pcSuffix)) {
                const std::string& strPayload = stMessage.second;
                const size_t uName = strPayload.find(std::string("\"") + (pcSuffix[1] == 's' ? "alarm" : "name"));
                vecOut.push_back(stMessage.first + " " + strPayload.substr(uName, strPayload.find(',', uName) - uName));
            }
        }
        std::sort(vecOut.begin(), vecOut.end());
        return vecOut;
    };
    EXPECT_EQ(fnRetained("later"),
              (std::vector<std::string>{
                  "homeassistant/binary_sensor/gw-test/door/config \"name\": \"Door\"",
                  "homeassistant/binary_sensor/gw-test/tank_a/config \"name\": \"Tank A\"",
                  "homeassistant/binary_sensor/gw-test/tank_a_3/config \"name\": \"tank_a\"",
                  strState + "door/state \"alarm\": \"Door\"", strState + "tank_a/state \"alarm\": \"Tank A\"",
                  strState + "tank_a_3/state \"alarm\": \"tank_a\""}));
    const std::vector<std::pair<std::string, std::string>> vecConfigs = vecMessagesOn(oSub, "tank_a_3/config");
    ASSERT_FALSE(vecConfigs.empty());
    EXPECT_NE(vecConfigs.back().second.find("\"unique_id\": \"gw-test_tank_a_3\""), std::string::npos)
        << vecConfigs.back().second;

    const std::string strFleetOut = m_oDir.sFile("fleet.out");
    const std::string strFleetErr = m_oDir.sFile("fleet.err");
    const int iFleet = amtest::iRunProgram({amtest::sBinPath("alarmctl"), "fleet", "--wait", "0.3", "--topic", "test"},
                                           vecDaemonEnv({}), strFleetOut, strFleetErr);
    EXPECT_TRUE(WIFEXITED(iFleet) && WEXITSTATUS(iFleet) == 1) << amtest::sReadFile(strFleetErr);
    const std::vector<std::string> vecFleet = amtest::vecLines(amtest::sReadFile(strFleetOut));
    ASSERT_EQ(vecFleet.size(), 5u) << amtest::sReadFile(strFleetOut);
    EXPECT_EQ(vecFleet[2].compare(0, 28, "gw      active  Tank A  1 of"), 0) << vecFleet[2];
    EXPECT_EQ(vecFleet[3].compare(0, 28, "gw      active  tank_a  1 of"), 0) << vecFleet[3];
    EXPECT_EQ(vecFleet[4], "1 device (1 online, 0 offline), 2 active alarms");

    vWriteConfig({"", m_strDoor, strTank_a}, strKeys);
    ASSERT_EQ(kill(m_poDaemon->iPid(), SIGHUP), 0);
    ASSERT_TRUE(bWaitLog("reload: alarms added 0, removed 1")) << sLog();
    ASSERT_TRUE(oSub.bWaitFor("alarm/tank_a_3/state", 2)) << oSub.sOutput();  // its clearing
    ASSERT_TRUE(oSub.bWaitFor("gw-test/tank_a_3/config", 2)) << oSub.sOutput();
    ASSERT_TRUE(oSub.bWaitFor(strState + "tank_a/state {\"alarm\": \"tank_a\"")) << oSub.sOutput();
    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    EXPECT_EQ(fnRetained("after-reload"),
              (std::vector<std::string>{"homeassistant/binary_sensor/gw-test/door/config \"name\": \"Door\"",
                                        "homeassistant/binary_sensor/gw-test/tank_a/config \"name\": \"tank_a\"",
                                        strState + "door/state \"alarm\": \"Door\"",
                                        strState + "tank_a/state \"alarm\": \"tank_a\""}));
}

// A topic prefix with a wildcard names no topic a message can be published
// to: the daemon says so in its log, leaves MQTT off without a connection
// attempt, and sends its SMS; alarmctl check names the key.
TEST_F(MqttDaemon, WildcardTopicLeavesMqttOff)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    for (const char* pcTopic : {"site/+/gw", "site/#"}) {
        SCOPED_TRACE(pcTopic);
        ASSERT_NO_FATAL_FAILURE(vStartService());
        vWriteConfig({m_strDoor}, "mqtt_host=127.0.0.1\nmqtt_port=" + std::to_string(oBroker.iPort()) +
                                      "\nmqtt_topic=" + pcTopic + "\nmqtt_client_id=gw-wild\n");
        ASSERT_NO_FATAL_FAILURE(vStartDaemon());
        ASSERT_NO_FATAL_FAILURE(vDoorChanges(1, 1));
        ASSERT_NO_FATAL_FAILURE(vStopDaemon());
        const std::string strLog = sLog();
        EXPECT_EQ(uLinesWith(strLog, std::string("mqtt: mqtt_topic: \"") + pcTopic +
                                         "\" holds a wildcard (+ or #), which no topic a message is published to "
                                         "may hold"),
                  1u)
            << strLog;
        EXPECT_EQ(uLinesWith(strLog, "mqtt: settings refused, nothing is published"), 1u) << strLog;
        EXPECT_EQ(uLinesWith(strLog, "mqtt: publishing to"), 0u) << strLog;
        EXPECT_EQ(uLinesWith(strLog, "last will"), 0u) << strLog;
        EXPECT_EQ(oBroker.sLog().find("gw-wild"), std::string::npos) << oBroker.sLog();

        const int iCheck = amtest::iRunProgram({amtest::sBinPath("alarmctl"), "check", "--quiet"}, vecDaemonEnv({}),
                                               m_oDir.sFile("check.out"), m_oDir.sFile("check.err"));
        EXPECT_TRUE(WIFEXITED(iCheck) && WEXITSTATUS(iCheck) == 1) << amtest::sReadFile(m_oDir.sFile("check.out"));
        EXPECT_EQ(amtest::sReadFile(m_oDir.sFile("check.out")),
                  std::string("mqtt_topic line 6: WARNING mqtt: \"") + pcTopic +
                      "\" holds a wildcard (+ or #), which no topic a message is published to may hold, nothing is "
                      "published over MQTT\n");
        vShutdown();
    }
}

// alarmctl test --send: the test send is one event of kind "test", from a
// client of its own that leaves the device's status alone.
TEST_F(MqttDaemon, AlarmctlTestSendIsATestEvent)
{
    MqttBroker oBroker;
    ASSERT_NO_FATAL_FAILURE(vStartBroker(oBroker));
    MqttSubscriber oSub(oBroker, {std::string(kPrefix) + "/#"}, "watch");
    ASSERT_NO_FATAL_FAILURE(vReady(oSub, oBroker));
    ASSERT_NO_FATAL_FAILURE(vStartService());
    vWriteConfig({m_strDoor}, sKeys(oBroker));
    ASSERT_NO_FATAL_FAILURE(vSet({"2=4"}));
    const int iStatus = amtest::iRunProgram({amtest::sBinPath("alarmctl"), "test", "Door", "--send"},
                                            vecDaemonEnv({}), m_oDir.sFile("ctl.out"), m_oDir.sFile("ctl.err"));
    const std::vector<std::string> vecOut = amtest::vecLines(amtest::sReadFile(m_oDir.sFile("ctl.out")));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << amtest::sReadFile(m_oDir.sFile("ctl.err"));
    ASSERT_FALSE(vecOut.empty());
    EXPECT_EQ(vecOut.back(), std::string("mqtt: published to ") + kPrefix + "/events");
    ASSERT_TRUE(oSub.bWaitFor("/events ")) << oSub.sOutput();
    EXPECT_EQ(vecOn(oSub, "/events"),
              std::vector<std::string>{sEvent("\"alarm\": \"Door\", \"kind\": \"test\", \"message\": \"Door 4\", "
                                              "\"count\": 0, \"max\": 0, \"time\": T, \"registers\": {\"2\": 4}")});
    EXPECT_EQ(vecOn(oSub, "/status"), std::vector<std::string>{});
    EXPECT_EQ(vecSent(), std::vector<std::string>{"AT+ALARMSMS 5550002 Door 4"});
}

}  // namespace
