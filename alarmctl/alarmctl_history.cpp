// Register histories in CSV (alarmctl_history.h).
#include "alarmctl_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace velmora {
namespace alarmctl {

namespace {

// Every day is treated as this long by strIsoTimeMs and bParseIsoTimeMs; leap seconds do not exist
// here.
const int64_t kMsPerDay = 86400000;
// Size of m_vecBuffer and the most one read() asks for; a longer line spans several fills.
const size_t kReadChunk = 64 * 1024;

// Whole days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t llDaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so February and its leap day end the year. Eras of 400 years
    // hold 146097 days. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and
    // 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Needs exactly uCount characters, all digits; "007" gives 7. Callers pass at most 5, so uValue
// cannot overflow.
bool bDigits(const char* pc, size_t uCount, unsigned& uValue)
{
    uValue = 0;
    for (size_t i = 0; i < uCount; ++i) {
        if (pc[i] < '0' || pc[i] > '9') {
            return false;
        }
        uValue = uValue * 10 + static_cast<unsigned>(pc[i] - '0');
    }
    return true;
}

// A register address or value: decimal 0..65535, nothing else.
bool bParseWord(const char* pcBegin, const char* pcEnd, uint16_t& usValue)
{
    // The length cap comes first since five digits reach 65535. "00042" gives 42; "65536" and ""
    // are refused, so callers handle empty cells before calling.
    if (pcBegin == pcEnd || pcEnd - pcBegin > 5) {
        return false;
    }
    unsigned uValue = 0;
    if (!bDigits(pcBegin, static_cast<size_t>(pcEnd - pcBegin), uValue) || uValue > 65535) {
        return false;
    }
    usValue = static_cast<uint16_t>(uValue);
    return true;
}

}  // namespace

std::string strIsoTimeMs(int64_t llMs)
{
    // Division truncates toward zero, so a negative time moves down a day with a positive
    // remainder: -1 gives day -1 and 86399999 ms, the last millisecond before the epoch.
    int64_t llDays = llMs / kMsPerDay;
    int64_t llRest = llMs % kMsPerDay;
    if (llRest < 0) {
        llRest += kMsPerDay;
        --llDays;
    }
    // Civil date from days (the inverse of llDaysFromCivil).
    const int64_t z = llDays + 719468;
    // Undoes llDaysFromCivil: era and day of era, year of era with its leap corrections, day of
    // the March-based year, then a month index from March mapped back to 1..12, moving January and
    // February into the next year.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    char acText[40];
    // Always three fraction digits, a form bParseIsoTimeMs accepts.
    snprintf(acText, sizeof(acText), "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), m, d,
             static_cast<unsigned>(llRest / 3600000), static_cast<unsigned>(llRest / 60000 % 60),
             static_cast<unsigned>(llRest / 1000 % 60), static_cast<unsigned>(llRest % 1000));
    return acText;
}

bool bParseIsoTimeMs(const std::string& strText, int64_t& llMs, bool& bHasMs)
{
    const char* pc = strText.c_str();
    const size_t uLen = strText.size();
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // A length of at least 20 makes index 19 readable for the fraction test below; fields are
    // checked for shape here and for range further down.
    if (uLen < 20 || !bDigits(pc, 4, y) || pc[4] != '-' || !bDigits(pc + 5, 2, mo) || pc[7] != '-' ||
        !bDigits(pc + 8, 2, d) || pc[10] != 'T' || !bDigits(pc + 11, 2, h) || pc[13] != ':' ||
        !bDigits(pc + 14, 2, mi) || pc[16] != ':' || !bDigits(pc + 17, 2, s)) {
        return false;
    }
    size_t uPos = 19;
    bHasMs = pc[uPos] == '.';
    if (bHasMs) {
        size_t uDigits = 0;
        // Takes 1 to 3 fraction digits and scales them to milliseconds: ".25" gives 25 then 250. A
        // fourth digit is not consumed and fails the 'Z' test below.
        while (uDigits < 3 && uPos + 1 + uDigits < uLen && pc[uPos + 1 + uDigits] >= '0' &&
               pc[uPos + 1 + uDigits] <= '9') {
            ms = ms * 10 + static_cast<unsigned>(pc[uPos + 1 + uDigits] - '0');
            ++uDigits;
        }
        if (uDigits == 0) {
            return false;
        }
        for (size_t i = uDigits; i < 3; ++i) {
            ms *= 10;
        }
        uPos += 1 + uDigits;
    }
    // February allows 29 here; the leap test below then refuses the 29th in other years, so year
    // 1900 is refused and 2000, divisible by 400, accepted.
    static const unsigned kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 'Z' must be the last character, so a time-zone offset or trailing text is refused; seconds
    // stop at 59.
    if (uPos + 1 != uLen || pc[uPos] != 'Z' || mo < 1 || mo > 12 || d < 1 || d > kDaysIn[mo - 1] || h > 23 ||
        mi > 59 || s > 59) {
        return false;
    }
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !bLeap) {
        return false;
    }
    // The seconds of the day fit in unsigned; 1000LL widens the product to 64 bits before the
    // milliseconds are added.
    llMs = llDaysFromCivil(y, mo, d) * kMsPerDay + ((h * 60 + mi) * 60 + s) * 1000LL + ms;
    return true;
}

