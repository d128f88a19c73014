// The daemon's short options against APR's getopt, which read them before:
// the same letters, the same end of the options and the same error line for
// every command line of the table.
#include <apr_general.h>
#include <apr_getopt.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OptionScan.h"

namespace {

using velmora::alarm_manager::COptionScan;
using velmora::alarm_manager::EOptionLetter;
using velmora::alarm_manager::EOptionScan;
using velmora::alarm_manager::EOptionUnknown;

// The letters both scanners are given. None is followed by ':', so none takes an argument, and any
// other byte in a cluster is reported as unknown.
const char* const kLetters = "vhe";
// Caps the steps of each scan, so a scanner that never reports the end still stops. A capped run
// lacks the closing "end" and so differs from one that ended.
const int kMaxSteps = 16;

// Standard error of fnRun, read back from a temporary file.
template <typename Fn>
std::string sStderrOf(Fn fnRun)
{
    FILE* pstFile = tmpfile();
    EXPECT_NE(pstFile, nullptr);
    // The flush sends text already buffered for stderr to the real stream before the descriptor is
    // swapped, keeping it out of the captured text.
    fflush(stderr);
    int iSaved = dup(STDERR_FILENO);
    // The descriptor itself is redirected, not only the FILE stream, so any write to stderr by
    // either scanner lands in the temporary file.
    dup2(fileno(pstFile), STDERR_FILENO);
    fnRun();
    // Flushes again before restoring, so text still buffered is written to the file rather than to
    // the terminal.
    fflush(stderr);
    dup2(iSaved, STDERR_FILENO);
    close(iSaved);
    std::string strText;
    // The writes left the position at the end of the file, so it is rewound before reading.
    rewind(pstFile);
    for (int c; (c = fgetc(pstFile)) != EOF;) {
        strText += static_cast<char>(c);
    }
    fclose(pstFile);
    return strText;
}

// The steps of a scan: "L:x" for a letter, "U:x" for an unknown one, up to
// the end of the options.
std::string sOurSteps(std::vector<char*>& vecArgv)
{
    // The count is the vector's size; the callers push no terminating null pointer.
    COptionScan oScan(static_cast<int>(vecArgv.size()), vecArgv.data(), kLetters);
    std::string strSteps;
    char cOption = 0;
    for (int i = 0; i < kMaxSteps; ++i) {
        EOptionScan eScan = oScan.eNext(cOption);
        // Any result other than a letter or an unknown one ends the scan as "end", matching
        // APR_EOF on the peer's side.
        if (eScan != EOptionLetter && eScan != EOptionUnknown) {
            return strSteps + "end";
        }
        // Example: "-ex" gives "L:e U:x " and then "end".
        strSteps += std::string(eScan == EOptionLetter ? "L:" : "U:") + cOption + " ";
    }
    return strSteps;
}

std::string sAprSteps(std::vector<char*>& vecArgv)
{
    apr_pool_t* pstPool = nullptr;
    EXPECT_EQ(apr_pool_create(&pstPool, nullptr), APR_SUCCESS);
    apr_getopt_t* pstOpt = nullptr;
    EXPECT_EQ(apr_getopt_init(&pstOpt, pstPool, static_cast<int>(vecArgv.size()), vecArgv.data()), APR_SUCCESS);
    std::string strSteps;
    for (int i = 0; i < kMaxSteps; ++i) {
        char cOption = 0;
        const char* pcArg = nullptr;
        // A letter not in kLetters yields a status other than APR_SUCCESS, written as "U:",
        // together with APR's error line on stderr.
        apr_status_t iStatus = apr_getopt(pstOpt, kLetters, &cOption, &pcArg);
        if (iStatus == APR_EOF) {
            strSteps += "end";
            break;
        }
        strSteps += std::string(iStatus == APR_SUCCESS ? "L:" : "U:") + cOption + " ";
    }
    // Each scan has its own pool, destroyed here with the getopt state allocated from it.
    apr_pool_destroy(pstPool);
    return strSteps;
}

class OptionScanTest : public testing::Test {
protected:
    // APR is initialised once for the suite, before any pool is created.
    static void SetUpTestSuite() { apr_initialize(); }
    static void TearDownTestSuite() { apr_terminate(); }
};

TEST_F(OptionScanTest, ReadsTheOptionsAsAprGetoptDid)
{
    const std::vector<std::vector<std::string>> aCases = {
        {"alarm_manager"},
        {"alarm_manager", "-v"},
        {"alarm_manager", "-e", "-h"},
        {"alarm_manager", "-evh"},
        {"alarm_manager", "-x"},
        {"alarm_manager", "-ex", "-v"},
        {"alarm_manager", "-xe"},
        {"alarm_manager", "-"},
        {"alarm_manager", "-e", "-", "-v"},
        {"alarm_manager", "--"},
        {"alarm_manager", "--", "-v"},
        {"alarm_manager", "-e", "--help", "-v"},
        {"alarm_manager", "-e-v"},
        {"alarm_manager", "-e:"},
        {"alarm_manager", "-:"},
        {"alarm_manager", ":"},
        {"alarm_manager", "word", "-v"},
        {"alarm_manager", "-e", "word", "-v"},
        {"alarm_manager", "-\xe9h"},
        {"/usr/sbin/alarm_manager", "-q"},
        {"./bin/", "-q"},
        {"", "-q"},
    };
    for (const std::vector<std::string>& vecCase : aCases) {
        std::string strLine;
        for (const std::string& strArg : vecCase) {
            strLine += "[" + strArg + "]";
        }
        SCOPED_TRACE(strLine);
        // Each scanner gets its own copies of the strings, so whatever one does to its argv cannot
        // change what the other reads.
        std::vector<std::string> vecOurs(vecCase), vecApr(vecCase);
        std::vector<char*> vecOurArgv, vecAprArgv;
        for (size_t i = 0; i < vecCase.size(); ++i) {
            // &str[0] yields a writable, NUL-terminated char* for each argument, as argv holds.
            vecOurArgv.push_back(&vecOurs[i][0]);
            vecAprArgv.push_back(&vecApr[i][0]);
        }
        std::string strOurSteps, strAprSteps;
        std::string strOurErr = sStderrOf([&] { strOurSteps = sOurSteps(vecOurArgv); });
        std::string strAprErr = sStderrOf([&] { strAprSteps = sAprSteps(vecAprArgv); });
        EXPECT_EQ(strOurSteps, strAprSteps);
        EXPECT_EQ(strOurErr, strAprErr);
    }
}

// The daemon's own reading, apart from the peer: letters in order, the
// unknown one named with the program's last path part, "--" ends.
TEST_F(OptionScanTest, NamesTheUnknownLetter)
{
    // Trace: "-ez" gives e and then unknown z, "-v" a letter, and "--" ends the options, so "-h"
    // is never read.
    std::vector<std::string> vecCase = {"/usr/sbin/alarm_manager", "-ez", "-v", "--", "-h"};
    std::vector<char*> vecArgv;
    for (std::string& strArg : vecCase) {
        vecArgv.push_back(&strArg[0]);
    }
    std::string strSteps;
    std::string strErr = sStderrOf([&] { strSteps = sOurSteps(vecArgv); });
    EXPECT_EQ(strSteps, "L:e U:z L:v end");
    EXPECT_EQ(strErr, "alarm_manager: illegal option -- z\n");
}

}  // namespace
