// The Modbus TCP server's access rules: the register ranges open to writes,
// the networks served (IPv4 and IPv6, an IPv4 peer mapped into IPv6 judged
// as IPv4) and whether a listening address stays on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "modbus_access.h"

namespace {

// Each case parses its text into a fresh table of all 65536 registers; a rejected text must name
// exactly the offending item, for example the empty item between the commas of "1,,2" gives "",
// while blanks around an item are allowed (" 0-0 ,\t65535") and blanks inside a range are not ("0
// - 9").
TEST(ModbusAccess, RegisterRanges)
{
    struct Case {
        const char* pcText;
        // The item the parser must report for rejected text; an empty string stands for an empty
        // item, not for acceptance.
        const char* pcBad;  // nullptr: accepted
        std::vector<uint32_t> vecOpen;  // registers open afterwards (only checked when accepted)
        std::vector<uint32_t> vecShut;
    } aCases[] = {
        {"40001-40100,40200", nullptr, {40001, 40050, 40100, 40200}, {40000, 40101, 40199, 40201, 0}},
        {"7", nullptr, {7}, {6, 8}},
        {" 0-0 ,\t65535", nullptr, {0, 65535}, {1, 65534}},
        {"0 - 9", "0 - 9", {}, {}},
        {"0-65535", nullptr, {0, 32768, 65535}, {}},
        {"5-5,5,3-9", nullptr, {3, 5, 9}, {2, 10}},
        {"40001-x,5", "40001-x", {}, {}},
        {"9-3", "9-3", {}, {}},
        {"65536", "65536", {}, {}},
        {"1,,2", "", {}, {}},
        {"1,", "", {}, {}},
        {"", "", {}, {}},
        {"-5", "-5", {}, {}},
        {"5-", "5-", {}, {}},
        {"1-2-3", "1-2-3", {}, {}},
        {"+4", "+4", {}, {}},
        {"0x10", "0x10", {}, {}},
        {"1 2", "1 2", {}, {}},
    };
    for (const Case& c : aCases) {
        // A new all-closed table per case, so that registers opened by an earlier case cannot make
        // a later case pass.
        std::vector<bool> vecWritable(65536, false);
        // No case expects "unset", so a rejection that never fills in the reason fails the
        // comparison below.
        std::string strBad = "unset";
        const bool bOk = bParseRegisterRanges(c.pcText, vecWritable, strBad);
        // When acceptance itself differs, the register checks of that case mean nothing; ASSERT
        // ends the test at the first such case.
        ASSERT_EQ(bOk, c.pcBad == nullptr) << "'" << c.pcText << "': " << strBad;
        if (!bOk) {
            EXPECT_EQ(strBad, c.pcBad) << c.pcText;
            continue;
        }
        for (uint32_t uReg : c.vecOpen) {
            EXPECT_TRUE(vecWritable[uReg]) << c.pcText << ": " << uReg;
        }
        for (uint32_t uReg : c.vecShut) {
            EXPECT_FALSE(vecWritable[uReg]) << c.pcText << ": " << uReg;
        }
    }
}

// A peer address as accept() gives it.
struct sockaddr_storage stPeer(const char* pcAddr)
{
    // Zeroed so that the port and the unused bytes are 0 and, if both parses fail, the family
    // stays 0 (AF_UNSPEC).
    struct sockaddr_storage stOut = {};
    auto* pst4 = reinterpret_cast<struct sockaddr_in*>(&stOut);
    auto* pst6 = reinterpret_cast<struct sockaddr_in6*>(&stOut);
    if (inet_pton(AF_INET, pcAddr, &pst4->sin_addr) == 1) {
        pst4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, pcAddr, &pst6->sin6_addr) == 1) {
        pst6->sin6_family = AF_INET6;
    } else {
        // The failure is recorded and the zeroed storage still returned, so the calling case goes
        // on and reports its own result as well.
        ADD_FAILURE() << "bad test address " << pcAddr;
    }
    return stOut;
}

