// alarmctl fleet against a real broker (mosquitto): two simulated devices
// whose retained status and alarm states are published by mosquitto_pub,
// one online with an active alarm, one offline with none; the text and
// JSON views and their exit statuses; a password and TLS with a client
// certificate; the refusals (no broker, wrong password, wrong CA, a password
// file others can read, bad usage); malformed states left out; and one real
// daemon publishing beside a simulated device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "MqttBroker.h"
#include "test_faults_rig.h"

using namespace amtest;

namespace {

const char* const kBoilerActive =
    "{\"alarm\": \"Boiler pressure\", \"condition\": \"{$40001} > 900\", \"active\": true, \"count\": 2, "
    "\"max\": 5, \"last_send\": \"2026-12-14T00:30:00Z\"}";
const char* const kDoorIdle =
    "{\"alarm\":\"Door\",\"condition\":\"{$40002}\",\"active\":false,\"count\":0,\"max\":0,\"last_send\":null}";
const char* const kPumpIdle =
    "{\"alarm\":\"Pump \\u00e9t\\u00e9\",\"condition\":\"{$40003} < 1\",\"active\":false,\"count\":3,\"max\":3,"
    "\"last_send\":\"2026-12-13T22:00:05Z\"}";

struct FleetResult {
    int iExit;
    std::string strOut;
    std::string strErr;
};

FleetResult stRunFleet(const MqttBroker& oBroker, const std::string& strConfig, const std::vector<std::string>& vecArgs)
{
    const std::string strConfigPath = oBroker.sDir() + "/alarm_manager.conf";
    vWriteFile(strConfigPath, strConfig);
    std::vector<std::string> vecArgv{sBinPath("alarmctl"), "fleet", "--wait", "0.3"};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    const std::string strOut = oBroker.sDir() + "/fleet.out";
    const std::string strErr = oBroker.sDir() + "/fleet.err";
    int iStatus = iRunProgram(vecArgv, {"ALARM_MANAGER_CONFIG=" + strConfigPath}, strOut, strErr);
    return {WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, sReadFile(strOut), sReadFile(strErr)};
}

// The configuration of a viewer of the broker on loopback port iPort.
std::string strPlainConfig(int iPort)
{
    return "mqtt_host=127.0.0.1\nmqtt_port=" + std::to_string(iPort) + "\nmqtt_topic=alarm_manager/viewer\n";
}

// gw-a online with Boiler pressure active and Door idle; gw-b offline with
// its pump's budget spent but no longer active.
void vPublishTwoDevices(const MqttBroker& oBroker)
{
    std::string strWhy;
    for (const auto& astMessage : std::vector<std::pair<std::string, std::string>>{
             {"alarm_manager/gw-a/status", "online"},
             {"alarm_manager/gw-a/alarm/boiler_pressure/state", kBoilerActive},
             {"alarm_manager/gw-a/alarm/door/state", kDoorIdle},
             {"alarm_manager/gw-b/status", "offline"},
             {"alarm_manager/gw-b/alarm/pump__t_/state", kPumpIdle},
             {"elsewhere/gw-c/status", "online"}}) {
        ASSERT_TRUE(oBroker.bPublish(astMessage.first, astMessage.second, true, strWhy)) << strWhy;
    }
}

const char* const kTwoDevicesText =
    "DEVICE  STATE    ALARM            SENT    LAST SEND             CONDITION\n"
    "gw-a    online\n"
    "gw-a    active   Boiler pressure  2 of 5  2026-12-14T00:30:00Z  {$40001} > 900\n"
    "gw-b    offline\n"
    "2 devices (1 online, 1 offline), 1 active alarm\n";

const char* const kTwoDevicesJson =
    "{\"version\":1,\"broker\":{\"host\":\"127.0.0.1\",\"port\":PORT,\"tls\":false},\"parent\":\"alarm_manager\","
    "\"devices\":[{\"device\":\"gw-a\",\"status\":\"online\",\"alarms\":["
    "{\"slug\":\"boiler_pressure\",\"alarm\":\"Boiler pressure\",\"condition\":\"{$40001} > 900\",\"active\":true,"
    "\"count\":2,\"max\":5,\"last_send\":\"2026-12-14T00:30:00Z\"},"
    "{\"slug\":\"door\",\"alarm\":\"Door\",\"condition\":\"{$40002}\",\"active\":false,\"count\":0,\"max\":0,"
    "\"last_send\":null}]},"
    "{\"device\":\"gw-b\",\"status\":\"offline\",\"alarms\":["
    "{\"slug\":\"pump__t_\",\"alarm\":\"Pump \xc3\xa9t\xc3\xa9\",\"condition\":\"{$40003} < 1\",\"active\":false,"
    "\"count\":3,\"max\":3,\"last_send\":\"2026-12-13T22:00:05Z\"}]}],\"active_alarms\":1,\"skipped\":0}\n";

std::string strWithPort(std::string strText, int iPort)
{
    strText.replace(strText.find("PORT"), 4, std::to_string(iPort));
    return strText;
}

// The text view from the configuration's broker, the JSON view from the
// options alone, and exit 0 once the active alarm has cleared.
TEST(AlarmctlFleet, TwoDevicesInTextAndJsonAndTheExitFollowsTheActiveAlarms)
{
    MqttBroker oBroker;
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    vPublishTwoDevices(oBroker);

    FleetResult stText = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {});
    EXPECT_EQ(1, stText.iExit) << stText.strErr;
    EXPECT_EQ(kTwoDevicesText, stText.strOut);
    EXPECT_EQ("", stText.strErr);

