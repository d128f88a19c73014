// Evaluation of compiled conditions against the register table.
#include <climits>
#include <stack>

#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

// Each test gets a fresh fixture, so the write to register 2 in StoredSequenceIsNeverChanged does
// not reach the other tests' tables.
class ExprEval : public LogLevelFixture {
protected:
    // The cases depend on these values: 3, 10 and 11 hold edge values, 9 holds a negative, and
    // 65535 holds 12. Addresses appear to be cut to 16 bits, so {$65537} reads register 1 (150).
    // {$99999999999} saturates to 2147483647, whose low 16 bits are 65535, so it reads 12. Address
    // 40001 is absent and serves as the missing register.
    std::map<unsigned short, _SRegInfo> m_mapRegInfo =
        mapRegs({{0, 42}, {1, 150}, {2, 0}, {3, 65535}, {9, -7}, {10, INT_MIN}, {11, INT_MAX}, {65535, 12}});

    // The helper records a non-fatal expectation when compiling fails, but it still returns
    // whatever sequence it got, so the calling case runs on and reports its own mismatch too.
    ExprTokenVector vecCompile(const std::string& strText)
    {
        ExprTokenVector vecTokens;
        int iRet = -1;
        // Compile-time log lines are swallowed here so that only lines written during evaluation
        // reach each test's log check. iRet starts at -1 so that a lambda that never ran cannot
        // pass as success.
        vecCaptureLog([&] { iRet = CExprUtil::m_iExprAnalysis(vecTokens, strText.c_str()); });
        EXPECT_EQ(iRet, 0) << strText;
        return vecTokens;
    }
};

// These must match the message of the single EError line exactly; both constants are shared by the
// eval, hand-built and long-condition cases.
const char* const kDenominator = "Invalid expression with denominator 0";
const char* const kOperands = "Invalid expression with un-matched operands";

// iValue is the expected output value. On a fault it is always 0, because each case presets the
// output to 77 and so shows the evaluator resets it.
struct EvalCase {
    const char* pcText;
    int iStatus;
    int iValue;
    const char* pcError;  // message of the one EError line, nullptr when none
};

