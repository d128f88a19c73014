// What the register service's Modbus TCP server lets its clients do: the
// registers they may write (RMSD_MODBUS_WRITE) and the addresses it serves
// (RMSD_MODBUS_ALLOW). Modbus TCP has no authentication of its own, so
// these two are all that stands between a client and the registers.
//
//   RMSD_MODBUS_WRITE  REG or FIRST-LAST items separated by commas, e.g.
//                      40001-40100,40200 (registers 0 to 65535, the numbers
//                      of the register table); unset: nothing is writable
//   RMSD_MODBUS_ALLOW  ADDR or ADDR/PREFIX items separated by commas, IPv4
//                      or IPv6, e.g. 10.1.0.0/16,192.168.5.7,fd00::/8;
//                      unset: loopback only (127.0.0.0/8 and ::1)
#ifndef MODBUS_ACCESS_H
#define MODBUS_ACCESS_H

#include <cstdint>
#include <string>
#include <vector>

struct sockaddr;

// One network served: AF_INET (4 bytes) or AF_INET6 (16 bytes), its
// address with the bits beyond the prefix cleared.
struct _SAddressRule {
    int iFamily = 0;
    uint8_t aucAddr[16] = {};
    unsigned uPrefix = 0;
};

struct _SModbusAccess {
    std::vector<bool> vecWritable = std::vector<bool>(65536, false);  // per register
    std::vector<_SAddressRule> vecAllow;
};

// Adds the registers of a RMSD_MODBUS_WRITE text to vecWritable (65536
// entries). False, with the item that is not a register or a range of
// them in strBad, for a bad text; blanks around an item are allowed.
bool bParseRegisterRanges(const std::string& strText, std::vector<bool>& vecWritable, std::string& strBad);

// The networks of a RMSD_MODBUS_ALLOW text. False, with the bad item in
// strBad, for a bad text.
bool bParseAllowList(const std::string& strText, std::vector<_SAddressRule>& vecRules, std::string& strBad);

// 127.0.0.0/8 and ::1.
std::vector<_SAddressRule> vecLoopbackRules();

// Whether a peer's address (sockaddr_in or sockaddr_in6; an IPv4 address
// mapped into IPv6 counts as the IPv4 address) lies in one of the networks.
bool bAddressAllowed(const std::vector<_SAddressRule>& vecRules, const struct sockaddr* pstAddr);

// A peer's address for a log line ("?" when it is of no known family).
std::string sAddressText(const struct sockaddr* pstAddr);

// Splits "HOST:PORT" ("[v6]:PORT" for an IPv6 address); false when either
// part is missing or the port is not digits.
bool bSplitHostPort(const std::string& strAddress, std::string& strHost, std::string& strPort);

// Whether every address the host names (a literal address or a name) is a
// loopback address; false also when it names none.
bool bHostIsLoopback(const std::string& strHost);

#endif
