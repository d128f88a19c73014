/*
 * Parses the Modbus map text line by line into polling blocks and rejects lines that break its
 * rules. Each line is cut at '#' and split at blanks, and its seven or eight fields are checked in
 * order; the first bad field gives the line's reason. A valid block is then compared with every
 * block kept so far and is kept only when its local and status registers clash with none of them.
 * Each rejected line is recorded as "line N: reason", and parsing goes on.
 */
#include "modbus_map.h"

#include <algorithm>

namespace {

// The size of both the Modbus address space and the local register table: addresses 0 to 65535.
const uint32_t kSpace = 65536;
const uint32_t kMinPeriodMs = 10;
const uint32_t kMaxPeriodMs = 86400000;

// A decimal number without sign, at most uMax.
bool bNumber(const std::string& strText, uint32_t uMax, uint32_t& uOut)
{
    // A text of more than 10 digits is refused before the sum is taken; 10 digits always fit in
    // uint64_t, so the sum cannot overflow before it is compared with uMax.
    if (strText.empty() || strText.size() > 10) {
        return false;
    }
    uint64_t ullValue = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') {
            return false;
        }
        ullValue = ullValue * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ullValue > uMax) {
        return false;
    }
    uOut = static_cast<uint32_t>(ullValue);
    return true;
}

bool bParseTcp(const std::string& strRest, _SModbusSource& stSource, std::string& strReason)
{
    // The last colon is used, so a bracketed IPv6 host keeps its colons: "[fd00::1]:502" gives
    // host fd00::1 and port 502.
    size_t uColon = strRest.rfind(':');
    uint32_t uPort = 0;
    if (uColon == std::string::npos || !bNumber(strRest.substr(uColon + 1), 65535, uPort) || uPort == 0) {
        strReason = "source needs a port 1 to 65535 (tcp://HOST:PORT)";
        return false;
    }
    std::string strHost = strRest.substr(0, uColon);
    if (strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']') {
        strHost = strHost.substr(1, strHost.size() - 2);  // [IPv6 address]
    }
    // A bracket left after stripping, as in "[fd00::1", or any slash is refused.
    if (strHost.empty() || strHost.find_first_of("[]/") != std::string::npos) {
        strReason = "source has no valid host (tcp://HOST:PORT)";
        return false;
    }
    stSource.strHost = strHost;
    // The port is stored as plain decimal, so "0502" becomes "502".
    stSource.strPort = std::to_string(uPort);
    return true;
}

bool bParseRtu(const std::string& strRest, _SModbusSource& stSource, std::string& strReason)
{
    // DEVICE:BAUD:FORMAT, read from the right (a device path may hold ':').
    size_t uFormat = strRest.rfind(':');
    // uBaud is the colon before uFormat: "/dev/ttyUSB0:19200:8E1" gives device "/dev/ttyUSB0",
    // baud "19200" and format "8E1". A colon at index 0 would mean an empty device and is refused.
    size_t uBaud = uFormat == std::string::npos || uFormat == 0 ? std::string::npos : strRest.rfind(':', uFormat - 1);
    if (uBaud == std::string::npos || uBaud == 0) {
        strReason = "serial source must be rtu:DEVICE:BAUD:FORMAT, e.g. rtu:/dev/ttyUSB0:19200:8E1";
        return false;
    }
    uint32_t uBaudRate = 0;
    // The baud rate must be 50 to 4000000.
    if (!bNumber(strRest.substr(uBaud + 1, uFormat - uBaud - 1), 4000000, uBaudRate) || uBaudRate < 50) {
        strReason = "bad baud rate in serial source";
        return false;
    }
    std::string strFormat = strRest.substr(uFormat + 1);
    // "8E1" means 8 data bits, even parity and 1 stop bit; "9N1" and "8X1" both fail.
    if (strFormat.size() != 3 || strFormat[0] < '5' || strFormat[0] > '8' ||
        std::string("NEO").find(strFormat[1]) == std::string::npos || (strFormat[2] != '1' && strFormat[2] != '2')) {
        strReason = "bad serial format '" + strFormat + "' (data bits 5-8, parity N/E/O, stop bits 1-2, e.g. 8N1)";
        return false;
    }
    stSource.bRtu = true;
    stSource.strDevice = strRest.substr(0, uBaud);
    stSource.iBaud = static_cast<int>(uBaudRate);
    stSource.iDataBits = strFormat[0] - '0';
    stSource.cParity = strFormat[1];
    stSource.iStopBits = strFormat[2] - '0';
    return true;
}

