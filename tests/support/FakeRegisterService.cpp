#include "FakeRegisterService.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "rmsapi.h"

namespace fakerms {

namespace {

std::mutex g_oMutex;
std::map<uint16_t, uint16_t> g_mapRegisters;
std::deque<Step> g_dqScript;
std::function<void()> g_fnEnd;
int g_iFailReads = 0;
int g_iReads = 0;
int g_iSubscriptions = 0;
int g_iOpenHandles = 0;
int g_iNextHandle = 1;
std::vector<uint16_t> g_vecReadAddr;

void vPutValue(unsigned char* pucBuf, size_t uIndex, uint16_t usValue)
{
    memcpy(pucBuf + 2 * uIndex, &usValue, sizeof(usValue));
}

}  // namespace

Step stDeliver(std::vector<std::pair<uint16_t, uint16_t> > vecSet, int iSleepMs)
{
    return Step{true, vecSet, iSleepMs, false};
}

Step stTimeout(int iSleepMs)
{
    return Step{false, {}, iSleepMs, false};
}

Step stEmptyDelivery()
{
    return Step{true, {}, 0, true};
}

void vReset()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_mapRegisters.clear();
    g_dqScript.clear();
    g_fnEnd = nullptr;
    g_iFailReads = g_iReads = g_iSubscriptions = g_iOpenHandles = 0;
    g_vecReadAddr.clear();
}

void vSetRegister(uint16_t usAddr, uint16_t usValue)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_mapRegisters[usAddr] = usValue;
}

void vFailReads(int iCount)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_iFailReads = iCount;
}

void vScript(const std::vector<Step>& vecSteps)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_dqScript.assign(vecSteps.begin(), vecSteps.end());
}

void vOnScriptEnd(std::function<void()> fnEnd)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    g_fnEnd = fnEnd;
}

int iReads()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iReads;
}

int iSubscriptions()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iSubscriptions;
}

int iOpenHandles()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_iOpenHandles;
}

std::vector<uint16_t> vecReadAddresses()
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    return g_vecReadAddr;
}

}  // namespace fakerms

using namespace fakerms;

extern "C" int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                                unsigned short usMaxRegNum)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    (void)usMaxRegNum;
    ++g_iReads;
    g_vecReadAddr.insert(g_vecReadAddr.end(), pusRegAddrBuf, pusRegAddrBuf + usRegNum);
    if (g_iFailReads != 0) {
        if (g_iFailReads > 0) {
            --g_iFailReads;
        }
        return 20014;
    }
    for (unsigned short i = 0; i < usRegNum; ++i) {
        vPutValue(pucRegValueBuf, i, g_mapRegisters[pusRegAddrBuf[i]]);
    }
    return 0;
}

extern "C" int iCreatSubHandleWithReg(unsigned short*, unsigned short)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    ++g_iOpenHandles;
    return g_iNextHandle++;
}

extern "C" int iSubscribeWithReg(int, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                                 unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int)
{
    Step stStep;
    std::function<void()> fnEnd;
    {
        std::lock_guard<std::mutex> oLock(g_oMutex);
        ++g_iSubscriptions;
        if (g_dqScript.empty()) {
            fnEnd = g_fnEnd;
        } else {
            stStep = g_dqScript.front();
            g_dqScript.pop_front();
        }
    }
    if (fnEnd) {
        // Stop the worker without a further resend pass: an empty delivery
        // is rejected by the merge and ends the cycle at once.
        fnEnd();
        *pusRegNum = 0;
        return 0;
    }
    if (stStep.iSleepMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stStep.iSleepMs));
    }
    std::lock_guard<std::mutex> oLock(g_oMutex);
    for (const auto& prSet : stStep.vecSet) {
        g_mapRegisters[prSet.first] = prSet.second;
    }
    if (!stStep.bDeliver) {
        return 20014;
    }
    if (stStep.bEmptyDelivery) {
        *pusRegNum = 0;
        return 0;
    }
    unsigned short usCount = 0;
    for (const auto& prSet : stStep.vecSet) {
        if (usCount == *pusMaxRegNum) {
            break;
        }
        pusRegAddrBuf[usCount] = prSet.first;
        vPutValue(pucRegValueBuf, usCount, prSet.second);
        ++usCount;
    }
    *pusRegNum = usCount;
    return 0;
}

extern "C" void vCloseSubHandle(int)
{
    std::lock_guard<std::mutex> oLock(g_oMutex);
    --g_iOpenHandles;
}
