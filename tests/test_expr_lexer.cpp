// Lexer of condition texts: tokens, rejections and their log lines.
#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

class ExprLexer : public LogLevelFixture {};

struct LexCase {
    std::string strInput;
    int iResult;
    ExprTokenVector vecTokens;
};

// Every lexing case starts from stale tokens. Expectations without them show that non-empty text
// clears the sequence before lexing, while null or empty text leaves it untouched.
const ExprToken kStale = Tok("stale", ETokenNumber);

// On the first byte no token accepts, lexing returns 20014 and keeps the tokens made before it, so
// "1.5" keeps "1". Numbers are digit runs kept as text, with no sign, no range check and leading
// zeros intact, which is why "-3" becomes two tokens and "0x10" stops after "0". A variable is
// "{$", digits, "}", and "{$}" gives an empty address.
TEST_F(ExprLexer, SplitsTextIntoTokensOrStopsAtFirstInvalidByte)
{
    const LexCase aCases[] = {
        {"{$3}>=100", 0, {Tok("3", ETokenVariable), Tok(">=", ETokenRelation), Tok("100", ETokenNumber)}},
        {"( {$1} + {$2} ) * 3", 0,
         {Tok("(", ETokenLeftBracket), Tok("1", ETokenVariable), Tok("+", ETokenAddSub), Tok("2", ETokenVariable),
          Tok(")", ETokenRightBracket), Tok("*", ETokenMulDivMod), Tok("3", ETokenNumber)}},
        {"{$12}!=0&&{$13}==1", 0,
         {Tok("12", ETokenVariable), Tok("!=", ETokenEquality), Tok("0", ETokenNumber), Tok("&&", ETokenLogicAnd),
          Tok("13", ETokenVariable), Tok("==", ETokenEquality), Tok("1", ETokenNumber)}},
        {"007%2", 0, {Tok("007", ETokenNumber), Tok("%", ETokenMulDivMod), Tok("2", ETokenNumber)}},
        {"1.5", 20014, {Tok("1", ETokenNumber)}},
        {"a>1", 20014, {}},
        {"{$7", 20014, {}},
        // Blanks only: accepted, nothing produced.
        {"   ", 0, {}},
        {"{$}", 0, {Tok("", ETokenVariable)}},
        {"{$12x}", 20014, {}},
        {"1+{$12", 20014, {Tok("1", ETokenNumber), Tok("+", ETokenAddSub)}},
        {"{1}", 20014, {}},
        {"{", 20014, {}},
        {"$1", 20014, {}},
        {"1}", 20014, {Tok("1", ETokenNumber)}},
        {"{ $1}", 20014, {}},
        // Every single-byte operator and bracket.
        {"(*/%+-^)", 0,
         {Tok("(", ETokenLeftBracket), Tok("*", ETokenMulDivMod), Tok("/", ETokenMulDivMod),
          Tok("%", ETokenMulDivMod), Tok("+", ETokenAddSub), Tok("-", ETokenAddSub), Tok("^", ETokenBitXor),
          Tok(")", ETokenRightBracket)}},
        {"1<2>3<=4>=5", 0,
         {Tok("1", ETokenNumber), Tok("<", ETokenRelation), Tok("2", ETokenNumber), Tok(">", ETokenRelation),
          Tok("3", ETokenNumber), Tok("<=", ETokenRelation), Tok("4", ETokenNumber), Tok(">=", ETokenRelation),
          Tok("5", ETokenNumber)}},
        {"1==2!=3", 0,
         {Tok("1", ETokenNumber), Tok("==", ETokenEquality), Tok("2", ETokenNumber), Tok("!=", ETokenEquality),
          Tok("3", ETokenNumber)}},
        // Greedy two-byte operators; a consumed byte is never looked at again.
        {"1&&&2", 0,
         {Tok("1", ETokenNumber), Tok("&&", ETokenLogicAnd), Tok("&", ETokenBitAnd), Tok("2", ETokenNumber)}},
        {"1|||2", 0,
         {Tok("1", ETokenNumber), Tok("||", ETokenLogicOr), Tok("|", ETokenBitOr), Tok("2", ETokenNumber)}},
        {"1 & 2 | 3", 0,
         {Tok("1", ETokenNumber), Tok("&", ETokenBitAnd), Tok("2", ETokenNumber), Tok("|", ETokenBitOr),
          Tok("3", ETokenNumber)}},
        {"1<==2", 20014, {Tok("1", ETokenNumber), Tok("<=", ETokenRelation)}},
        {"1=<2", 20014, {Tok("1", ETokenNumber)}},
        {"1= =2", 20014, {Tok("1", ETokenNumber)}},
        {"1!", 20014, {Tok("1", ETokenNumber)}},
        {"=", 20014, {}},
        // The last byte has no next byte: one-byte forms.
        {"1&", 0, {Tok("1", ETokenNumber), Tok("&", ETokenBitAnd)}},
        {"1|", 0, {Tok("1", ETokenNumber), Tok("|", ETokenBitOr)}},
        {"1<", 0, {Tok("1", ETokenNumber), Tok("<", ETokenRelation)}},
        {"1>", 0, {Tok("1", ETokenNumber), Tok(">", ETokenRelation)}},
        // Only the blank separates; tab, newline and high bytes are invalid.
        {"1\t+2", 20014, {Tok("1", ETokenNumber)}},
        {"1+2\n", 20014, {Tok("1", ETokenNumber), Tok("+", ETokenAddSub), Tok("2", ETokenNumber)}},
        {"1+\x80", 20014, {Tok("1", ETokenNumber), Tok("+", ETokenAddSub)}},
        {"1 2", 0, {Tok("1", ETokenNumber), Tok("2", ETokenNumber)}},
        {"{$5}10", 0, {Tok("5", ETokenVariable), Tok("10", ETokenNumber)}},
        {"0x10", 20014, {Tok("0", ETokenNumber)}},
        {"1e5", 20014, {Tok("1", ETokenNumber)}},
        {"-3", 0, {Tok("-", ETokenAddSub), Tok("3", ETokenNumber)}},
        {"123456789012345678901234567890", 0, {Tok("123456789012345678901234567890", ETokenNumber)}},
        {"{$0040001}", 0, {Tok("0040001", ETokenVariable)}},
    };
    for (const LexCase& c : aCases) {
        ExprTokenVector vecTokens = {kStale, kStale};
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iTokenAnalysis(vecTokens, c.strInput.c_str()); });
        EXPECT_EQ(iRet, c.iResult) << c.strInput;
        EXPECT_EQ(vecTokens, c.vecTokens) << c.strInput;
        // Each call writes exactly one captured line. In "1<==2" the greedy "<=" is kept and the
        // lone "=" that follows is the invalid byte; in "1&&&2" the third "&" becomes a separate
        // bit-and.
        const std::vector<LogLine> vecExpected = {c.iResult == 0 ? Trace("token analysis success")
                                                                 : Err("Invalid token in expression string")};
        EXPECT_EQ(vecLog, vecExpected) << c.strInput;
    }
}

