// The daemon publishing over MQTT to a real broker (mosquitto), watched by
// mosquitto_sub: the JSON of each event kind and the retained states, the
// broker down at the start and restarted mid-run, refused credentials and
// certificates, the last will, a reload that removes an alarm.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

std::string sEvent(const std::string& strBody)
{
    return std::string(kPrefix) + "/events {" + strBody + "}";
}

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

}  // namespace
