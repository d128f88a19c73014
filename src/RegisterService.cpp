// The register service client as the worker's register service.
#include "RegisterService.h"

#include "rmsapi.h"

namespace velmora {
namespace alarm_manager {

namespace {

// Each override passes its arguments unchanged to the global client function of the same name.
class CRmsRegisterService : public CRegisterService {
public:
    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short usMaxRegNum) override
    {
        return ::iGetValueWithReg(pusRegAddrBuf, usRegNum, pucRegValueBuf, usMaxRegNum);
    }

    int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) override
    {
        return ::iCreatSubHandleWithReg(pusRegAddrBuf, usRegNum);
    }

    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        return ::iSubscribeWithReg(iSubHandle, pusRegAddrBuf, pusRegNum, pucRegValueBuf, pusMaxRegNum, iWaitLimit);
    }

    void vCloseSubHandle(int iSubHandle) override { ::vCloseSubHandle(iSubHandle); }

    bool bRegisterServiceDown(std::string& strCause) override
    {
        // An empty failure text from the client means it reached the service, so the service is
        // not down.
        strCause = pcRmsLastFailure();
        return !strCause.empty();
    }

    unsigned long long ullServiceInstance() override { return ullRmsServiceInstance(); }

    void vInterruptWait() override { vRmsInterrupt(); }
};

}  // namespace

CRegisterService& oSystemRegisterService()
{
    // Built on the first call and never deleted, so it can still be used from atexit handlers; a
    // function-local static is initialised only once, even when threads race.
    static CRegisterService* poService = new CRmsRegisterService;
    return *poService;
}

}  // namespace alarm_manager
}  // namespace velmora