// Arithmetic wraps as 32-bit two's complement. For example, 65535*65535 = 4294836225 = 2^32 -
// 131071, which gives -131071. Division truncates toward zero and the remainder takes the
// dividend's sign: (0-7)/2 = -3 and 7%(0-2) = 1. INT_MIN/(0-1) wraps to INT_MIN and INT_MIN%(0-1)
// gives 0, so neither traps.
TEST_F(ExprEval, ComputesSigned32BitValuesAndReportsFaults)
{
    // Other rules these cases pin down. "010" is decimal 10. A chain such as 3>2>1 reads as
    // (3>2)>1, which is 1>1, which is 0. Because && and || evaluate both sides, 0&&5/0 still
    // faults on its denominator. In the mixed case, 150>5 is 1 and 0==0 is 1, so 1&&1 is 1, and
    // 1||65535 is 1.
    const EvalCase aCases[] = {
        {"{$1}>100", 0, 1, nullptr},
        {"{$1}>150", 0, 0, nullptr},
        {"1+2*3==7", 0, 1, nullptr},
        {"6&3", 0, 2, nullptr},
        {"6^3", 0, 5, nullptr},
        {"6|3", 0, 7, nullptr},
        {"7/2", 0, 3, nullptr},
        {"(0-7)/2", 0, -3, nullptr},
        {"(0-7)%2", 0, -1, nullptr},
        {"7%(0-2)", 0, 1, nullptr},
        {"(0-7)%(0-2)", 0, -1, nullptr},
        {"5/0", AM_EGENERAL, 0, kDenominator},
        {"5%0", AM_EGENERAL, 0, kDenominator},
        {"5*0", 0, 0, nullptr},
        {"5/({$1}-{$1})", AM_EGENERAL, 0, kDenominator},
        {"5%({$2})", AM_EGENERAL, 0, kDenominator},
        // Two's complement on 32 bits.
        {"2147483647+1", 0, INT_MIN, nullptr},
        {"0-2147483647-2", 0, INT_MAX, nullptr},
        {"65535*65535", 0, -131071, nullptr},
        {"2147483647*2", 0, -2, nullptr},
        {"{$10}/(0-1)", 0, INT_MIN, nullptr},
        {"{$10}%(0-1)", 0, 0, nullptr},
        {"{$10}*(0-1)", 0, INT_MIN, nullptr},
        {"0-{$10}", 0, INT_MIN, nullptr},
        {"{$10}-1", 0, INT_MAX, nullptr},
        {"{$11}+{$11}", 0, -2, nullptr},
        {"{$10}<0", 0, 1, nullptr},
        {"{$9}/2", 0, -3, nullptr},
        {"{$9}%2", 0, -1, nullptr},
        {"{$9}&255", 0, 249, nullptr},
        // Constants above 2147483647 count as 2147483647.
        {"99999999999>1", 0, 1, nullptr},
        {"99999999999==2147483647", 0, 1, nullptr},
        {"4294967296==2147483647", 0, 1, nullptr},
        {"2147483648+0", 0, INT_MAX, nullptr},
        {"000000000000002147483647==2147483647", 0, 1, nullptr},
        {"010", 0, 10, nullptr},
        // Comparisons chain left to right as 1 and 0.
        {"1<2<3", 0, 1, nullptr},
        {"3>2>1", 0, 0, nullptr},
        {"2>=2", 0, 1, nullptr},
        {"1>=2", 0, 0, nullptr},
        {"2<=2", 0, 1, nullptr},
        {"3<=2", 0, 0, nullptr},
        {"3!=2", 0, 1, nullptr},
        {"3!=3", 0, 0, nullptr},
        {"(3==3)+(3==3)", 0, 2, nullptr},
        // Single operands.
        {"{$3}", 0, 65535, nullptr},
        {"{$}", 0, 42, nullptr},
        {"{$65537}", 0, 150, nullptr},
        {"{$99999999999}", 0, 12, nullptr},
        {"{$000001}+0", 0, 150, nullptr},
        // Logical "&&" and "||": 1 or 0, both sides always evaluated.
        {"2&&3", 0, 1, nullptr},
        {"0&&3", 0, 0, nullptr},
        {"3&&0", 0, 0, nullptr},
        {"0||0", 0, 0, nullptr},
        {"0||7", 0, 1, nullptr},
        {"{$9}||0", 0, 1, nullptr},
        {"{$1}>5 && {$2}==0 || {$3}", 0, 1, nullptr},
        {"{$1}>500 && {$2}==0 || {$2}", 0, 0, nullptr},
        {"4|2&&1", 0, 1, nullptr},
        {"0&&5/0", AM_EGENERAL, 0, kDenominator},
        {"1||5%0", AM_EGENERAL, 0, kDenominator},
    };
    for (const EvalCase& c : aCases) {
        ExprTokenVector vecTokens = vecCompile(c.pcText);
        int iValue = 77;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iCalcExpr(vecTokens, m_mapRegInfo, iValue); });
        EXPECT_EQ(iRet, c.iStatus) << c.pcText;
        EXPECT_EQ(iValue, c.iValue) << c.pcText;
        std::vector<LogLine> vecExpected;
        if (c.pcError != nullptr) {
            vecExpected.push_back(Err(c.pcError));
        }
        EXPECT_EQ(vecLog, vecExpected) << c.pcText;
    }
}

// Register lookups come before any arithmetic, and only the first absent register is reported:
// 40001 is named, never 40002. The name is the token text as written, so a leading zero shows up
// as "040001". A missing {$7} also wins, even though the left side {$2}%{$2} divides by the zero
// in register 2.
TEST_F(ExprEval, MissingRegisterFailsBeforeAnyArithmetic)
{
    struct Case {
        const char* pcText;
        const char* pcNamed;
    } aCases[] = {
        {"{$40001}>1", "40001"},
        {"{$1}+{$40001}+{$40002}", "40001"},
        // Looked up before anything is computed: the missing register wins
        // over a zero denominator that comes earlier.
        {"1/0+{$040001}", "040001"},
        {"{$2}%{$2}||{$7}", "7"},
    };
    for (const auto& c : aCases) {
        std::string strText = c.pcText;
        ExprTokenVector vecTokens = vecCompile(strText);
        // The output starts at 5 so the expected 0 shows the evaluator wrote it.
        int iValue = 5;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iCalcExpr(vecTokens, m_mapRegInfo, iValue); });
        std::string strNamed = c.pcNamed;
        EXPECT_EQ(iRet, AM_EGENERAL) << strText;
        EXPECT_EQ(iValue, 0) << strText;
        EXPECT_EQ(vecLog, std::vector<LogLine>({Err("fail to get value for variable(" + strNamed + ")")})) << strText;
    }
}

