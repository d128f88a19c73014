// Register histories as alarmctl record writes them and alarmctl replay
// reads them: CSV, header "time,ADDR,ADDR,...", then one row per change,
// "time" ISO 8601 UTC with milliseconds, an empty cell for a register that
// did not change in that row. Read one row at a time: memory does not grow
// with the history's length, nor past kMaxHistoryLine with a line's.
#ifndef VELMORA_ALARMCTL_HISTORY_H
#define VELMORA_ALARMCTL_HISTORY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace alarmctl {

// The longest line a history may hold, its line end not counted: well above
// the longest a history can need (a header or row of all 65536 registers,
// about 400 KB). A longer line is refused with its number, read no further
// than this.
const size_t kMaxHistoryLine = 1024 * 1024;

// "2026-12-13T10:00:00.250Z" for milliseconds since the epoch.
std::string strIsoTimeMs(int64_t llMs);
// Parses "YYYY-MM-DDTHH:MM:SS[.mmm]Z" (the fraction: 1 to 3 digits);
// bHasMs tells whether it was given. False when malformed.
bool bParseIsoTimeMs(const std::string& strText, int64_t& llMs, bool& bHasMs);

struct SHistoryRow {
    int64_t llTimeMs = 0;
    std::vector<std::pair<uint16_t, uint16_t>> vecValues;  // (register, value) of the non-empty cells
};

class CHistoryReader {
public:
    CHistoryReader() = default;
    ~CHistoryReader();
    CHistoryReader(const CHistoryReader&) = delete;
    CHistoryReader& operator=(const CHistoryReader&) = delete;

    // Opens strPath ("-": standard input) and reads its header. False with
    // the reason ("FILE:LINE:COL: ...") in m_strError. A cell quoted in a
    // reason is cut to a few dozen bytes, with every byte other than
    // printable ASCII written \xNN (strShownCell).
    bool m_bOpen(const std::string& strPath);
    // The next row: true with it in stRow; false at the end (m_strError
    // empty) or on a malformed row (m_strError says where and why).
    bool m_bNext(SHistoryRow& stRow);

    const std::vector<uint16_t>& m_vecRegisters() const { return m_vecHeader; }
    std::string m_strError;

private:
    bool m_bFail(size_t uColumn, const std::string& strWhat);
    // The next line into m_strLine, without its line end (a trailing CR
    // dropped too); false at the end of the input, or with m_strError set
    // when it cannot be read or is longer than kMaxHistoryLine.
    bool m_bReadLine();
    // Refills m_vecBuffer; false at the end (m_strError set on an error).
    bool m_bFill();

    std::string m_strPath;
    int m_iFd = -1;
    std::vector<char> m_vecBuffer;
    size_t m_uBufferPos = 0;
    size_t m_uBufferEnd = 0;
    std::string m_strLine;
    unsigned long m_ulLine = 0;
    std::vector<uint16_t> m_vecHeader;
    bool m_bHaveRow = false;
    int64_t m_llLastMs = 0;
};

// A cell of a history as a message shows it: at most kShownCellBytes of its
// bytes, printable ASCII as it is (a backslash doubled), every other byte
// \xNN, and "... (N bytes)" after a cut.
const size_t kShownCellBytes = 48;
std::string strShownCell(const char* pcBegin, const char* pcEnd);

// Writes a history: the header at once, each row flushed as it is written.
class CHistoryWriter {
public:
    // pstFile stays the caller's.
    CHistoryWriter(FILE* pstFile, const std::vector<uint16_t>& vecRegisters);
    // One row: vecValues holds each header register's value in header
    // order, or -1 for an empty cell. False when the write failed.
    bool m_bRow(int64_t llTimeMs, const std::vector<int>& vecValues);
    bool m_bOk() const { return m_bOkSoFar; }

private:
    FILE* m_pstFile;
    bool m_bOkSoFar = true;
};

}  // namespace alarmctl
}  // namespace velmora

#endif