    FleetResult stJson = stRunFleet(oBroker, "", {"--json", "--host", "127.0.0.1", "--port",
                                                  std::to_string(oBroker.iPort()), "--topic", "alarm_manager"});
    EXPECT_EQ(1, stJson.iExit) << stJson.strErr;
    EXPECT_EQ(strWithPort(kTwoDevicesJson, oBroker.iPort()), stJson.strOut);

    std::string strCleared = kBoilerActive;
    strCleared.replace(strCleared.find("true"), 4, "false");
    ASSERT_TRUE(oBroker.bPublish("alarm_manager/gw-a/alarm/boiler_pressure/state", strCleared, true, strWhy)) << strWhy;
    FleetResult stClear = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {});
    EXPECT_EQ(0, stClear.iExit) << stClear.strErr;
    EXPECT_EQ("DEVICE  STATE    ALARM  SENT  LAST SEND  CONDITION\ngw-a    online\ngw-b    offline\n"
              "2 devices (1 online, 1 offline), 0 active alarms\n",
              stClear.strOut);

    FleetResult stOther = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {"--topic", "nowhere"});
    EXPECT_EQ(0, stOther.iExit) << stOther.strErr;
    EXPECT_EQ("no device under nowhere/+/status at 127.0.0.1:" + std::to_string(oBroker.iPort()) + "\n",
              stOther.strOut);
}

// A broker that wants a password over TLS with a client certificate: the
// configuration's keys reach it, the password never shows; the wrong
// password, the wrong CA, a password file others can read and one named
// through a symbolic link give exit 2 with the reason.
TEST(AlarmctlFleet, PasswordAndTlsWithClientCertificate)
{
    MqttBrokerOptions stOptions;
    stOptions.strUser = "fleet";
    stOptions.strPassword = "pa55-word";
    stOptions.bTls = true;
    stOptions.bClientCert = true;
    MqttBroker oBroker(stOptions);
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    vPublishTwoDevices(oBroker);
    const std::string strOtherCa = oBroker.sOtherCaFile(strWhy);
    ASSERT_FALSE(strOtherCa.empty()) << strWhy;

    const std::string strGood = oBroker.sPasswordFile("good.pw", "pa55-word");
    const std::string strWrong = oBroker.sPasswordFile("wrong.pw", "not-it");
    const std::string strOpen = oBroker.sPasswordFile("open.pw", "pa55-word");
    chmod(strOpen.c_str(), 0644);
    const std::string strLink = oBroker.sDir() + "/link.pw";
    ASSERT_EQ(symlink(strGood.c_str(), strLink.c_str()), 0);
    auto strConfig = [&](const std::string& strPasswordFile, const std::string& strCa) {
        return "mqtt_host=localhost\nmqtt_port=" + std::to_string(oBroker.iPort()) + "\nmqtt_tls_ca=" + strCa +
               "\nmqtt_tls_cert=" + oBroker.sClientCertFile() + "\nmqtt_tls_key=" + oBroker.sClientKeyFile() +
               "\nmqtt_username=fleet\nmqtt_password_file=" + strPasswordFile + "\n";
    };
    struct {
        const char* pcName;
        std::string strConfig;
        int iExit;
        std::string strErr;  // a part of standard error
    } astCases[] = {
        {"good", strConfig(strGood, oBroker.sCaFile()), 1, ""},
        {"wrong password", strConfig(strWrong, oBroker.sCaFile()), 2, "refused the connection"},
        {"wrong CA", strConfig(strGood, strOtherCa), 2, "not reached"},
        {"open password file", strConfig(strOpen, oBroker.sCaFile()), 2, "readable or writable by group or others"},
        {"password file a symlink", strConfig(strLink, oBroker.sCaFile()), 2,
         "alarmctl: mqtt_password_file: " + strLink + ": is a symbolic link (not followed: name the file itself)\n"},
    };
    for (const auto& stCase : astCases) {
        FleetResult stResult = stRunFleet(oBroker, stCase.strConfig, {});
        EXPECT_EQ(stCase.iExit, stResult.iExit) << stCase.pcName << ": " << stResult.strErr;
        EXPECT_NE(std::string::npos, stResult.strErr.find(stCase.strErr)) << stCase.pcName << ": " << stResult.strErr;
        EXPECT_EQ(std::string::npos, (stResult.strOut + stResult.strErr).find("pa55")) << stCase.pcName;
        if (stCase.iExit == 1) {
            EXPECT_EQ(kTwoDevicesText, stResult.strOut) << stCase.pcName;
        }
    }
}

