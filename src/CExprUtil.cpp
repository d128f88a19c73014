// Condition expressions: lexer, syntax check, postfix conversion, evaluation.
#include "CExprUtil.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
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

// ---------------------------------------------------------------- operators

typedef std::map<unsigned short, _SRegInfo> RegTable;

// Operations of a compiled step. Every operator takes its left operand from
// the top of the operand stack and its right one from where the step says.
enum EExprOp : int32_t {
    EOpLoad,  // pushes its operand
    EOpMul,
    EOpDiv,
    EOpMod,
    EOpAdd,
    EOpSub,
    EOpGreater,
    EOpLess,
    EOpGreaterEqual,
    EOpLessEqual,
    EOpEqual,
    EOpNotEqual,
    EOpBitAnd,
    EOpBitXor,
    EOpBitOr,
    EOpLogicAnd,
    EOpLogicOr,
    EOpUnmatched,  // an operator found fewer than two values
    EOpMissing     // a variable's register is not in the table
};

// Where a step's operands come from. The first three take the left operand
// from the top of the operand stack and the right one from the stack (below
// the top then), a constant or a register; a load pushes its constant or
// register. The last four push the top and take both operands from
// constants or registers: an operator applied to two loads in a row.
enum EExprSource : int32_t {
    ESourceStack,
    ESourceConstant,
    ESourceRegister,
    ESourceConstantConstant,
    ESourceConstantRegister,
    ESourceRegisterConstant,
    ESourceRegisterRegister,
    ESourceCount
};

inline int32_t iStepCode(EExprOp eOp, EExprSource eSource)
{
    return static_cast<int32_t>(eOp) * ESourceCount + static_cast<int32_t>(eSource);
}

inline EExprSource eSourceOf(const _SExprStep& stStep)
{
    return static_cast<EExprSource>(stStep.m_iCode % ESourceCount);
}

// The operation of an operator token: its text is compared with the texts
// of its class in order, and the last one of the class takes every other
// text.
EExprOp eDecodeOperator(const ExprToken& stToken)
{
    const std::string& strText = stToken.first;
    switch (stToken.second) {
    case ETokenMulDivMod:
        return bTextIs(strText, "*") ? EOpMul : (bTextIs(strText, "/") ? EOpDiv : EOpMod);
    case ETokenAddSub:
        return bTextIs(strText, "+") ? EOpAdd : EOpSub;
    case ETokenRelation:
        if (bTextIs(strText, ">")) {
            return EOpGreater;
        }
        if (bTextIs(strText, "<")) {
            return EOpLess;
        }
        return bTextIs(strText, ">=") ? EOpGreaterEqual : EOpLessEqual;
    case ETokenEquality:
        return bTextIs(strText, "==") ? EOpEqual : EOpNotEqual;
    case ETokenBitAnd:
        return EOpBitAnd;
    case ETokenBitXor:
        return EOpBitXor;
    case ETokenBitOr:
        return EOpBitOr;
    case ETokenLogicAnd:
        return EOpLogicAnd;
    default:  // ETokenLogicOr
        return EOpLogicOr;
    }
}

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

// ---------------------------------------------------------------- compiling

// The register a variable token names, or null when the table has none.
inline const _SRegInfo* pstFindRegister(const std::string& strText, const RegTable& mapRegInfo)
{
    RegTable::const_iterator it = mapRegInfo.find(usRegAddrFromText(strText.c_str()));
    return (it == mapRegInfo.end()) ? nullptr : &it->second;
}

void vLogMissingVariable(const char* pcText)
{
    AM_LOG_ERROR(" fail to get value for variable(%s) \n", pcText);
}

// The load step of an operand token. Without a table, a variable token's
// text is its register's value already.
_SExprStep stLoadStep(const ExprToken& stToken, const RegTable* pmapRegInfo)
{
    _SExprStep stStep;
    if (stToken.second == ETokenVariable && pmapRegInfo != nullptr) {
        stStep.m_iCode = iStepCode(EOpLoad, ESourceRegister);
        stStep.m_piRegValue = &pstFindRegister(stToken.first, *pmapRegInfo)->m_iRegValue;
    } else {
        stStep.m_iCode = iStepCode(EOpLoad, ESourceConstant);
        stStep.m_iConstant = iTargetStrtol(stToken.first.c_str());
    }
    return stStep;
}

