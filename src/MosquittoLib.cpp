#include "MosquittoLib.h"

#include <dlfcn.h>

#include <cstdlib>

namespace velmora {
namespace alarm_manager {

namespace {

const char* const kLibrary = "libmosquitto.so.1";

// Loads the library and its calls; empty on success, else the reason.
std::string strLoad(SMosquittoApi& stApi)
{
    void* pvLib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (pvLib == nullptr) {
        const char* pcError = dlerror();
        return pcError != nullptr ? pcError : kLibrary;
    }
#define AM_MOSQUITTO_LOAD(name)                                                 \
    stApi.name = reinterpret_cast<decltype(stApi.name)>(dlsym(pvLib, #name)); \
    if (stApi.name == nullptr) {                                                \
        return std::string(kLibrary) + ": no " #name;                           \
    }
    AM_MOSQUITTO_CALLS(AM_MOSQUITTO_LOAD)
#undef AM_MOSQUITTO_LOAD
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
