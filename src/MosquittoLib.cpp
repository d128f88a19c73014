#include "MosquittoLib.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

namespace velmora {
namespace alarm_manager {

namespace {

const char* const kLibrary = "libmosquitto.so.1";

// Each call's name and its place in the table: one loop fills them all.
struct SMosquittoCall {
    const char* m_pcName;
    size_t m_uiOffset;
};

#define AM_MOSQUITTO_ENTRY(name) {#name, offsetof(SMosquittoApi, name)},
const SMosquittoCall kCalls[] = {AM_MOSQUITTO_CALLS(AM_MOSQUITTO_ENTRY)};
#undef AM_MOSQUITTO_ENTRY

static_assert(sizeof(void*) == sizeof(&mosquitto_lib_init), "a call's address fits a data pointer");

// Loads the library and its calls; empty on success, else the reason.
std::string strLoad(SMosquittoApi& stApi)
{
    void* pvLib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (pvLib == nullptr) {
        const char* pcError = dlerror();
        return pcError != nullptr ? pcError : kLibrary;
    }
    for (const SMosquittoCall& stCall : kCalls) {
        void* pvCall = dlsym(pvLib, stCall.m_pcName);
        if (pvCall == nullptr) {
            return std::string(kLibrary) + ": no " + stCall.m_pcName;
        }
        memcpy(reinterpret_cast<char*>(&stApi) + stCall.m_uiOffset, &pvCall, sizeof(pvCall));
    }
    stApi.mosquitto_lib_init();
    return "";
}

}  // namespace

const SMosquittoApi* pstMosquittoApi(std::string& strError)
{
    static SMosquittoApi stApi;
    static const std::string strLoadError = strLoad(stApi);
    strError = strLoadError;
    return strLoadError.empty() ? &stApi : nullptr;
}

}  // namespace alarm_manager
}  // namespace velmora
