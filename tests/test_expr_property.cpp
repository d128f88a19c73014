// Generated conditions checked against a small reference evaluator that works
// on the expression tree directly (no tokens, no postfix order, 64-bit
// arithmetic narrowed to 32 bits after every step).
#include <climits>
#include <cstdint>
#include <algorithm>
#include <random>
#include <stack>

#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

// Reference semantics of one operator on 32-bit operands. False for a zero
// denominator.
int64_t llNarrow(int64_t llValue)
{
    // Keeps the low 32 bits and reads them as two's complement: 4294967295 becomes -1, and
    // 2147483648 becomes INT_MIN.
    uint64_t ullLow = static_cast<uint64_t>(llValue) & 0xFFFFFFFFull;
    return ullLow >= 0x80000000ull ? static_cast<int64_t>(ullLow) - 0x100000000ll : static_cast<int64_t>(ullLow);
}

// Operands are narrowed 32-bit values held in 64 bits, so even INT_MIN*INT_MIN fits before
// narrowing. INT_MIN/-1 gives 2147483648, which narrows to INT_MIN. Relations and the logic
// operators yield 0 or 1.
bool bReferenceApply(const std::string& strOp, int64_t llL, int64_t llR, int64_t& llOut)
{
    if (strOp == "*") llOut = llL * llR;
    else if (strOp == "/" || strOp == "%") {
        if (llR == 0) return false;
        llOut = strOp == "/" ? llL / llR : llL % llR;
    }
    else if (strOp == "+") llOut = llL + llR;
    else if (strOp == "-") llOut = llL - llR;
    else if (strOp == "<") llOut = llL < llR;
    else if (strOp == ">") llOut = llL > llR;
    else if (strOp == "<=") llOut = llL <= llR;
    else if (strOp == ">=") llOut = llL >= llR;
    else if (strOp == "==") llOut = llL == llR;
    else if (strOp == "!=") llOut = llL != llR;
    else if (strOp == "&") llOut = llL & llR;
    else if (strOp == "^") llOut = llL ^ llR;
    else if (strOp == "|") llOut = llL | llR;
    else if (strOp == "&&") llOut = (llL != 0 && llR != 0);
    else llOut = (llL != 0 || llR != 0);  // "||"
    llOut = llNarrow(llOut);
    return true;
}

// Binding level of each operator: a smaller number binds tighter.
struct RefOperator {
    const char* pcText;
    int iLevel;
};
// stExpr compares these levels to decide where brackets go, so they must match the binding the
// parser applies. Otherwise a generated text would mean something other than its reference value.
const RefOperator kOperators[] = {{"*", 1}, {"/", 1}, {"%", 1},  {"+", 2},  {"-", 2},  {"<", 3},
                                  {">", 3}, {"<=", 3}, {">=", 3}, {"==", 4}, {"!=", 4}, {"&", 5},
                                  {"^", 6}, {"|", 7},  {"&&", 8}, {"||", 9}};

// A generated sub-expression: its text, the level of its outermost operator
// (0 for an operand or a bracketed group) and its reference outcome.
struct RefExpr {
    std::string strText;
    int iLevel = 0;
    // Compared only when no variable is missing and no zero denominator was met.
    int64_t llValue = 0;
    bool bDenominator = false;           // a zero denominator somewhere
    std::string strFirstMissing;         // first variable (text order) absent from the table
};

// Draws register tables and random conditions from one seeded engine, so every run produces the
// same case sequence. mapTable is public because the tests hand it straight to the evaluator.
class Generator {
public:
    explicit Generator(uint32_t uiSeed) : m_oRng(uiSeed) {}

    std::map<unsigned short, _SRegInfo> mapTable;

    // Each call keeps the same seven addresses and draws new values for them, so variables naming
    // 7, 40002 or 40000 are never found.
    void vNewTable()
    {
        mapTable.clear();
        const unsigned short ausAddr[] = {0, 1, 2, 3, 100, 40001, 65535};
        for (unsigned short us : ausAddr) {
            mapTable[us].m_iRegValue = iRegisterValue();
        }
    }

