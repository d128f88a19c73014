/*
 * Reads one JSON object from text with a recursive-descent cursor that holds a byte position and
 * the first error message met. bReadJsonObject starts the cursor on the top object at depth 0 and
 * stores its members in the caller's map. Nested objects and arrays go through bValue, bObject and
 * bArray with a null map, so they are checked but not kept. Each nesting level adds one to the
 * depth, and anything past kMaxDepth fails. Strings are unescaped into UTF-8 and numbers are kept
 * as their source text, which bJsonWholeNumber can later turn into a bounded unsigned value.
 */
#include "alarmctl_json.h"

#include <cstddef>

namespace velmora {
namespace alarmctl {

namespace {

// The top object is depth 0 and bObject and bArray fail only when the depth is above this, so nine
// levels in all are accepted: the top object plus eight nested ones inside it.
const int kMaxDepth = 8;

// A cursor over the text; every step checks the end.
class CJsonCursor {
public:
    // Only a reference to the text is kept, so the string must outlive the cursor.
    explicit CJsonCursor(const std::string& strText) : m_strText(strText) {}

    bool bObject(std::map<std::string, SJsonValue>* pmapMembers, int iDepth);
    bool bAtEnd()
    {
        // Trailing spaces, tabs and line ends after the object are accepted.
        vSkipSpace();
        return m_uPos == m_strText.size();
    }
    const std::string& strError() const { return m_strError; }

private:
    // Only the first failure's message is kept, so outer callers that also fail do not hide the
    // innermost cause; it always returns false, so it can end a return or an || chain.
    bool bFail(const std::string& strWhat)
    {
        if (m_strError.empty()) {
            m_strError = strWhat + " at byte " + std::to_string(m_uPos);
        }
        return false;
    }
    void vSkipSpace()
    {
        while (m_uPos < m_strText.size() &&
               (m_strText[m_uPos] == ' ' || m_strText[m_uPos] == '\t' || m_strText[m_uPos] == '\n' ||
                m_strText[m_uPos] == '\r')) {
            ++m_uPos;
        }
    }
    bool bTake(char c)
    {
        // On a mismatch the position stays after the skipped whitespace, not where it was.
        vSkipSpace();
        if (m_uPos < m_strText.size() && m_strText[m_uPos] == c) {
            ++m_uPos;
            return true;
        }
        return false;
    }
    bool bValue(SJsonValue& stValue, int iDepth);
    bool bArray(int iDepth);
    bool bWord(const char* pcWord);
    bool bNumber(std::string& strOut);
    bool bString(std::string& strOut);
    bool bHex4(unsigned int& uiCode);
    void vAppendUtf8(unsigned int uiCode, std::string& strOut);

