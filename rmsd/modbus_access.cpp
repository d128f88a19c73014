/*
 * Parses the Modbus server's access settings and checks peer addresses against them. Register
 * ranges are marked in a 65536-entry writable table. Allow-list items become prefix rules with the
 * bits after the prefix cleared, and these are compared bit by bit with a peer's IPv4 or IPv6
 * bytes. Helpers also split HOST:PORT text and resolve a host to check that every address it
 * yields matches the loopback rules, which are built once.
 */
#include "modbus_access.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "text_number.h"

namespace {

// The highest register number a RMSD_MODBUS_WRITE item may name.
const int64_t kLastRegister = 65535;

// The comma-separated items of a text, blanks around each removed.
std::vector<std::string> vecItems(const std::string& strText)
{
    std::vector<std::string> vecOut;
    size_t uStart = 0;
    for (;;) {
        size_t uComma = strText.find(',', uStart);
        // For the last item uComma is npos, so the rest of the text is taken; "a,,b" keeps an
        // empty middle item in the list.
        std::string strItem = strText.substr(uStart, uComma == std::string::npos ? std::string::npos : uComma - uStart);
        size_t uFirst = strItem.find_first_not_of(" \t");
        size_t uLast = strItem.find_last_not_of(" \t");
        // An all-blank item becomes an empty string, because uFirst and uLast would both be npos.
        vecOut.push_back(uFirst == std::string::npos ? std::string() : strItem.substr(uFirst, uLast - uFirst + 1));
        if (uComma == std::string::npos) {
            return vecOut;
        }
        uStart = uComma + 1;
    }
}

bool bNumber(const std::string& strText, int64_t llMax, int64_t& llValue)
{
    return velmora::number::bParseWholeNumber(strText.c_str(), velmora::number::ENumberDigits, 0, llMax, llValue);
}

bool bParseRule(const std::string& strItem, _SAddressRule& stRule)
{
    size_t uSlash = strItem.find('/');
    const std::string strAddr = strItem.substr(0, uSlash);
    // aucAddr has 16 bytes, enough for either family; an IPv4 address fills only the first 4.
    if (inet_pton(AF_INET, strAddr.c_str(), stRule.aucAddr) == 1) {
        stRule.iFamily = AF_INET;
    } else if (inet_pton(AF_INET6, strAddr.c_str(), stRule.aucAddr) == 1) {
        stRule.iFamily = AF_INET6;
    } else {
        return false;
    }
    const int64_t llBits = stRule.iFamily == AF_INET ? 32 : 128;
    int64_t llPrefix = llBits;
    if (uSlash != std::string::npos && !bNumber(strItem.substr(uSlash + 1), llBits, llPrefix)) {
        return false;
    }
    stRule.uPrefix = static_cast<unsigned>(llPrefix);
    for (unsigned uBit = stRule.uPrefix; uBit < llBits; ++uBit) {
        stRule.aucAddr[uBit / 8] &= static_cast<uint8_t>(~(0x80u >> (uBit % 8)));
    }
    return true;
}

bool bPrefixMatches(const _SAddressRule& stRule, const uint8_t* pucAddr)
{
    // Only the prefix bits are compared, so a /0 rule matches every address of its family.
    for (unsigned uBit = 0; uBit < stRule.uPrefix; ++uBit) {
        const unsigned uMask = 0x80u >> (uBit % 8);
        if ((pucAddr[uBit / 8] & uMask) != (stRule.aucAddr[uBit / 8] & uMask)) {
            return false;
        }
    }
    return true;
}

bool bIsLoopback(const struct sockaddr* pstAddr)
{
    // Built on first use and kept for the rest of the process.
    static const std::vector<_SAddressRule> s_vecLoopback = vecLoopbackRules();
    return bAddressAllowed(s_vecLoopback, pstAddr);
}

}  // namespace