    // Builds the tree bottom up and computes each node's value from its children at once, so the
    // reference never parses text. Depth 0 forces an operand, and one call in four stops early at
    // any depth.
    RefExpr stExpr(int iDepth)
    {
        if (iDepth == 0 || iPick(0, 3) == 0) {
            return stOperand();
        }
        const RefOperator& o = kOperators[iPick(0, sizeof(kOperators) / sizeof(kOperators[0]) - 1)];
        RefExpr l = stExpr(iDepth - 1);
        RefExpr r = stExpr(iDepth - 1);
        // Brackets where the binding requires them (left to right within a
        // level), and now and then where it does not.
        bool bBracketL = l.iLevel > o.iLevel || (l.iLevel > 0 && iPick(0, 5) == 0);
        // The right side is also bracketed at an equal level, because operators group left to
        // right. "10-(4-3)" must keep its brackets, while "(10-4)-3" needs none.
        bool bBracketR = r.iLevel >= o.iLevel || (r.iLevel > 0 && iPick(0, 5) == 0);
        RefExpr e;
        e.strText = sWrap(l.strText, bBracketL) + sBlanks() + o.pcText + sBlanks() + sWrap(r.strText, bBracketR);
        e.iLevel = o.iLevel;
        // Postfix order keeps operands in their text order, so the left child's missing variable
        // is the first one the evaluator meets.
        e.strFirstMissing = !l.strFirstMissing.empty() ? l.strFirstMissing : r.strFirstMissing;
        e.bDenominator = l.bDenominator || r.bDenominator;
        // Once a zero denominator is recorded, no further value is computed; only the fact that
        // one occurs matters to the test.
        if (!e.bDenominator && !bReferenceApply(o.pcText, l.llValue, r.llValue, e.llValue)) {
            e.bDenominator = true;
        }
        // One node in ten is bracketed whole. Its level drops to 0 so that its parent never adds a
        // second pair.
        if (iPick(0, 9) == 0) {
            e.strText = "(" + e.strText + ")";
            e.iLevel = 0;
        }
        return e;
    }

private:
    std::mt19937 m_oRng;

    int iPick(int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(m_oRng); }

    // One time in four this gives 1 or 2 blanks, otherwise none, so operators are met both packed
    // and spaced.
    std::string sBlanks() { return std::string(static_cast<size_t>(iPick(0, 3) == 0 ? iPick(1, 2) : 0), ' '); }

    static std::string sWrap(const std::string& s, bool bBracket) { return bBracket ? "(" + s + ")" : s; }

    // Mixes small values, the 16-bit range, both 32-bit extremes and negatives, so sums and
    // products wrap and INT_MIN divided by -1 can occur.
    int iRegisterValue()
    {
        switch (iPick(0, 5)) {
        case 0: return iPick(0, 3);
        case 1: return iPick(0, 65535);
        case 2: return 65535;
        case 3: return iPick(0, 1) ? INT_MIN : INT_MAX;
        case 4: return iPick(-70000, 70000);
        default: return iPick(INT_MIN, INT_MAX);
        }
    }

    // Digits of a constant and their value with the 2147483647 ceiling,
    // computed on the text: no library conversion.
    RefExpr stConstant()
    {
        std::string strDigits;
        switch (iPick(0, 4)) {
        case 0: strDigits = std::to_string(iPick(0, 3)); break;
        case 1: strDigits = std::to_string(iPick(0, 100)); break;
        case 2: strDigits = std::to_string(iPick(0, INT_MAX)); break;
        // A leading digit from 1 to 9 is followed by 9 to 14 copies of one digit, giving 10 to 15
        // digits, mostly above INT_MAX.
        case 3: strDigits = std::to_string(iPick(1, 9)) + std::string(static_cast<size_t>(iPick(9, 14)), '0' + iPick(0, 9)); break;
        // One to three leading zeros come before a number, which must still be read as decimal:
        // "0010" is ten.
        default: strDigits = std::string(static_cast<size_t>(iPick(1, 3)), '0') + std::to_string(iPick(0, 999)); break;
        }
        RefExpr e;
        e.strText = strDigits;
        // Strips leading zeros. For an all-zero text, find returns npos, the min with the size
        // leaves an empty string, and the loop below gives 0.
        std::string strSignificant = strDigits.substr(std::min(strDigits.find_first_not_of('0'), strDigits.size()));
        // Digit strings of equal length compare like numbers, so "2147483648" is above
        // "2147483647" and takes the ceiling. Eleven or more significant digits are always above
        // it.
        bool bAbove = strSignificant.size() > 10 || (strSignificant.size() == 10 && strSignificant > "2147483647");
        e.llValue = 0;
        if (bAbove) {
            e.llValue = INT_MAX;
        } else {
            for (char c : strSignificant) {
                e.llValue = e.llValue * 10 + (c - '0');
            }
        }
        return e;
    }

