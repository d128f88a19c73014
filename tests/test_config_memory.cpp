// What reading the configuration file asks of the allocator: a buffer sized
// to the file, not to the reader's limit. (A buffer of the whole limit, freed
// again, makes glibc raise its mmap threshold past it, and the heap then
// never gives that much back.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "TestSupport.h"
#include "config_api.h"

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

}  // namespace