    const std::string& m_strText;
    size_t m_uPos = 0;
    std::string m_strError;
};

bool CJsonCursor::bObject(std::map<std::string, SJsonValue>* pmapMembers, int iDepth)
{
    if (iDepth > kMaxDepth) {
        return bFail("nesting too deep");
    }
    if (!bTake('{')) {
        return bFail("an object expected");
    }
    // An empty object, such as "{ }", succeeds with no members.
    if (bTake('}')) {
        return true;
    }
    do {
        std::string strKey;
        SJsonValue stValue;
        // bString does not skip whitespace itself, so it is skipped here before the key.
        vSkipSpace();
        // A ':' missing after the key records its own message through bFail; a failing key or
        // value has already recorded one.
        if (!bString(strKey) || !(bTake(':') || bFail("':' expected")) || !bValue(stValue, iDepth)) {
            return false;
        }
        // A repeated key overwrites the earlier value, so the last one wins.
        if (pmapMembers != nullptr) {
            (*pmapMembers)[strKey] = stValue;
        }
    } while (bTake(','));
    // A trailing comma, as in {"a":1,}, loops once more and fails in bString with "a string
    // expected".
    return bTake('}') || bFail("',' or '}' expected");
}

bool CJsonCursor::bArray(int iDepth)
{
    if (iDepth > kMaxDepth) {
        return bFail("nesting too deep");
    }
    // bValue enters here only when the current byte is '[', so the byte is stepped over unchecked.
    ++m_uPos;  // '['
    if (bTake(']')) {
        return true;
    }
    do {
        SJsonValue stValue;
        if (!bValue(stValue, iDepth)) {
            return false;
        }
    } while (bTake(','));
    return bTake(']') || bFail("',' or ']' expected");
}

bool CJsonCursor::bValue(SJsonValue& stValue, int iDepth)
{
    vSkipSpace();
    if (m_uPos >= m_strText.size()) {
        return bFail("a value expected");
    }
    const char c = m_strText[m_uPos];
    if (c == '{' || c == '[') {
        stValue.eType = EJsonNested;
        // Nested values keep only their type; their contents are walked at one more depth so that
        // their syntax is still checked.
        return c == '{' ? bObject(nullptr, iDepth + 1) : bArray(iDepth + 1);
    }
    if (c == '"') {
        stValue.eType = EJsonString;
        return bString(stValue.strText);
    }
    if (c == 't' || c == 'f') {
        stValue.eType = EJsonBool;
        stValue.bValue = c == 't';
        return bWord(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        stValue.eType = EJsonNull;
        return bWord("null");
    }
    // Any other byte is tried as a number, and bNumber reports "a value expected" when no digits
    // start there.
    stValue.eType = EJsonNumber;
    return bNumber(stValue.strText);
}

bool CJsonCursor::bWord(const char* pcWord)
{
    const std::string strWord(pcWord);
    // compare clamps the length at the end of the text, so a word cut short there, such as "tru",
    // compares unequal instead of reading past the end.
    if (m_strText.compare(m_uPos, strWord.size(), strWord) != 0) {
        return bFail("a value expected");
    }
    m_uPos += strWord.size();
    return true;
}

bool CJsonCursor::bNumber(std::string& strOut)
{
    const size_t uStart = m_uPos;
    auto bDigits = [&] {
        const size_t uFrom = m_uPos;
        while (m_uPos < m_strText.size() && m_strText[m_uPos] >= '0' && m_strText[m_uPos] <= '9') {
            ++m_uPos;
        }
        return m_uPos > uFrom;
    };
    auto bAt = [&](char c) { return m_uPos < m_strText.size() && m_strText[m_uPos] == c; };
    if (bAt('-')) {
        ++m_uPos;
    }
    // A leading 0 is taken alone, so in "01" only "0" is read, and the stray '1' then fails in the
    // caller.
    if (bAt('0')) {
        ++m_uPos;
    } else if (!bDigits()) {
        return bFail("a value expected");
    }
    // The comma operator steps over the '.' before requiring digits, so "1." fails.
    if (bAt('.') && (++m_uPos, !bDigits())) {
        return bFail("digits expected");
    }
    if (bAt('e') || bAt('E')) {
        ++m_uPos;
        if (bAt('+') || bAt('-')) {
            ++m_uPos;
        }
        if (!bDigits()) {
            return bFail("digits expected");
        }
    }
    // The number keeps its exact text, such as "-0.5e+3".
    strOut = m_strText.substr(uStart, m_uPos - uStart);
    return true;
}

bool CJsonCursor::bHex4(unsigned int& uiCode)
{
    uiCode = 0;
    for (int i = 0; i < 4; ++i, ++m_uPos) {
        if (m_uPos >= m_strText.size()) {
            return bFail("a \\u escape cut short");
        }
        const char c = m_strText[m_uPos];
        const int iDigit = (c >= '0' && c <= '9')   ? c - '0'
                           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                    : -1;
        if (iDigit < 0) {
            return bFail("a bad \\u escape");
        }
        // For "00e9" the digits 0, 0, 14, 9 build ((0*16+0)*16+14)*16+9 = 233.
        uiCode = uiCode * 16 + static_cast<unsigned int>(iDigit);
    }
    return true;
}

void CJsonCursor::vAppendUtf8(unsigned int uiCode, std::string& strOut)
{
    // Code points above 0xFFFF come only from surrogate pairs (at most 0x10FFFF), so four bytes
    // are enough; for 0xE9 the two bytes are 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    if (uiCode < 0x80) {
        strOut += static_cast<char>(uiCode);
    } else if (uiCode < 0x800) {
        strOut += static_cast<char>(0xC0 | (uiCode >> 6));
        strOut += static_cast<char>(0x80 | (uiCode & 0x3F));
    } else if (uiCode < 0x10000) {
        strOut += static_cast<char>(0xE0 | (uiCode >> 12));
        strOut += static_cast<char>(0x80 | ((uiCode >> 6) & 0x3F));
        strOut += static_cast<char>(0x80 | (uiCode & 0x3F));
    } else {
        strOut += static_cast<char>(0xF0 | (uiCode >> 18));
        strOut += static_cast<char>(0x80 | ((uiCode >> 12) & 0x3F));
        strOut += static_cast<char>(0x80 | ((uiCode >> 6) & 0x3F));
        strOut += static_cast<char>(0x80 | (uiCode & 0x3F));
    }
}

bool CJsonCursor::bString(std::string& strOut)
{
    // The opening quote must be at the current byte; callers skip whitespace first.
    if (m_uPos >= m_strText.size() || m_strText[m_uPos] != '"') {
        return bFail("a string expected");
    }
    ++m_uPos;
    for (;;) {
        if (m_uPos >= m_strText.size()) {
            return bFail("a string not closed");
        }
        const unsigned char c = static_cast<unsigned char>(m_strText[m_uPos++]);
        if (c == '"') {
            return true;
        }
        // Raw bytes below 0x20 are refused, while bytes at 0x80 and above are copied unchanged.
        if (c < 0x20) {
            return bFail("a control character in a string");
        }
        if (c != '\\') {
            strOut += static_cast<char>(c);
            continue;
        }
        if (m_uPos >= m_strText.size()) {
            return bFail("a string not closed");
        }
        const char cEscape = m_strText[m_uPos++];
        // kFrom and kTo are parallel: the escape found at index i in kFrom becomes the byte at
        // index i in kTo.
        static const std::string kFrom = "\"\\/bfnrt";
        static const std::string kTo = "\"\\/\b\f\n\r\t";
        const size_t uAt = kFrom.find(cEscape);
        if (uAt != std::string::npos) {
            strOut += kTo[uAt];
            continue;
        }
        unsigned int uiCode = 0;
        if (cEscape != 'u' || !bHex4(uiCode)) {
            return bFail("a bad escape");
        }
        if (uiCode >= 0xD800 && uiCode < 0xDC00) {
            unsigned int uiLow = 0;
            if (!bWord("\\u") || !bHex4(uiLow) || uiLow < 0xDC00 || uiLow > 0xDFFF) {
                return bFail("a lone surrogate");
            }
            uiCode = 0x10000 + ((uiCode - 0xD800) << 10) + (uiLow - 0xDC00);
        } else if (uiCode >= 0xDC00 && uiCode <= 0xDFFF) {
            return bFail("a lone surrogate");
        }
        vAppendUtf8(uiCode, strOut);
    }
}

}  // namespace

bool bReadJsonObject(const std::string& strText, std::map<std::string, SJsonValue>& mapMembers,
                     std::string& strError)
{
    // The map is cleared first, so it holds only this text's members; after a failure it may still
    // hold the members read before the fault.
    mapMembers.clear();
    CJsonCursor oCursor(strText);
    if (!oCursor.bObject(&mapMembers, 0)) {
        strError = oCursor.strError();
        return false;
    }
    // Only whitespace may follow the object.
    if (!oCursor.bAtEnd()) {
        strError = "text after the object";
        return false;
    }
    return true;
}

bool bJsonWholeNumber(const SJsonValue& stValue, unsigned long long ullMax, unsigned long long& ullOut)
{
    // At most 19 digits keeps the value below 10^19, under the unsigned 64-bit limit, so the loop
    // cannot overflow.
    if (stValue.eType != EJsonNumber || stValue.strText.empty() || stValue.strText.size() > 19) {
        return false;
    }
    unsigned long long ullValue = 0;
    for (char c : stValue.strText) {
        // Any '-', '.' or exponent letter makes it fail, so "-0" and "1e3" are refused.
        if (c < '0' || c > '9') {
            return false;
        }
        ullValue = ullValue * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (ullValue > ullMax) {
        return false;
    }
    ullOut = ullValue;
    return true;
}

}  // namespace alarmctl
}  // namespace velmora