    RefExpr stVariable()
    {
        // Written address and the register it names.
        struct Written {
            const char* pcDigits;
            unsigned short usAddr;
        } const aWritten[] = {{"", 0},         {"0", 0},         {"1", 1},       {"2", 2},
                              {"3", 3},        {"0003", 3},      {"100", 100},   {"40001", 40001},
                              {"65535", 65535}, {"65537", 1},    {"99999999999", 65535}, {"000040001", 40001},
                              {"7", 7},        {"40002", 40002}, {"105536", 40000}};
        // Registers outside the table are written now and then.
        const int iPresent = 12;
        // Twenty-nine times in thirty this picks one of the first twelve entries, all present in
        // every table; otherwise one of the last three, never present. Some entries name a present
        // register through an odd form: 65537 keeps its low 16 bits (1), and 99999999999 is capped
        // at INT_MAX, whose low 16 bits are 65535.
        int iIndex = iPick(0, 29) == 0 ? iPick(iPresent, 14) : iPick(0, iPresent - 1);
        const Written& w = aWritten[iIndex];
        RefExpr e;
        e.strText = std::string("{$") + w.pcDigits + "}";
        std::map<unsigned short, _SRegInfo>::const_iterator it = mapTable.find(w.usAddr);
        if (it == mapTable.end()) {
            // The digits are kept as written, because the evaluator's failure line repeats them,
            // for example "variable(40002)".
            e.strFirstMissing = w.pcDigits;
        } else {
            e.llValue = it->second.m_iRegValue;
        }
        return e;
    }

    RefExpr stOperand() { return iPick(0, 1) ? stConstant() : stVariable(); }
};

class ExprProperty : public LogLevelFixture {
protected:
    // Runs at level "3", under which an evaluation is expected to log only its failure line and
    // nothing on success.
    const char* pcLevel() const override { return "3"; }
};

TEST_F(ExprProperty, EvaluationAgreesWithReferenceOnGeneratedConditions)
{
    // A fixed seed replays the same case sequence on every run, so a failing case can be
    // reproduced.
    Generator oGen(20260117u);
    int iValues = 0;
    int iDenominators = 0;
    int iMissing = 0;
    // Tables are renewed every 50 cases and the depth cycles from 1 to 5, so every table meets
    // every depth.
    for (int iCase = 0; iCase < 20000; ++iCase) {
        if (iCase % 50 == 0) {
            oGen.vNewTable();
        }
        RefExpr e = oGen.stExpr(1 + iCase % 5);
        ExprTokenVector vecTokens;
        ASSERT_EQ(CExprUtil::m_iExprAnalysis(vecTokens, e.strText.c_str()), 0) << e.strText;
        // This copy is used to check that evaluation leaves the analysed sequence unchanged.
        const ExprTokenVector vecStored = vecTokens;
        // A non-zero start value shows whether the evaluator writes iValue, which must be 0 on a
        // failure.
        int iValue = 12345;
        int iRet = -1;
        std::vector<LogLine> vecLog =
            vecCaptureLog([&] { iRet = CExprUtil::m_iCalcExpr(vecTokens, oGen.mapTable, iValue); });
        std::vector<LogLine> vecExpected;
        ASSERT_EQ(vecTokens, vecStored) << e.strText;
        if (e.strFirstMissing.empty() && !e.bDenominator) {
            ++iValues;
            ASSERT_EQ(iRet, 0) << e.strText;
            ASSERT_EQ(static_cast<int64_t>(iValue), e.llValue) << e.strText;
            ASSERT_TRUE(vecLog.empty()) << e.strText;
            continue;
        }
        // A missing variable outranks a zero denominator, because all variables are looked up
        // before any operator runs. The reference marks the missing variable first for the same
        // reason.
        ASSERT_EQ(iRet, AM_EGENERAL) << e.strText;
        ASSERT_EQ(iValue, 0) << e.strText;
        if (!e.strFirstMissing.empty()) {
            ++iMissing;
            vecExpected.push_back(Err("fail to get value for variable(" + e.strFirstMissing + ")"));
        } else {
            ++iDenominators;
            vecExpected.push_back(Err("Invalid expression with denominator 0"));
        }
        ASSERT_EQ(vecLog, vecExpected) << e.strText;
    }
    // The generator must have produced every kind of outcome.
    EXPECT_GT(iValues, 0);
    EXPECT_GT(iDenominators, 0);
    EXPECT_GT(iMissing, 0);
}

