// Syntax check, the compile entry and the operator test.
#include <climits>

#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

// The fixture's default level also lets the check's trace-level success line be captured.
class ExprSyntax : public LogLevelFixture {};

// A sequence with the given codes; the check looks at codes only.
ExprTokenVector vecFromCodes(const std::vector<int>& vecCodes)
{
    ExprTokenVector vecTokens;
    for (int iCode : vecCodes) {
        // Each text is "t" followed by the code, so a printed sequence still shows the codes.
        vecTokens.push_back(Tok("t" + std::to_string(iCode), static_cast<ETokenCodeType>(iCode)));
    }
    return vecTokens;
}

struct SyntaxCase {
    std::vector<int> vecCodes;
    bool bAccepted;
    int iFailCode;   // the two numbers of the failure line
    int iFailError;
};

TEST_F(ExprSyntax, AcceptsWellMadeSequencesAndReportsWhereItStopped)
{
    // Codes used: 0 and 1 are operands, 2 and 3 are the left and right brackets, 4 to 10 are the
    // seven operator classes, and 11 and 12 are the two logic operators.
    const SyntaxCase aCases[] = {
        {{0, 6, 1}, true, 0, 0},
        {{2, 0, 5, 1, 3, 4, 1}, true, 0, 0},
        {{2, 2, 1, 3, 3}, true, 0, 0},
        {{0, 11, 0}, true, 0, 0},
        {{0, 12, 1, 11, 2, 0, 10, 1, 3}, true, 0, 0},
        {{1, 4, 1, 5, 1, 6, 1, 7, 1, 8, 1, 9, 1, 10, 1, 11, 1, 12, 1}, true, 0, 0},
        {{1}, true, 0, 0},
        {{0}, true, 0, 0},
        {{}, false, -1, -1},
        {{1, 1}, false, 1, 0},
        {{0, 0}, false, 0, 0},
        {{1, 2, 1, 3}, false, 2, 0},
        {{2, 1}, false, -1, -1},
        {{1, 3}, false, 3, 0},
        {{1, 3, 3}, false, 3, 0},
        {{3}, false, 3, -1},
        {{2, 3}, false, -1, -1},
        {{5, 1}, false, -1, -1},
        {{1, 5}, false, -1, -1},
        {{4}, false, -1, -1},
        // Two operators in a row: the second is a malformed factor, the
        // check goes on and consumes the rest.
        {{1, 5, 5, 1}, false, -1, -1},
        {{2, 1, 5, 3}, false, -1, -1},
        {{2, 1, 1, 3}, false, 1, -1},
        {{1, 11}, false, -1, -1},
        {{1, 4, 2, 1, 5, 0, 3, 3}, false, 3, 0},
    };
    // A complete expression followed by more tokens stops on the extra token with error 0, as
    // {1,3} gives 3 and 0. Running out of tokens gives -1 and -1, as with {2,1}. A leading right
    // bracket gives its code and -1.
    for (const SyntaxCase& c : aCases) {
        ExprTokenVector vecTokens = vecFromCodes(c.vecCodes);
        const ExprTokenVector vecBefore = vecTokens;
        int iRet = -1;
        std::vector<LogLine> vecLog = vecCaptureLog([&] { iRet = CExprUtil::m_iSyntaxAnalysis(vecTokens); });
        std::string strWhere = testing::PrintToString(c.vecCodes);
        EXPECT_EQ(iRet, c.bAccepted ? 0 : AM_EGENERAL) << strWhere;
        // The check only reads, so the sequence must be identical afterwards.
        EXPECT_EQ(vecTokens, vecBefore) << strWhere;
        LogLine stExpected = c.bAccepted ? Trace("syntax analysis success")
                                         : Err("syntax analysis fail(eTokenCode = " + std::to_string(c.iFailCode) +
                                               ", eErrorCode = " + std::to_string(c.iFailError) + ")");
        // Exactly one log line is written either way: trace on success, error on failure.
        EXPECT_EQ(vecLog, std::vector<LogLine>({stExpected})) << strWhere;
    }
}

TEST_F(ExprSyntax, NextTokenReadsCodesAndStopsAtTheEnd)
{
    ExprTokenVector vecTokens = vecFromCodes({2, 12});
    ETokenCodeType eCode = ETokenNumber;
    unsigned int uiCursor = 0;
    // Each call moves the cursor past the token it reads. Past the end, it reports ETokenEnd and
    // leaves the cursor at the size, however often it is called.
    CExprUtil::vNextToken(vecTokens, eCode, uiCursor);
    EXPECT_EQ(eCode, ETokenLeftBracket);
    EXPECT_EQ(uiCursor, 1u);
    CExprUtil::vNextToken(vecTokens, eCode, uiCursor);
    EXPECT_EQ(eCode, ETokenLogicOr);
    EXPECT_EQ(uiCursor, 2u);
    for (int i = 0; i < 2; ++i) {
        CExprUtil::vNextToken(vecTokens, eCode, uiCursor);
        EXPECT_EQ(eCode, ETokenEnd);
        EXPECT_EQ(uiCursor, 2u);
    }
}