// Every variable is looked up before anything is evaluated, so a missing
// register is reported ahead of any fault of the arithmetic.
bool bAllRegistersFound(const ExprTokenVector& vecTokens, const RegTable& mapRegInfo, _SExprProgram& stProgram)
{
    for (const ExprToken& stToken : vecTokens) {
        if (stToken.second == ETokenVariable && pstFindRegister(stToken.first, mapRegInfo) == nullptr) {
            _SExprStep stStep;
            stStep.m_iCode = iStepCode(EOpMissing, ESourceStack);
            stProgram.m_vecStep.push_back(stStep);
            stProgram.m_strMissing = stToken.first;
            return false;
        }
    }
    return true;
}

void vAppendUnmatched(_SExprProgram& stProgram)
{
    _SExprStep stStep;
    stStep.m_iCode = iStepCode(EOpUnmatched, ESourceStack);
    stProgram.m_vecStep.push_back(stStep);
}

// An operator applied to the two loads that end the program: the first load
// becomes the step, taking the second one's operand as its right operand.
void vFuseTwoLoads(EExprOp eOp, std::vector<_SExprStep>& vecSteps)
{
    _SExprStep stRight = vecSteps.back();
    vecSteps.pop_back();
    _SExprStep& stStep = vecSteps.back();
    stStep.m_iLeftConstant = stStep.m_iConstant;
    stStep.m_piLeftRegValue = stStep.m_piRegValue;
    stStep.m_iConstant = stRight.m_iConstant;
    stStep.m_piRegValue = stRight.m_piRegValue;
    int32_t iForm = ESourceConstantConstant + (eSourceOf(stStep) == ESourceRegister ? 2 : 0) +
                    (eSourceOf(stRight) == ESourceRegister ? 1 : 0);
    stStep.m_iCode = iStepCode(eOp, static_cast<EExprSource>(iForm));
}

// The step of an operator, given how many loads end the program so far.
void vAppendOperator(EExprOp eOp, int iTrailingLoads, std::vector<_SExprStep>& vecSteps)
{
    if (iTrailingLoads >= 2) {
        vFuseTwoLoads(eOp, vecSteps);
    } else if (iTrailingLoads == 1) {
        vecSteps.back().m_iCode = iStepCode(eOp, eSourceOf(vecSteps.back()));
    } else {
        _SExprStep stStep;
        stStep.m_iCode = iStepCode(eOp, ESourceStack);
        vecSteps.push_back(stStep);
    }
}

// One pass over the postfix sequence. The operand stack's depth does not
// depend on the values, so it is followed here, with the evaluation's own
// operand taking: the program ends where an operator would find fewer than
// two values, and the evaluation needs no depth checks. An operator whose
// operands are the tokens just before it takes them directly instead of
// from the stack.
void vCompileSteps(const ExprTokenVector& vecTokens, const RegTable* pmapRegInfo, _SExprProgram& stProgram)
{
    std::stack<int> stkValues;  // one entry per value the evaluation holds
    int iTrailingLoads = 0;
    for (const ExprToken& stToken : vecTokens) {
        if (stToken.second == ETokenVariable || stToken.second == ETokenNumber) {
            stProgram.m_vecStep.push_back(stLoadStep(stToken, pmapRegInfo));
            stkValues.push(0);
            stProgram.m_uiDepth = std::max(stProgram.m_uiDepth, static_cast<unsigned int>(stkValues.size()));
            ++iTrailingLoads;
            continue;
        }
        if (!bIsBinaryCode(stToken.second)) {
            continue;  // no other token reaches a postfix sequence
        }
        int iRight = 0;
        int iLeft = 0;
        if (CExprUtil::m_iPopTwoOperands(stkValues, iRight, iLeft) != AM_SUCCESS) {
            vAppendUnmatched(stProgram);
            return;
        }
        stkValues.push(0);
        vAppendOperator(eDecodeOperator(stToken), iTrailingLoads, stProgram.m_vecStep);
        iTrailingLoads = 0;
    }
    if (stkValues.empty()) {
        vAppendUnmatched(stProgram);
    }
}