// Null and "" return AM_EGENERAL with their own message rather than 20014. This differs from "
// ", which is accepted and yields no tokens.
TEST_F(ExprLexer, NullOrEmptyTextLeavesSequenceUntouched)
{
    const char* apcInputs[] = {nullptr, ""};
    for (const char* pcInput : apcInputs) {
        ExprTokenVector vecTokens = {kStale};
        int iRet = -1;
        std::vector<LogLine> vecLog = vecCaptureLog([&] { iRet = CExprUtil::m_iTokenAnalysis(vecTokens, pcInput); });
        EXPECT_EQ(iRet, AM_EGENERAL);
        EXPECT_EQ(vecTokens, ExprTokenVector({kStale}));
        EXPECT_EQ(vecLog, std::vector<LogLine>({Err("Invalid expression string to be analysed")}));
    }
}

// Re-lexing the texts of a lexed sequence, joined by blanks, gives the same
// tokens back: what the lexer produces is what it reads.
TEST_F(ExprLexer, TokenTextsReadBackToTheSameTokens)
{
    ExprTokenVector vecFirst;
    const char* pcText = "((12+{$3})*007 % 4-5/6)^7&8|9 && 10 || 11 < 12 > 13 <= 14 >= 15 == 16 != {$}";
    ASSERT_EQ(CExprUtil::m_iTokenAnalysis(vecFirst, pcText), 0);
    std::string strJoined;
    for (const ExprToken& t : vecFirst) {
        // Variables are wrapped again in "{$" and "}", and a blank follows every token, so nothing
        // joins across token boundaries when the text is lexed again.
        strJoined += (t.second == ETokenVariable) ? "{$" + t.first + "}" : t.first;
        strJoined += ' ';
    }
    ExprTokenVector vecSecond;
    ASSERT_EQ(CExprUtil::m_iTokenAnalysis(vecSecond, strJoined.c_str()), 0);
    EXPECT_EQ(vecFirst, vecSecond);
    // Equality alone would also hold if both passes split the text the same wrong way; the fixed
    // count of 37 rules that out.
    EXPECT_EQ(vecFirst.size(), 37u);
}

}  // namespace
