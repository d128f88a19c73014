// Generated conditions checked against a small reference evaluator that works
// on the expression tree directly (no tokens, no postfix order, 64-bit
// arithmetic narrowed to 32 bits after every step).
#include <climits>
#include <cstdint>
#include <random>

#include "CExprUtil.h"
#include "test_expr_support.h"

namespace {

using namespace velmora::alarm_manager;
using namespace exprtest;

// Reference semantics of one operator on 32-bit operands. False for a zero
// denominator.
int64_t llNarrow(int64_t llValue)
{
    uint64_t ullLow = static_cast<uint64_t>(llValue) & 0xFFFFFFFFull;
    return ullLow >= 0x80000000ull ? static_cast<int64_t>(ullLow) - 0x100000000ll : static_cast<int64_t>(ullLow);
}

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
const RefOperator kOperators[] = {{"*", 1}, {"/", 1}, {"%", 1},  {"+", 2},  {"-", 2},  {"<", 3},
                                  {">", 3}, {"<=", 3}, {">=", 3}, {"==", 4}, {"!=", 4}, {"&", 5},
                                  {"^", 6}, {"|", 7},  {"&&", 8}, {"||", 9}};

// A generated sub-expression: its text, the level of its outermost operator
// (0 for an operand or a bracketed group) and its reference outcome.
struct RefExpr {
    std::string strText;
    int iLevel = 0;
    int64_t llValue = 0;
    bool bDenominator = false;           // a zero denominator somewhere
    std::string strFirstMissing;         // first variable (text order) absent from the table
};

class Generator {
public:
    explicit Generator(uint32_t uiSeed) : m_oRng(uiSeed) {}

    std::map<unsigned short, _SRegInfo> mapTable;

    void vNewTable()
    {
        mapTable.clear();
        const unsigned short ausAddr[] = {0, 1, 2, 3, 100, 40001, 65535};
        for (unsigned short us : ausAddr) {
            mapTable[us].m_iRegValue = iRegisterValue();
        }
    }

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
        bool bBracketR = r.iLevel >= o.iLevel || (r.iLevel > 0 && iPick(0, 5) == 0);
        RefExpr e;
        e.strText = sWrap(l.strText, bBracketL) + sBlanks() + o.pcText + sBlanks() + sWrap(r.strText, bBracketR);
        e.iLevel = o.iLevel;
        e.strFirstMissing = !l.strFirstMissing.empty() ? l.strFirstMissing : r.strFirstMissing;
        e.bDenominator = l.bDenominator || r.bDenominator;
        if (!e.bDenominator && !bReferenceApply(o.pcText, l.llValue, r.llValue, e.llValue)) {
            e.bDenominator = true;
        }
        if (iPick(0, 9) == 0) {
            e.strText = "(" + e.strText + ")";
            e.iLevel = 0;
        }
        return e;
    }

private:
    std::mt19937 m_oRng;

    int iPick(int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(m_oRng); }

    std::string sBlanks() { return std::string(static_cast<size_t>(iPick(0, 3) == 0 ? iPick(1, 2) : 0), ' '); }

    static std::string sWrap(const std::string& s, bool bBracket) { return bBracket ? "(" + s + ")" : s; }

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
        case 3: strDigits = std::to_string(iPick(1, 9)) + std::string(static_cast<size_t>(iPick(9, 14)), '0' + iPick(0, 9)); break;
        default: strDigits = std::string(static_cast<size_t>(iPick(1, 3)), '0') + std::to_string(iPick(0, 999)); break;
        }
        RefExpr e;
        e.strText = strDigits;
        std::string strSignificant = strDigits.substr(std::min(strDigits.find_first_not_of('0'), strDigits.size()));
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
        int iIndex = iPick(0, 29) == 0 ? iPick(iPresent, 14) : iPick(0, iPresent - 1);
        const Written& w = aWritten[iIndex];
        RefExpr e;
        e.strText = std::string("{$") + w.pcDigits + "}";
        std::map<unsigned short, _SRegInfo>::const_iterator it = mapTable.find(w.usAddr);
        if (it == mapTable.end()) {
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
    const char* pcLevel() const override { return "3"; }
};

TEST_F(ExprProperty, EvaluationAgreesWithReferenceOnGeneratedConditions)
{
    Generator oGen(20260117u);
    int iValues = 0;
    int iDenominators = 0;
    int iMissing = 0;
    for (int iCase = 0; iCase < 20000; ++iCase) {
        if (iCase % 50 == 0) {
            oGen.vNewTable();
        }
        RefExpr e = oGen.stExpr(1 + iCase % 5);
        ExprTokenVector vecTokens;
        ASSERT_EQ(CExprUtil::m_iExprAnalysis(vecTokens, e.strText.c_str()), 0) << e.strText;
        const ExprTokenVector vecStored = vecTokens;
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

}  // namespace