// Exit 2 with a clear line: no broker listening (with TLS too, at once),
// no broker configured, a TLS file missing, and bad usage. The port where
// nothing listens stays held, so that no broker of a test running beside
// can answer on it.
TEST(AlarmctlFleet, UnreachableBrokerAndBadUsageExitTwo)
{
    MqttBrokerOptions stTls;
    stTls.bTls = true;
    MqttBroker oBroker(stTls);
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    PortHold oNobody;
    ASSERT_TRUE(oNobody.bHold());
    const std::string strConfig = strPlainConfig(oNobody.iPort());
    const std::string strRefused = "alarmctl: broker 127.0.0.1:" + std::to_string(oNobody.iPort());
    struct {
        const char* pcName;
        std::string strConfig;
        std::vector<std::string> vecArgs;
        std::string strErr;
    } astCases[] = {
        {"nothing listening", strConfig, {}, strRefused + ": not reached: Connection refused"},
        {"nothing listening, TLS", strConfig + "mqtt_tls_ca=" + oBroker.sCaFile() + "\n", {},
         strRefused + " (TLS): not reached: Connection refused"},
        {"CA file missing", strConfig, {"--tls-ca", oBroker.sDir() + "/none.crt"}, "none.crt: No such file"},
        {"no host", "mqtt_topic=a/b\n", {}, "no broker: mqtt_host is not set"},
        {"bad wait", strConfig, {"--wait", "soon"}, "--wait: \"soon\" is no number of seconds"},
        {"zero wait", strConfig, {"--wait", "0"}, "--wait: \"0\" is no number of seconds"},
        {"bad port", strConfig, {"--port", "70000"}, "port \"70000\" is no port number"},
        {"missing value", strConfig, {"--host"}, "--host needs a value"},
        {"unknown", strConfig, {"--all"}, "unknown argument '--all'"},
        {"wildcard topic", strConfig, {"--topic", "a/#"}, "holds a wildcard"},
        {"key without cert", strConfig + "mqtt_tls_key=/x.key\n", {}, "mqtt_tls_key: set without mqtt_tls_cert"},
    };
    for (const auto& stCase : astCases) {
        FleetResult stResult = stRunFleet(oBroker, stCase.strConfig, stCase.vecArgs);
        EXPECT_EQ(2, stResult.iExit) << stCase.pcName;
        EXPECT_NE(std::string::npos, stResult.strErr.find(stCase.strErr)) << stCase.pcName << ": " << stResult.strErr;
        EXPECT_EQ("", stResult.strOut) << stCase.pcName;
    }
}

