// Client of the host register service (rmsd), over its Unix socket.
//
// The process keeps one connection and opens it again when it breaks. The
// watched set lives on that connection and outlasts the handles: a handle
// only names a register list, so closing one and creating the next over the
// same list keeps every change that the service holds for this process.
//
// The library also remembers, per register, the value it last handed to its
// caller: from the first successful read of the register and from every
// delivery. Whenever it (re)declares its watched set it sends these values,
// and the service counts every watched register whose value differs as
// changed. So changes made between a read and the first subscription, while
// the connection was broken or while the service restarted are all
// delivered by the next subscription. Later reads of a register leave the
// remembered value alone: they do not feed the caller's change tracking,
// which only deliveries do.
//
// Reads ask the service which values are known. A register the service does
// not know yet (a restarted service whose device has not answered, or that
// no program has written since) reads as the value remembered for it, so
// the caller sees no 0 that nobody set; with nothing remembered, as what the
// service holds. Such a value is not remembered. Every reply names the
// service's instance (ullRmsServiceInstance).
//
// The library writes no log: every failure is reported by the result, and
// the daemon's log belongs to the daemon.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rms_protocol.h"
#include "zero_table.h"
#include "rmsapi.h"

namespace {

using namespace velmora::rms;

const int kFailure = 20014;
const int kRequestTimeoutMs = 5000;
// How long a subscription waits for its reply beyond its own wait limit.
const int kReplyGraceMs = 2000;
// Pause between attempts to reach a service that is down.
const int kReconnectPauseMs = 200;
// pcRmsLastFailure after a subscription that vRmsInterrupt ended.
const char* const kInterrupted = "interrupted";

// Why the calling thread's latest call could not reach the service; empty
// when it was answered.
thread_local std::string g_strLastFailure;

// The process's interrupt of subscriptions: an eventfd that
// vRmsInterrupt makes readable and the interrupted subscription clears.
// Made before main runs, so vRmsInterrupt never has to make it.
const int g_iInterruptFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// Takes a pending interrupt: true when there was one.
bool bTakeInterrupt()
{
    eventfd_t ullCount = 0;
    return g_iInterruptFd >= 0 && eventfd_read(g_iInterruptFd, &ullCount) == 0;
}

// Sleeps until llDeadlineMs, or less when bInterruptible and an interrupt
// comes (false then, with the interrupt taken).
bool bSleepUntil(int64_t llDeadlineMs, bool bInterruptible)
{
    for (int64_t llLeft = llDeadlineMs - llNowMs(); llLeft > 0; llLeft = llDeadlineMs - llNowMs()) {
        struct pollfd stWake = {bInterruptible ? g_iInterruptFd : -1, POLLIN, 0};
        if (poll(&stWake, 1, static_cast<int>(llLeft > 60000 ? 60000 : llLeft)) > 0 && bTakeInterrupt()) {
            return false;
        }  // an interrupted poll is resumed by the loop
    }
    return true;
}

// The wait of one subscription: the caller's limit, never negative.
int64_t llWaitMs(int iWaitLimit)
{
    return iWaitLimit > 0 ? iWaitLimit : 0;
}

class CRmsClient {
public:
    int m_iRead(const unsigned short* pusAddr, unsigned short usNum, unsigned char* pucValues,
                unsigned short usMax);
    int m_iCreateHandle(const unsigned short* pusAddr, unsigned short usNum);
    int m_iSubscribe(int iHandle, unsigned short* pusAddr, unsigned short* pusNum, unsigned char* pucValues,
                     unsigned short* pusMax, int iWaitLimit);
    void m_vCloseHandle(int iHandle);
    unsigned long long m_ullInstance() const { return m_ullServiceInstance.load(); }

private:
    bool m_bConnect();
    void m_vDisconnect();
    bool m_bRequest(const std::vector<uint8_t>& vecFrame, std::vector<uint8_t>& vecReply);
    bool m_bReadKnown(const unsigned short* pusAddr, unsigned short usNum, std::vector<_SRmsKnownValue>& vecValues);
    bool m_bDeclareWatch(const std::vector<uint16_t>& vecList);
    bool m_bSubscribeOnce(const std::vector<uint16_t>& vecList, unsigned short usMax, int64_t llDeadlineMs,
                          std::vector<_SRmsRegPair>& vecPairs);
    void m_vRemember(uint16_t usAddr, uint16_t usValue, bool bOverwrite);