// The evaluator is handed a copy and must leave it equal to the compiled form. This holds after a
// success, after a zero denominator ({$1}/{$2}, register 2 is 0) and after a missing register.
// Running twice checks that the first run stored no register values in place of addresses.
TEST_F(ExprEval, StoredSequenceIsNeverChanged)
{
    const char* apcTexts[] = {"{$1}+{$3}*2>{$9}", "{$1}/{$2}", "{$40001}+{$1}", "{$65537}&&{$}"};
    for (const char* pcText : apcTexts) {
        const ExprTokenVector vecStored = vecCompile(pcText);
        ExprTokenVector vecUsed = vecStored;
        int iValue = 0;
        for (int i = 0; i < 2; ++i) {
            vecCaptureLog([&] { CExprUtil::m_iCalcExpr(vecUsed, m_mapRegInfo, iValue); });
            EXPECT_EQ(vecUsed, vecStored) << pcText;
        }
    }
    // Evaluation reads the table as it is at the moment of the call.
    ExprTokenVector vecStored = vecCompile("{$2}+1");
    int iValue = 0;
    ASSERT_EQ(CExprUtil::m_iCalcExpr(vecStored, m_mapRegInfo, iValue), 0);
    EXPECT_EQ(iValue, 1);
    m_mapRegInfo[2].m_iRegValue = 41;
    ASSERT_EQ(CExprUtil::m_iCalcExpr(vecStored, m_mapRegInfo, iValue), 0);
    EXPECT_EQ(iValue, 42);
    // Eight entries remain: assigning to the existing key 2 adds none, and looking up absent
    // addresses such as 40001 during evaluation adds none either.
    EXPECT_EQ(m_mapRegInfo.size(), 8u);
}

