// Client of the register service: reads and change subscriptions of the
// device's 16-bit registers. A value travels as two bytes in host byte order.
#ifndef RMSAPI_H
#define RMSAPI_H

extern "C" {

// Reads the current values of usRegNum registers into pucRegValueBuf, two
// bytes per register, entry i for pusRegAddrBuf[i]. Returns 0 on success.
int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                     unsigned short usMaxRegNum);

// Opens a subscription over the listed registers; returns a handle.
int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum);

// Waits up to iWaitLimit milliseconds for changes of the subscribed registers.
// Returns 0 when k changed registers were delivered: their addresses at the
// start of pusRegAddrBuf, their values in pucRegValueBuf and k in *pusRegNum.
// A subscription that delivers nothing returns non-zero at the end of its
// wait, or earlier after vRmsInterrupt.
int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                      unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit);

// Releases a subscription handle.
void vCloseSubHandle(int iSubHandle);

// Host extension: ends the subscription under way in this process at once
// (non-zero, pcRmsLastFailure() "interrupted"), or, when none is, the next
// one as soon as it starts: each call ends one subscription. Changes are not
// lost: the next subscription delivers them. Async-signal-safe.
void vRmsInterrupt(void);

// Host extension: the instance of the register service that last answered
// this process, a number other than 0 that the service draws as it starts:
// a changed one tells that the service restarted. 0 before any answer.
unsigned long long ullRmsServiceInstance(void);

// Host extension: why the latest of the calls above could not reach the
// service (for example "connect /run/rmsd.sock: No such file or
// directory"), or "" when it was answered. The text stays valid until the
// next call.
const char* pcRmsLastFailure(void);
}

#endif