// Messages that keep coming until the time cap (ten times --wait after the
// subscriptions, 3 s here) end the collection with the view of what came,
// a note on standard error that it may lack devices and alarms, and exit
// 2 whatever the alarms: a view cut short is never taken for the whole
// fleet. A device publishes a state every 20 ms, far inside the 0.3 s of
// quiet that would end the collection; once it stops, the next collection
// ends quietly.
TEST(AlarmctlFleet, MessagesStillComingAtTheTimeCapGiveANoteAndExitTwo)
{
    MqttBroker oBroker;
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    vPublishTwoDevices(oBroker);
    std::vector<std::string> vecPub{"/usr/bin/mosquitto_pub"};
    const std::vector<std::string> vecClient = oBroker.vecClientArgs();
    vecPub.insert(vecPub.end(), vecClient.begin(), vecClient.end());
    vecPub.insert(vecPub.end(), {"-t", "alarm_manager/gw-busy/alarm/door/state", "-l"});  // a message per line
    ChildProcess oPublisher;
    ASSERT_TRUE(oPublisher.bStart(vecPub, {}, oBroker.sDir() + "/pub.out", oBroker.sDir() + "/pub.err", true));
    std::atomic<bool> bPublishing{true};
    std::thread oFeeder([&] {
        while (bPublishing && oPublisher.bWriteStdin(std::string(kDoorIdle) + "\n")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the device's pace
        }
    });
    const FleetResult stBusy = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {});
    bPublishing = false;
    oFeeder.join();
    oPublisher.vCloseStdin();
    int iStatus = 0;
    EXPECT_TRUE(oPublisher.bWait(10000, iStatus));

    EXPECT_EQ(2, stBusy.iExit) << stBusy.strErr;
    EXPECT_EQ("DEVICE   STATE    ALARM            SENT    LAST SEND             CONDITION\n"
              "gw-a     online\n"
              "gw-a     active   Boiler pressure  2 of 5  2026-12-14T00:30:00Z  {$40001} > 900\n"
              "gw-b     offline\n"
              "gw-busy  unknown\n"
              "3 devices (1 online, 1 offline), 1 active alarm\n",
              stBusy.strOut);
    const std::vector<std::string> vecErr = vecLines(stBusy.strErr);
    ASSERT_EQ(1u, vecErr.size()) << stBusy.strErr;
    EXPECT_EQ(0u, vecErr[0].find("alarmctl: broker 127.0.0.1:" + std::to_string(oBroker.iPort()) +
                                 ": messages were still coming after 3 s (ten times --wait), "))
        << vecErr[0];
    EXPECT_NE(std::string::npos, vecErr[0].find(" taken: the view above may lack devices and alarms; give a longer "
                                                "--wait (the broker's settings for a large fleet: alarmctl(8))"))
        << vecErr[0];

    const FleetResult stQuiet = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {});
    EXPECT_EQ(1, stQuiet.iExit) << stQuiet.strErr;
    EXPECT_EQ(kTwoDevicesText, stQuiet.strOut);
    EXPECT_EQ("", stQuiet.strErr);
}

// Malformed states and statuses are left out, each with a note naming its
// topic; the good ones around them still count.
TEST(AlarmctlFleet, MalformedMessagesAreLeftOutWithANote)
{
    MqttBroker oBroker;
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    vPublishTwoDevices(oBroker);
    const std::vector<std::pair<std::string, std::string>> vecBad = {
        {"cut", "{\"alarm\":\"X\","},
        {"array", "[1,2]"},
        {"trailing", std::string(kDoorIdle) + "x"},
        {"count_text", "{\"alarm\":\"X\",\"condition\":\"c\",\"active\":true,\"count\":\"2\",\"max\":5,\"last_send\":null}"},
        {"count_negative", "{\"alarm\":\"X\",\"condition\":\"c\",\"active\":true,\"count\":-1,\"max\":5,\"last_send\":null}"},
        {"count_fraction", "{\"alarm\":\"X\",\"condition\":\"c\",\"active\":true,\"count\":1.5,\"max\":5,\"last_send\":null}"},
        {"active_text", "{\"alarm\":\"X\",\"condition\":\"c\",\"active\":\"yes\",\"count\":1,\"max\":5,\"last_send\":null}"},
        {"no_name", "{\"condition\":\"c\",\"active\":true,\"count\":1,\"max\":5,\"last_send\":null}"},
        {"bad_time", "{\"alarm\":\"X\",\"condition\":\"c\",\"active\":true,\"count\":1,\"max\":5,\"last_send\":\"yesterday\"}"},
        {"lone_surrogate", "{\"alarm\":\"\\ud800\",\"condition\":\"c\",\"active\":true,\"count\":1,\"max\":5,\"last_send\":null}"},
        {"deep", std::string(40, '[')},
        {"control_char", "{\"alarm\":\"X\x01\",\"condition\":\"c\",\"active\":true,\"count\":1,\"max\":5,\"last_send\":null}"},
    };
    for (const auto& stBad : vecBad) {
        ASSERT_TRUE(oBroker.bPublish("alarm_manager/gw-a/alarm/" + stBad.first + "/state", stBad.second, true, strWhy))
            << strWhy;
    }
    ASSERT_TRUE(oBroker.bPublish("alarm_manager/gw-b/status", "maybe", true, strWhy)) << strWhy;

    FleetResult stResult = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {"--json"});
    EXPECT_EQ(1, stResult.iExit) << stResult.strErr;
    EXPECT_NE(std::string::npos, stResult.strOut.find(",\"active_alarms\":1,\"skipped\":13}")) << stResult.strOut;
    for (const auto& stBad : vecBad) {
        EXPECT_NE(std::string::npos,
                  stResult.strErr.find("alarmctl: alarm_manager/gw-a/alarm/" + stBad.first + "/state: message left out"))
            << stBad.first << ": " << stResult.strErr;
    }
    EXPECT_NE(std::string::npos, stResult.strErr.find("status \"maybe\" is neither online nor offline"));
    EXPECT_EQ(13u, vecLines(stResult.strErr).size()) << stResult.strErr;
}

