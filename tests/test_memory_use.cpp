// Memory the platform layer holds: reading the configuration file asks the
// allocator for a buffer sized to the file, not to the reader's limit (a
// buffer of the whole limit, freed again, makes glibc raise its mmap
// threshold past it, and the heap then never gives that much back); a table
// of zeros costs only the pages written.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "config_api.h"
#include "one_heap.h"
#include "zero_table.h"

namespace {
std::atomic<size_t> g_uLargestNew{0};
}

// Every operator new of this test program goes through here (operator
// new[] and the nothrow forms call it): it notes the largest request.
void* operator new(size_t uSize)
{
    size_t uSeen = g_uLargestNew.load();
    while (uSize > uSeen && !g_uLargestNew.compare_exchange_weak(uSeen, uSize)) {
    }
    void* pvBlock = malloc(uSize == 0 ? 1 : uSize);
    if (pvBlock == nullptr) {
        throw std::bad_alloc();
    }
    return pvBlock;
}

// The blocks come from malloc above; GCC cannot see that here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pvBlock) noexcept { free(pvBlock); }
void operator delete(void* pvBlock, size_t) noexcept { free(pvBlock); }
#pragma GCC diagnostic pop

namespace {

TEST(ConfigMemory, BufferSizedToTheFile)
{
    amtest::TempDir oDir;
    const std::string strPath = oDir.sFile("am.conf");
    setenv("ALARM_MANAGER_CONFIG", strPath.c_str(), 1);
    struct Case {
        const char* pcWhat;
        size_t uBytes;
    } aCases[] = {
        {"empty", 0},
        {"one line", 12},
        {"200 alarms", 200 * 120},
        {"just under the limit", 1024 * 1024 - 100},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcWhat);
        std::string strText = "alarminfo=1\n";
        strText.resize(c.uBytes < strText.size() ? c.uBytes : strText.size());
        while (strText.size() + 10 <= c.uBytes) {
            strText += "#23456789\n";
        }
        strText.resize(c.uBytes, '#');
        amtest::vWriteFile(strPath, strText);
        vReloadConfig();
        g_uLargestNew = 0;
        const char* pcCount = config_get("alarminfo");
        // The text itself, then at most small pieces; never the limit for a small file.
        EXPECT_LE(g_uLargestNew.load(), c.uBytes + 4096);
        EXPECT_EQ(pcCount != nullptr, c.uBytes >= 12);
        EXPECT_EQ(config_file_problem(), nullptr);
    }
    unsetenv("ALARM_MANAGER_CONFIG");
    vReloadConfig();
}

// Resident kB (Rss) of the mapping of /proc/self/smaps that holds pvAddr;
// -1 when no mapping lists it.
long lResidentKb(const void* pvAddr)
{
    const uintptr_t uAddr = reinterpret_cast<uintptr_t>(pvAddr);
    std::ifstream oSmaps("/proc/self/smaps");
    std::string strLine;
    bool bInside = false;
    while (std::getline(oSmaps, strLine)) {
        unsigned long long ullLow = 0, ullHigh = 0;
        if (sscanf(strLine.c_str(), "%llx-%llx ", &ullLow, &ullHigh) == 2 && strLine.find(':') > strLine.find(' ')) {
            bInside = uAddr >= ullLow && uAddr < ullHigh;
        } else if (bInside && strLine.compare(0, 4, "Rss:") == 0) {
            return std::stol(strLine.substr(4));
        }
    }
    return -1;
}

// A table of 40 MiB (above any mmap threshold of glibc, so that it has a
// mapping of its own) with two entries written and read back: as a ZeroTable
// it holds the pages of those two only, as a plain vector all of it (which
// shows that the measure sees the pages at all). (Pages
// only read are left out: some kernels give them memory of their own
// instead of the shared zero page.)
TEST(ZeroTableMemory, OnlyWrittenPagesAreResident)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own allocator serves calloc here, not the C library's";
#endif
    const size_t uCount = 10 * 1024 * 1024;
    const long lTableKb = static_cast<long>(uCount * sizeof(uint32_t) / 1024);
    auto fnUse = [uCount](uint32_t* puTable, uint64_t& ullSum) {
        puTable[7] = 5;
        puTable[uCount - 1] = 6;
        ullSum = uint64_t{puTable[7]} + puTable[uCount - 1] + puTable[uCount / 2];
    };
    uint64_t ullSum = 0;
    {
        std::vector<uint32_t> vecPlain(uCount);
        fnUse(vecPlain.data(), ullSum);
        EXPECT_EQ(ullSum, 11u);
        if (lResidentKb(vecPlain.data()) < lTableKb) {
            GTEST_SKIP() << "/proc/self/smaps does not count this process's pages (an emulator)";
        }
    }
    ZeroTable<uint32_t> oZero(uCount);
    fnUse(oZero.data(), ullSum);
    EXPECT_EQ(ullSum, 11u);
    // (The kernel may merge the table's mapping with a neighbour: a margin.)
    EXPECT_LE(lResidentKb(oZero.data()), lTableKb / 8) << "ZeroTable of " << lTableKb << " kB";
}

// The heaps (arenas) of the C library's allocator, as malloc_info lists them.
int iMallocHeaps()
{
    char* pcText = nullptr;
    size_t uSize = 0;
    FILE* pstOut = open_memstream(&pcText, &uSize);
    if (pstOut == nullptr || malloc_info(0, pstOut) != 0) {
        return -1;
    }
    fclose(pstOut);
    int iHeaps = 0;
    for (const char* pc = pcText; (pc = strstr(pc, "<heap nr=")) != nullptr; ++pc) {
        ++iHeaps;
    }
    free(pcText);
    return iHeaps;
}

// A further thread that allocates gets no heap of its own (without the
// setting glibc gives it one).
TEST(OneHeap, FurtherThreadsShareTheMainHeap)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own allocator serves malloc here, not the C library's";
#endif
    if (iMallocHeaps() != 1) {
        GTEST_SKIP() << "threads of other tests in this process made heaps already";
    }
    ASSERT_TRUE(bUseOneHeap());
    std::thread oThread([] {
        void* volatile pvBlock = malloc(64);
        free(pvBlock);
    });
    oThread.join();
    EXPECT_EQ(iMallocHeaps(), 1);
}

}  // namespace
