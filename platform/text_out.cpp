// The one rule for text that leaves a program (text_out.h).
#include "text_out.h"

#include <cstdint>
#include <cstdio>

namespace velmora {
namespace text {

namespace {

const char* const kReplacement = "\xef\xbf\xbd";  // U+FFFD

// One step through the text: a well-formed sequence with its code point,
// or the maximal subpart of an ill-formed one (at least one byte).
struct SStep {
    size_t uLen;
    bool bValid;
    uint32_t uiCode;
};

// The well-formed sequences are those of the Unicode standard's table 3-7:
// the second byte's range depends on the first (which rules out overlongs,
// surrogates and code points above U+10FFFF), every other continuation byte
// is 80..BF. A sequence ends where a byte falls outside its range.
SStep stStep(const std::string& strText, size_t uPos)
{
    const unsigned char ucLead = static_cast<unsigned char>(strText[uPos]);
    if (ucLead < 0x80) {
        return SStep{1, true, ucLead};
    }
    size_t uNeed = 0;
    uint32_t uiCode = 0;
    unsigned char ucLow = 0x80;
    unsigned char ucHigh = 0xBF;
    if (ucLead >= 0xC2 && ucLead <= 0xDF) {
        uNeed = 2;
        uiCode = ucLead & 0x1Fu;
    } else if (ucLead >= 0xE0 && ucLead <= 0xEF) {
        uNeed = 3;
        uiCode = ucLead & 0x0Fu;
        ucLow = ucLead == 0xE0 ? 0xA0 : 0x80;   // no overlong
        ucHigh = ucLead == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (ucLead >= 0xF0 && ucLead <= 0xF4) {
        uNeed = 4;
        uiCode = ucLead & 0x07u;
        ucLow = ucLead == 0xF0 ? 0x90 : 0x80;   // no overlong
        ucHigh = ucLead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return SStep{1, false, 0};  // a continuation byte, C0, C1 or F5..FF: starts nothing
    }
    size_t uLen = 1;
    while (uLen < uNeed && uPos + uLen < strText.size()) {
        const unsigned char ucNext = static_cast<unsigned char>(strText[uPos + uLen]);
        if (ucNext < ucLow || ucNext > ucHigh) {
            break;
        }
        uiCode = (uiCode << 6) | (ucNext & 0x3Fu);
        ++uLen;
        ucLow = 0x80;
        ucHigh = 0xBF;
    }
    return SStep{uLen, uLen == uNeed, uiCode};
}

bool bControl(uint32_t uiCode)
{
    return uiCode < 0x20 || (uiCode >= 0x7F && uiCode <= 0x9F);
}

void vAppendHexBytes(std::string& strOut, const std::string& strText, size_t uPos, size_t uLen)
{
    for (size_t i = uPos; i < uPos + uLen; ++i) {
        char acEscape[8];
        snprintf(acEscape, sizeof(acEscape), "\\x%02x", static_cast<unsigned char>(strText[i]));
        strOut += acEscape;
    }
}

// Walks strText step by step: fnValid(code point, position, length) for a
// well-formed character, which appends what it stands for; an ill-formed
// subpart is replaced by U+FFFD unless bHexInvalid, which shows its bytes.
template <typename FnValid>
std::string strWalk(const std::string& strText, bool bHexInvalid, FnValid fnValid)
{
    std::string strOut;
    strOut.reserve(strText.size() + 2);
    for (size_t uPos = 0; uPos < strText.size();) {
        const char c = strText[uPos];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            strOut += c;  // printable ASCII, the bulk of any text, is the same in every writer
            ++uPos;
            continue;
        }
        const SStep stOne = stStep(strText, uPos);
        if (!stOne.bValid && bHexInvalid) {
            vAppendHexBytes(strOut, strText, uPos, stOne.uLen);
        } else if (!stOne.bValid) {
            strOut += kReplacement;
        } else {
            fnValid(strOut, stOne.uiCode, uPos, stOne.uLen);
        }
        uPos += stOne.uLen;
    }
    return strOut;
}

}  // namespace

bool bValidUtf8(const std::string& strText)
{
    for (size_t uPos = 0; uPos < strText.size();) {
        const SStep stOne = stStep(strText, uPos);
        if (!stOne.bValid) {
            return false;
        }
        uPos += stOne.uLen;
    }
    return true;
}

bool bHoldsControl(const std::string& strText)
{
    for (size_t uPos = 0; uPos < strText.size();) {
        const SStep stOne = stStep(strText, uPos);
        if (stOne.bValid && bControl(stOne.uiCode)) {
            return true;
        }
        uPos += stOne.uLen;
    }
    return false;
}

std::string strJsonString(const std::string& strText)
{
    return "\"" +
           strWalk(strText, false,
                   [&strText](std::string& strOut, uint32_t uiCode, size_t uPos, size_t uLen) {
                       switch (uiCode) {
                       case '"': strOut += "\\\""; return;
                       case '\\': strOut += "\\\\"; return;
                       case '\b': strOut += "\\b"; return;
                       case '\f': strOut += "\\f"; return;
                       case '\n': strOut += "\\n"; return;
                       case '\r': strOut += "\\r"; return;
                       case '\t': strOut += "\\t"; return;
                       default: break;
                       }
                       if (bControl(uiCode)) {
                           char acEscape[8];
                           snprintf(acEscape, sizeof(acEscape), "\\u%04x", static_cast<unsigned int>(uiCode));
                           strOut += acEscape;
                       } else {
                           strOut.append(strText, uPos, uLen);
                       }
                   }) +
           "\"";
}

std::string strLabelValue(const std::string& strText)
{
    return strWalk(strText, false, [&strText](std::string& strOut, uint32_t uiCode, size_t uPos, size_t uLen) {
        if (uiCode == '\\' || uiCode == '"') {
            strOut += '\\';
            strOut += static_cast<char>(uiCode);
        } else if (uiCode == '\n') {
            strOut += "\\n";
        } else {
            strOut.append(strText, uPos, uLen);
        }
    });
}

std::string strTerminal(const std::string& strText)
{
    return strWalk(strText, true, [&strText](std::string& strOut, uint32_t uiCode, size_t uPos, size_t uLen) {
        if (uiCode == '\\') {
            strOut += "\\\\";
        } else if (uiCode == '\t' || uiCode == '\n' || uiCode == '\r') {
            strOut += uiCode == '\t' ? "\\t" : uiCode == '\n' ? "\\n" : "\\r";
        } else if (bControl(uiCode)) {
            vAppendHexBytes(strOut, strText, uPos, uLen);
        } else {
            strOut.append(strText, uPos, uLen);
        }
    });
}

size_t uColumns(const std::string& strText)
{
    size_t uCount = 0;
    for (char c : strText) {
        uCount += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return uCount;
}

std::string strCutAtCharacter(const std::string& strText, size_t uMaxBytes)
{
    size_t uPos = 0;
    while (uPos < strText.size()) {
        const size_t uLen = stStep(strText, uPos).uLen;
        if (uPos + uLen > uMaxBytes) {
            break;
        }
        uPos += uLen;
    }
    return strText.substr(0, uPos);
}

}  // namespace text
}  // namespace velmora
