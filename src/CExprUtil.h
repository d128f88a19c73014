// Condition expressions: lexer, syntax check, postfix conversion and
// evaluation against the register table. Stateless; every operation is static.
#ifndef VELMORA_ALARM_MANAGER_CEXPRUTIL_H
#define VELMORA_ALARM_MANAGER_CEXPRUTIL_H

#include <map>
#include <stack>
#include <string>
#include <utility>
#include <vector>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

class CExprUtil {
public:
    CExprUtil() {}
    virtual ~CExprUtil() {}

    // Lex, check and convert a condition to postfix order. 0 or 20014.
    static int m_iExprAnalysis(ExprTokenVector& vecTokens, const char* pcExpr);

    // Splits the condition text into tokens (text order). 0 or 20014.
    static int m_iTokenAnalysis(ExprTokenVector& vecTokens, const char* pcExpr);

    // Checks the token sequence against the grammar. 0 or 20014.
    static int m_iSyntaxAnalysis(ExprTokenVector& vecTokens);
    static void vE(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor,
                   EErrorCodeType& eError);
    static void vF(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor,
                   EErrorCodeType& eError);
    static void vNextToken(ExprTokenVector& vecTokens, ETokenCodeType& eCode, unsigned int& uiCursor);

    // True for the codes 4 to 10.
    static bool m_bIsOperator(ETokenCodeType eCode);

    // Rewrites an accepted sequence in postfix order.
    static void m_vGetPostfixExpr(std::vector<std::pair<std::string, ETokenCodeType> >& vecTokens);

    // Evaluates a postfix sequence (taken by value) against the register
    // table: the copy's variables take their values, then the copy is
    // compiled and run as m_iRunExpr runs a stored condition. 0 with the
    // value in iResult, or 20014 with iResult 0.
    static int m_iCalcExpr(std::vector<std::pair<std::string, ETokenCodeType> > vecTokens,
                           std::map<unsigned short, _SRegInfo>& mapRegInfo, int& iResult);

    // Compiles a postfix sequence against the register table into the form
    // that m_iRunExpr evaluates with m_iCalcExpr's results and log lines.
    // Logs nothing; a register missing from the table is reported by every
    // run of the program, as m_iCalcExpr reports it.
    static void m_vCompileExpr(const ExprTokenVector& vecTokens, const std::map<unsigned short, _SRegInfo>& mapRegInfo,
                               _SExprProgram& stProgram);

    // Evaluates a compiled condition over the current register values. The
    // sequence is not copied and, for every condition that fits a record,
    // nothing is allocated. 0 with the value in iResult, or 20014 with
    // iResult 0.
    static int m_iRunExpr(const _SExprProgram& stProgram, int& iResult);

    // Replaces every variable token's text by its register's value. 0 or 20014.
    static int m_iGetVariableValuesForExprTokens(std::vector<std::pair<std::string, ETokenCodeType> >& vecTokens,
                                                 std::map<unsigned short, _SRegInfo>& mapRegInfo);

    // Takes the right (top) and then the left operand. 0 or 20014.
    static int m_iPopTwoOperands(std::stack<int>& stkOperands, int& iRight, int& iLeft);
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
