// Conversion of an accepted condition to postfix order.
#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

// Each test runs at the fixture's default log level, "5", which is set in SetUp and restored in
// TearDown.
class ExprPostfix : public LogLevelFixture {};

// Texts of a sequence joined by blanks, variables written as "{$n}".
std::string strTexts(const ExprTokenVector& vecTokens)
{
    std::string strOut;
    for (const ExprToken& t : vecTokens) {
        if (!strOut.empty()) {
            strOut += ' ';
        }
        // Variable tokens carry only their address digits as text, so the braces are put back to
        // make expected strings read like the source: a variable token "3" prints as {$3}.
        strOut += (t.second == ETokenVariable) ? "{$" + t.first + "}" : t.first;
    }
    return strOut;
}

// Each case is tokenized and syntax-checked first, because the conversion is only given accepted
// sequences. The conversion then rewrites the vector in place. For example, "10-4-3" must come out
// as "10 4 - 3 -", because operators of equal level leave in left-to-right order.
TEST_F(ExprPostfix, OrdersBySmallerCodeFirstAndLeftToRightOnTies)
{
    struct Case {
        const char* pcInfix;
        const char* pcPostfix;
    } aCases[] = {
        {"7", "7"},
        {"{$3}", "{$3}"},
        {"2+3*4", "2 3 4 * +"},
        {"2*3+4", "2 3 * 4 +"},
        {"(2+3)*4", "2 3 + 4 *"},
        {"10-4-3", "10 4 - 3 -"},
        {"8/4*2", "8 4 / 2 *"},
        {"8%4/2*1", "8 4 % 2 / 1 *"},
        {"1<2>=3", "1 2 < 3 >="},
        {"{$1}>5==1", "{$1} 5 > 1 =="},
        {"1==2!=3", "1 2 == 3 !="},
        {"1&2^3", "1 2 & 3 ^"},
        {"7|1&2^3", "7 1 2 & 3 ^ |"},
        {"((((1))))", "1"},
        {"1-(2-3)", "1 2 3 - -"},
        {"(1+2)*(3-4)/5", "1 2 + 3 4 - * 5 /"},
        {"1+2<3*4==5&6^7|8", "1 2 + 3 4 * < 5 == 6 & 7 ^ 8 |"},
        {"1|2^3&4==5<6+7*8", "1 2 3 4 5 6 7 8 * + < == & ^ |"},
        // "&&" and "||": looser than "|", "&&" tighter than "||".
        {"{$1}>5 && {$2}==0 || {$3}", "{$1} 5 > {$2} 0 == && {$3} ||"},
        {"1||2&&3", "1 2 3 && ||"},
        {"1&&2||3", "1 2 && 3 ||"},
        {"1|2&&3", "1 2 | 3 &&"},
        {"1&&2|3", "1 2 3 | &&"},
        {"1&&2&&3", "1 2 && 3 &&"},
        {"1||2||3", "1 2 || 3 ||"},
        {"(1||2)&&3", "1 2 || 3 &&"},
        {"1&&(2||3)", "1 2 3 || &&"},
    };
    for (const auto& c : aCases) {
        ExprTokenVector vecTokens;
        ASSERT_EQ(CExprUtil::m_iTokenAnalysis(vecTokens, c.pcInfix), 0) << c.pcInfix;
        ASSERT_EQ(CExprUtil::m_iSyntaxAnalysis(vecTokens), 0) << c.pcInfix;
        // A successful conversion writes no log line at the level the fixture enables.
        std::vector<LogLine> vecLog = vecCaptureLog([&] { CExprUtil::m_vGetPostfixExpr(vecTokens); });
        EXPECT_EQ(strTexts(vecTokens), c.pcPostfix) << c.pcInfix;
        EXPECT_TRUE(vecLog.empty()) << c.pcInfix;
    }
}

TEST_F(ExprPostfix, KeepsTextsAndCodesAndDropsBrackets)
{
    ExprTokenVector vecTokens;
    // Only token analysis runs here. Texts such as "007" and "0010" must pass through unchanged
    // rather than as parsed numbers, and both brackets vanish, so seven of the nine tokens remain.
    ASSERT_EQ(CExprUtil::m_iTokenAnalysis(vecTokens, "( {$007} + 0010 ) <= {$} && 3"), 0);
    CExprUtil::m_vGetPostfixExpr(vecTokens);
    const ExprTokenVector vecExpected = {Tok("007", ETokenVariable), Tok("0010", ETokenNumber),
                                         Tok("+", ETokenAddSub),     Tok("", ETokenVariable),
                                         Tok("<=", ETokenRelation),  Tok("3", ETokenNumber),
                                         Tok("&&", ETokenLogicAnd)};
    EXPECT_EQ(vecTokens, vecExpected);
}

TEST_F(ExprPostfix, EmptySequenceStaysEmpty)
{
    ExprTokenVector vecTokens;
    // An empty sequence is an accepted input to the conversion and comes back empty.
    CExprUtil::m_vGetPostfixExpr(vecTokens);
    EXPECT_TRUE(vecTokens.empty());
}

}  // namespace
