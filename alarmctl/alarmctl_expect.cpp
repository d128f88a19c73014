// alarmctl replay --expect: the expected messages, read and checked, and the
// comparison with the replay's as a unified diff (its edits from
// alarmctl_diff.h, in memory that grows with the lines, not their product).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>

#include "alarmctl_diff.h"
#include "alarmctl_replay.h"

namespace velmora {
namespace alarmctl {

namespace {

// The fields of an expected line, split on tabs: TIME, NAME, KIND, RECIPIENT, TEXT and COUNT/MAX.
const size_t kFields = 6;
// Unchanged lines shown before the first change and after the last change of a hunk.
const size_t kDiffContext = 3;
const size_t kSecondTimeLen = 19;  // "2026-12-13T10:00:00"

// Prints "path:line:column: what" on standard error and returns false, so a check can fail with a
// single return.
bool bFail(const std::string& strPath, size_t uLine, size_t uColumn, const std::string& strWhat)
{
    fprintf(stderr, "alarmctl: %s:%zu:%zu: %s\n", strPath.c_str(), uLine, uColumn, strWhat.c_str());
    return false;
}

// A valid field is digits with one slash that has digits on both sides, at most 21 characters:
// "3/5" passes, while "/5", "3/" and "3/5/7" fail, because a second slash is not a digit.
bool bCountField(const std::string& strField)
{
    const size_t uSlash = strField.find('/');
    if (uSlash == std::string::npos || uSlash == 0 || uSlash + 1 == strField.size()) {
        return false;
    }
    for (size_t i = 0; i < strField.size(); ++i) {
        if (i != uSlash && (strField[i] < '0' || strField[i] > '9')) {
            return false;
        }
    }
    return strField.size() <= 21;
}

// Checks one line; on success strLine gets its time to the millisecond.
bool bCheckLine(const std::string& strPath, size_t uLine, std::string& strLine, bool& bToSecond)
{
    // Splits on every tab and keeps each field's 1-based start column: "a\tbc\td" gives columns 1,
    // 3 and 6.
    std::vector<std::string> vecFields;
    std::vector<size_t> vecColumns;
    size_t uPos = 0;
    for (;;) {
        const size_t uTab = strLine.find('\t', uPos);
        vecColumns.push_back(uPos + 1);
        vecFields.push_back(strLine.substr(uPos, uTab == std::string::npos ? std::string::npos : uTab - uPos));
        if (uTab == std::string::npos) {
            break;
        }
        uPos = uTab + 1;
    }
    if (vecFields.size() != kFields) {
        // With too many fields the column is where the seventh field begins; with too few it is
        // one past the end of the line.
        const size_t uColumn = vecFields.size() > kFields ? vecColumns[kFields] : strLine.size() + 1;
        return bFail(strPath, uLine, uColumn,
                     std::to_string(vecFields.size()) +
                         " tab-separated fields, expected 6 (TIME NAME KIND RECIPIENT TEXT COUNT/MAX)");
    }
    int64_t llMs = 0;
    bool bHasMs = false;
    if (!bParseIsoTimeMs(vecFields[0], llMs, bHasMs)) {
        return bFail(strPath, uLine, 1, "time \"" + vecFields[0] + "\" is not ISO 8601 UTC (2026-12-13T10:00:00Z)");
    }
    if (vecFields[1].empty()) {
        return bFail(strPath, uLine, vecColumns[1], "no alarm name");
    }
    static const char* const kKinds[] = {"alarm", "repeat", "change", "recovery", "e-mail"};
    bool bKind = false;
    for (const char* pcKind : kKinds) {
        bKind = bKind || vecFields[2] == pcKind;
    }
    if (!bKind) {
        return bFail(strPath, uLine, vecColumns[2],
                     "kind \"" + vecFields[2] + "\" is none of alarm, repeat, change, recovery, e-mail");
    }
    if (!bCountField(vecFields[5])) {
        return bFail(strPath, uLine, vecColumns[5], "\"" + vecFields[5] + "\" is not COUNT/MAX");
    }
    // Once any line lacks milliseconds, the flag stays true for the rest of the file and for the
    // comparison.
    bToSecond = bToSecond || !bHasMs;
    // Only the time field is rewritten; from its closing tab onward the line stays as it was read.
    strLine = strIsoTimeMs(llMs) + strLine.substr(vecFields[0].size());
    return true;
}

// Expects the millisecond form that bCheckLine writes: keeps the 19 characters up to the second,
// adds Z and skips the five characters that follow them (the millisecond part and its Z).
std::string strToSecond(const std::string& strLine)
{
    return strLine.substr(0, kSecondTimeLen) + "Z" + strLine.substr(kSecondTimeLen + 5);
}

void vPrintHunks(const std::vector<SLineEdit>& vecEdit)
{
    size_t uPos = 0;
    for (;;) {
        size_t uChange = uPos;
        while (uChange < vecEdit.size() && vecEdit[uChange].cOp == ' ') {
            ++uChange;
        }
        if (uChange == vecEdit.size()) {
            return;
        }
        // The hunk goes on while the next change is within twice the context.
        size_t uLast = uChange;
        // The scan stops once more than 2 * kDiffContext lines pass without a change: changes at
        // 10 and 16 share the hunk [7, 20), while changes at 10 and 17 give [7, 14) and [14, 21),
        // which are adjacent but separate.
        for (size_t k = uChange + 1; k < vecEdit.size() && k - uLast <= 2 * kDiffContext; ++k) {
            if (vecEdit[k].cOp != ' ') {
                uLast = k;
            }
        }
        // Clamped to uPos so that a hunk never repeats lines of the one before it, and clamped to
        // 0 near the start.
        const size_t uBegin = std::max(uPos, uChange >= kDiffContext ? uChange - kDiffContext : 0);
        const size_t uEnd = std::min(vecEdit.size(), uLast + kDiffContext + 1);
        size_t uOldStart = 1, uNewStart = 1, uOldLen = 0, uNewLen = 0;
        // Kept and '-' edits are old lines, and kept and '+' edits are new lines; counting them
        // before and inside the hunk gives the header's starts and lengths.
        for (size_t k = 0; k < uBegin; ++k) {
            uOldStart += vecEdit[k].cOp != '+';
            uNewStart += vecEdit[k].cOp != '-';
        }
        for (size_t k = uBegin; k < uEnd; ++k) {
            uOldLen += vecEdit[k].cOp != '+';
            uNewLen += vecEdit[k].cOp != '-';
        }
        // As in unified diffs, an empty side names the line before it: a hunk that only adds lines
        // at the top of the file reads "-0,0".
        printf("@@ -%zu,%zu +%zu,%zu @@\n", uOldLen == 0 ? uOldStart - 1 : uOldStart, uOldLen,
               uNewLen == 0 ? uNewStart - 1 : uNewStart, uNewLen);
        for (size_t k = uBegin; k < uEnd; ++k) {
            printf("%c%s\n", vecEdit[k].cOp, vecEdit[k].pstrLine->c_str());
        }
        uPos = uEnd;
    }
}

}  // namespace

// Appends the checked lines, each with its time rewritten to the millisecond, and stops at the
// first bad line after reporting it.
bool bReadExpected(const std::string& strPath, std::vector<std::string>& vecLines, bool& bToSecond)
{
    std::ifstream oFile(strPath);
    if (!oFile) {
        fprintf(stderr, "alarmctl: cannot read %s: %s\n", strPath.c_str(), strerror(errno));
        return false;
    }
    std::string strLine;
    // uLine also counts blank lines, so reported positions match the lines of the file.
    for (size_t uLine = 1; std::getline(oFile, strLine); ++uLine) {
        // Drops the carriage return of CRLF line ends before the checks.
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (strLine.empty()) {
            continue;
        }
        if (!bCheckLine(strPath, uLine, strLine, bToSecond)) {
            return false;
        }
        vecLines.push_back(strLine);
    }
    // At end of file getline sets eofbit and failbit; badbit marks a real read error.
    if (oFile.bad()) {
        fprintf(stderr, "alarmctl: cannot read %s\n", strPath.c_str());
        return false;
    }
    return true;
}

// Takes both lists by value because it may cut their times; the edits point into these copies,
// which outlive vPrintHunks as vecLineEdits requires.
int iCompareExpected(const std::string& strPath, std::vector<std::string> vecExpected,
                     std::vector<std::string> vecActual, bool bToSecond)
{
    // If any expected line gave its time only to the second, both sides drop their milliseconds,
    // so milliseconds alone never count as a difference.
    if (bToSecond) {
        for (std::string& strLine : vecExpected) {
            strLine = strToSecond(strLine);
        }
        for (std::string& strLine : vecActual) {
            strLine = strToSecond(strLine);
        }
    }
    // Equal lists print nothing and return kExitOk; otherwise the diff goes to standard output and
    // the result is kExitProblem.
    if (vecExpected == vecActual) {
        return kExitOk;
    }
    printf("--- %s\n+++ replay\n", strPath.c_str());
    vPrintHunks(vecLineEdits(vecExpected, vecActual));
    return kExitProblem;
}

}  // namespace alarmctl
}  // namespace velmora
