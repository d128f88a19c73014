// Register histories as alarmctl record writes them and alarmctl replay
// reads them: CSV, header "time,ADDR,ADDR,...", then one row per change,
// "time" ISO 8601 UTC with milliseconds, an empty cell for a register that
// did not change in that row. Read one row at a time: memory does not grow
// with the history's length.
#ifndef VELMORA_ALARMCTL_HISTORY_H
#define VELMORA_ALARMCTL_HISTORY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace alarmctl {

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
    // the reason ("FILE:LINE:COL: ...") in m_strError.
    bool m_bOpen(const std::string& strPath);
    // The next row: true with it in stRow; false at the end (m_strError
    // empty) or on a malformed row (m_strError says where and why).
    bool m_bNext(SHistoryRow& stRow);

    const std::vector<uint16_t>& m_vecRegisters() const { return m_vecHeader; }
    std::string m_strError;

private:
    bool m_bFail(size_t uColumn, const std::string& strWhat);
    bool m_bReadLine();

    std::string m_strPath;
    FILE* m_pstFile = nullptr;
    char* m_pcLine = nullptr;
    size_t m_uLineCap = 0;
    size_t m_uLineLen = 0;
    unsigned long m_ulLine = 0;
    std::vector<uint16_t> m_vecHeader;
    bool m_bHaveRow = false;
    int64_t m_llLastMs = 0;
};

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
