// The MQTT pieces without a broker: the slug of a name, the event and state
// JSON, the settings reader's defaults and values, and the outbox's bound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CMqttChannel.h"
#include "CMqttOutbox.h"
#include "MqttJson.h"
#include "MqttSettings.h"
#include "TestSupport.h"
#include "config_api.h"

using namespace velmora::alarm_manager;
using namespace std::string_literals;  // "...\0..."s keeps a NUL byte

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
        {"K\xfchlraum", "k_hlraum"},      // a byte that is not UTF-8
        {"\x1b[2J", "__2j"},
        {"", ""},
        // The ends of each kept range and the characters just outside them.
        {"a", "a"}, {"z", "z"}, {"A", "a"}, {"Z", "z"}, {"0", "0"}, {"9", "9"}, {"-", "-"}, {"_", "_"},
        {"`", "_"}, {"{", "_"}, {"@", "_"}, {"[", "_"}, {"/", "_"}, {":", "_"}, {",", "_"}, {".", "_"},
        {"^", "_"}, {"\x7f", "_"}, {"\x80", "_"}, {"\xff", "_"},
    };
    for (const auto& stCase : astCases) {
        EXPECT_EQ(strMqttSlug(stCase.pcName), stCase.pcSlug) << stCase.pcName;
    }
}

// Alarms whose names share a slug get topics of their own: the first in
// record order keeps the slug, each later one has its record number added,
// again while an alarm before it has the result.
TEST(MqttSlug, UniqueWithinAConfiguration)
{
    typedef std::map<unsigned int, std::string> Names;
    const struct {
        const char* pcName;
        Names mapNames;
        Names mapSlugs;
    } astCases[] = {
        {"distinct", {{1, "Door"}, {2, "Tank A"}}, {{1, "door"}, {2, "tank_a"}}},
        {"two share", {{1, "Tank A"}, {3, "tank_a"}}, {{1, "tank_a"}, {3, "tank_a_3"}}},
        {"three share", {{2, "TANK A"}, {5, "tank a"}, {9, "Tank-A"}, {12, "Tank A"}},
         {{2, "tank_a"}, {5, "tank_a_5"}, {9, "tank-a"}, {12, "tank_a_12"}}},
        {"a name is an earlier suffixed slug", {{1, "Tank A"}, {2, "tank_a"}, {7, "tank_a_2"}},
         {{1, "tank_a"}, {2, "tank_a_2"}, {7, "tank_a_2_7"}}},
        {"a suffixed slug is an earlier name's", {{1, "tank_a_3"}, {2, "Tank A"}, {3, "tank_a"}},
         {{1, "tank_a_3"}, {2, "tank_a"}, {3, "tank_a_3_3"}}},
        {"chains", {{1, "x"}, {2, "X"}, {3, "x_2"}, {4, "x_2_3"}, {5, "x"}},
         {{1, "x"}, {2, "x_2"}, {3, "x_2_3"}, {4, "x_2_3_4"}, {5, "x_5"}}},
        {"record numbers that read alike", {{1, "a"}, {2, "a_1"}, {3, "A_1"}, {12, "A"}},
         {{1, "a"}, {2, "a_1"}, {3, "a_1_3"}, {12, "a_12"}}},
        {"one name twice", {{4, "Pump"}, {6, "Pump"}}, {{4, "pump"}, {6, "pump_6"}}},
        {"none", {}, {}},
    };
    for (const auto& stCase : astCases) {
        EXPECT_EQ(mapMqttSlugs(stCase.mapNames), stCase.mapSlugs) << stCase.pcName;
    }
}