// With a table, variables are resolved to their registers' values in it;
// without one, their texts are taken as values.
void vCompile(const ExprTokenVector& vecTokens, const RegTable* pmapRegInfo, _SExprProgram& stProgram)
{
    stProgram.m_vecStep.clear();
    stProgram.m_vecStep.reserve(vecTokens.size() + 1);
    stProgram.m_strMissing.clear();
    stProgram.m_uiDepth = 0;
    stProgram.m_bComplete = false;
    if (pmapRegInfo != nullptr && !bAllRegistersFound(vecTokens, *pmapRegInfo, stProgram)) {
        return;
    }
    vCompileSteps(vecTokens, pmapRegInfo, stProgram);
    stProgram.m_bComplete = true;
}

// ---------------------------------------------------------------- running

// Operand stack entries kept on the machine stack; a condition of a record
// (at most 99 bytes) never needs more.
const unsigned int LOCAL_STACK_SIZE = 64;

int iFailDenominator()
{
    AM_LOG_ERROR(" Invalid expression with denominator 0 \n");
    return AM_EGENERAL;
}

// The seven forms of one operator (see EExprSource). iAcc holds the top of
// the operand stack, piTop points above the rest.
#define AM_EXPR_OPERATOR(OP, APPLY)                         \
    case OP * ESourceCount + ESourceStack:                  \
        iR = iAcc;                                          \
        iAcc = *--piTop;                                    \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceConstant:               \
        iR = pstStep->m_iConstant;                          \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceRegister:               \
        iR = *pstStep->m_piRegValue;                        \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceConstantConstant:       \
        *piTop++ = iAcc;                                    \
        iAcc = pstStep->m_iLeftConstant;                    \
        iR = pstStep->m_iConstant;                          \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceConstantRegister:       \
        *piTop++ = iAcc;                                    \
        iAcc = pstStep->m_iLeftConstant;                    \
        iR = *pstStep->m_piRegValue;                        \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceRegisterConstant:       \
        *piTop++ = iAcc;                                    \
        iAcc = *pstStep->m_piLeftRegValue;                  \
        iR = pstStep->m_iConstant;                          \
        APPLY;                                              \
        break;                                              \
    case OP * ESourceCount + ESourceRegisterRegister:       \
        *piTop++ = iAcc;                                    \
        iAcc = *pstStep->m_piLeftRegValue;                  \
        iR = *pstStep->m_piRegValue;                        \
        APPLY;                                              \
        break;