// Sequences built by hand: operator texts outside the usual set, operand
// texts that the lexer never makes, and sequences with too few operands.
TEST_F(ExprEval, HandBuiltSequences)
{
    // The token kind picks the operator class; the text only chooses a form within it. A text that
    // matches no form gets the class's last form. For example, 7?3 gives 1 under ETokenMulDivMod
    // and 7?0 faults like %, while "=<" under ETokenRelation gives 0 for 4 and 3.
    struct Case {
        ExprTokenVector vecTokens;
        int iStatus;
        int iValue;
        const char* pcError;
    } aCases[] = {
        // The last form of each class takes every other text.
        {{Tok("7", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenMulDivMod)}, 0, 1, nullptr},
        {{Tok("7", ETokenNumber), Tok("0", ETokenNumber), Tok("?", ETokenMulDivMod)}, AM_EGENERAL, 0, kDenominator},
        {{Tok("7", ETokenNumber), Tok("0", ETokenNumber), Tok("*", ETokenMulDivMod)}, 0, 0, nullptr},
        {{Tok("7", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenAddSub)}, 0, 4, nullptr},
        {{Tok("3", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenRelation)}, 0, 1, nullptr},
        {{Tok("4", ETokenNumber), Tok("3", ETokenNumber), Tok("=<", ETokenRelation)}, 0, 0, nullptr},
        {{Tok("3", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenEquality)}, 0, 0, nullptr},
        {{Tok("6", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenBitAnd)}, 0, 2, nullptr},
        {{Tok("6", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenBitXor)}, 0, 5, nullptr},
        {{Tok("6", ETokenNumber), Tok("3", ETokenNumber), Tok("?", ETokenBitOr)}, 0, 7, nullptr},
        // Operand texts converted as base-10 integers within 32 bits.
        {{Tok("-5", ETokenNumber)}, 0, -5, nullptr},
        {{Tok(" 12abc", ETokenNumber)}, 0, 12, nullptr},
        {{Tok("abc", ETokenNumber)}, 0, 0, nullptr},
        {{Tok("", ETokenNumber)}, 0, 0, nullptr},
        {{Tok("-99999999999", ETokenNumber)}, 0, INT_MIN, nullptr},
        {{Tok("+99999999999", ETokenNumber)}, 0, INT_MAX, nullptr},
        // Variable texts: the address as the conversion of the 32-bit
        // target gives it, cut to 16 bits.
        {{Tok("-1", ETokenVariable)}, 0, 12, nullptr},
        {{Tok(" 65537", ETokenVariable)}, 0, 150, nullptr},
        {{Tok("-99999999999", ETokenVariable)}, 0, 42, nullptr},
        // Too few operands for an operator; the value on top is the result.
        {{Tok("1", ETokenNumber), Tok("+", ETokenAddSub)}, AM_EGENERAL, 0, kOperands},
        {{Tok("&&", ETokenLogicAnd)}, AM_EGENERAL, 0, kOperands},
        {{Tok("1", ETokenNumber), Tok("2", ETokenNumber)}, 0, 2, nullptr},
        // Nothing to take a value from: a fault, not a crash.
        {{}, AM_EGENERAL, 0, kOperands},
    };
    for (const auto& c : aCases) {
        int iValue = 99;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iCalcExpr(c.vecTokens, m_mapRegInfo, iValue); });
        // These cases have no source text, so the printed sequence identifies a failing case.
        std::string strWhere = testing::PrintToString(c.vecTokens);
        EXPECT_EQ(iRet, c.iStatus) << strWhere;
        EXPECT_EQ(iValue, c.iValue) << strWhere;
        std::vector<LogLine> vecExpected;
        if (c.pcError != nullptr) {
            vecExpected.push_back(Err(c.pcError));
        }
        EXPECT_EQ(vecLog, vecExpected) << strWhere;
    }
}

// Conditions far longer than any alarm record holds: right-nested sums keep
// every operand on the stack until the end.
TEST_F(ExprEval, LongConditions)
{
    struct Case {
        int iTerms;
        const char* pcTail;  // appended after the sum
        int iStatus;
        int iValue;
        const char* pcError;
    } aCases[] = {
        {300, "", 0, 300 * 150, nullptr},
        {300, "/0", AM_EGENERAL, 0, kDenominator},
        {300, "+{$40001}", AM_EGENERAL, 0, nullptr},
    };
    for (const auto& c : aCases) {
        std::string strText;
        for (int i = 0; i < c.iTerms; ++i) {
            strText += (i + 1 < c.iTerms) ? "({$1}+" : "{$1}";
        }
        // With iTerms = 3 the loop yields "({$1}+({$1}+{$1}" and this line closes it with "))". A
        // tail is then applied to the whole nested sum.
        strText += std::string(static_cast<size_t>(c.iTerms - 1), ')') + c.pcTail;
        ExprTokenVector vecTokens = vecCompile(strText);
        int iValue = 3;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iCalcExpr(vecTokens, m_mapRegInfo, iValue); });
        EXPECT_EQ(iRet, c.iStatus) << c.pcTail;
        EXPECT_EQ(iValue, c.iValue) << c.pcTail;
        std::vector<LogLine> vecExpected;
        if (c.pcError != nullptr) {
            vecExpected.push_back(Err(c.pcError));
        } else if (c.iStatus != 0) {
            vecExpected.push_back(Err("fail to get value for variable(40001)"));
        }
        EXPECT_EQ(vecLog, vecExpected) << c.pcTail;
    }
}