// On generated configurations of look-alike names: no two alarms share a
// slug, each starts with its name's slug and is that slug unless an earlier
// alarm's slug is it, and records added after the others move no slug.
TEST(MqttSlug, UniqueOnGeneratedConfigurations)
{
    static const char* const kParts[] = {"a", "A", "_", " ", "1", "2", "_1", "_2", "_12"};
    std::mt19937 oRandom(4711);
    for (int iRound = 0; iRound < 2000; ++iRound) {
        std::map<unsigned int, std::string> mapNames;
        const unsigned int uiAlarms = 1 + oRandom() % 8;
        for (unsigned int ui = 0; ui < uiAlarms; ++ui) {
            std::string strName;
            for (unsigned int uiPart = 1 + oRandom() % 3; uiPart > 0; --uiPart) {
                strName += kParts[oRandom() % (sizeof(kParts) / sizeof(kParts[0]))];
            }
            mapNames[1 + oRandom() % 14] = strName;
        }
        const std::map<unsigned int, std::string> mapSlugs = mapMqttSlugs(mapNames);
        ASSERT_EQ(mapSlugs.size(), mapNames.size());
        std::set<std::string> setSlugs;  // of the records so far
        for (const auto& oName : mapNames) {
            const std::string strBase = strMqttSlug(oName.second);
            const std::string& strSlug = mapSlugs.at(oName.first);
            SCOPED_TRACE(testing::PrintToString(mapNames));
            EXPECT_EQ(strSlug.compare(0, strBase.size(), strBase), 0) << strSlug;
            EXPECT_EQ(strSlug == strBase, setSlugs.count(strBase) == 0) << strSlug;
            EXPECT_TRUE(setSlugs.insert(strSlug).second) << strSlug;
        }
        std::map<unsigned int, std::string> mapMore = mapNames;
        for (unsigned int ui = 15 + oRandom() % 3; ui < 19; ++ui) {
            mapMore[ui] = std::string(kParts[oRandom() % 2]) + kParts[6 + oRandom() % 3];
        }
        const std::map<unsigned int, std::string> mapMoreSlugs = mapMqttSlugs(mapMore);
        for (const auto& oSlug : mapSlugs) {
            EXPECT_EQ(mapMoreSlugs.at(oSlug.first), oSlug.second) << testing::PrintToString(mapMore);
        }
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
    EXPECT_EQ(strDiscoveryJson("Hot \"Tank\"", "hot__tank_", "GW 7", "p/alarm/hot__tank_/state", "p/status"),
              "{\"name\": \"Hot \\\"Tank\\\"\", \"unique_id\": \"gw_7_hot__tank_\", \"object_id\": "
              "\"gw_7_hot__tank_\", \"state_topic\": \"p/alarm/hot__tank_/state\", \"value_template\": \"{{ 'ON' if "
              "value_json.active else 'OFF' }}\", \"json_attributes_topic\": \"p/alarm/hot__tank_/state\", "
              "\"availability_topic\": \"p/status\", \"payload_available\": \"online\", \"payload_not_available\": "
              "\"offline\", \"device_class\": \"problem\", \"device\": {\"identifiers\": [\"gw_7\"], \"name\": "
              "\"GW 7\", \"model\": \"alarm_manager\"}}");
}

// Hostile names, messages and conditions: every event, state and discovery
// config is one JSON document as Python's strict reader reads it, with each
// text as written where it is UTF-8 (control characters escaped) and U+FFFD
// for each ill-formed part where not.
TEST(MqttJson, HostileTextsGiveValidJson)
{
    const struct {
        const char* pcCase;
        std::string strText;
        std::string strRead;  // the text as Python's json.dumps writes what it read
    } astCases[] = {
        {"Latin-1 name", "K\xfchlraum", "\"K\\ufffdhlraum\""},
        {"Latin-1 message", "Temp \xfc" "ber 8\xb0" "C", "\"Temp \\ufffdber 8\\ufffdC\""},
        {"truncated", "ab\xe2\x82", "\"ab\\ufffd\""},
        {"overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80!", "\"\\ufffd\\ufffd\\ufffd\\ufffd!\""},
        {"ESC", "\x1b[2J", "\"\\u001b[2J\""},
        {"C1 CSI", "\xc2\x9b" "31m", "\"\\u009b31m\""},
        {"C1 byte", "\x9b" "31m", "\"\\ufffd31m\""},
        {"DEL", "a\x7f", "\"a\\u007f\""},
        {"controls", "\x01\t\n\x1f", "\"\\u0001\\t\\n\\u001f\""},
        {"quotes and backslashes", "Say \"hi\" \\", "\"Say \\\"hi\\\" \\\\\""},
        {"valid UTF-8", "K\xc3\xbchlraum \xe2\x82\xac \xf0\x9f\x94\xa5",
         "\"K\\u00fchlraum \\u20ac \\ud83d\\udd25\""},
    };
    std::vector<std::string> vecDocuments;  // each case's event, state and discovery config
    for (const auto& stCase : astCases) {
        SMqttEvent stEvent;
        stEvent.m_strAlarm = stCase.strText;
        stEvent.m_strMessage = stCase.strText;
        SMqttState stState;
        stState.m_strAlarm = stCase.strText;
        stState.m_strCondition = stCase.strText;
        vecDocuments.push_back(strEventJson(stEvent));
        vecDocuments.push_back(strStateJson(stState));
        vecDocuments.push_back(strDiscoveryJson(stCase.strText, strMqttSlug(stCase.strText), stCase.strText,
                                                "p/alarm/x/state", "p/status"));
    }
    for (const std::string& strDocument : vecDocuments) {
        EXPECT_EQ(std::find_if(strDocument.begin(), strDocument.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                  strDocument.end())
            << strDocument;
    }
    amtest::TempDir oDir;
    std::vector<std::string> vecRead;
    std::string strWhy;
    ASSERT_TRUE(amtest::bPythonReadsJson(vecDocuments, oDir.sPath(), vecRead, strWhy)) << strWhy;
    for (size_t i = 0; i < sizeof(astCases) / sizeof(astCases[0]); ++i) {
        SCOPED_TRACE(astCases[i].pcCase);
        const std::string& strRead = astCases[i].strRead;
        const std::string& strEvent = vecRead[3 * i];
        const std::string& strState = vecRead[3 * i + 1];
        const std::string& strConfig = vecRead[3 * i + 2];
        EXPECT_NE(strEvent.find("\"alarm\":" + strRead), std::string::npos) << strEvent;
        EXPECT_NE(strEvent.find("\"message\":" + strRead), std::string::npos) << strEvent;
        EXPECT_NE(strState.find("\"alarm\":" + strRead), std::string::npos) << strState;
        EXPECT_NE(strState.find("\"condition\":" + strRead), std::string::npos) << strState;
        EXPECT_NE(strConfig.find("\"model\":\"alarm_manager\",\"name\":" + strRead + "}"), std::string::npos)
            << strConfig;
        EXPECT_NE(strConfig.find("\"name\":" + strRead + ",\"object_id\":"), std::string::npos) << strConfig;
    }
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

// The topic prefix names the topics the daemon publishes to, which hold no
// wildcard; it and the client id are MQTT strings: UTF-8 without NUL, and
// (the broker refuses them) without control characters. A NUL byte in the
// file is seen, where a value read as a C string would end at it.
TEST(MqttSettings, TopicAndClientIdAreMqttStrings)
{
    const struct {
        const char* pcCase;
        std::string strKeys;
        std::string strProblem;  // empty: none
    } astCases[] = {
        {"plain", "mqtt_topic=site/gw-7\nmqtt_client_id=gw-7\n", ""},
        {"empty level", "mqtt_topic=site//gw\n", ""},
        {"dollar", "mqtt_topic=$site/gw\n", ""},
        {"UTF-8", "mqtt_topic=K\xc3\xbchlhaus/gw\nmqtt_client_id=K\xc3\xbchlhaus\n", ""},
        {"client id with wildcards", "mqtt_client_id=gw+#\n", ""},
        {"single-level wildcard", "mqtt_topic=site/+/gw\n",
         "mqtt_topic: \"site/+/gw\" holds a wildcard (+ or #), which no topic a message is published to may hold"},
        {"multi-level wildcard", "mqtt_topic=site/#\n",
         "mqtt_topic: \"site/#\" holds a wildcard (+ or #), which no topic a message is published to may hold"},
        {"plus inside a level", "mqtt_topic=gw+1\n",
         "mqtt_topic: \"gw+1\" holds a wildcard (+ or #), which no topic a message is published to may hold"},
        {"topic Latin-1", "mqtt_topic=K\xfchlhaus\n", "mqtt_topic: \"K\xfchlhaus\" is not UTF-8"},
        {"topic control", "mqtt_topic=gw\x1b[2J\n", "mqtt_topic: \"gw\x1b[2J\" holds a control character"},
        {"topic C1", "mqtt_topic=gw\xc2\x9b\n", "mqtt_topic: \"gw\xc2\x9b\" holds a control character"},
        {"topic NUL", "mqtt_topic=site\0/gw\n"s,
         "mqtt_topic: \"site\0/gw\" holds a NUL byte"s},
        {"client id Latin-1", "mqtt_client_id=gw\xfc\n", "mqtt_client_id: \"gw\xfc\" is not UTF-8"},
        {"client id control", "mqtt_client_id=gw\x7f\n", "mqtt_client_id: \"gw\x7f\" holds a control character"},
        {"client id NUL", "mqtt_client_id=g\0w\n"s,
         "mqtt_client_id: \"g\0w\" holds a NUL byte"s},
    };
    amtest::TempDir oDir;
    for (const auto& stCase : astCases) {
        SCOPED_TRACE(stCase.pcCase);
        const SMqttSettings stSettings = stSettingsOf(oDir, "mqtt_host=b\n" + stCase.strKeys);
        const std::vector<std::string> vecProblems = vecMqttProblems(stSettings, geteuid());
        EXPECT_EQ(vecProblems, stCase.strProblem.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{stCase.strProblem});
    }
    EXPECT_EQ(stSettingsOf(oDir, "mqtt_host=b\nmqtt_topic=site\0/gw\n"s).m_strTopic,
              "site\0/gw"s);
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
    const std::string strDoorConfig = strDiscoveryJson("Door", "door", "GW 7", "p/alarm/door/state", "p/status");
    const std::string strTankConfig =
        strDiscoveryJson("Tank 1", "tank_1", "GW 7", "p/alarm/tank_1/state", "p/status");
    for (const std::string strDevice : {"", "GW 7"}) {
        SCOPED_TRACE("device \"" + strDevice + "\"");
        const bool bDiscovery = !strDevice.empty();
        CMqttOutbox oBox(10);
        CMqttStateBook oBook(oBox, "p", strDevice);
        oBook.m_vSetAlarms({{1, "Door"}, {2, "Tank 1"}});
        SMqttState stDoor;
        stDoor.m_uiRecord = 1;
        stDoor.m_strAlarm = "Door";
        stDoor.m_strCondition = "{$2}";
        SMqttState stTank = stDoor;
        stTank.m_uiRecord = 2;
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
        oBook.m_vSetAlarms({{1, "Door"}});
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
            oBook.m_vSetAlarms({});
        }
        EXPECT_EQ(oBook.m_bUnchanged(stStep.m_uiIndex, stStep.m_stFields), stStep.m_bUnchanged);
    }
}

}  // namespace