// What a broker hands over is data, never terminal control. Retained names
// and conditions that would clear the screen, forge a "good online" row or
// erase the row above, C1 controls (as JSON escapes and as raw UTF-8), DEL,
// and bytes that are not UTF-8: the table and the notes hold no control
// character and show each escaped, one row per alarm; --json escapes the
// controls and replaces what is not UTF-8, so Python's strict reader reads it.
TEST(AlarmctlFleet, HostileStatesAreShownAsText)
{
    MqttBroker oBroker;
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    auto strState = [](const std::string& strName, const std::string& strCondition) {
        return "{\"alarm\":\"" + strName + "\",\"condition\":\"" + strCondition +
               "\",\"active\":true,\"count\":1,\"max\":2,\"last_send\":null}";
    };
    for (const auto& astMessage : std::vector<std::pair<std::string, std::string>>{
             {"alarm_manager/gw-a/status", "online"},
             {"alarm_manager/gw-a/alarm/a1/state", strState("\\u001b[2J\\u001b[HBoiler", "{$1}>1")},
             {"alarm_manager/gw-a/alarm/a2/state", strState("Pump\\r\\u001b[2Kgw-good  online", "{$2}>1")},
             {"alarm_manager/gw-a/alarm/a3/state", strState("Fan\\u001b[1A\\u001b[2K", "{$3}>1\\u0007")},
             {"alarm_manager/gw-a/alarm/a4/state", strState("\xc2\x9b" "31mCSI \\u009b31m", "{$4}>1")},
             {"alarm_manager/gw-a/alarm/a5/state", strState("K\xfchlraum", "{$5}>1\x7f")},
             {"alarm_manager/gw-b/status", "\x1b[2Jonline"}}) {
        ASSERT_TRUE(oBroker.bPublish(astMessage.first, astMessage.second, true, strWhy)) << strWhy;
    }

    FleetResult stText = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {});
    EXPECT_EQ(1, stText.iExit) << stText.strErr;
    EXPECT_TRUE(bTerminalSafe(stText.strOut, oBroker.sDir(), strWhy)) << strWhy;
    EXPECT_TRUE(bTerminalSafe(stText.strErr, oBroker.sDir(), strWhy)) << strWhy;
    const std::vector<std::string> vecRows = vecLines(stText.strOut);
    ASSERT_EQ(8u, vecRows.size()) << stText.strOut;
    for (const char* pcShown : {"\\x1b[2J\\x1b[HBoiler", "Pump\\r\\x1b[2Kgw-good  online", "Fan\\x1b[1A\\x1b[2K",
                                "{$3}>1\\x07", "\\xc2\\x9b31mCSI \\xc2\\x9b31m", "K\\xfchlraum", "{$5}>1\\x7f"}) {
        EXPECT_NE(std::string::npos, stText.strOut.find(pcShown)) << pcShown << "\n" << stText.strOut;
    }
    EXPECT_EQ("1 device (1 online, 0 offline), 5 active alarms", vecRows[7]);
    EXPECT_EQ("alarmctl: alarm_manager/gw-b/status: message left out: status \"\\x1b[2Jonline\" is neither online "
              "nor offline\n",
              stText.strErr);

    FleetResult stJson = stRunFleet(oBroker, strPlainConfig(oBroker.iPort()), {"--json"});
    EXPECT_EQ(1, stJson.iExit) << stJson.strErr;
    std::vector<std::string> vecRead;
    ASSERT_TRUE(bPythonReadsJson({stJson.strOut}, oBroker.sDir(), vecRead, strWhy)) << strWhy << stJson.strOut;
    for (const char* pcRead :
         {"\"alarm\":\"\\u001b[2J\\u001b[HBoiler\"", "\"alarm\":\"Pump\\r\\u001b[2Kgw-good  online\"",
          "\"condition\":\"{$3}>1\\u0007\"", "\"alarm\":\"\\u009b31mCSI \\u009b31m\"", "\"alarm\":\"K\\ufffdhlraum\"",
          "\"condition\":\"{$5}>1\\u007f\""}) {
        EXPECT_NE(std::string::npos, vecRead[0].find(pcRead)) << pcRead << "\n" << vecRead[0];
    }
    EXPECT_EQ(std::string::npos, stJson.strOut.find('\x1b'));
}

}  // namespace