// ------------------------------------------------ compiled form, differential

// The outcome of one evaluation: status, value and log lines.
struct Outcome {
    // These start values must be overwritten by the call; 12345 exposes a value left unwritten.
    int iStatus = -1;
    int iValue = 12345;
    std::vector<LogLine> vecLog;
    bool operator==(const Outcome& o) const
    {
        return iStatus == o.iStatus && iValue == o.iValue && vecLog == o.vecLog;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    os << "status " << o.iStatus << ", value " << o.iValue << ", log {";
    for (const LogLine& l : o.vecLog) {
        os << " " << l;
    }
    return os << " }";
}

Outcome stCalc(const ExprTokenVector& vecTokens, std::map<unsigned short, _SRegInfo>& mapTable)
{
    Outcome o;
    o.vecLog = vecCaptureLog([&] { o.iStatus = CExprUtil::m_iCalcExpr(vecTokens, mapTable, o.iValue); });
    return o;
}

// stCalc and stRun fill the same three results for the two evaluation paths, so one equality
// compares status, value and log lines together.
Outcome stRun(const _SExprProgram& stProgram)
{
    Outcome o;
    o.vecLog = vecCaptureLog([&] { o.iStatus = CExprUtil::m_iRunExpr(stProgram, o.iValue); });
    return o;
}

// The evaluation as the steps of its description read, written out
// without the compiled form: the variables' texts replaced by their values,
// then one pass with a std::stack, strtoll narrowed to 32 bits for every
// operand. Any token sequence, well-formed or not.
int64_t llNarrowedStrtol(const std::string& strText)
{
    // strtoll skips leading blanks and accepts a sign, so " 12", "+5" and "-4" read as numbers and
    // "x" reads as 0. The clamp then turns 99999999999 into 2147483647.
    long long llValue = strtoll(strText.c_str(), nullptr, 10);
    return std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, llValue));
}

bool bLiteralApply(const ExprToken& stOp, int64_t llL, int64_t llR, int64_t& llOut)
{
    static const char* const aacTexts[][4] = {{"*", "/", "%"}, {"+", "-"}, {">", "<", ">=", "<="},
                                               {"==", "!="},    {"&"},      {"^"}, {"|"}, {"&&"}, {"||"}};
    // The nine rows run from ETokenMulDivMod to ETokenLogicOr and are indexed by a code's distance
    // from ETokenMulDivMod, which assumes the codes are consecutive.
    const char* const* apcClass = aacTexts[stOp.second - ETokenMulDivMod];
    size_t uRows = (stOp.second == ETokenMulDivMod) ? 3 : (stOp.second == ETokenAddSub || stOp.second == ETokenEquality) ? 2
                   : (stOp.second == ETokenRelation) ? 4 : 1;
    size_t uRow = 0;
    // For example, "?" under the relation code acts as "<=", and under the add/sub code as "-".
    while (uRow + 1 < uRows && stOp.first != apcClass[uRow]) {
        ++uRow;  // the last row of the class takes every other text
    }
    // Only the first row of the multiplicative class multiplies. Every other text divides, so a
    // zero right operand fails there.
    if (stOp.second == ETokenMulDivMod && uRow > 0 && llR == 0) {
        return false;
    }
    return bReferenceApply(apcClass[uRow], llL, llR, llOut);
}

