// The broker fixture itself: a retained and a live message reach a
// subscriber over a plain listener, one with a password, one with TLS and
// a client certificate; the wrong password and the wrong CA are refused;
// a restart keeps the port.
#include <gtest/gtest.h>

#include "MqttBroker.h"

using namespace amtest;

namespace {

struct BrokerCase {
    const char* pcName;
    MqttBrokerOptions stOptions;
};

void PrintTo(const BrokerCase& stCase, std::ostream* poOut)
{
    *poOut << stCase.pcName;
}

class MqttBrokerRoundTrip : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(MqttBrokerRoundTrip, RetainedAndLiveMessagesArriveAcrossARestart)
{
    MqttBroker oBroker(GetParam().stOptions);
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    ASSERT_TRUE(oBroker.bPublish("fixture/dev1/status", "online", true, strWhy)) << strWhy;

    MqttSubscriber oSub(oBroker, {"fixture/#"}, "fixture-sub");
    ASSERT_TRUE(oSub.bReady()) << oBroker.sLog();
    ASSERT_TRUE(oSub.bWaitFor("fixture/dev1/status online")) << oSub.sOutput();
    ASSERT_TRUE(oBroker.bPublish("fixture/dev1/events", "{\"n\": 1}", false, strWhy)) << strWhy;
    ASSERT_TRUE(oSub.bWaitFor("fixture/dev1/events {\"n\": 1}")) << oSub.sOutput();

    const int iPort = oBroker.iPort();
    ASSERT_TRUE(oBroker.bRestart(strWhy)) << strWhy;
    EXPECT_EQ(iPort, oBroker.iPort());
    ASSERT_TRUE(oSub.bReady()) << oBroker.sLog();  // subscribed again by itself
    ASSERT_TRUE(oBroker.bPublish("fixture/dev1/events", "after", false, strWhy)) << strWhy;
    EXPECT_TRUE(oSub.bWaitFor("fixture/dev1/events after")) << oSub.sOutput();
}

MqttBrokerOptions stPassword()
{
    MqttBrokerOptions stOptions;
    stOptions.strUser = "gateway";
    stOptions.strPassword = "s3cret word";
    return stOptions;
}

MqttBrokerOptions stTls(bool bClientCert)
{
    MqttBrokerOptions stOptions;
    stOptions.bTls = true;
    stOptions.bClientCert = bClientCert;
    return stOptions;
}

INSTANTIATE_TEST_SUITE_P(Listeners, MqttBrokerRoundTrip,
                         ::testing::Values(BrokerCase{"Plain", MqttBrokerOptions()}, BrokerCase{"Password", stPassword()},
                                           BrokerCase{"Tls", stTls(false)}, BrokerCase{"TlsClientCert", stTls(true)}),
                         [](const ::testing::TestParamInfo<BrokerCase>& stInfo) { return stInfo.param.pcName; });

// The fixture's refusals are real: a wrong password and a CA that signed
// nothing of the broker's end the client with an error.
TEST(MqttBrokerRefusal, WrongPasswordAndWrongCaAreRefused)
{
    MqttBrokerOptions stOptions = stPassword();
    stOptions.bTls = true;
    MqttBroker oBroker(stOptions);
    std::string strWhy;
    ASSERT_TRUE(oBroker.bStart(strWhy)) << strWhy;
    ASSERT_TRUE(oBroker.bPublish("fixture/ok", "1", false, strWhy)) << strWhy;

    const std::string strOtherCa = oBroker.sOtherCaFile(strWhy);
    ASSERT_FALSE(strOtherCa.empty()) << strWhy;
    const std::vector<std::string> vecBase = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p",
                                              std::to_string(oBroker.iPort()), "-t", "fixture/x", "-m", "1"};
    struct {
        std::vector<std::string> vecExtra;
    } astCases[] = {
        {{"-u", "gateway", "-P", "wrong", "--cafile", oBroker.sCaFile()}},
        {{"-u", "gateway", "-P", "s3cret word", "--cafile", strOtherCa}},
    };
    for (const auto& stCase : astCases) {
        std::vector<std::string> vecArgv = vecBase;
        vecArgv.insert(vecArgv.end(), stCase.vecExtra.begin(), stCase.vecExtra.end());
        EXPECT_FALSE(bRunTool(vecArgv, oBroker.sDir(), strWhy)) << vecArgv.back();
    }
}

}  // namespace
