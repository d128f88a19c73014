// A Modbus field source through its interface: it declares its registers
// on the table, and its state follows its polls (here a device that
// refuses every connection) together with its status register.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CModbusSource.h"
#include "CRegisterTable.h"
#include "modbus_map.h"

namespace {

// A loopback port that refuses connections while this object lives: bound,
// never listening.
class CRefusingPort {
public:
    CRefusingPort()
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in stAddr {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(stAddr);
        if (m_iFd >= 0 && bind(m_iFd, reinterpret_cast<struct sockaddr*>(&stAddr), sizeof(stAddr)) == 0 &&
            getsockname(m_iFd, reinterpret_cast<struct sockaddr*>(&stAddr), &uLen) == 0) {
            m_iPort = ntohs(stAddr.sin_port);
        }
    }
    ~CRefusingPort()
    {
        if (m_iFd >= 0) {
            close(m_iFd);
        }
    }
    int m_iFd = -1;
    int m_iPort = 0;
};

TEST(RmsdFieldSource, StateFollowsThePollsAndTheStatusRegister)
{
    CRefusingPort oPort;
    ASSERT_NE(oPort.m_iPort, 0);
    const std::string strSource = "tcp://127.0.0.1:" + std::to_string(oPort.m_iPort);
    _SModbusMap stMap = stParseMap(strSource + " 1 holding 0 2 100 10 200\n");
    ASSERT_TRUE(stMap.vecErrors.empty());
    CRmsInbox oInbox;
    ASSERT_TRUE(oInbox.bOpen());
    _SModbusTiming stTiming;
    stTiming.uTimeoutMs = 100;
    stTiming.uTcpBackoffMaxMs = 20;
    std::unique_ptr<CFieldSource> poSource(new CModbusSource(0, stMap.vecBlocks, stTiming, oInbox));
    EXPECT_EQ(poSource->sName(), strSource);
    EXPECT_EQ(poSource->eState(), EFieldNotPolled);

    CRegisterTable oTable;
    poSource->vDeclare(oTable);
    uint16_t usRefused = 0;
    velmora::rms::ERmsRefusal eWhy = velmora::rms::ERefusedPolled;
    EXPECT_FALSE(oTable.bClientWrite({{101, 1}}, EOriginUnixClient, usRefused, eWhy));
    EXPECT_FALSE(oTable.bClientWrite({{200, 1}}, EOriginUnixClient, usRefused, eWhy));
    EXPECT_TRUE(oTable.bClientWrite({{102, 1}}, EOriginUnixClient, usRefused, eWhy));

    // Batches go to the table as the service's loop would apply them,
    // until the source is declared not answering (three refused connections).
    poSource->vStart();
    bool bSettled = false;
    const int64_t llGiveUpMs = velmora::rms::llNowMs() + 20000;
    while (!bSettled && velmora::rms::llNowMs() < llGiveUpMs) {
        struct pollfd stPoll = {oInbox.iFd(), POLLIN, 0};
        if (poll(&stPoll, 1, 1000) <= 0) {
            continue;
        }
        for (const _SRmsBatch& stBatch : oInbox.vecTake()) {
            oTable.vApplyBatch(stBatch);
            bSettled = bSettled || stBatch.bSettled;
        }
    }
    ASSERT_TRUE(bSettled) << "the source never settled";
    EXPECT_EQ(poSource->eState(), EFieldNotAnswering);
    EXPECT_EQ(oTable.usValue(200), EFieldNotAnswering);
    EXPECT_TRUE(oTable.bKnownOrSettled(100));
    poSource->vStop();
    EXPECT_EQ(poSource->eState(), EFieldNotAnswering);
}

}  // namespace