// Takes its own copy, because variable texts are overwritten with register values before the
// single stack pass.
Outcome stLiteral(ExprTokenVector vecTokens, const std::map<unsigned short, _SRegInfo>& mapTable)
{
    Outcome o;
    // Starts from the failure result, so every early return reports status AM_EGENERAL and value
    // 0.
    o.iValue = 0;
    o.iStatus = AM_EGENERAL;
    for (ExprToken& stToken : vecTokens) {
        if (stToken.second != ETokenVariable) {
            continue;
        }
        // The address is the clamped number's low 16 bits, so "65537" names register 1. The first
        // absent variable ends the run before any operator, even a division by zero placed
        // earlier.
        auto it = mapTable.find(static_cast<unsigned short>(llNarrowedStrtol(stToken.first) & 0xFFFF));
        if (it == mapTable.end()) {
            o.vecLog.push_back(Err("fail to get value for variable(" + stToken.first + ")"));
            return o;
        }
        stToken.first = std::to_string(it->second.m_iRegValue);
    }
    std::stack<int64_t> stkValues;
    for (const ExprToken& stToken : vecTokens) {
        if (stToken.second == ETokenVariable || stToken.second == ETokenNumber) {
            stkValues.push(llNarrowedStrtol(stToken.first));
        } else if (stToken.second >= ETokenMulDivMod && stToken.second <= ETokenLogicOr) {
            // With fewer than two values on the stack, the operator has nothing to apply to.
            if (stkValues.size() < 2) {
                o.vecLog.push_back(Err("Invalid expression with un-matched operands"));
                return o;
            }
            int64_t llR = stkValues.top();
            stkValues.pop();
            int64_t llL = stkValues.top();
            stkValues.pop();
            int64_t llOut = 0;
            if (!bLiteralApply(stToken, llL, llR, llOut)) {
                o.vecLog.push_back(Err("Invalid expression with denominator 0"));
                return o;
            }
            stkValues.push(llOut);
        }
    }
    // An empty sequence, or one of skipped tokens only, leaves no value.
    if (stkValues.empty()) {
        o.vecLog.push_back(Err("Invalid expression with un-matched operands"));
        return o;
    }
    o.iStatus = 0;
    // The top is the last value pushed, and values below it are ignored, so "1 2" yields 2 without
    // a failure.
    o.iValue = static_cast<int>(stkValues.top());
    return o;
}

// Compiles vecTokens against mapTable and checks the compiled form against
// m_iCalcExpr, then again after new values have been written into the table
// in place (the compiled form reads the live values).
void vCheckCompiledAgainstCalc(const ExprTokenVector& vecTokens, std::map<unsigned short, _SRegInfo>& mapTable,
                               std::mt19937& oRng, const std::string& strWhere)
{
    // This copy is used to check that compiling leaves the sequence unchanged.
    const ExprTokenVector vecStored = vecTokens;
    _SExprProgram stProgram;
    CExprUtil::m_vCompileExpr(vecTokens, mapTable, stProgram);
    ASSERT_EQ(vecTokens, vecStored) << strWhere;
    // The compiled form may take at most one step per token, plus one.
    ASSERT_LE(stProgram.m_vecStep.size(), vecTokens.size() + 1) << strWhere;
    // The first round uses the generator's values. The second uses values rewritten in place after
    // the first, with keys untouched, so it agrees only if the compiled form reads the table at
    // run time.
    for (int iRound = 0; iRound < 2; ++iRound) {
        ASSERT_EQ(stRun(stProgram), stCalc(vecTokens, mapTable)) << strWhere << " round " << iRound;
        for (auto& p : mapTable) {
            // One time in four a value from -3 to 3 is drawn, so zeros and small logic results
            // keep occurring; otherwise the 16-bit range is used.
            p.second.m_iRegValue = std::uniform_int_distribution<int>(0, 3)(oRng) == 0
                                       ? std::uniform_int_distribution<int>(-3, 3)(oRng)
                                       : std::uniform_int_distribution<int>(0, 65535)(oRng);
        }
    }
}