    std::mutex m_oMutex;
    CRmsConnection m_oConn;
    std::string m_strPath;  // the service whose values are remembered
    ZeroTable<uint16_t> m_vecKnownValue;
    std::vector<bool> m_vecKnown;
    bool m_bWatchDeclared = false;  // m_vecWatch is the connection's watched set
    std::vector<uint16_t> m_vecWatch;
    std::map<int, std::vector<uint16_t>> m_mapHandles;
    int m_iNextHandle = 1;
    // The instance of the service that answered last (0: none yet).
    std::atomic<unsigned long long> m_ullServiceInstance{0};
};

bool CRmsClient::m_bConnect()
{
    if (m_oConn.bIsOpen()) {
        return true;
    }
    std::string strPath = sSocketPath();
    std::string strError;
    if (!m_oConn.bConnect(strPath, strError)) {
        g_strLastFailure = "connect " + strPath + ": " + strError;
        return false;
    }
    if (strPath != m_strPath) {
        // Another service: what was seen of the previous one means nothing here.
        m_strPath = strPath;
        m_vecKnown.assign(kRegisterCount, false);
        m_vecKnownValue = ZeroTable<uint16_t>(kRegisterCount);
    }
    m_bWatchDeclared = false;
    return true;
}

void CRmsClient::m_vDisconnect()
{
    m_oConn.vClose();
    m_bWatchDeclared = false;
}

// One request and its reply. A connection that was already open may have
// been broken by a restart of the service: the request is then tried once
// more on a fresh one (all requests sent this way are repeatable).
bool CRmsClient::m_bRequest(const std::vector<uint8_t>& vecFrame, std::vector<uint8_t>& vecReply)
{
    const bool bWasOpen = m_oConn.bIsOpen();
    for (int iTry = 0; iTry < (bWasOpen ? 2 : 1); ++iTry) {
        if (!m_bConnect()) {
            return false;
        }
        if (m_oConn.bRoundTrip(vecFrame, vecReply, llNowMs() + kRequestTimeoutMs)) {
            g_strLastFailure.clear();
            return true;
        }
        g_strLastFailure = "no reply from " + m_strPath;
        m_vDisconnect();
    }
    return false;
}

void CRmsClient::m_vRemember(uint16_t usAddr, uint16_t usValue, bool bOverwrite)
{
    if (bOverwrite || !m_vecKnown[usAddr]) {
        m_vecKnown[usAddr] = true;
        m_vecKnownValue[usAddr] = usValue;
    }
}

int CRmsClient::m_iRead(const unsigned short* pusAddr, unsigned short usNum, unsigned char* pucValues,
                        unsigned short usMax)
{
    if (pusAddr == nullptr || pucValues == nullptr || usNum == 0 || usNum > usMax) {
        return kFailure;
    }
    std::lock_guard<std::mutex> oLock(m_oMutex);
    std::vector<_SRmsKnownValue> vecValues;
    if (!m_bReadKnown(pusAddr, usNum, vecValues)) {
        return kFailure;
    }
    for (size_t i = 0; i < vecValues.size(); ++i) {
        uint16_t usValue = vecValues[i].usValue;
        if (vecValues[i].bKnown) {
            m_vRemember(pusAddr[i], usValue, false);
        } else if (m_vecKnown[pusAddr[i]]) {
            usValue = m_vecKnownValue[pusAddr[i]];
        }
        memcpy(pucValues + 2 * i, &usValue, 2);
    }
    return 0;
}

// One READ_KNOWN: the values, and the instance of the service noted.
bool CRmsClient::m_bReadKnown(const unsigned short* pusAddr, unsigned short usNum,
                              std::vector<_SRmsKnownValue>& vecValues)
{
    std::vector<uint8_t> vecReply;
    if (!m_bRequest(vecReadKnownRequest(pusAddr, usNum), vecReply)) {
        return false;
    }
    uint64_t ullInstance = 0;
    if (!bParseKnownValuesReply(vecReply.data(), vecReply.size(), ullInstance, vecValues) ||
        vecValues.size() != usNum) {
        g_strLastFailure = "malformed reply from " + m_strPath;
        m_vDisconnect();
        return false;
    }
    m_ullServiceInstance = ullInstance;
    return true;
}

// Makes vecList the connection's watched set, unless it already is.
bool CRmsClient::m_bDeclareWatch(const std::vector<uint16_t>& vecList)
{
    if (m_bWatchDeclared && m_oConn.bIsOpen() && vecList == m_vecWatch) {
        return true;
    }
    // The connection is opened first: opening it may tell that the service
    // is another one, whose registers were never seen. Its instance comes
    // with it.
    std::vector<_SRmsKnownValue> vecNone;
    if (!m_bConnect() || !m_bReadKnown(nullptr, 0, vecNone)) {
        return false;
    }
    std::vector<_SRmsWatchEntry> vecEntries;
    vecEntries.reserve(vecList.size());
    for (uint16_t usAddr : vecList) {
        vecEntries.push_back({usAddr, m_vecKnownValue[usAddr], static_cast<bool>(m_vecKnown[usAddr])});
    }
    std::vector<uint8_t> vecReply;
    if (!m_bRequest(vecWatchRequest(vecEntries), vecReply) || !bParseOkReply(vecReply.data(), vecReply.size())) {
        m_vDisconnect();
        return false;
    }
    m_vecWatch = vecList;
    m_bWatchDeclared = true;
    return true;
}

int CRmsClient::m_iCreateHandle(const unsigned short* pusAddr, unsigned short usNum)
{
    if (pusAddr == nullptr || usNum == 0) {
        return -1;
    }
    std::vector<uint16_t> vecList(pusAddr, pusAddr + usNum);
    std::sort(vecList.begin(), vecList.end());
    vecList.erase(std::unique(vecList.begin(), vecList.end()), vecList.end());

    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (!m_bDeclareWatch(vecList)) {
        return -1;
    }
    int iHandle = m_iNextHandle;
    m_iNextHandle = (m_iNextHandle == INT_MAX) ? 1 : m_iNextHandle + 1;
    m_mapHandles[iHandle] = std::move(vecList);
    return iHandle;
}

bool CRmsClient::m_bSubscribeOnce(const std::vector<uint16_t>& vecList, unsigned short usMax,
                                  int64_t llDeadlineMs, std::vector<_SRmsRegPair>& vecPairs)
{
    if (!m_bDeclareWatch(vecList)) {
        return false;
    }
    int64_t llLeft = llDeadlineMs - llNowMs();
    uint32_t uWaitMs = static_cast<uint32_t>(llLeft > 0 ? llLeft : 0);
    std::vector<uint8_t> vecReply;
    m_oConn.vSetWakeFd(g_iInterruptFd);
    bool bAnswered = m_oConn.bRoundTrip(vecSubscribeRequest(usMax, uWaitMs), vecReply, llNowMs() + uWaitMs + kReplyGraceMs);
    m_oConn.vSetWakeFd(-1);
    if (!bAnswered && m_oConn.bWoken()) {
        // The reply would come later on this connection: it goes, and the
        // next call declares the watched set again on a fresh one, with the
        // remembered values, so no change is lost.
        bTakeInterrupt();
        g_strLastFailure = kInterrupted;
        m_vDisconnect();
        return false;
    }
    if (!bAnswered ||
        !bParseDeliveryReply(vecReply.data(), vecReply.size(), vecPairs) || vecPairs.size() > usMax) {
        g_strLastFailure = "no valid delivery from " + m_strPath;
        m_vDisconnect();
        vecPairs.clear();
        return false;
    }
    g_strLastFailure.clear();
    return true;
}

int CRmsClient::m_iSubscribe(int iHandle, unsigned short* pusAddr, unsigned short* pusNum, unsigned char* pucValues,
                             unsigned short* pusMax, int iWaitLimit)
{
    const int64_t llDeadlineMs = llNowMs() + llWaitMs(iWaitLimit);
    std::lock_guard<std::mutex> oLock(m_oMutex);
    auto itHandle = m_mapHandles.find(iHandle);
    bool bUsable = pusAddr != nullptr && pusNum != nullptr && pucValues != nullptr && pusMax != nullptr &&
                   *pusMax > 0 && itHandle != m_mapHandles.end();
    // A subscription that delivers nothing returns only at its deadline, so
    // that a caller looping on it never spins, whatever went wrong.
    if (bUsable && bTakeInterrupt()) {
        g_strLastFailure = kInterrupted;
        return kFailure;
    }
    while (bUsable) {
        std::vector<_SRmsRegPair> vecPairs;
        if (m_bSubscribeOnce(itHandle->second, *pusMax, llDeadlineMs, vecPairs)) {
            if (vecPairs.empty()) {
                break;  // the wait ran out
            }
            for (size_t i = 0; i < vecPairs.size(); ++i) {
                pusAddr[i] = vecPairs[i].usAddr;
                memcpy(pucValues + 2 * i, &vecPairs[i].usValue, 2);
                m_vRemember(vecPairs[i].usAddr, vecPairs[i].usValue, true);
            }
            *pusNum = static_cast<unsigned short>(vecPairs.size());
            return 0;
        }
        int64_t llLeft = llDeadlineMs - llNowMs();
        if (llLeft <= 0) {
            break;
        }
        if (g_strLastFailure == kInterrupted ||
            !bSleepUntil(llNowMs() + (llLeft < kReconnectPauseMs ? llLeft : kReconnectPauseMs), true)) {
            g_strLastFailure = kInterrupted;
            return kFailure;
        }
    }
    if (!bSleepUntil(llDeadlineMs, true)) {
        g_strLastFailure = kInterrupted;
    }
    return kFailure;
}

void CRmsClient::m_vCloseHandle(int iHandle)
{
    // The watched set stays declared on the connection: the next handle
    // over the same list goes on from the changes held for it.
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_mapHandles.erase(iHandle);
}

// Never destroyed: a late call during process exit finds it intact.
CRmsClient& oClient()
{
    static CRmsClient* poClient = new CRmsClient;
    return *poClient;
}

}  // namespace

extern "C" int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                                unsigned short usMaxRegNum)
{
    return oClient().m_iRead(pusRegAddrBuf, usRegNum, pucRegValueBuf, usMaxRegNum);
}

extern "C" int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum)
{
    return oClient().m_iCreateHandle(pusRegAddrBuf, usRegNum);
}

extern "C" int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                                 unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit)
{
    return oClient().m_iSubscribe(iSubHandle, pusRegAddrBuf, pusRegNum, pucRegValueBuf, pusMaxRegNum, iWaitLimit);
}

extern "C" void vCloseSubHandle(int iSubHandle)
{
    oClient().m_vCloseHandle(iSubHandle);
}

extern "C" void vRmsInterrupt(void)
{
    if (g_iInterruptFd >= 0) {
        eventfd_write(g_iInterruptFd, 1);
    }
}

extern "C" unsigned long long ullRmsServiceInstance(void)
{
    return oClient().m_ullInstance();
}

extern "C" const char* pcRmsLastFailure(void)
{
    return g_strLastFailure.c_str();
}