bool bParseRegisterRanges(const std::string& strText, std::vector<bool>& vecWritable, std::string& strBad)
{
    for (const std::string& strItem : vecItems(strText)) {
        size_t uDash = strItem.find('-');
        int64_t llFirst = 0;
        int64_t llLast = 0;
        // With no dash, substr takes the whole item as a single register; "200-100" fails because
        // first may not exceed last.
        bool bGood = bNumber(strItem.substr(0, uDash), kLastRegister, llFirst);
        if (uDash == std::string::npos) {
            llLast = llFirst;
        } else {
            bGood = bGood && bNumber(strItem.substr(uDash + 1), kLastRegister, llLast) && llFirst <= llLast;
        }
        if (!bGood) {
            strBad = strItem;
            return false;
        }
        // vecWritable must already hold 65536 entries; llReg is never above 65535.
        for (int64_t llReg = llFirst; llReg <= llLast; ++llReg) {
            vecWritable[static_cast<size_t>(llReg)] = true;
        }
    }
    return true;
}

bool bParseAllowList(const std::string& strText, std::vector<_SAddressRule>& vecRules, std::string& strBad)
{
    for (const std::string& strItem : vecItems(strText)) {
        _SAddressRule stRule;
        if (!bParseRule(strItem, stRule)) {
            strBad = strItem;
            return false;
        }
        vecRules.push_back(stRule);
    }
    return true;
}

std::vector<_SAddressRule> vecLoopbackRules()
{
    std::vector<_SAddressRule> vecRules;
    std::string strBad;
    // The fixed text always parses, so the result is not checked.
    bParseAllowList("127.0.0.0/8,::1", vecRules, strBad);
    return vecRules;
}

bool bAddressAllowed(const std::vector<_SAddressRule>& vecRules, const struct sockaddr* pstAddr)
{
    int iFamily = pstAddr->sa_family;
    const uint8_t* pucAddr = nullptr;
    if (iFamily == AF_INET) {
        // Points at the 4 bytes of sin_addr in network order, the same order inet_pton stored in
        // the rule.
        pucAddr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const struct sockaddr_in*>(pstAddr)->sin_addr);
    } else if (iFamily == AF_INET6) {
        const struct in6_addr* pstIn6 = &reinterpret_cast<const struct sockaddr_in6*>(pstAddr)->sin6_addr;
        pucAddr = pstIn6->s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(pstIn6)) {
            iFamily = AF_INET;
            pucAddr += 12;
        }
    } else {
        // Any other family, for example a Unix socket, is never allowed.
        return false;
    }
    for (const _SAddressRule& stRule : vecRules) {
        if (stRule.iFamily == iFamily && bPrefixMatches(stRule, pucAddr)) {
            return true;
        }
    }
    return false;
}

std::string sAddressText(const struct sockaddr* pstAddr)
{
    // Stays "?" when the family is neither IPv4 nor IPv6.
    char acText[INET6_ADDRSTRLEN] = "?";
    if (pstAddr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(pstAddr)->sin_addr, acText, sizeof(acText));
    } else if (pstAddr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(pstAddr)->sin6_addr, acText, sizeof(acText));
    }
    return acText;
}

bool bSplitHostPort(const std::string& strAddress, std::string& strHost, std::string& strPort)
{
    // The split is at the last colon, so "[fd00::1]:502" gives host "fd00::1" once the brackets
    // are removed, and port "502".
    size_t uColon = strAddress.rfind(':');
    if (uColon == std::string::npos) {
        return false;
    }
    strHost = strAddress.substr(0, uColon);
    strPort = strAddress.substr(uColon + 1);
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']') {
        strHost = strHost.substr(1, strHost.size() - 2);
    }
    return !strHost.empty() && !strPort.empty() && strPort.find_first_not_of("0123456789") == std::string::npos;
}

// The addresses the server would listen on, as it looks them up itself.
bool bHostIsLoopback(const std::string& strHost)
{
    struct addrinfo stHints;
    memset(&stHints, 0, sizeof(stHints));
    stHints.ai_flags = AI_PASSIVE;
    // AF_UNSPEC returns both IPv4 and IPv6 results, and each of them must be loopback.
    stHints.ai_family = AF_UNSPEC;
    stHints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pstList = nullptr;
    if (getaddrinfo(strHost.c_str(), nullptr, &stHints, &pstList) != 0) {
        return false;
    }
    // An empty result list gives false, not a true that nothing was checked against.
    bool bAll = pstList != nullptr;
    for (const struct addrinfo* pstAt = pstList; pstAt != nullptr; pstAt = pstAt->ai_next) {
        bAll = bAll && bIsLoopback(pstAt->ai_addr);
    }
    freeaddrinfo(pstList);
    return bAll;
}