TEST(ModbusAccess, AllowListMatches)
{
    struct Case {
        const char* pcText;  // nullptr: the default (loopback)
        const char* pcBad;  // nullptr: accepted
        std::vector<const char*> vecIn;
        std::vector<const char*> vecOut;
    } aCases[] = {
        {nullptr, nullptr, {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"},
         {"128.0.0.1", "10.0.0.1", "::2", "::", "::ffff:10.0.0.1", "0.0.0.0"}},
        {"10.1.0.0/16,192.168.5.7", nullptr, {"10.1.0.0", "10.1.255.255", "192.168.5.7", "::ffff:10.1.2.3"},
         {"10.2.0.0", "10.0.255.255", "192.168.5.8", "127.0.0.1", "::1"}},
        {"10.1.2.3/8", nullptr, {"10.200.0.1"}, {"11.1.2.3"}},  // bits beyond the prefix do not count
        {"0.0.0.0/0", nullptr, {"1.2.3.4", "255.255.255.255", "::ffff:8.8.8.8"}, {"::1", "2001:db8::1"}},
        {"::/0", nullptr, {"::1", "2001:db8::1"}, {"1.2.3.4"}},
        {"fd00::/8, ::1", nullptr, {"fd12:3456::1", "::1"}, {"fe80::1", "::2", "127.0.0.1"}},
        {"172.16.0.0/12", nullptr, {"172.16.0.1", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
        {"192.168.1.9/32", nullptr, {"192.168.1.9"}, {"192.168.1.8"}},
        {"10.0.0.0/33", "10.0.0.0/33", {}, {}},
        {"::1/129", "::1/129", {}, {}},
        {"10.0.0/8", "10.0.0/8", {}, {}},
        {"10.0.0.1/", "10.0.0.1/", {}, {}},
        {"10.0.0.1/-1", "10.0.0.1/-1", {}, {}},
        {"localhost", "localhost", {}, {}},
        {"1.2.3.4,,5.6.7.8", "", {}, {}},
        {"[::1]", "[::1]", {}, {}},
        {"256.0.0.1", "256.0.0.1", {}, {}},
    };
    for (const Case& c : aCases) {
        const std::string strName = c.pcText == nullptr ? "(default)" : c.pcText;
        std::vector<_SAddressRule> vecRules;
        std::string strBad = "unset";
        bool bOk = true;
        // A null text stands for the default, taken from vecLoopbackRules instead of being parsed,
        // so the default list goes through the same matching checks.
        if (c.pcText == nullptr) {
            vecRules = vecLoopbackRules();
        } else {
            bOk = bParseAllowList(c.pcText, vecRules, strBad);
        }
        ASSERT_EQ(bOk, c.pcBad == nullptr) << strName << ": " << strBad;
        if (!bOk) {
            EXPECT_EQ(strBad, c.pcBad) << strName;
            continue;
        }
        for (const char* pcAddr : c.vecIn) {
            struct sockaddr_storage stAddr = stPeer(pcAddr);
            // The storage is passed as a generic sockaddr pointer, the way a peer address from
            // accept() would be.
            EXPECT_TRUE(bAddressAllowed(vecRules, reinterpret_cast<struct sockaddr*>(&stAddr))) << strName << ": " << pcAddr;
        }
        for (const char* pcAddr : c.vecOut) {
            struct sockaddr_storage stAddr = stPeer(pcAddr);
            EXPECT_FALSE(bAddressAllowed(vecRules, reinterpret_cast<struct sockaddr*>(&stAddr))) << strName << ": " << pcAddr;
        }
    }
}

TEST(ModbusAccess, ListeningAddress)
{
    struct Case {
        const char* pcAddress;
        const char* pcHost;  // nullptr: not ADDR:PORT
        bool bLoopback;
    } aCases[] = {
        {"127.0.0.1:1502", "127.0.0.1", true},
        {"127.1.2.3:502", "127.1.2.3", true},
        {"[::1]:1502", "::1", true},
        {"0.0.0.0:1502", "0.0.0.0", false},
        {"[::]:1502", "::", false},
        {"192.0.2.10:502", "192.0.2.10", false},
        {"[::ffff:127.0.0.1]:502", "::ffff:127.0.0.1", true},
        {"127.0.0.1", nullptr, false},
        {":1502", nullptr, false},
        {"127.0.0.1:", nullptr, false},
        {"127.0.0.1:15x", nullptr, false},
    };
    for (const Case& c : aCases) {
        std::string strHost;
        std::string strPort;
        const bool bSplit = bSplitHostPort(c.pcAddress, strHost, strPort);
        ASSERT_EQ(bSplit, c.pcHost != nullptr) << c.pcAddress;
        if (bSplit) {
            EXPECT_EQ(strHost, c.pcHost) << c.pcAddress;
            EXPECT_EQ(bHostIsLoopback(strHost), c.bLoopback) << c.pcAddress;
        }
    }
}

// These four addresses are already in their usual written form, so converting them to a peer and
// back must give the same text.
TEST(ModbusAccess, PeerAddressText)
{
    for (const char* pcAddr : {"127.0.0.1", "10.1.2.3", "::1", "fd00::5"}) {
        struct sockaddr_storage stAddr = stPeer(pcAddr);
        EXPECT_EQ(sAddressText(reinterpret_cast<struct sockaddr*>(&stAddr)), pcAddr);
    }
}

}  // namespace
