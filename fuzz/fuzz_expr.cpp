// Condition compilation and evaluation. The input is the condition text up
// to the first NUL byte; the bytes after it shape the register table: the
// first one is a mask of registers left out of the table (bit i for the i-th
// distinct register of the condition, up to eight), the rest are register
// values, two bytes each in the order the registers first appear.
//
// Checked on every input:
// - an accepted condition becomes a non-empty postfix sequence without
//   brackets, of at most as many tokens as the text has bytes;
// - a failed evaluation leaves the result 0, and a register missing from
//   the table always makes it fail;
// - when every register is in the table, only a division or remainder can
//   make the evaluation of an accepted condition fail;
// - evaluating the sequence whose variables were replaced by their values
//   (m_iGetVariableValuesForExprTokens) gives the same status and result;
// - the condition compiled against the table (m_vCompileExpr, as the worker
//   keeps it) gives m_iCalcExpr's status and result, before and after new
//   values are written into the table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "CExprUtil.h"
#include "FuzzSupport.h"

using namespace velmora::alarm_manager;

namespace {

bool bHasDivision(const ExprTokenVector& vecTokens)
{
    for (const ExprToken& stToken : vecTokens) {
        if (stToken.second == ETokenMulDivMod && stToken.first != "*") {
            return true;
        }
    }
    return false;
}

void vBuildTable(const ExprTokenVector& vecTokens, const uint8_t* pucExtra, size_t uExtra,
                 std::map<unsigned short, _SRegInfo>& mapRegInfo, bool& bAllPresent)
{
    uint8_t ucMissing = (uExtra > 0) ? pucExtra[0] : 0;
    size_t uValuePos = 1;
    unsigned int uiOrdinal = 0;
    std::map<unsigned short, bool> mapSeen;
    bAllPresent = true;
    for (const ExprToken& stToken : vecTokens) {
        if (stToken.second != ETokenVariable) {
            continue;
        }
        unsigned short usAddr = usRegAddrFromText(stToken.first.c_str());
        if (mapSeen.count(usAddr) != 0) {
            continue;
        }
        bool bLeftOut = uiOrdinal < 8 && (ucMissing & (1u << uiOrdinal)) != 0;
        mapSeen[usAddr] = true;
        ++uiOrdinal;
        if (bLeftOut) {
            bAllPresent = false;
            continue;
        }
        uint16_t usValue = 0;
        if (uValuePos + 2 <= uExtra) {
            memcpy(&usValue, pucExtra + uValuePos, 2);
            uValuePos += 2;
        }
        mapRegInfo[usAddr].m_iRegValue = usValue;
    }
}

// The compiled form and m_iCalcExpr over the same table.
void vCheckCompiled(const ExprTokenVector& vecTokens, std::map<unsigned short, _SRegInfo>& mapRegInfo)
{
    _SExprProgram stProgram;
    CExprUtil::m_vCompileExpr(vecTokens, mapRegInfo, stProgram);
    for (int iRound = 0; iRound < 2; ++iRound) {
        int iCompiled = -1;
        int iRcCompiled = CExprUtil::m_iRunExpr(stProgram, iCompiled);
        int iCalc = -1;
        int iRcCalc = CExprUtil::m_iCalcExpr(vecTokens, mapRegInfo, iCalc);
        AM_FUZZ_CHECK(iRcCompiled == iRcCalc);
        AM_FUZZ_CHECK(iCompiled == iCalc);
        for (auto& prReg : mapRegInfo) {
            prReg.second.m_iRegValue = (prReg.second.m_iRegValue * 7 + 3) & 0xFFFF;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    const void* pvNul = memchr(pucData, '\0', uSize);
    size_t uTextLen = (pvNul == nullptr) ? uSize : static_cast<size_t>(static_cast<const uint8_t*>(pvNul) - pucData);
    std::string strText(reinterpret_cast<const char*>(pucData), uTextLen);
    const uint8_t* pucExtra = pucData + uTextLen + ((pvNul == nullptr) ? 0 : 1);
    size_t uExtra = uSize - uTextLen - ((pvNul == nullptr) ? 0 : 1);

    ExprTokenVector vecTokens;
    if (CExprUtil::m_iExprAnalysis(vecTokens, strText.c_str()) != 0) {
        return 0;
    }
    AM_FUZZ_CHECK(!vecTokens.empty());
    AM_FUZZ_CHECK(vecTokens.size() <= uTextLen);
    for (const ExprToken& stToken : vecTokens) {
        AM_FUZZ_CHECK(stToken.second != ETokenLeftBracket && stToken.second != ETokenRightBracket);
    }

    std::map<unsigned short, _SRegInfo> mapRegInfo;
    bool bAllPresent = true;
    vBuildTable(vecTokens, pucExtra, uExtra, mapRegInfo, bAllPresent);

    int iResult = -1;
    int iRc = CExprUtil::m_iCalcExpr(vecTokens, mapRegInfo, iResult);
    AM_FUZZ_CHECK(iRc == 0 || iRc == 20014);
    AM_FUZZ_CHECK(bAllPresent || iRc != 0);  // every variable is looked up
    if (iRc != 0) {
        AM_FUZZ_CHECK(iResult == 0);
        AM_FUZZ_CHECK(!bAllPresent || bHasDivision(vecTokens));
    }

    ExprTokenVector vecValues = vecTokens;
    int iSubst = CExprUtil::m_iGetVariableValuesForExprTokens(vecValues, mapRegInfo);
    AM_FUZZ_CHECK((iSubst == 0) == bAllPresent);
    if (iSubst == 0) {
        // The values now stand in the variables' places; an empty table is
        // enough, every token is a number or an operator.
        for (ExprToken& stToken : vecValues) {
            if (stToken.second == ETokenVariable) {
                stToken.second = ETokenNumber;
            }
        }
        std::map<unsigned short, _SRegInfo> mapEmpty;
        int iResult2 = -1;
        int iRc2 = CExprUtil::m_iCalcExpr(vecValues, mapEmpty, iResult2);
        AM_FUZZ_CHECK(iRc2 == iRc);
        AM_FUZZ_CHECK(iResult2 == iResult);
    }
    vCheckCompiled(vecTokens, mapRegInfo);  // last: it writes new values into the table
    return 0;
}