TEST_F(ExprProperty, CompiledFormAgreesWithCalcExprOnGeneratedConditions)
{
    Generator oGen(20261213u);
    std::mt19937 oRng(7u);
    int aiOutcomes[3] = {0, 0, 0};  // values, denominators, missing registers
    for (int iCase = 0; iCase < 4000; ++iCase) {
        if (iCase % 50 == 0) {
            oGen.vNewTable();
        }
        RefExpr e = oGen.stExpr(1 + iCase % 5);
        ExprTokenVector vecTokens;
        ASSERT_EQ(CExprUtil::m_iExprAnalysis(vecTokens, e.strText.c_str()), 0) << e.strText;
        // Cases are classified as the evaluator reports them: a missing variable first, then a
        // zero denominator, otherwise a value.
        ++aiOutcomes[!e.strFirstMissing.empty() ? 2 : (e.bDenominator ? 1 : 0)];
        ASSERT_NO_FATAL_FAILURE(vCheckCompiledAgainstCalc(vecTokens, oGen.mapTable, oRng, e.strText));
        // A fatal assertion inside the helper ends only the helper, so this stops the loop at the
        // first failing case.
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(aiOutcomes[0], 0);
    EXPECT_GT(aiOutcomes[1], 0);
    EXPECT_GT(aiOutcomes[2], 0);
}

// Token sequences of any shape (operators short of operands, brackets and
// codes no condition keeps, odd texts): the compiled form, m_iCalcExpr and
// the literal steps agree on status, value and the order of the failures.
TEST_F(ExprProperty, CompiledFormAndCalcExprFollowTheStepsOnAnyTokenSequence)
{
    std::mt19937 oRng(4242u);
    auto iPick = [&](int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(oRng); };
    // These include texts no tokenizer yields, read only through strtoll.
    const char* const apcOperands[] = {"0", "7", "65535", "2147483647", "99999999999", "010", " 12", "+5", "-4", "", "x"};
    const char* const apcVariables[] = {"1", "2", "3", "0003", "65537", "", "7", "40002"};
    const char* const apcOperators[] = {"*", "/", "%", "+", "-", "<", ">", "<=", ">=", "==", "!=", "&", "^", "|", "?"};
    int aiOutcomes[4] = {0, 0, 0, 0};  // value, denominator, operands, missing
    for (int iCase = 0; iCase < 4000; ++iCase) {
        std::map<unsigned short, _SRegInfo> mapTable = mapRegs({{1, iPick(0, 65535)}, {2, iPick(-2, 2)}, {3, 0}, {0, 9}});
        ExprTokenVector vecTokens;
        for (int n = iPick(0, 9); n > 0; --n) {
            int iKind = iPick(0, 9);
            if (iKind < 3) {
                vecTokens.emplace_back(apcOperands[iPick(0, 10)], ETokenNumber);
            } else if (iKind < 5) {
                // Usually one of the first six texts is picked. One time in ten the range reaches
                // the last two, which name no register in the table.
                vecTokens.emplace_back(apcVariables[iPick(0, iPick(0, 9) == 0 ? 7 : 5)], ETokenVariable);
            } else if (iKind < 9) {
                // Text and code are drawn independently, so "?" and pairs like "+" under the
                // relation code occur.
                vecTokens.emplace_back(apcOperators[iPick(0, 14)],
                                       static_cast<ETokenCodeType>(iPick(ETokenMulDivMod, ETokenLogicOr)));
            } else {
                // Bracket texts get random codes from -1 to 3, or 13 one time in five, so text and
                // code need not match.
                vecTokens.emplace_back("(", static_cast<ETokenCodeType>(iPick(-1, 3) == 0 ? 13 : iPick(-1, 3)));
            }
        }
        // The literal steps are the expectation that both evaluators must meet, log lines
        // included.
        Outcome stExpected = stLiteral(vecTokens, mapTable);
        ASSERT_EQ(stCalc(vecTokens, mapTable), stExpected) << ::testing::PrintToString(vecTokens);
        _SExprProgram stProgram;
        CExprUtil::m_vCompileExpr(vecTokens, mapTable, stProgram);
        ASSERT_EQ(stRun(stProgram), stExpected) << ::testing::PrintToString(vecTokens);
        const std::string strFirst = stExpected.vecLog.empty() ? "" : stExpected.vecLog[0].strMessage;
        // The first failure line classifies the case, and every class must appear at least once
        // over the run.
        ++aiOutcomes[strFirst.empty() ? 0 : strFirst.find("denominator") != std::string::npos ? 1
                                             : strFirst.find("operands") != std::string::npos  ? 2 : 3];
    }
    for (int iCount : aiOutcomes) {
        EXPECT_GT(iCount, 0);
    }
}

// Cases where the compiled form takes an operand straight from a register or
// a constant, and faults that must keep their order.
TEST_F(ExprProperty, CompiledFormOnChosenConditions)
{
    // Worked values: 150-65535*150 is -9830100. In the logic case, 150>65535 is 0, 0==0 is 1,
    // 1&&150 is 1 and 1||0 is 1. "010" is ten, so "010+{$01}" is 160.
    struct Case {
        const char* pcText;
        int iStatus;
        int iValue;
        const char* pcError;
    } const aCases[] = {
        {"{$1}/{$2}", AM_EGENERAL, 0, "Invalid expression with denominator 0"},
        {"{$1}%{$2}", AM_EGENERAL, 0, "Invalid expression with denominator 0"},
        {"{$1}*{$2}", 0, 0, nullptr},
        {"{$1}-{$3}*{$1}", 0, 150 - 65535 * 150, nullptr},
        {"5/({$1}-{$1})", AM_EGENERAL, 0, "Invalid expression with denominator 0"},
        {"1/0+{$9}", AM_EGENERAL, 0, "fail to get value for variable(9)"},
        {"{$3}*{$3}*{$3}", 0, static_cast<int>(65535u * 65535u * 65535u), nullptr},
        {"{$4}/{$5}", 0, INT_MIN, nullptr},
        {"{$4}%{$5}", 0, 0, nullptr},
        {"{$1}>{$3}==0&&{$1}||0", 0, 1, nullptr},
        {"({$1}|{$2})^({$3}&{$1})", (0), (150 | 0) ^ (65535 & 150), nullptr},
        {"{$3}", 0, 65535, nullptr},
        {"010+{$01}", 0, 160, nullptr},
        {"99999999999>{$3}", 0, 1, nullptr},
    };
    for (const Case& c : aCases) {
        // Register 2 holds 0 for the division faults. Registers 4 and 5 hold INT_MIN and -1, whose
        // quotient wraps to INT_MIN and whose remainder is 0.
        std::map<unsigned short, _SRegInfo> mapTable = mapRegs({{1, 150}, {2, 0}, {3, 65535}, {4, INT_MIN}, {5, -1}});
        ExprTokenVector vecTokens;
        ASSERT_EQ(CExprUtil::m_iExprAnalysis(vecTokens, c.pcText), 0) << c.pcText;
        _SExprProgram stProgram;
        CExprUtil::m_vCompileExpr(vecTokens, mapTable, stProgram);
        Outcome stExpected;
        stExpected.iStatus = c.iStatus;
        stExpected.iValue = c.iValue;
        if (c.pcError != nullptr) {
            stExpected.vecLog.push_back(Err(c.pcError));
        }
        EXPECT_EQ(stRun(stProgram), stExpected) << c.pcText;
        EXPECT_EQ(stCalc(vecTokens, mapTable), stExpected) << c.pcText;
        // m_bComplete is false only where a variable is missing; a zero denominator still leaves
        // it true.
        EXPECT_EQ(stProgram.m_bComplete, c.pcError == nullptr || std::string(c.pcError).find("variable") == std::string::npos)
            << c.pcText;
    }
}

// The compiled form points into the table: registers entered afterwards
// leave it valid, and it reads every new value.
TEST_F(ExprProperty, CompiledFormFollowsTheTableAsItGrows)
{
    // std::map never moves its nodes on insertion, so the compiled form's pointers into the table
    // survive 2000 further entries.
    std::map<unsigned short, _SRegInfo> mapTable = mapRegs({{40001, 99}});
    ExprTokenVector vecTokens;
    ASSERT_EQ(CExprUtil::m_iExprAnalysis(vecTokens, "{$40001}>=100"), 0);
    _SExprProgram stProgram;
    CExprUtil::m_vCompileExpr(vecTokens, mapTable, stProgram);
    // 99 >= 100 is false, so the result is status 0, value 0 and no log.
    EXPECT_EQ(stRun(stProgram), (Outcome{0, 0, {}}));
    for (unsigned short us = 0; us < 2000; ++us) {
        mapTable[us].m_iRegValue = us;
    }
    // The same compiled form must now see 100 and yield 1.
    mapTable[40001].m_iRegValue = 100;
    EXPECT_EQ(stRun(stProgram), (Outcome{0, 1, {}}));
}

}  // namespace