std::string strShownCell(const char* pcBegin, const char* pcEnd)
{
    const size_t uLen = static_cast<size_t>(pcEnd - pcBegin);
    // Bytes outside 0x20..0x7e, plus backslash and double quote, become \xNN, so a quoted cell
    // never shows a bare quote or backslash. A 100-byte cell shows 48 bytes then "... (100
    // bytes)".
    const size_t uShown = std::min(uLen, kShownCellBytes);
    std::string strOut;
    for (size_t i = 0; i < uShown; ++i) {
        const unsigned char ucByte = static_cast<unsigned char>(pcBegin[i]);
        if (ucByte >= 0x20 && ucByte < 0x7f && ucByte != '\\' && ucByte != '"') {
            strOut += static_cast<char>(ucByte);
        } else {
            char acHex[8];
            snprintf(acHex, sizeof(acHex), "\\x%02x", ucByte);
            strOut += acHex;
        }
    }
    if (uShown < uLen) {
        strOut += "... (" + std::to_string(uLen) + " bytes)";
    }
    return strOut;
}

CHistoryReader::~CHistoryReader()
{
    // Descriptor 0 is standard input, used for "-", and stays open; -1 means nothing was opened.
    if (m_iFd > 0) {
        close(m_iFd);
    }
}

// Always false, so callers can return it directly; the line is the current m_ulLine, the column
// 1-based.
bool CHistoryReader::m_bFail(size_t uColumn, const std::string& strWhat)
{
    m_strError = m_strPath + ":" + std::to_string(m_ulLine) + ":" + std::to_string(uColumn) + ": " + strWhat;
    return false;
}

bool CHistoryReader::m_bFill()
{
    // The buffer is emptied first so no stale bytes are taken again after a failure. An EINTR read
    // is retried; false means end (m_strError untouched) or error.
    m_uBufferPos = 0;
    m_uBufferEnd = 0;
    ssize_t lRead = 0;
    do {
        lRead = read(m_iFd, m_vecBuffer.data(), m_vecBuffer.size());
    } while (lRead < 0 && errno == EINTR);
    if (lRead < 0) {
        m_strError = m_strPath + ": " + strerror(errno);
        return false;
    }
    m_uBufferEnd = static_cast<size_t>(lRead);
    return lRead > 0;
}

