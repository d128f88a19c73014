// The MQTT pieces without a broker: the slug of a name, the event and state
// JSON, the settings reader's defaults and values, and the outbox's bound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CMqttChannel.h"
#include "CMqttOutbox.h"
#include "MqttJson.h"
#include "MqttSettings.h"
#include "TestSupport.h"
#include "config_api.h"

using namespace velmora::alarm_manager;

namespace {

TEST(MqttSlug, LowerCaseAndUnderscores)
{
    const struct {
        const char* pcName;
        const char* pcSlug;
    } astCases[] = {
        {"Door", "door"},
        {"Hot Tank", "hot_tank"},
        {"Pump-2_A", "pump-2_a"},
        {"a/b+c#d", "a_b_c_d"},           // no topic level, no wildcard
        {"Kessel \xc3\xbc" "ber", "kessel___ber"},  // each byte of a multi-byte character
        {"", ""},
    };
    for (const auto& stCase : astCases) {
        EXPECT_EQ(strMqttSlug(stCase.pcName), stCase.pcSlug) << stCase.pcName;
    }
}

TEST(MqttJson, EventOfEachKind)
{
    SMqttEvent stEvent;
    stEvent.m_strAlarm = "Hot \"A\"";
    stEvent.m_strMessage = "line1\nline2\\ \x01 \xc3\xa9";
    stEvent.m_uiCount = 2;
    stEvent.m_uiMax = 3;
    stEvent.m_llTime = 1700000000;  // 2023-11-14T22:13:20Z
    stEvent.m_mapRegisters = {{40001, 950}, {2, 0}};
    const struct {
        EAlarmSendKind eKind;
        const char* pcKind;
    } astKinds[] = {{ESendAlarm, "alarm"},
                    {ESendRepeat, "repeat"},
                    {ESendChange, "change"},
                    {ESendRecovery, "recovery"},
                    {ESendTest, "test"}};
    for (const auto& stKind : astKinds) {
        stEvent.m_eKind = stKind.eKind;
        EXPECT_EQ(strEventJson(stEvent),
                  std::string("{\"alarm\": \"Hot \\\"A\\\"\", \"kind\": \"") + stKind.pcKind +
                      "\", \"message\": \"line1\\nline2\\\\ \\u0001 \xc3\xa9\", \"count\": 2, \"max\": 3, "
                      "\"time\": \"2023-11-14T22:13:20Z\", \"registers\": {\"2\": 0, \"40001\": 950}}");
    }
    stEvent.m_mapRegisters.clear();
    EXPECT_NE(strEventJson(stEvent).find("\"registers\": {}}"), std::string::npos);
}

TEST(MqttJson, State)
{
    SMqttState stState;
    stState.m_strAlarm = "Tank";
    stState.m_strCondition = "{$1}>5&&{$2}==\"x\"";
    EXPECT_EQ(strStateJson(stState), "{\"alarm\": \"Tank\", \"condition\": \"{$1}>5&&{$2}==\\\"x\\\"\", "
                                     "\"active\": false, \"count\": 0, \"max\": 0, \"last_send\": null}");
    stState.m_bActive = true;
    stState.m_uiCount = 1;
    stState.m_uiMax = 4;
    stState.m_ullLastSend = 4102444800ULL;  // after 2038
    EXPECT_EQ(strStateJson(stState), "{\"alarm\": \"Tank\", \"condition\": \"{$1}>5&&{$2}==\\\"x\\\"\", "
                                     "\"active\": true, \"count\": 1, \"max\": 4, \"last_send\": "
                                     "\"2100-01-01T00:00:00Z\"}");
}

// The discovery config names the alarm and the device as written (JSON
// escaped) and builds its ids from their slugs.
TEST(MqttJson, DiscoveryConfig)
{
    EXPECT_EQ(strDiscoveryJson("Hot \"Tank\"", "GW 7", "p/alarm/hot__tank_/state", "p/status"),
              "{\"name\": \"Hot \\\"Tank\\\"\", \"unique_id\": \"gw_7_hot__tank_\", \"object_id\": "
              "\"gw_7_hot__tank_\", \"state_topic\": \"p/alarm/hot__tank_/state\", \"value_template\": \"{{ 'ON' if "
              "value_json.active else 'OFF' }}\", \"json_attributes_topic\": \"p/alarm/hot__tank_/state\", "
              "\"availability_topic\": \"p/status\", \"payload_available\": \"online\", \"payload_not_available\": "
              "\"offline\", \"device_class\": \"problem\", \"device\": {\"identifiers\": [\"gw_7\"], \"name\": "
              "\"GW 7\", \"model\": \"alarm_manager\"}}");
}

// Reads the settings from a file holding strKeys.
SMqttSettings stSettingsOf(const amtest::TempDir& oDir, const std::string& strKeys)
{
    const std::string strFile = oDir.sFile("am.conf");
    amtest::vWriteFile(strFile, strKeys);
    setenv("ALARM_MANAGER_CONFIG", strFile.c_str(), 1);
    vReloadConfig();
    return stReadMqttSettings();
}

TEST(MqttSettings, DefaultsAndValues)
{
    amtest::TempDir oDir;
    char szHost[256] = {};
    ASSERT_EQ(gethostname(szHost, sizeof(szHost) - 1), 0);

    SMqttSettings stOff = stSettingsOf(oDir, "alarminfo=0\n");
    EXPECT_FALSE(stOff.m_bEnabled());

    SMqttSettings stPlain = stSettingsOf(oDir, "mqtt_host=broker\n");
    EXPECT_TRUE(stPlain.m_bEnabled());
    EXPECT_EQ(stPlain.m_uiPort, 1883u);
    EXPECT_EQ(stPlain.m_strTopic, std::string("alarm_manager/") + szHost);
    EXPECT_EQ(stPlain.m_strClientId, std::string("alarm_manager-") + szHost);
    EXPECT_EQ(stPlain.m_iQos, 1);
    EXPECT_EQ(stPlain.m_uiQueue, 1000u);
    EXPECT_FALSE(stPlain.m_bTls());
    EXPECT_FALSE(stPlain.m_bDiscovery());

    SMqttSettings stTls = stSettingsOf(oDir, "mqtt_host=broker\nmqtt_tls_ca=/ca.pem\n");
    EXPECT_TRUE(stTls.m_bTls());
    EXPECT_EQ(stTls.m_uiPort, 8883u);

    SMqttSettings stSet = stSettingsOf(oDir, "mqtt_host=b\nmqtt_port=1884\nmqtt_tls_ca=/ca\nmqtt_topic=site/gw7\n"
                                             "mqtt_client_id=gw7\nmqtt_qos=0\nmqtt_queue=20\nmqtt_username=u\n"
                                             "mqtt_password_file=/pw\nmqtt_discovery=homeassistant\n");
    EXPECT_EQ(stSet.m_uiPort, 1884u);
    EXPECT_EQ(stSet.m_strTopic, "site/gw7");
    EXPECT_EQ(stSet.m_strClientId, "gw7");
    EXPECT_EQ(stSet.m_iQos, 0);
    EXPECT_EQ(stSet.m_uiQueue, 20u);
    EXPECT_EQ(stSet.m_strUsername, "u");
    EXPECT_EQ(stSet.m_strPasswordFile, "/pw");
    EXPECT_TRUE(stSet.m_bDiscovery());

    // A refused value leaves the default, and the validator names it.
    SMqttSettings stBad = stSettingsOf(oDir, "mqtt_host=b\nmqtt_port=0\nmqtt_qos=2\nmqtt_queue=-1\n"
                                             "mqtt_discovery=HomeAssistant\n");
    EXPECT_EQ(stBad.m_uiPort, 1883u);
    EXPECT_EQ(stBad.m_iQos, 1);
    EXPECT_EQ(stBad.m_uiQueue, 1000u);
    EXPECT_FALSE(stBad.m_bDiscovery());
    EXPECT_EQ(vecMqttProblems(stBad, geteuid()).size(), 4u);
    unsetenv("ALARM_MANAGER_CONFIG");
    vReloadConfig();
}

TEST(MqttSettings, PasswordReadOnlyFromAnOwnerOnlyFile)
{
    amtest::TempDir oDir;
    SMqttSettings stSettings;
    stSettings.m_strHost = "b";
    stSettings.m_strUsername = "u";
    stSettings.m_strPasswordFile = oDir.sFile("pw");
    amtest::vWriteFile(stSettings.m_strPasswordFile, "s3cret word\r\nsecond line\n", 0600);
    std::string strPassword;
    std::string strError;
    EXPECT_TRUE(bReadMqttPassword(stSettings, geteuid(), strPassword, strError)) << strError;
    EXPECT_EQ(strPassword, "s3cret word");
    EXPECT_TRUE(vecMqttProblems(stSettings, geteuid()).empty());

    amtest::vWriteFile(stSettings.m_strPasswordFile, "s3cret word\n", 0640);
    strPassword.clear();
    EXPECT_FALSE(bReadMqttPassword(stSettings, geteuid(), strPassword, strError));
    EXPECT_EQ(strPassword, "");
    EXPECT_NE(strError.find("readable or writable by group or others"), std::string::npos) << strError;
    EXPECT_EQ(strError.find("s3cret"), std::string::npos);
    EXPECT_FALSE(bReadMqttPassword(stSettings, geteuid() + 1, strPassword, strError));
}

// The password file is judged by what is opened: a symbolic link is refused
// even when it points at an owner-only file of this user, by the check and
// by the reader, also when the name was checked as a regular file and then
// swapped for a link before the read.
TEST(MqttSettings, PasswordFileThatIsASymlinkIsNeverRead)
{
    amtest::TempDir oDir;
    const std::string strTarget = oDir.sFile("target.pw");
    amtest::vWriteFile(strTarget, "s3cret word\n", 0600);
    SMqttSettings stSettings;
    stSettings.m_strHost = "b";
    stSettings.m_strUsername = "u";
    stSettings.m_strPasswordFile = oDir.sFile("pw");
    const std::string strProblem = "mqtt_password_file: " + stSettings.m_strPasswordFile +
                                   ": is a symbolic link (not followed: name the file itself)";
    std::string strPassword;
    std::string strError;

    ASSERT_EQ(symlink(strTarget.c_str(), stSettings.m_strPasswordFile.c_str()), 0);
    EXPECT_EQ(vecMqttProblems(stSettings, geteuid()), std::vector<std::string>{strProblem});
    EXPECT_FALSE(bReadMqttPassword(stSettings, geteuid(), strPassword, strError));
    EXPECT_EQ("mqtt_password_file: " + strError, strProblem);
    EXPECT_EQ(strPassword, "");

    ASSERT_EQ(unlink(stSettings.m_strPasswordFile.c_str()), 0);
    amtest::vWriteFile(stSettings.m_strPasswordFile, "s3cret word\n", 0600);
    EXPECT_TRUE(vecMqttProblems(stSettings, geteuid()).empty());
    const std::string strSwap = oDir.sFile("swap");
    ASSERT_EQ(symlink(strTarget.c_str(), strSwap.c_str()), 0);
    ASSERT_EQ(rename(strSwap.c_str(), stSettings.m_strPasswordFile.c_str()), 0);
    EXPECT_FALSE(bReadMqttPassword(stSettings, geteuid(), strPassword, strError));
    EXPECT_EQ("mqtt_password_file: " + strError, strProblem);
    EXPECT_EQ(strPassword, "");
}

TEST(MqttOutbox, OldestEventsDroppedBeyondTheBoundAndCounted)
{
    CMqttOutbox oBox(3);
    int iWakes = 0;
    oBox.m_vSetWaker([&iWakes] { ++iWakes; });
    for (int i = 1; i <= 5; ++i) {
        oBox.m_vPostEvent("e" + std::to_string(i));
    }
    EXPECT_EQ(iWakes, 5);
    EXPECT_EQ(oBox.m_uEvents(), 3u);
    EXPECT_EQ(oBox.m_ullTakeDropped(), 2u);
    EXPECT_EQ(oBox.m_ullTakeDropped(), 0u);
    std::vector<std::string> vecTaken;
    std::string strEvent;
    while (oBox.m_bTakeEvent(strEvent)) {
        vecTaken.push_back(strEvent);
    }
    EXPECT_EQ(vecTaken, (std::vector<std::string>{"e3", "e4", "e5"}));
}

// An event taken out while the worker posts goes back in front when its
// publish fails; a post that fills the queue meanwhile never costs another
// event its place, the one put back is the oldest and is dropped.
TEST(MqttOutbox, EventPutBackKeepsOrderAndTheBound)
{
    CMqttOutbox oBox(2);
    oBox.m_vPostEvent("e1");
    oBox.m_vPostEvent("e2");
    std::string strEvent;
    ASSERT_TRUE(oBox.m_bTakeEvent(strEvent));
    EXPECT_EQ(strEvent, "e1");
    oBox.m_vPutBack(strEvent);  // room for it: back in front
    ASSERT_TRUE(oBox.m_bTakeEvent(strEvent));
    EXPECT_EQ(strEvent, "e1");
    oBox.m_vPostEvent("e3");  // the worker fills the queue while e1 is out
    oBox.m_vPutBack(strEvent);
    EXPECT_EQ(oBox.m_ullTakeDropped(), 1u);
    std::vector<std::string> vecTaken;
    while (oBox.m_bTakeEvent(strEvent)) {
        vecTaken.push_back(strEvent);
    }
    EXPECT_EQ(vecTaken, (std::vector<std::string>{"e2", "e3"}));
}

TEST(MqttOutbox, RetainedLatestPerTopicAllAfterReconnectClearedOnce)
{
    typedef std::vector<std::pair<std::string, std::string> > Taken;
    CMqttOutbox oBox(1);
    oBox.m_vPostRetained("a", "1");
    oBox.m_vPostRetained("a", "2");
    oBox.m_vPostRetained("b", "1");
    EXPECT_EQ(oBox.m_vecTakeRetained(false), (Taken{{"a", "2"}, {"b", "1"}}));
    EXPECT_EQ(oBox.m_vecTakeRetained(false), Taken{});
    oBox.m_vPostRetained("b", "");  // cleared
    EXPECT_EQ(oBox.m_vecTakeRetained(false), (Taken{{"b", ""}}));
    EXPECT_EQ(oBox.m_vecTakeRetained(true), (Taken{{"a", "2"}}));  // a reconnect
}

// The state book posts a state only when it differs from the last posted,
// and clears the topics of alarms that are gone; with a device, each
// alarm's discovery config goes with its state, posted once and cleared
// with it.
TEST(MqttStateBook, PostsChangesAndClearsRemoved)
{
    typedef std::vector<std::pair<std::string, std::string> > Taken;
    const std::string strDoorConfig = strDiscoveryJson("Door", "GW 7", "p/alarm/door/state", "p/status");
    const std::string strTankConfig = strDiscoveryJson("Tank 1", "GW 7", "p/alarm/tank_1/state", "p/status");
    for (const std::string strDevice : {"", "GW 7"}) {
        SCOPED_TRACE("device \"" + strDevice + "\"");
        const bool bDiscovery = !strDevice.empty();
        CMqttOutbox oBox(10);
        CMqttStateBook oBook(oBox, "p", strDevice);
        SMqttState stDoor;
        stDoor.m_strAlarm = "Door";
        stDoor.m_strCondition = "{$2}";
        SMqttState stTank = stDoor;
        stTank.m_strAlarm = "Tank 1";
        oBook.m_vNote(stDoor);
        oBook.m_vNote(stTank);
        Taken vecFirst = {{"p/alarm/door/state", strStateJson(stDoor)}, {"p/alarm/tank_1/state", strStateJson(stTank)}};
        if (bDiscovery) {
            vecFirst.insert(vecFirst.begin(), {{"homeassistant/binary_sensor/gw_7/door/config", strDoorConfig},
                                               {"homeassistant/binary_sensor/gw_7/tank_1/config", strTankConfig}});
        }
        EXPECT_EQ(oBox.m_vecTakeRetained(false), vecFirst);
        oBook.m_vNote(stDoor);
        EXPECT_EQ(oBox.m_vecTakeRetained(false), Taken{});
        stDoor.m_bActive = true;
        oBook.m_vNote(stDoor);
        EXPECT_EQ(oBox.m_vecTakeRetained(false), (Taken{{"p/alarm/door/state", strStateJson(stDoor)}}));
        oBook.m_vKeepOnly({"Door"});
        Taken vecCleared = {{"p/alarm/tank_1/state", ""}};
        if (bDiscovery) {
            vecCleared.insert(vecCleared.begin(), {"homeassistant/binary_sensor/gw_7/tank_1/config", ""});
        }
        EXPECT_EQ(oBox.m_vecTakeRetained(false), vecCleared);
        EXPECT_EQ(oBox.m_vecTakeRetained(true).size(), bDiscovery ? 2u : 1u);  // the door's, after a reconnect
    }
}

// The worker asks after every cycle whether an alarm's state moved; only a
// moved one is turned into JSON. A reload forgets what was seen, since a key
// may then name another alarm with the same figures.
TEST(MqttStateBook, UnchangedFieldsAreForgottenAtAReload)
{
    CMqttOutbox oBox(10);
    CMqttStateBook oBook(oBox, "p", "");
    SMqttStateFields stFields;
    SMqttStateFields stSent = stFields;
    stSent.m_uiCount = 1;
    stSent.m_ullLastSend = 1700000000;
    const struct {
        const char* m_pcStep;
        unsigned int m_uiIndex;
        SMqttStateFields m_stFields;
        bool m_bKeepOnlyFirst;
        bool m_bUnchanged;
    } astSteps[] = {
        {"first sight", 1, stFields, false, false},
        {"same again", 1, stFields, false, true},
        {"another key, same figures", 2, stFields, false, false},
        {"sent once", 1, stSent, false, false},
        {"still sent once", 1, stSent, false, true},
        {"back to the first figures", 1, stFields, false, false},
        {"after a reload", 1, stFields, true, false},
        {"and again", 1, stFields, false, true},
    };
    for (const auto& stStep : astSteps) {
        SCOPED_TRACE(stStep.m_pcStep);
        if (stStep.m_bKeepOnlyFirst) {
            oBook.m_vKeepOnly({});
        }
        EXPECT_EQ(oBook.m_bUnchanged(stStep.m_uiIndex, stStep.m_stFields), stStep.m_bUnchanged);
    }
}

}  // namespace
