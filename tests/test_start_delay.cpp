// The main thread's start-up delay on the fake clock: exactly the time set,
// the default when the setting is missing or malformed, and every sleep
// offered to the stop-signal check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeRegisterService.h"
#include "ProcessWait.h"

using namespace velmora::alarm_manager;

namespace {

int g_iPendingChecks = 0;

void vCountCheck()
{
    ++g_iPendingChecks;
}

TEST(StartDelay, WaitsExactlyTheTimeSet)
{
    struct Case {
        const char* pcSetting;  // null: unset
        int64_t llExpectedMs;
    } aCases[] = {
        {nullptr, 3000}, {"", 3000},       {"0", 0},          {"1234", 1234}, {"3600000", 3600000},
        {"3600001", 3000}, {"-5", 3000},   {"12ms", 3000},    {" 50", 50},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcSetting ? c.pcSetting : "(unset)");
        if (c.pcSetting != nullptr) {
            setenv("ALARM_MANAGER_START_DELAY_MS", c.pcSetting, 1);
        } else {
            unsetenv("ALARM_MANAGER_START_DELAY_MS");
        }
        fakerms::vReset();
        g_iPendingChecks = 0;
        vWaitStartDelay(fakerms::oEnv(), -1, vCountCheck);
        EXPECT_EQ(fakerms::llMonoMs() - fakerms::kStartMonoMs, c.llExpectedMs);
        EXPECT_GE(g_iPendingChecks, 1);
    }
    unsetenv("ALARM_MANAGER_START_DELAY_MS");
}

}  // namespace