bool CHistoryReader::m_bReadLine()
{
    m_strLine.clear();
    bool bStarted = false;
    for (;;) {
        // m_strError tells an error from the end; m_bNext clears it first, so an earlier error
        // cannot be mistaken for a new one.
        if (m_uBufferPos == m_uBufferEnd && !m_bFill()) {
            if (!m_strError.empty() || !bStarted) {
                return false;
            }
            break;  // the last line has no line end
        }
        // The line count rises only once a byte of the line is available, so reaching the end adds
        // no line.
        if (!bStarted) {
            bStarted = true;
            ++m_ulLine;
        }
        const char* pcChunk = m_vecBuffer.data() + m_uBufferPos;
        const size_t uAvailable = m_uBufferEnd - m_uBufferPos;
        const char* pcEnd = static_cast<const char*>(memchr(pcChunk, '\n', uAvailable));
        const size_t uTake = pcEnd != nullptr ? static_cast<size_t>(pcEnd - pcChunk) : uAvailable;
        // Checked before appending, so no more than kMaxHistoryLine bytes of a line are ever held;
        // the column reported is one past the cap.
        if (m_strLine.size() + uTake > kMaxHistoryLine) {
            return m_bFail(kMaxHistoryLine + 1,
                           "line longer than " + std::to_string(kMaxHistoryLine) + " bytes, the most a history may hold");
        }
        if (m_strLine.size() + uTake > m_strLine.capacity()) {
            // Grows as a string does, but never past the cap.
            m_strLine.reserve(std::min(std::max(2 * m_strLine.capacity(), m_strLine.size() + uTake), kMaxHistoryLine));
        }
        m_strLine.append(pcChunk, uTake);
        // The newline is consumed but not kept; without one the loop refills and keeps appending.
        m_uBufferPos += uTake + (pcEnd != nullptr ? 1 : 0);
        if (pcEnd != nullptr) {
            break;
        }
    }
    // Every trailing CR goes, so a CRLF line reads like an LF line.
    while (!m_strLine.empty() && m_strLine.back() == '\r') {
        m_strLine.pop_back();
    }
    return true;
}

bool CHistoryReader::m_bOpen(const std::string& strPath)
{
    m_strPath = strPath;
    m_iFd = strPath == "-" ? 0 : open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_iFd < 0) {
        m_strError = strPath + ": " + strerror(errno);
        return false;
    }
    m_vecBuffer.resize(kReadChunk);
    if (!m_bReadLine()) {
        // An empty input counted no line, so the line is set to 1 for the message.
        if (m_strError.empty()) {
            m_ulLine = 1;
            return m_bFail(1, "no header (expected \"time,ADDR,...\")");
        }
        return false;
    }
    const char* pcLine = m_strLine.data();
    const char* pcEnd = pcLine + m_strLine.size();
    const char* pcComma = static_cast<const char*>(memchr(pcLine, ',', m_strLine.size()));
    const char* pcFirstEnd = pcComma != nullptr ? pcComma : pcEnd;
    // A header of just "time" is valid and gives no registers.
    if (std::string(pcLine, pcFirstEnd) != "time") {
        return m_bFail(1, "the header's first cell must be \"time\"");
    }
    std::set<uint16_t> setSeen;
    while (pcComma != nullptr) {
        const char* pcCell = pcComma + 1;
        pcComma = static_cast<const char*>(memchr(pcCell, ',', static_cast<size_t>(pcEnd - pcCell)));
        const char* pcCellEnd = pcComma != nullptr ? pcComma : pcEnd;
        uint16_t usAddr = 0;
        // Columns are 1-based byte offsets: in "time,100,200" register 200 starts at column 10.
        const size_t uColumn = static_cast<size_t>(pcCell - pcLine) + 1;
        if (!bParseWord(pcCell, pcCellEnd, usAddr)) {
            return m_bFail(uColumn, "register \"" + strShownCell(pcCell, pcCellEnd) + "\" is not a number 0..65535");
        }
        // The set refuses an address seen before; m_vecHeader keeps the file's order.
        if (!setSeen.insert(usAddr).second) {
            return m_bFail(uColumn, "register " + std::to_string(usAddr) + " appears twice in the header");
        }
        m_vecHeader.push_back(usAddr);
    }
    return true;
}

