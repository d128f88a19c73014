// A scripted register service for unit tests of the worker: the four client
// functions are served from memory, subscriptions follow a script.
#ifndef AM_FAKE_REGISTER_SERVICE_H
#define AM_FAKE_REGISTER_SERVICE_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace fakerms {

struct Step {
    bool bDeliver;                                        // false: the wait runs out
    std::vector<std::pair<uint16_t, uint16_t> > vecSet;  // registers changed before the step
    int iSleepMs;                                         // time the step takes
    bool bEmptyDelivery;                                  // report success with no register
};

Step stDeliver(std::vector<std::pair<uint16_t, uint16_t> > vecSet, int iSleepMs = 0);
Step stTimeout(int iSleepMs = 0);
Step stEmptyDelivery();

void vReset();
void vSetRegister(uint16_t usAddr, uint16_t usValue);
// The next iCount full reads fail (-1: all of them).
void vFailReads(int iCount);
void vScript(const std::vector<Step>& vecSteps);
// Called when a subscription finds the script exhausted; that subscription
// then reports success with no register.
void vOnScriptEnd(std::function<void()> fnEnd);

// Calls of iGetValueWithReg, and every address they asked for.
int iReads();
int iSubscriptions();
int iOpenHandles();
std::vector<uint16_t> vecReadAddresses();

}  // namespace fakerms

#endif