int iRunSteps(const _SExprProgram& stProgram, int* piStack, int& iResult)
{
    int iAcc = 0;
    int iR = 0;
    int* piTop = piStack;
    const _SExprStep* pstEnd = stProgram.m_vecStep.data() + stProgram.m_vecStep.size();
    for (const _SExprStep* pstStep = stProgram.m_vecStep.data(); pstStep != pstEnd; ++pstStep) {
        switch (pstStep->m_iCode) {
        case EOpLoad * ESourceCount + ESourceConstant:
            *piTop++ = iAcc;
            iAcc = pstStep->m_iConstant;
            break;
        case EOpLoad * ESourceCount + ESourceRegister:
            *piTop++ = iAcc;
            iAcc = *pstStep->m_piRegValue;
            break;
        AM_EXPR_OPERATOR(EOpMul, iAcc = iWrapMul(iAcc, iR))
        AM_EXPR_OPERATOR(EOpDiv, if (iR == 0) return iFailDenominator(); iAcc = iDivide(iAcc, iR))
        AM_EXPR_OPERATOR(EOpMod, if (iR == 0) return iFailDenominator(); iAcc = iRemainder(iAcc, iR))
        AM_EXPR_OPERATOR(EOpAdd, iAcc = iWrapAdd(iAcc, iR))
        AM_EXPR_OPERATOR(EOpSub, iAcc = iWrapSub(iAcc, iR))
        AM_EXPR_OPERATOR(EOpGreater, iAcc = iAcc > iR)
        AM_EXPR_OPERATOR(EOpLess, iAcc = iAcc < iR)
        AM_EXPR_OPERATOR(EOpGreaterEqual, iAcc = iAcc >= iR)
        AM_EXPR_OPERATOR(EOpLessEqual, iAcc = iAcc <= iR)
        AM_EXPR_OPERATOR(EOpEqual, iAcc = iAcc == iR)
        AM_EXPR_OPERATOR(EOpNotEqual, iAcc = iAcc != iR)
        AM_EXPR_OPERATOR(EOpBitAnd, iAcc = iAcc & iR)
        AM_EXPR_OPERATOR(EOpBitXor, iAcc = iAcc ^ iR)
        AM_EXPR_OPERATOR(EOpBitOr, iAcc = iAcc | iR)
        AM_EXPR_OPERATOR(EOpLogicAnd, iAcc = (iAcc != 0) && (iR != 0))
        AM_EXPR_OPERATOR(EOpLogicOr, iAcc = (iAcc != 0) || (iR != 0))
        case EOpMissing * ESourceCount + ESourceStack:
            vLogMissingVariable(stProgram.m_strMissing.c_str());
            return AM_EGENERAL;
        case EOpUnmatched * ESourceCount + ESourceStack:
            AM_LOG_ERROR(" Invalid expression with un-matched operands \n");
            return AM_EGENERAL;
        default:
            __builtin_unreachable();  // the compiler writes no other code
        }
    }
    iResult = iAcc;
    return AM_SUCCESS;
}

#undef AM_EXPR_OPERATOR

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

void CExprUtil::m_vCompileExpr(const ExprTokenVector& vecTokens, const std::map<unsigned short, _SRegInfo>& mapRegInfo,
                               _SExprProgram& stProgram)
{
    vCompile(vecTokens, &mapRegInfo, stProgram);
}

int CExprUtil::m_iRunExpr(const _SExprProgram& stProgram, int& iResult)
{
    iResult = 0;
    if (stProgram.m_uiDepth <= LOCAL_STACK_SIZE) {
        int aiStack[LOCAL_STACK_SIZE];
        return iRunSteps(stProgram, aiStack, iResult);
    }
    std::vector<int> vecStack(stProgram.m_uiDepth);
    return iRunSteps(stProgram, vecStack.data(), iResult);
}

int CExprUtil::m_iGetVariableValuesForExprTokens(std::vector<std::pair<std::string, ETokenCodeType> >& vecTokens,
                                                 std::map<unsigned short, _SRegInfo>& mapRegInfo)
{
    for (ExprToken& stToken : vecTokens) {
        if (stToken.second != ETokenVariable) {
            continue;
        }
        const _SRegInfo* pstReg = pstFindRegister(stToken.first, mapRegInfo);
        if (pstReg == nullptr) {
            vLogMissingVariable(stToken.first.c_str());
            return AM_EGENERAL;
        }
        char acValue[16];  // the value as "%d" writes it
        char* pcEnd = std::to_chars(acValue, acValue + sizeof(acValue), pstReg->m_iRegValue).ptr;
        stToken.first.assign(acValue, pcEnd);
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

// The variables take their registers' values in the copy, then the copy is
// compiled and run like every stored condition.
int CExprUtil::m_iCalcExpr(std::vector<std::pair<std::string, ETokenCodeType> > vecTokens,
                           std::map<unsigned short, _SRegInfo>& mapRegInfo, int& iResult)
{
    iResult = 0;
    if (m_iGetVariableValuesForExprTokens(vecTokens, mapRegInfo) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    _SExprProgram stProgram;
    vCompile(vecTokens, nullptr, stProgram);
    return m_iRunExpr(stProgram, iResult);
}

}  // namespace alarm_manager
}  // namespace velmora
