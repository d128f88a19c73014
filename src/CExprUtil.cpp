// Condition expressions: lexer, syntax check, postfix conversion, evaluation.
#include "CExprUtil.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

namespace {

// Codes that take two operands in the postfix conversion and the evaluation:
// the seven operator classes plus the logical "&&" and "||".
inline bool bIsBinaryCode(ETokenCodeType eCode)
{
    return CExprUtil::m_bIsOperator(eCode) || eCode == ETokenLogicAnd || eCode == ETokenLogicOr;
}

inline bool bIsDigit(char c)
{
    return c >= '0' && c <= '9';
}

template <size_t N>
inline bool bTextIs(const std::string& strText, const char (&szLiteral)[N])
{
    return strText.size() == N - 1 && memcmp(strText.data(), szLiteral, N - 1) == 0;
}

// ---------------------------------------------------------------- lexing

const size_t LEX_INVALID = 0;

// Appends a two-byte token when the next byte is cNext, else the one-byte
// token (bOneByteValid) or nothing (invalid). Returns the bytes consumed.
size_t uLexPair(const char* pcExpr, size_t uLen, size_t uPos, char cNext, ETokenCodeType ePairCode,
                ETokenCodeType eSingleCode, bool bOneByteValid, ExprTokenVector& vecTokens)
{
    if (uPos + 1 < uLen && pcExpr[uPos + 1] == cNext) {
        vecTokens.emplace_back(std::string(pcExpr + uPos, 2), ePairCode);
        return 2;
    }
    if (!bOneByteValid) {
        return LEX_INVALID;
    }
    vecTokens.emplace_back(std::string(1, pcExpr[uPos]), eSingleCode);
    return 1;
}

// "{$digits}": the digits (possibly none) become the variable's text.
size_t uLexVariable(const char* pcExpr, size_t uLen, size_t uPos, std::string& strScratch,
                    ExprTokenVector& vecTokens)
{
    if (!(uPos + 1 < uLen && pcExpr[uPos + 1] == '$')) {
        return LEX_INVALID;
    }
    size_t uEnd = uPos + 2;
    while (uEnd < uLen && bIsDigit(pcExpr[uEnd])) {
        strScratch.push_back(pcExpr[uEnd]);
        ++uEnd;
    }
    if (uEnd >= uLen || pcExpr[uEnd] != '}') {
        return LEX_INVALID;
    }
    vecTokens.emplace_back(strScratch, ETokenVariable);
    return uEnd + 1 - uPos;
}

size_t uLexNumber(const char* pcExpr, size_t uLen, size_t uPos, std::string& strScratch,
                  ExprTokenVector& vecTokens)
{
    size_t uEnd = uPos;
    while (uEnd < uLen && bIsDigit(pcExpr[uEnd])) {
        strScratch.push_back(pcExpr[uEnd]);
        ++uEnd;
    }
    vecTokens.emplace_back(strScratch, ETokenNumber);
    return uEnd - uPos;
}

size_t uLexSingle(char c, ETokenCodeType eCode, ExprTokenVector& vecTokens)
{
    vecTokens.emplace_back(std::string(1, c), eCode);
    return 1;
}

// Lexes the token that starts at uPos and appends it. Returns the number of
// bytes consumed (a blank is consumed without a token), LEX_INVALID when no
// rule accepts the byte.
size_t uLexOne(const char* pcExpr, size_t uLen, size_t uPos, std::string& strScratch, ExprTokenVector& vecTokens)
{
    char c = pcExpr[uPos];
    switch (c) {
    case '(':
        return uLexSingle(c, ETokenLeftBracket, vecTokens);
    case ')':
        return uLexSingle(c, ETokenRightBracket, vecTokens);
    case '*':
    case '/':
    case '%':
        return uLexSingle(c, ETokenMulDivMod, vecTokens);
    case '+':
    case '-':
        return uLexSingle(c, ETokenAddSub, vecTokens);
    case '^':
        return uLexSingle(c, ETokenBitXor, vecTokens);
    case '&':
        return uLexPair(pcExpr, uLen, uPos, '&', ETokenLogicAnd, ETokenBitAnd, true, vecTokens);
    case '|':
        return uLexPair(pcExpr, uLen, uPos, '|', ETokenLogicOr, ETokenBitOr, true, vecTokens);
    case '=':
    case '!':
        return uLexPair(pcExpr, uLen, uPos, '=', ETokenEquality, ETokenEquality, false, vecTokens);
    case '<':
    case '>':
        return uLexPair(pcExpr, uLen, uPos, '=', ETokenRelation, ETokenRelation, true, vecTokens);
    case '{':
        return uLexVariable(pcExpr, uLen, uPos, strScratch, vecTokens);
    case ' ':
        return 1;
    default:
        break;
    }
    if (bIsDigit(c)) {
        return uLexNumber(pcExpr, uLen, uPos, strScratch, vecTokens);
    }
    return LEX_INVALID;
}

// ---------------------------------------------------------------- values

// A run of one to nine decimal digits, the form the lexer gives nearly every
// operand, converted without a library call (nine digits cannot overflow).
// False for any other text.
inline bool bShortDigits(const std::string& strText, uint32_t& uiValue)
{
    size_t uLen = strText.size();
    if (uLen == 0 || uLen > 9) {
        return false;
    }
    const unsigned char* puc = reinterpret_cast<const unsigned char*>(strText.data());
    uint32_t uiAcc = 0;
    for (size_t i = 0; i < uLen; ++i) {
        uint32_t uiDigit = static_cast<uint32_t>(puc[i]) - '0';
        if (uiDigit > 9) {
            return false;
        }
        uiAcc = uiAcc * 10 + uiDigit;
    }
    uiValue = uiAcc;
    return true;
}

// Register address of a variable text: the same as usRegAddrFromText.
inline unsigned short usTextToAddress(const std::string& strText)
{
    uint32_t uiValue = 0;
    if (bShortDigits(strText, uiValue)) {
        return static_cast<unsigned short>(uiValue & 0xFFFFu);
    }
    return usRegAddrFromText(strText.c_str());
}

// Value of an operand text: base-10 conversion as strtol does it, limited to
// the signed 32-bit range whatever the width of long on this host, so a
// constant above 2147483647 counts as 2147483647.
inline int iTextToValue(const std::string& strText)
{
    uint32_t uiValue = 0;
    if (bShortDigits(strText, uiValue)) {
        return static_cast<int>(uiValue);
    }
    long long llValue = strtoll(strText.c_str(), nullptr, 10);
    if (llValue > INT_MAX) {
        return INT_MAX;
    }
    if (llValue < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(llValue);
}

// ---------------------------------------------------------------- operators

// Two's-complement 32-bit arithmetic: computed unsigned, so it wraps.
inline int iWrapAdd(int iL, int iR)
{
    return static_cast<int>(static_cast<uint32_t>(iL) + static_cast<uint32_t>(iR));
}

inline int iWrapSub(int iL, int iR)
{
    return static_cast<int>(static_cast<uint32_t>(iL) - static_cast<uint32_t>(iR));
}

inline int iWrapMul(int iL, int iR)
{
    return static_cast<int>(static_cast<uint32_t>(iL) * static_cast<uint32_t>(iR));
}

// iR is not 0. Truncates toward zero; INT_MIN / -1 wraps to INT_MIN.
inline int iDivide(int iL, int iR)
{
    return (iR == -1) ? iWrapSub(0, iL) : iL / iR;
}

// iR is not 0. The remainder has the sign of iL; any value % -1 is 0.
inline int iRemainder(int iL, int iR)
{
    return (iR == -1) ? 0 : iL % iR;
}

inline bool bMulDivMod(const std::string& strText, int iL, int iR, int& iValue)
{
    if (bTextIs(strText, "*")) {
        iValue = iWrapMul(iL, iR);
        return true;
    }
    if (iR == 0) {
        return false;
    }
    iValue = bTextIs(strText, "/") ? iDivide(iL, iR) : iRemainder(iL, iR);
    return true;
}

inline int iRelation(const std::string& strText, int iL, int iR)
{
    if (bTextIs(strText, ">")) {
        return iL > iR;
    }
    if (bTextIs(strText, "<")) {
        return iL < iR;
    }
    if (bTextIs(strText, ">=")) {
        return iL >= iR;
    }
    return iL <= iR;
}

// Applies one operator. False only for a zero right operand of "/" or "%".
inline bool bApplyOperator(const ExprToken& stOperator, int iL, int iR, int& iValue)
{
    const std::string& strText = stOperator.first;
    switch (stOperator.second) {
    case ETokenMulDivMod:
        return bMulDivMod(strText, iL, iR, iValue);
    case ETokenAddSub:
        iValue = bTextIs(strText, "+") ? iWrapAdd(iL, iR) : iWrapSub(iL, iR);
        return true;
    case ETokenRelation:
        iValue = iRelation(strText, iL, iR);
        return true;
    case ETokenEquality:
        iValue = bTextIs(strText, "==") ? (iL == iR) : (iL != iR);
        return true;
    case ETokenBitAnd:
        iValue = iL & iR;
        return true;
    case ETokenBitXor:
        iValue = iL ^ iR;
        return true;
    case ETokenBitOr:
        iValue = iL | iR;
        return true;
    case ETokenLogicAnd:
        iValue = (iL != 0) && (iR != 0);
        return true;
    default:  // ETokenLogicOr
        iValue = (iL != 0) || (iR != 0);
        return true;
    }
}

// ---------------------------------------------------------------- evaluation

// Operand stack entries kept on the machine stack; longer sequences use the heap.
const size_t LOCAL_STACK_SIZE = 128;

enum EEvalFault { EEvalFaultOperands, EEvalFaultDenominator };

// The register a variable token names, or null (logged) when the table has
// no such register.
inline const _SRegInfo* pstFindRegister(const ExprToken& stToken, const std::map<unsigned short, _SRegInfo>& mapRegInfo)
{
    std::map<unsigned short, _SRegInfo>::const_iterator it = mapRegInfo.find(usTextToAddress(stToken.first));
    if (it == mapRegInfo.end()) {
        AM_LOG_ERROR(" fail to get value for variable(%s) \n", stToken.first.c_str());
        return nullptr;
    }
    return &it->second;
}

// Ends an evaluation that met a fault of the arithmetic at a token before
// uFrom: the variables from uFrom on are still looked up, and a missing
// register is reported instead of the fault.
int iFailAfterFault(const ExprTokenVector& vecTokens, size_t uFrom,
                    const std::map<unsigned short, _SRegInfo>& mapRegInfo, EEvalFault eFault)
{
    for (size_t i = uFrom; i < vecTokens.size(); ++i) {
        if (vecTokens[i].second == ETokenVariable && pstFindRegister(vecTokens[i], mapRegInfo) == nullptr) {
            return AM_EGENERAL;
        }
    }
    if (eFault == EEvalFaultDenominator) {
        AM_LOG_ERROR(" Invalid expression with denominator 0 \n");
    } else {
        AM_LOG_ERROR(" Invalid expression with un-matched operands \n");
    }
    return AM_EGENERAL;
}

}  // namespace

// ==================================================================== lexer

int CExprUtil::m_iTokenAnalysis(ExprTokenVector& vecTokens, const char* pcExpr)
{
    if (pcExpr == nullptr || pcExpr[0] == '\0') {
        AM_LOG_ERROR(" Invalid expression string to be analysed \n");
        return AM_EGENERAL;
    }
    vecTokens.clear();
    size_t uLen = strlen(pcExpr);
    size_t uPos = 0;
    std::string strScratch;
    while (uPos < uLen) {
        strScratch.clear();
        size_t uUsed = uLexOne(pcExpr, uLen, uPos, strScratch, vecTokens);
        if (uUsed == LEX_INVALID) {
            AM_LOG_ERROR(" Invalid token in expression string \n");
            return AM_EGENERAL;
        }
        uPos += uUsed;
    }
    AM_LOG_TRACE(" token analysis success \n");
    return AM_SUCCESS;
}

// ============================================================ syntax check

void CExprUtil::vNextToken(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor)
{
    if (uiCursor < vecTokens.size()) {
        eCode = vecTokens[uiCursor].second;
        ++uiCursor;
    } else {
        eCode = ETokenEnd;
    }
}

void CExprUtil::vF(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor,
                   EErrorCodeType& eError)
{
    if (eCode == ETokenLeftBracket) {
        vNextToken(vecTokens, eCode, uiCursor);
        vE(vecTokens, eCode, uiCursor, eError);
        if (eCode == ETokenRightBracket) {
            vNextToken(vecTokens, eCode, uiCursor);
        } else {
            eError = ESyntaxError;
        }
        return;
    }
    if (static_cast<uint32_t>(eCode) <= static_cast<uint32_t>(ETokenNumber)) {
        vNextToken(vecTokens, eCode, uiCursor);
        return;
    }
    eError = ESyntaxError;
}

void CExprUtil::vE(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor,
                   EErrorCodeType& eError)
{
    vF(vecTokens, eCode, uiCursor, eError);
    while (eCode > ETokenRightBracket) {
        vNextToken(vecTokens, eCode, uiCursor);
        vF(vecTokens, eCode, uiCursor, eError);
    }
}

int CExprUtil::m_iSyntaxAnalysis(ExprTokenVector& vecTokens)
{
    ETokenCodeType eCode = ETokenEnd;
    EErrorCodeType eError = ESyntaxNoError;
    unsigned int uiCursor = 0;
    vNextToken(vecTokens, eCode, uiCursor);
    vE(vecTokens, eCode, uiCursor, eError);
    if (eCode == ETokenEnd && eError == ESyntaxNoError) {
        AM_LOG_TRACE(" syntax analysis success \n");
        return AM_SUCCESS;
    }
    AM_LOG_ERROR(" syntax analysis fail(eTokenCode = %d, eErrorCode = %d) \n", static_cast<int>(eCode),
                 static_cast<int>(eError));
    return AM_EGENERAL;
}

// The code minus 4, taken as unsigned (so negative codes fall outside), is
// at most 6.
bool CExprUtil::m_bIsOperator(ETokenCodeType eCode)
{
    return static_cast<uint32_t>(eCode) - static_cast<uint32_t>(ETokenMulDivMod) <=
           static_cast<uint32_t>(ETokenBitOr - ETokenMulDivMod);
}

int CExprUtil::m_iExprAnalysis(ExprTokenVector& vecTokens, const char* pcExpr)
{
    const char* pcShown = (pcExpr != nullptr) ? pcExpr : "NULL";
    vecTokens.clear();
    int iRet = m_iTokenAnalysis(vecTokens, pcExpr);
    if (iRet == AM_SUCCESS) {
        iRet = m_iSyntaxAnalysis(vecTokens);
    }
    if (iRet != AM_SUCCESS) {
        AM_LOG_ERROR(" Invalid expression : %s \n", pcShown);
        return iRet;
    }
    AM_LOG_TRACE(" Valid expression : %s \n", pcShown);
    m_vGetPostfixExpr(vecTokens);
    return AM_SUCCESS;
}

// ====================================================== postfix conversion

// Shunting-yard with the token code as the binding strength: a smaller code
// binds tighter, equal codes are applied from left to right.
void CExprUtil::m_vGetPostfixExpr(std::vector<std::pair<std::string, ETokenCodeType> >& vecTokens)
{
    std::stack<ExprToken, std::vector<ExprToken> > stkOperators;
    ExprTokenVector vecOutput;
    vecOutput.reserve(vecTokens.size());
    for (ExprToken& stToken : vecTokens) {
        ETokenCodeType eCode = stToken.second;
        if (bIsBinaryCode(eCode)) {
            while (!stkOperators.empty() && bIsBinaryCode(stkOperators.top().second) &&
                   stkOperators.top().second <= eCode) {
                vecOutput.push_back(std::move(stkOperators.top()));
                stkOperators.pop();
            }
            stkOperators.push(std::move(stToken));
        } else if (eCode == ETokenLeftBracket) {
            stkOperators.push(std::move(stToken));
        } else if (eCode == ETokenRightBracket) {
            while (!stkOperators.empty() && stkOperators.top().second != ETokenLeftBracket) {
                vecOutput.push_back(std::move(stkOperators.top()));
                stkOperators.pop();
            }
            if (!stkOperators.empty()) {
                stkOperators.pop();
            }
        } else {
            vecOutput.push_back(std::move(stToken));
        }
    }
    while (!stkOperators.empty()) {
        vecOutput.push_back(std::move(stkOperators.top()));
        stkOperators.pop();
    }
    vecTokens.swap(vecOutput);
}

// ================================================================ evaluation

int CExprUtil::m_iGetVariableValuesForExprTokens(std::vector<std::pair<std::string, ETokenCodeType> >& vecTokens,
                                                 std::map<unsigned short, _SRegInfo>& mapRegInfo)
{
    for (ExprToken& stToken : vecTokens) {
        if (stToken.second != ETokenVariable) {
            continue;
        }
        std::map<unsigned short, _SRegInfo>::const_iterator it =
            mapRegInfo.find(usRegAddrFromText(stToken.first.c_str()));
        if (it == mapRegInfo.end()) {
            AM_LOG_ERROR(" fail to get value for variable(%s) \n", stToken.first.c_str());
            return AM_EGENERAL;
        }
        char szValue[16];
        snprintf(szValue, sizeof(szValue), "%d", it->second.m_iRegValue);
        stToken.first = szValue;
    }
    return AM_SUCCESS;
}

int CExprUtil::m_iPopTwoOperands(std::stack<int>& stkOperands, int& iRight, int& iLeft)
{
    iRight = 0;
    iLeft = 0;
    if (stkOperands.size() < 2) {
        return AM_EGENERAL;
    }
    iRight = stkOperands.top();
    stkOperands.pop();
    iLeft = stkOperands.top();
    stkOperands.pop();
    return AM_SUCCESS;
}

// One pass over the postfix sequence. Register values go onto the operand
// stack as integers, straight from the table; the sequence copy itself is
// left as it came. Every variable is looked up before a fault of the
// arithmetic is reported, so a missing register always wins. The stack
// never holds more values than there are tokens, so for conditions of
// ordinary length it lives in a local array and nothing is allocated.
int CExprUtil::m_iCalcExpr(std::vector<std::pair<std::string, ETokenCodeType> > vecTokens,
                           std::map<unsigned short, _SRegInfo>& mapRegInfo, int& iResult)
{
    iResult = 0;
    const size_t uCount = vecTokens.size();
    int aiLocal[LOCAL_STACK_SIZE];
    std::vector<int> vecHeap;
    int* piStack = aiLocal;
    if (uCount > LOCAL_STACK_SIZE) {
        vecHeap.resize(uCount);
        piStack = vecHeap.data();
    }
    size_t uDepth = 0;
    for (size_t i = 0; i < uCount; ++i) {
        const ExprToken& stToken = vecTokens[i];
        if (stToken.second == ETokenVariable) {
            const _SRegInfo* pstReg = pstFindRegister(stToken, mapRegInfo);
            if (pstReg == nullptr) {
                return AM_EGENERAL;
            }
            piStack[uDepth++] = pstReg->m_iRegValue;
        } else if (stToken.second == ETokenNumber) {
            piStack[uDepth++] = iTextToValue(stToken.first);
        } else if (bIsBinaryCode(stToken.second)) {
            if (uDepth < 2) {
                return iFailAfterFault(vecTokens, i + 1, mapRegInfo, EEvalFaultOperands);
            }
            --uDepth;
            if (!bApplyOperator(stToken, piStack[uDepth - 1], piStack[uDepth], piStack[uDepth - 1])) {
                return iFailAfterFault(vecTokens, i + 1, mapRegInfo, EEvalFaultDenominator);
            }
        }
    }
    if (uDepth == 0) {
        return iFailAfterFault(vecTokens, uCount, mapRegInfo, EEvalFaultOperands);
    }
    iResult = piStack[uDepth - 1];
    return AM_SUCCESS;
}

}  // namespace alarm_manager
}  // namespace velmora