bool bParseSource(const std::string& strText, _SModbusSource& stSource, std::string& strReason)
{
    // Reset first, so no value from an earlier parse is left behind after a failure.
    stSource = _SModbusSource();
    stSource.strText = strText;
    // A text shorter than the prefix compares unequal rather than throwing, because position 0 is
    // always within the text.
    if (strText.compare(0, 6, "tcp://") == 0) {
        return bParseTcp(strText.substr(6), stSource, strReason);
    }
    if (strText.compare(0, 4, "rtu:") == 0) {
        return bParseRtu(strText.substr(4), stSource, strReason);
    }
    strReason = "unknown source '" + strText + "' (tcp://HOST:PORT or rtu:DEVICE:BAUD:FORMAT)";
    return false;
}

bool bParseTable(const std::string& strText, EModbusTable& eTable)
{
    static const EModbusTable s_aeTables[] = {ETableHolding, ETableInput, ETableCoils, ETableDiscrete};
    for (EModbusTable eCandidate : s_aeTables) {
        // A name must match exactly as pcTableName writes it, in lower case.
        if (strText == pcTableName(eCandidate)) {
            eTable = eCandidate;
            return true;
        }
    }
    return false;
}

bool bFail(std::string& strReason, const std::string& strText)
{
    strReason = strText;
    return false;
}

bool bParseFields(const std::vector<std::string>& vecFields, _SModbusBlock& stBlock, std::string& strReason)
{
    // The number of fields is checked first, so a short line reports only this reason.
    if (vecFields.size() < 7 || vecFields.size() > 8) {
        return bFail(strReason, "expected 7 or 8 fields: SOURCE UNIT TABLE FIRST COUNT LOCAL PERIOD_MS [STATUS]");
    }
    if (!bParseSource(vecFields[0], stBlock.stSource, strReason)) {
        return false;
    }
    uint32_t uUnit = 0;
    bool bRtu = stBlock.stSource.bRtu;
    // The limits depend on the transport: 1 to 247 on a serial line, 0 to 255 over TCP.
    if (!bNumber(vecFields[1], bRtu ? 247 : 255, uUnit) || (bRtu && uUnit == 0)) {
        return bFail(strReason, bRtu ? "unit id must be 1 to 247 on a serial line" : "unit id must be 0 to 255");
    }
    stBlock.iUnit = static_cast<int>(uUnit);
    if (!bParseTable(vecFields[2], stBlock.eTable)) {
        return bFail(strReason, "unknown table '" + vecFields[2] + "' (holding, input, coils or discrete)");
    }
    // Protocol addresses start at 0, so the first holding register is written as 0 here.
    if (!bNumber(vecFields[3], kSpace - 1, stBlock.uFirst)) {
        return bFail(strReason, "first address must be 0 to 65535 (protocol address: 40001 is 0 of holding)");
    }
    // uFirst and uCount are each at most 65536, so their sum cannot overflow uint32_t; first 65500
    // with count 100 is refused because 65600 > 65536.
    if (!bNumber(vecFields[4], kSpace, stBlock.uCount) || stBlock.uCount == 0 ||
        stBlock.uFirst + stBlock.uCount > kSpace) {
        return bFail(strReason, "count must be at least 1 and first + count at most 65536");
    }
    // The same bound holds for the local registers: local 65530 with count 10 is refused.
    if (!bNumber(vecFields[5], kSpace - 1, stBlock.uLocal) || stBlock.uLocal + stBlock.uCount > kSpace) {
        return bFail(strReason, "local register must be 0 to 65535 and local + count at most 65536");
    }
    if (!bNumber(vecFields[6], kMaxPeriodMs, stBlock.uPeriodMs) || stBlock.uPeriodMs < kMinPeriodMs) {
        return bFail(strReason, "poll period must be 10 to 86400000 ms");
    }
    // Without a status field usStatus stays 0; bHasStatus tells this apart from a real register 0.
    stBlock.bHasStatus = vecFields.size() == 8;
    uint32_t uStatus = 0;
    if (stBlock.bHasStatus && !bNumber(vecFields[7], kSpace - 1, uStatus)) {
        return bFail(strReason, "status register must be 0 to 65535");
    }
    stBlock.usStatus = static_cast<uint16_t>(uStatus);
    return true;
}

bool bOverlaps(uint32_t uFirstA, uint32_t uCountA, uint32_t uFirstB, uint32_t uCountB)
{
    // The ranges [first, first+count) overlap when each starts before the other ends: 10 with
    // count 5 and 14 with count 3 overlap at 14, while 10/5 and 15/3 do not.
    return uFirstA < uFirstB + uCountB && uFirstB < uFirstA + uCountA;
}