namespace {

// One real daemon publishing beside a simulated device: its alarm shows as
// active while the condition holds, the fleet goes back to exit 0 when it
// clears, and the daemon's clean stop leaves it offline.
class FleetWithDaemon : public amfault::FaultRig {};

TEST_F(FleetWithDaemon, ARealDaemonBesideASimulatedDevice)
{
    MqttBroker oBroker;
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    ASSERT_TRUE(oBroker.bPublish("alarm_manager/gw-sim/status", "offline", true, strWhy)) << strWhy;
    ASSERT_TRUE(oBroker.bPublish("alarm_manager/gw-sim/alarm/door/state", kDoorIdle, true, strWhy)) << strWhy;
    MqttSubscriber oWatch(oBroker, {"alarm_manager/gw-real/#"}, "fleet-watch");
    ASSERT_TRUE(oWatch.bReady()) << oBroker.sLog();

    ASSERT_NO_FATAL_FAILURE(vStartService());
    ASSERT_NO_FATAL_FAILURE(vSet({"40001=100"}));
    const std::string strMqtt = strPlainConfig(oBroker.iPort());
    vWriteConfig({"Boiler;1;d;{$40001}>900;10;3;Boiler {$40001};5550100;0"},
                 "mqtt_host=127.0.0.1\nmqtt_port=" + std::to_string(oBroker.iPort()) +
                     "\nmqtt_topic=alarm_manager/gw-real\n");
    ASSERT_NO_FATAL_FAILURE(vStartDaemon());
    ASSERT_TRUE(oWatch.bWaitFor("alarm_manager/gw-real/status online")) << oWatch.sOutput() << sLog();
    ASSERT_NO_FATAL_FAILURE(vSet({"40001=950"}));
    ASSERT_TRUE(bWaitSent(1)) << sLog();
    ASSERT_TRUE(oWatch.bWaitFor("\"active\": true")) << oWatch.sOutput();

    FleetResult stActive = stRunFleet(oBroker, strMqtt, {});
    EXPECT_EQ(1, stActive.iExit) << stActive.strErr;
    const std::vector<std::string> vecLines = amtest::vecLines(stActive.strOut);
    ASSERT_EQ(5u, vecLines.size()) << stActive.strOut;
    EXPECT_EQ("gw-real  online", vecLines[1]);
    EXPECT_EQ(0u, vecLines[2].find("gw-real  active   Boiler  1 of 3  20")) << vecLines[2];
    EXPECT_EQ(vecLines[2].size() - 15, vecLines[2].find("Z  {$40001}>900")) << vecLines[2];
    EXPECT_EQ("gw-sim   offline", vecLines[3]);
    EXPECT_EQ("2 devices (1 online, 1 offline), 1 active alarm", vecLines[4]);

    ASSERT_NO_FATAL_FAILURE(vSet({"40001=100"}));
    ASSERT_TRUE(oWatch.bWaitFor("\"active\": false", 2)) << oWatch.sOutput();
    FleetResult stClear = stRunFleet(oBroker, strMqtt, {});
    EXPECT_EQ(0, stClear.iExit) << stClear.strOut << stClear.strErr;

    ASSERT_NO_FATAL_FAILURE(vStopDaemon());
    ASSERT_TRUE(oWatch.bWaitFor("alarm_manager/gw-real/status offline")) << oWatch.sOutput();
    FleetResult stStopped = stRunFleet(oBroker, strMqtt, {});
    EXPECT_EQ(0, stStopped.iExit) << stStopped.strErr;
    EXPECT_NE(std::string::npos, stStopped.strOut.find("gw-real  offline\n")) << stStopped.strOut;
    EXPECT_NE(std::string::npos, stStopped.strOut.find("2 devices (0 online, 2 offline), 0 active alarms"))
        << stStopped.strOut;
}

}  // namespace