TEST_F(ExprSyntax, FactorLeavesAnUnexpectedTokenUnconsumed)
{
    // vF is entered with the first token already read, and afterwards the cursor points one past
    // the current token. {1,5} consumes 1 and leaves 5 current with the cursor at 2; {2,1,3,4}
    // consumes the whole group and leaves 4 current with the cursor at 4.
    struct Case {
        std::vector<int> vecCodes;
        int iCodeAfter;
        unsigned int uiCursorAfter;
        EErrorCodeType eErrorAfter;
    } aCases[] = {
        {{1, 5}, 5, 2, ESyntaxNoError},
        {{0}, -1, 1, ESyntaxNoError},
        {{5, 1}, 5, 1, ESyntaxError},
        {{3}, 3, 1, ESyntaxError},
        {{}, -1, 0, ESyntaxError},
        {{2, 1, 3, 4}, 4, 4, ESyntaxNoError},
        {{2, 1, 1}, 1, 3, ESyntaxError},
    };
    for (const Case& c : aCases) {
        ExprTokenVector vecTokens = vecFromCodes(c.vecCodes);
        ETokenCodeType eCode = ETokenEnd;
        unsigned int uiCursor = 0;
        EErrorCodeType eError = ESyntaxNoError;
        CExprUtil::vNextToken(vecTokens, eCode, uiCursor);
        CExprUtil::vF(vecTokens, eCode, uiCursor, eError);
        std::string strWhere = testing::PrintToString(c.vecCodes);
        EXPECT_EQ(static_cast<int>(eCode), c.iCodeAfter) << strWhere;
        EXPECT_EQ(uiCursor, c.uiCursorAfter) << strWhere;
        EXPECT_EQ(eError, c.eErrorAfter) << strWhere;
    }
}

TEST(ExprOperator, OnlyTheSevenOperatorClassesCount)
{
    const int aiCodes[] = {INT_MIN, -4, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, INT_MAX};
    for (int iCode : aiCodes) {
        // Only codes 4 to 10 count, so the logic codes 11 and 12 and every value out of range,
        // INT_MIN and INT_MAX included, give false.
        EXPECT_EQ(CExprUtil::m_bIsOperator(static_cast<ETokenCodeType>(iCode)), iCode >= 4 && iCode <= 10)
            << iCode;
    }
}

struct AnalysisCase {
    const char* pcText;  // nullptr: a null pointer is passed
    int iResult;
    ExprTokenVector vecTokens;
    std::vector<LogLine> vecLog;
};

TEST_F(ExprSyntax, CompileEntryLogsEachStageAndLeavesWhatTheStageLeft)
{
    // Each stage logs in order, and any failure adds a last line that echoes the text, or "NULL"
    // for a null pointer.
    const AnalysisCase aCases[] = {
        {"{$1}>5", 0,
         {Tok("1", ETokenVariable), Tok("5", ETokenNumber), Tok(">", ETokenRelation)},
         {Trace("token analysis success"), Trace("syntax analysis success"), Trace("Valid expression : {$1}>5")}},
        {"{$1}>5 && {$2}==0 || {$3}", 0,
         {Tok("1", ETokenVariable), Tok("5", ETokenNumber), Tok(">", ETokenRelation), Tok("2", ETokenVariable),
          Tok("0", ETokenNumber), Tok("==", ETokenEquality), Tok("&&", ETokenLogicAnd), Tok("3", ETokenVariable),
          Tok("||", ETokenLogicOr)},
         {Trace("token analysis success"), Trace("syntax analysis success"),
          Trace("Valid expression : {$1}>5 && {$2}==0 || {$3}")}},
        {nullptr, AM_EGENERAL, {},
         {Err("Invalid expression string to be analysed"), Err("Invalid expression : NULL")}},
        {"", AM_EGENERAL, {}, {Err("Invalid expression string to be analysed"), Err("Invalid expression :")}},
        {"1.5", AM_EGENERAL, {Tok("1", ETokenNumber)},
         {Err("Invalid token in expression string"), Err("Invalid expression : 1.5")}},
        {"1 1", AM_EGENERAL, {Tok("1", ETokenNumber), Tok("1", ETokenNumber)},
         {Trace("token analysis success"), Err("syntax analysis fail(eTokenCode = 1, eErrorCode = 0)"),
          Err("Invalid expression : 1 1")}},
        {"(1+{$2}", AM_EGENERAL, {Tok("(", ETokenLeftBracket), Tok("1", ETokenNumber), Tok("+", ETokenAddSub),
                                   Tok("2", ETokenVariable)},
         {Trace("token analysis success"), Err("syntax analysis fail(eTokenCode = -1, eErrorCode = -1)"),
          Err("Invalid expression : (1+{$2}")}},
        {"   ", AM_EGENERAL, {},
         {Trace("token analysis success"), Err("syntax analysis fail(eTokenCode = -1, eErrorCode = -1)"),
          Err("Invalid expression :")}},
    };
    for (const AnalysisCase& c : aCases) {
        // Tokens of an earlier condition never survive into the next one.
        ExprTokenVector vecTokens = {Tok("9", ETokenVariable), Tok("+", ETokenAddSub)};
        int iRet = -1;
        // On success the vector holds the postfix sequence. On failure it keeps what the failing
        // stage left: only "1" from "1.5", the infix tokens with their bracket from "(1+{$2}", and
        // nothing for blanks.
        std::vector<LogLine> vecLog = vecCaptureLog([&] { iRet = CExprUtil::m_iExprAnalysis(vecTokens, c.pcText); });
        std::string strWhere = c.pcText ? c.pcText : "NULL";
        EXPECT_EQ(iRet, c.iResult) << strWhere;
        EXPECT_EQ(vecTokens, c.vecTokens) << strWhere;
        EXPECT_EQ(vecLog, c.vecLog) << strWhere;
    }
}

}  // namespace
