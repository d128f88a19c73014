// Cost of evaluating one condition, as the worker does at every register
// change (its compiled form, run over the register table), and of the
// by-value m_iCalcExpr call, next to muParser evaluating the same condition
// (compiled once) over the same register values. Prints the figures, the
// heap allocations per evaluation and the ratios.
#include <benchmark/benchmark.h>
#include <muParser.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "CExprUtil.h"

using namespace velmora::alarm_manager;

// ------------------------------------------------------ allocation counting

namespace {
std::atomic<unsigned long long> g_ullAllocations{0};
}

// Kept out of line so that the compiler does not pair the inlined free with
// a new expression.
__attribute__((noinline)) void* operator new(std::size_t uSize)
{
    g_ullAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(uSize ? uSize : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// ------------------------------------------------------------- conditions

struct Condition {
    const char* pcLabel;
    const char* pcText;
};

const int kRepetitions = 5;

const Condition kConditions[] = {
    {"one_register", "{$40001}>=100"},
    {"three_registers", "({$1}+{$2})*3>{$3}"},
    {"mixed_21_tokens", "({$1}+{$2})*2>100 && {$3}-{$4}<50 || {$5}+{$6}==70"},
};

// Register values the worker would hold; both evaluators read these.
std::map<unsigned short, _SRegInfo> mapRegisterTable()
{
    std::map<unsigned short, _SRegInfo> mapRegInfo;
    const std::pair<unsigned short, int> aValues[] = {{1, 17},  {2, 40},  {3, 160}, {4, 12},
                                                      {5, 30},  {6, 40},  {40001, 150}};
    for (const auto& p : aValues) {
        mapRegInfo[p.first].m_iRegValue = p.second;
    }
    return mapRegInfo;
}

ExprTokenVector vecCompile(const char* pcText)
{
    ExprTokenVector vecTokens;
    if (CExprUtil::m_iExprAnalysis(vecTokens, pcText) != 0) {
        fprintf(stderr, "cannot compile %s\n", pcText);
        exit(1);
    }
    return vecTokens;
}

// The same condition for muParser: "{$n}" becomes the variable "rn", bound
// to a double that is filled from the register table.
class MuCondition {
public:
    explicit MuCondition(const char* pcText)
    {
        std::string strText = pcText;
        std::regex oVar(R"(\{\$(\d+)\})");
        for (std::sregex_iterator it(strText.begin(), strText.end(), oVar), end; it != end; ++it) {
            unsigned short usAddr = static_cast<unsigned short>(std::stoul((*it)[1].str()));
            std::string strName = "r" + (*it)[1].str();
            if (m_mapSlot.count(strName) == 0) {
                m_vecAddr.push_back(usAddr);
                m_mapSlot[strName] = m_vecAddr.size() - 1;
            }
        }
        m_pdValues.reset(new double[m_vecAddr.size()]());
        for (const auto& p : m_mapSlot) {
            m_oParser.DefineVar(p.first, &m_pdValues[p.second]);
        }
        m_oParser.SetExpr(std::regex_replace(strText, oVar, "r$1"));
        m_oParser.Eval();  // compiles to byte code
    }

    // Copies the current register values into the parser's variables.
    void vFetch(const std::map<unsigned short, _SRegInfo>& mapRegInfo)
    {
        for (size_t i = 0; i < m_vecAddr.size(); ++i) {
            m_pdValues[i] = mapRegInfo.find(m_vecAddr[i])->second.m_iRegValue;
        }
    }

    double dEval() const { return m_oParser.Eval(); }

private:
    mu::Parser m_oParser;
    std::map<std::string, size_t> m_mapSlot;
    std::vector<unsigned short> m_vecAddr;
    std::unique_ptr<double[]> m_pdValues;
};

void vCountAllocations(benchmark::State& state, unsigned long long ullBefore)
{
    double dPerIteration = static_cast<double>(g_ullAllocations.load() - ullBefore) /
                           static_cast<double>(state.iterations());
    state.counters["allocs/eval"] = dPerIteration;
}

// ------------------------------------------------------------- benchmarks

// The by-value call with a stored sequence, which the interface copies,
// then substitutes, compiles and evaluates.
void BM_Calc(benchmark::State& state, const char* pcText)
{
    const ExprTokenVector vecStored = vecCompile(pcText);
    std::map<unsigned short, _SRegInfo> mapRegInfo = mapRegisterTable();
    int iResult = 0;
    unsigned long long ullBefore = g_ullAllocations.load();
    for (auto _ : state) {
        int iRet = CExprUtil::m_iCalcExpr(vecStored, mapRegInfo, iResult);
        benchmark::DoNotOptimize(iRet);
        benchmark::DoNotOptimize(iResult);
    }
    vCountAllocations(state, ullBefore);
}

// What the worker pays per condition: the compiled form kept next to the
// stored sequence, run over the register table.
void BM_Cycle(benchmark::State& state, const char* pcText)
{
    const ExprTokenVector vecStored = vecCompile(pcText);
    std::map<unsigned short, _SRegInfo> mapRegInfo = mapRegisterTable();
    _SExprProgram stProgram;
    CExprUtil::m_vCompileExpr(vecStored, mapRegInfo, stProgram);
    int iResult = 0;
    unsigned long long ullBefore = g_ullAllocations.load();
    for (auto _ : state) {
        int iRet = CExprUtil::m_iRunExpr(stProgram, iResult);
        benchmark::DoNotOptimize(iRet);
        benchmark::DoNotOptimize(iResult);
    }
    vCountAllocations(state, ullBefore);
}

// The by-value copy alone, to show how much of the call it is.
void BM_CalcCopyOnly(benchmark::State& state, const char* pcText)
{
    const ExprTokenVector vecStored = vecCompile(pcText);
    unsigned long long ullBefore = g_ullAllocations.load();
    for (auto _ : state) {
        ExprTokenVector vecCopy(vecStored);
        benchmark::DoNotOptimize(vecCopy.data());
    }
    vCountAllocations(state, ullBefore);
}

// muParser with its variables already filled: its evaluation alone.
void BM_MuParser(benchmark::State& state, const char* pcText)
{
    std::map<unsigned short, _SRegInfo> mapRegInfo = mapRegisterTable();
    MuCondition oCondition(pcText);
    oCondition.vFetch(mapRegInfo);
    unsigned long long ullBefore = g_ullAllocations.load();
    for (auto _ : state) {
        double d = oCondition.dEval();
        benchmark::DoNotOptimize(d);
    }
    vCountAllocations(state, ullBefore);
}

// muParser plus the register lookups that our evaluation does inside.
void BM_MuParserWithFetch(benchmark::State& state, const char* pcText)
{
    std::map<unsigned short, _SRegInfo> mapRegInfo = mapRegisterTable();
    MuCondition oCondition(pcText);
    unsigned long long ullBefore = g_ullAllocations.load();
    for (auto _ : state) {
        oCondition.vFetch(mapRegInfo);
        double d = oCondition.dEval();
        benchmark::DoNotOptimize(d);
    }
    vCountAllocations(state, ullBefore);
}

// Both evaluators must agree on every condition before anything is timed.
void vCheckAgreement()
{
    std::map<unsigned short, _SRegInfo> mapRegInfo = mapRegisterTable();
    for (const Condition& c : kConditions) {
        for (int iRound = 0; iRound < 200; ++iRound) {
            for (auto& p : mapRegInfo) {
                p.second.m_iRegValue = (iRound * 7919 + p.first * 31) % 400;
            }
            int iOurs = 0;
            int iCycle = 0;
            MuCondition oCondition(c.pcText);
            oCondition.vFetch(mapRegInfo);
            _SExprProgram stProgram;
            CExprUtil::m_vCompileExpr(vecCompile(c.pcText), mapRegInfo, stProgram);
            if (CExprUtil::m_iCalcExpr(vecCompile(c.pcText), mapRegInfo, iOurs) != 0 ||
                CExprUtil::m_iRunExpr(stProgram, iCycle) != 0 || iCycle != iOurs ||
                static_cast<double>(iOurs) != oCondition.dEval()) {
                fprintf(stderr, "results differ on %s\n", c.pcText);
                exit(1);
            }
        }
    }
}

double dMinimum(const std::vector<double>& vecValues)
{
    return vecValues.empty() ? 0.0 : *std::min_element(vecValues.begin(), vecValues.end());
}

// Console output plus a record of each benchmark's fastest repetition, in CPU
// nanoseconds per iteration: the least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::map<std::string, double> m_mapNs;

    void ReportRuns(const std::vector<Run>& vecRuns) override
    {
        for (const Run& r : vecRuns) {
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
                m_mapNs[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }

    double dNs(const std::string& strName) const
    {
        auto it = m_mapNs.find(strName);
        return it == m_mapNs.end() ? -1.0 : it->second;
    }
};

void vPrintRatios(const RatioReporter& oReporter)
{
    printf("\nns per evaluation (CPU time, fastest of %d repetitions)\n", kRepetitions);
    printf("  cycle      = what the worker runs: the compiled form over the register table\n");
    printf("  calc       = m_iCalcExpr called with the stored sequence (by-value copy included)\n");
    printf("  copy       = the by-value copy of the sequence alone\n");
    printf("  mu         = muParser evaluating its compiled form, variables already set\n");
    printf("  mu+fetch   = muParser plus copying the register values from the table\n");
    printf("%-18s %8s %8s %8s %8s %10s %10s %10s\n", "condition", "cycle", "calc", "copy", "mu", "mu+fetch",
           "cycle/mu", "calc/mu");
    for (const Condition& c : kConditions) {
        std::string strLabel = c.pcLabel;
        double dCycle = oReporter.dNs("cycle/" + strLabel);
        double dCalc = oReporter.dNs("calc/" + strLabel);
        double dCopy = oReporter.dNs("calc_copy_only/" + strLabel);
        double dMu = oReporter.dNs("muparser/" + strLabel);
        double dMuFetch = oReporter.dNs("muparser_with_fetch/" + strLabel);
        if (dCycle <= 0 || dCalc <= 0 || dCopy <= 0 || dMu <= 0 || dMuFetch <= 0) {
            continue;  // filtered out
        }
        printf("%-18s %8.1f %8.1f %8.1f %8.1f %10.1f %10.2f %10.2f\n", c.pcLabel, dCycle, dCalc, dCopy, dMu, dMuFetch,
               dCycle / dMu, dCalc / dMu);
    }
}

void vRegister(const std::string& strName, void (*pfnBench)(benchmark::State&, const char*), const char* pcText)
{
    benchmark::RegisterBenchmark(strName.c_str(), pfnBench, pcText)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics("min", dMinimum)
        ->DisplayAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv)
{
    vCheckAgreement();
    for (const Condition& c : kConditions) {
        std::string strLabel = c.pcLabel;
        vRegister("cycle/" + strLabel, BM_Cycle, c.pcText);
        vRegister("calc/" + strLabel, BM_Calc, c.pcText);
        vRegister("calc_copy_only/" + strLabel, BM_CalcCopyOnly, c.pcText);
        vRegister("muparser/" + strLabel, BM_MuParser, c.pcText);
        vRegister("muparser_with_fetch/" + strLabel, BM_MuParserWithFetch, c.pcText);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter oReporter;
    benchmark::RunSpecifiedBenchmarks(&oReporter);
    vPrintRatios(oReporter);
    benchmark::Shutdown();
    return 0;
}