bool CHistoryReader::m_bNext(SHistoryRow& stRow)
{
    // Cleared so that false with m_strError empty means the end of the history.
    m_strError.clear();
    do {
        if (!m_bReadLine()) {
            return false;
        }
    } while (m_strLine.empty());  // blank lines (a trailing one) carry nothing
    const char* pcLine = m_strLine.data();
    const char* pcEnd = pcLine + m_strLine.size();
    const char* pcComma = static_cast<const char*>(memchr(pcLine, ',', m_strLine.size()));
    const char* pcTimeEnd = pcComma != nullptr ? pcComma : pcEnd;
    bool bHasMs = false;
    if (!bParseIsoTimeMs(std::string(pcLine, pcTimeEnd), stRow.llTimeMs, bHasMs)) {
        return m_bFail(1, "time \"" + strShownCell(pcLine, pcTimeEnd) +
                              "\" is not ISO 8601 UTC (2026-12-13T10:00:00.250Z)");
    }
    // Equal times pass; only a step backward, in milliseconds, is refused.
    if (m_bHaveRow && stRow.llTimeMs < m_llLastMs) {
        return m_bFail(1, "time " + strIsoTimeMs(stRow.llTimeMs) + " is before the previous row's " +
                              strIsoTimeMs(m_llLastMs));
    }
    stRow.vecValues.clear();
    size_t uCell = 0;
    while (pcComma != nullptr) {
        const char* pcCell = pcComma + 1;
        pcComma = static_cast<const char*>(memchr(pcCell, ',', static_cast<size_t>(pcEnd - pcCell)));
        const char* pcCellEnd = pcComma != nullptr ? pcComma : pcEnd;
        const size_t uColumn = static_cast<size_t>(pcCell - pcLine) + 1;
        // Fewer cells than the header are allowed and read as empty, more are not; the count given
        // includes the time column.
        if (uCell >= m_vecHeader.size()) {
            return m_bFail(uColumn, "more cells than the header's " + std::to_string(m_vecHeader.size() + 1));
        }
        uint16_t usValue = 0;
        // Empty cells add nothing: with header 100,200 the row "T,,7" gives only (200, 7).
        if (pcCell != pcCellEnd) {
            if (!bParseWord(pcCell, pcCellEnd, usValue)) {
                return m_bFail(uColumn, "value \"" + strShownCell(pcCell, pcCellEnd) + "\" of register " +
                                            std::to_string(m_vecHeader[uCell]) + " is not a number 0..65535");
            }
            stRow.vecValues.emplace_back(m_vecHeader[uCell], usValue);
        }
        ++uCell;
    }
    // Updated only after the whole row is accepted, so a refused row does not move the order
    // check.
    m_bHaveRow = true;
    m_llLastMs = stRow.llTimeMs;
    return true;
}

CHistoryWriter::CHistoryWriter(FILE* pstFile, const std::vector<uint16_t>& vecRegisters) : m_pstFile(pstFile)
{
    std::string strHeader = "time";
    for (uint16_t usAddr : vecRegisters) {
        strHeader += "," + std::to_string(usAddr);
    }
    strHeader += "\n";
    // Flushed at once so the header is written even if no row follows; a failure here makes every
    // later m_bRow return false.
    m_bOkSoFar = fputs(strHeader.c_str(), m_pstFile) >= 0 && fflush(m_pstFile) == 0;
}

bool CHistoryWriter::m_bRow(int64_t llTimeMs, const std::vector<int>& vecValues)
{
    std::string strRow = strIsoTimeMs(llTimeMs);
    for (int iValue : vecValues) {
        strRow += ",";
        // Any negative value leaves the cell empty: 5, -1, 9 give ",5,,9" after the time.
        if (iValue >= 0) {
            strRow += std::to_string(iValue);
        }
    }
    strRow += "\n";
    // m_bOkSoFar is sticky: after one failure the short-circuit skips all further writes.
    m_bOkSoFar = m_bOkSoFar && fputs(strRow.c_str(), m_pstFile) >= 0 && fflush(m_pstFile) == 0;
    return m_bOkSoFar;
}

}  // namespace alarmctl
}  // namespace velmora