// A block may not write local registers that another block writes, and no
// status register may lie in a block's local registers.
bool bConflicts(const _SModbusBlock& stNew, const std::vector<_SModbusBlock>& vecKept, std::string& strReason)
{
    for (const _SModbusBlock& stOld : vecKept) {
        std::string strWhere = " line " + std::to_string(stOld.iLine);
        if (bOverlaps(stNew.uLocal, stNew.uCount, stOld.uLocal, stOld.uCount)) {
            // bFail returns false, so the negation reports a conflict, with the reason set.
            return !bFail(strReason, "local registers overlap those of" + strWhere);
        }
        if (stNew.bHasStatus && bOverlaps(stNew.usStatus, 1, stOld.uLocal, stOld.uCount)) {
            return !bFail(strReason, "status register lies in the local registers of" + strWhere);
        }
        if (stOld.bHasStatus && bOverlaps(stOld.usStatus, 1, stNew.uLocal, stNew.uCount)) {
            return !bFail(strReason, "local registers hold the status register of" + strWhere);
        }
        // Blocks of the same source may share one status register; only blocks of different
        // sources clash.
        if (stNew.bHasStatus && stOld.bHasStatus && stNew.usStatus == stOld.usStatus &&
            stNew.stSource.strText != stOld.stSource.strText) {
            return !bFail(strReason, "status register is already that of another source on" + strWhere);
        }
    }
    // A block's status register may not lie in its own local range, for example local 100, count
    // 10 and status 105.
    if (stNew.bHasStatus && bOverlaps(stNew.usStatus, 1, stNew.uLocal, stNew.uCount)) {
        return !bFail(strReason, "status register lies in the block's own local registers");
    }
    // False means no conflict, the opposite sense to bFail's return.
    return false;
}

}  // namespace

const char* pcTableName(EModbusTable eTable)
{
    switch (eTable) {
    case ETableHolding:
        return "holding";
    case ETableInput:
        return "input";
    case ETableCoils:
        return "coils";
    case ETableDiscrete:
        return "discrete";
    }
    // Reached only for a value outside the enum.
    return "?";
}

bool bIsBitTable(EModbusTable eTable)
{
    return eTable == ETableCoils || eTable == ETableDiscrete;
}

namespace {

// Blank as the "C" locale has it: space, tab, line and page breaks, carriage return.
bool bIsBlank(char c)
{
    // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The fields of a line before any '#', split at blanks. Read without a
// string stream, whose locale would cost the service memory for as long as
// it runs.
std::vector<std::string> vecSplitFields(const std::string& strLine)
{
    // Text from the first '#' on is dropped; without a '#', find returns npos, which min turns
    // into the length.
    const size_t uEnd = std::min(strLine.find('#'), strLine.size());
    std::vector<std::string> vecFields;
    for (size_t uPos = 0; uPos < uEnd;) {
        size_t uStop = uPos;
        while (uStop < uEnd && !bIsBlank(strLine[uStop])) {
            ++uStop;
        }
        if (uStop > uPos) {
            vecFields.push_back(strLine.substr(uPos, uStop - uPos));
        }
        // Steps past the blank that ended the field; a run of blanks gives empty spans, and these
        // are not kept.
        uPos = uStop + 1;
    }
    return vecFields;
}

}  // namespace

bool bParseMapLine(const std::string& strLine, _SModbusBlock& stBlock, bool& bBlank, std::string& strReason)
{
    std::vector<std::string> vecFields = vecSplitFields(strLine);
    // A line holding only blanks or a comment counts as parsed.
    bBlank = vecFields.empty();
    return bBlank || bParseFields(vecFields, stBlock, strReason);
}

_SModbusMap stParseMap(const std::string& strText)
{
    _SModbusMap stMap;
    size_t uStart = 0;
    for (int iLine = 1; uStart < strText.size(); ++iLine) {
        // The last line may lack a newline, and a final newline starts no extra empty line because
        // the loop stops at the end of the text.
        size_t uBreak = std::min(strText.find('\n', uStart), strText.size());
        const std::string strLine = strText.substr(uStart, uBreak - uStart);
        uStart = uBreak + 1;
        _SModbusBlock stBlock;
        bool bBlank = false;
        std::string strReason;
        if (bParseMapLine(strLine, stBlock, bBlank, strReason) && !bBlank) {
            // The line is set before the conflict check, so later conflicts with this block can
            // name the line.
            stBlock.iLine = iLine;
            if (!bConflicts(stBlock, stMap.vecBlocks, strReason)) {
                stMap.vecBlocks.push_back(stBlock);
                continue;
            }
        }
        // A blank line arrives here with no reason and is skipped; any other line that reaches
        // here was bad or conflicted with a kept block.
        if (!bBlank || !strReason.empty()) {
            stMap.vecErrors.push_back("line " + std::to_string(iLine) + ": " + strReason);
        }
    }
    return stMap;
}
