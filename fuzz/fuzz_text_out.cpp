// The one rule for text that leaves a program (platform/text_out.h). The
// input is the text (its first 1024 bytes).
//
// Checked on every input against a reference decoder written another way:
// a step is the longest start of the rest that some completion with
// continuation bytes makes a well-formed sequence (decoded bit by bit and
// judged by its code point: not overlong, no surrogate, at most U+10FFFF);
// the text with each ill-formed step replaced by U+FFFD is what the label
// writer gives, with '\' '"' and line feed escaped, and the validity test
// agrees. The JSON string and the terminal text are valid UTF-8 and hold no
// control byte (C0, DEL, nor a C1 character); a text without controls,
// backslash, quote or ill-formed steps passes each writer unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "text_out.h"

using namespace velmora::text;

namespace {

const size_t kMaxText = 1024;

// The code point of a whole sequence of uLen bytes, or -1 when it is not
// well-formed.
long lDecode(const unsigned char* puc, size_t uLen)
{
    static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static const unsigned char kLeadBits[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (uLen < 1 || uLen > 4 || (puc[0] & ~kLeadMask[uLen] & 0xFF) != kLeadBits[uLen]) {
        return -1;
    }
    long lCode = puc[0] & kLeadMask[uLen];
    for (size_t i = 1; i < uLen; ++i) {
        if ((puc[i] & 0xC0) != 0x80) {
            return -1;
        }
        lCode = (lCode << 6) | (puc[i] & 0x3F);
    }
    if (lCode < kMin[uLen] || lCode > 0x10FFFF || (lCode >= 0xD800 && lCode <= 0xDFFF)) {
        return -1;
    }
    return lCode;
}

// Whether the uHave bytes at puc begin some well-formed sequence of uLen
// bytes: the ends of every continuation range are enough to try.
bool bBegins(const unsigned char* puc, size_t uHave, size_t uLen)
{
    static const unsigned char kTry[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
    unsigned char auc[4];
    for (size_t i = 0; i < uHave; ++i) {
        auc[i] = puc[i];
    }
    if (uHave == uLen) {
        return lDecode(auc, uLen) >= 0;
    }
    for (unsigned char ucNext : kTry) {
        auc[uHave] = ucNext;
        if (bBegins(auc, uHave + 1, uLen)) {
            return true;
        }
    }
    return false;
}

// The text with each ill-formed step replaced by U+FFFD; bValid tells that
// nothing was replaced, bControl that a control character was met.
std::string strReplaced(const std::string& strText, bool& bValid, bool& bControl)
{
    const unsigned char* puc = reinterpret_cast<const unsigned char*>(strText.data());
    std::string strOut;
    bValid = true;
    bControl = false;
    for (size_t uPos = 0; uPos < strText.size();) {
        size_t uStep = 1;
        bool bWhole = false;
        for (size_t uLen = 1; uLen <= 4; ++uLen) {
            for (size_t uHave = 1; uHave <= uLen && uPos + uHave <= strText.size(); ++uHave) {
                if (uHave > uStep && bBegins(puc + uPos, uHave, uLen)) {
                    uStep = uHave;
                }
            }
        }
        long lCode = -1;
        for (size_t uLen = 1; uLen <= 4 && uPos + uLen <= strText.size(); ++uLen) {
            if (uLen == uStep && lDecode(puc + uPos, uLen) >= 0) {
                lCode = lDecode(puc + uPos, uLen);
                bWhole = true;
            }
        }
        if (bWhole) {
            strOut.append(strText, uPos, uStep);
            bControl = bControl || lCode < 0x20 || (lCode >= 0x7F && lCode <= 0x9F);
        } else {
            strOut += "\xef\xbf\xbd";
            bValid = false;
        }
        uPos += uStep;
    }
    return strOut;
}

bool bControlFree(const std::string& strText)
{
    for (size_t i = 0; i < strText.size(); ++i) {
        const unsigned char uc = static_cast<unsigned char>(strText[i]);
        const bool bC1 = uc == 0xC2 && i + 1 < strText.size() && static_cast<unsigned char>(strText[i + 1]) < 0xA0;
        if (uc < 0x20 || uc == 0x7F || bC1) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    const std::string strText(reinterpret_cast<const char*>(pucData), uSize < kMaxText ? uSize : kMaxText);
    bool bValid = false;
    bool bControl = false;
    const std::string strReference = strReplaced(strText, bValid, bControl);
    AM_FUZZ_CHECK(bValidUtf8(strText) == bValid);
    AM_FUZZ_CHECK(bHoldsControl(strText) == bControl);

    std::string strLabel;
    for (char c : strReference) {
        strLabel += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    }
    AM_FUZZ_CHECK(strLabelValue(strText) == strLabel);

    const std::string strJson = strJsonString(strText);
    const std::string strTerminalText = strTerminal(strText);
    AM_FUZZ_CHECK(strJson.size() >= 2 && strJson.front() == '"' && strJson.back() == '"');
    for (const std::string* pstOut : {&strJson, &strTerminalText}) {
        AM_FUZZ_CHECK(bValidUtf8(*pstOut));
        AM_FUZZ_CHECK(bControlFree(*pstOut));
    }
    const bool bPlain = bValid && !bControl && strText.find_first_of("\\\"") == std::string::npos;
    if (bPlain) {
        AM_FUZZ_CHECK(strJson == "\"" + strText + "\"");
        AM_FUZZ_CHECK(strTerminalText == strText);
    }

    const size_t uCut = strText.empty() ? 0 : pucData[0] % (strText.size() + 1);
    const std::string strCut = strCutAtCharacter(strText, uCut);
    AM_FUZZ_CHECK(strCut.size() <= uCut && strText.compare(0, strCut.size(), strCut) == 0);
    AM_FUZZ_CHECK(strTerminal(strCut) + strTerminal(strText.substr(strCut.size())) == strTerminalText);
    return 0;
}