// Substitution rewrites each variable token's text as its register value in decimal and keeps the
// token kind ETokenVariable; other tokens pass through unchanged. Addresses map as in evaluation:
// "" reads register 0 (42) and "65545" wraps to 9 (-7). A success writes no log line, and an empty
// sequence returns 0.
TEST_F(ExprEval, SubstitutionWritesRegisterValuesAsDecimalText)
{
    ExprTokenVector vecTokens = {Tok("1", ETokenVariable),     Tok("3", ETokenNumber),   Tok("+", ETokenAddSub),
                                 Tok("10", ETokenVariable),    Tok("", ETokenVariable),  Tok("65545", ETokenVariable),
                                 Tok("9", ETokenVariable),     Tok("11", ETokenVariable)};
    int iRet = -1;
    std::vector<LogLine> vecLog =
        vecCaptureLog([&] { iRet = CExprUtil::m_iGetVariableValuesForExprTokens(vecTokens, m_mapRegInfo); });
    EXPECT_EQ(iRet, 0);
    const ExprTokenVector vecExpected = {Tok("150", ETokenVariable),        Tok("3", ETokenNumber),
                                         Tok("+", ETokenAddSub),            Tok("-2147483648", ETokenVariable),
                                         Tok("42", ETokenVariable),         Tok("-7", ETokenVariable),
                                         Tok("-7", ETokenVariable),         Tok("2147483647", ETokenVariable)};
    EXPECT_EQ(vecTokens, vecExpected);
    EXPECT_TRUE(vecLog.empty());

    ExprTokenVector vecEmpty;
    EXPECT_EQ(CExprUtil::m_iGetVariableValuesForExprTokens(vecEmpty, m_mapRegInfo), 0);
}

// Tokens before the first absent register are already rewritten. The absent one and everything
// after it keep their address text, and the single error line names it.
TEST_F(ExprEval, SubstitutionStopsAtTheFirstMissingRegister)
{
    ExprTokenVector vecTokens = {Tok("1", ETokenVariable), Tok("3", ETokenVariable), Tok("40001", ETokenVariable),
                                 Tok("2", ETokenVariable)};
    int iRet = -1;
    std::vector<LogLine> vecLog =
        vecCaptureLog([&] { iRet = CExprUtil::m_iGetVariableValuesForExprTokens(vecTokens, m_mapRegInfo); });
    EXPECT_EQ(iRet, AM_EGENERAL);
    const ExprTokenVector vecExpected = {Tok("150", ETokenVariable), Tok("65535", ETokenVariable),
                                         Tok("40001", ETokenVariable), Tok("2", ETokenVariable)};
    EXPECT_EQ(vecTokens, vecExpected);
    EXPECT_EQ(vecLog, std::vector<LogLine>({Err("fail to get value for variable(40001)")}));
}

// The top of the stack becomes the right operand and the one beneath it the left: pushing 5 then 8
// gives right 8, left 5. With fewer than two values the call fails, sets both outputs to 0 and
// leaves a lone value on the stack. It writes no log line; the "un-matched operands" line seen in
// evaluation comes from the caller.
TEST_F(ExprEval, PopTwoOperandsTakesRightThenLeft)
{
    struct Case {
        std::vector<int> vecPushed;  // bottom first
        int iStatus;
        int iRight;
        int iLeft;
        size_t uLeftOnStack;
    } aCases[] = {
        {{}, AM_EGENERAL, 0, 0, 0},
        {{5}, AM_EGENERAL, 0, 0, 1},
        {{5, 8}, 0, 8, 5, 0},
        {{1, 5, 8}, 0, 8, 5, 1},
    };
    for (const auto& c : aCases) {
        std::stack<int> stkOperands;
        for (int i : c.vecPushed) {
            stkOperands.push(i);
        }
        int iRight = 9;
        int iLeft = 9;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iPopTwoOperands(stkOperands, iRight, iLeft); });
        std::string strWhere = testing::PrintToString(c.vecPushed);
        EXPECT_EQ(iRet, c.iStatus) << strWhere;
        EXPECT_EQ(iRight, c.iRight) << strWhere;
        EXPECT_EQ(iLeft, c.iLeft) << strWhere;
        ASSERT_EQ(stkOperands.size(), c.uLeftOnStack) << strWhere;
        if (c.uLeftOnStack > 0) {
            // After the pair is popped, the value that was third from the top must be on top, for
            // example 1 when the stack held 1, 5, 8.
            EXPECT_EQ(stkOperands.top(), c.vecPushed[c.uLeftOnStack - 1]) << strWhere;
        }
        EXPECT_TRUE(vecLog.empty()) << strWhere;
    }
}

}  // namespace
