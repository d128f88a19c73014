// The register service as the worker calls it: one of the three parts of
// its seam (AlarmEnv.h). oSystemRegisterService is the client of the
// daemon's register service; tests serve registers from memory.
//
// Contract of every implementation:
// - The four register calls behave as the register service client documents
//   in rmsapi.h. In particular a subscription that delivers nothing returns
//   non-zero only when its wait limit has passed on the monotonic clock, so a
//   caller that loops on it never spins.
// - bRegisterServiceDown, asked after a register call returned non-zero,
//   tells whether the service could not be reached at all (strCause then
//   says why) or answered (a subscription whose wait ran out).
// - ullServiceInstance tells which instance of the service answered the
//   latest register call: a number the service draws as it starts, so a
//   changed one tells of a restart; 0 while none answered or when the
//   service does not say.
// - vInterruptWait, called from any thread, ends the subscription under way
//   at once (non-zero), or, when none is, the next one as it starts; the
//   changes it did not deliver come with the next subscription. A stop
//   and a reload call it, so neither waits out a subscription.
#ifndef VELMORA_ALARM_MANAGER_REGISTERSERVICE_H
#define VELMORA_ALARM_MANAGER_REGISTERSERVICE_H

#include <string>

namespace velmora {
namespace alarm_manager {

class CRegisterService {
public:
    virtual ~CRegisterService() = default;

    virtual int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum,
                                 unsigned char* pucRegValueBuf, unsigned short usMaxRegNum) = 0;
    virtual int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) = 0;
    virtual int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                                  unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) = 0;
    virtual void vCloseSubHandle(int iSubHandle) = 0;
    virtual bool bRegisterServiceDown(std::string& strCause) = 0;
    virtual unsigned long long ullServiceInstance() = 0;
    virtual void vInterruptWait() = 0;
};

// The register service client (rmsapi.h): its socket is RMS_SOCKET; a
// subscription waits the caller's limit. Safe from any thread; never
// destroyed.
CRegisterService& oSystemRegisterService();

}  // namespace alarm_manager
}  // namespace velmora

#endif
