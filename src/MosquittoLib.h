// libmosquitto, loaded only when MQTT is on: the daemon does not link it,
// so a daemon without mqtt_host maps neither it nor its TLS libraries. The
// calls go through this table, filled from the library's own symbols (the
// header's declarations give the types).
#ifndef VELMORA_ALARM_MANAGER_MOSQUITTOLIB_H
#define VELMORA_ALARM_MANAGER_MOSQUITTOLIB_H

#include <mosquitto.h>

#include <string>

namespace velmora {
namespace alarm_manager {

#define AM_MOSQUITTO_CALLS(X)                                                                                  \
    X(mosquitto_lib_init) X(mosquitto_new) X(mosquitto_destroy)                       \
    X(mosquitto_connect_callback_set) X(mosquitto_publish_callback_set) X(mosquitto_log_callback_set)          \
    X(mosquitto_will_set) X(mosquitto_tls_set) X(mosquitto_tls_opts_set) X(mosquitto_username_pw_set)         \
    X(mosquitto_connect) X(mosquitto_reconnect) X(mosquitto_disconnect) X(mosquitto_publish)                   \
    X(mosquitto_socket) X(mosquitto_want_write) X(mosquitto_loop_read) X(mosquitto_loop_write)                 \
    X(mosquitto_loop_misc) X(mosquitto_strerror) X(mosquitto_connack_string)                                  \
    X(mosquitto_connect_async) X(mosquitto_loop) X(mosquitto_subscribe) X(mosquitto_subscribe_callback_set)   \
    X(mosquitto_message_callback_set) X(mosquitto_disconnect_callback_set)

struct SMosquittoApi {
#define AM_MOSQUITTO_MEMBER(name) decltype(&::name) name = nullptr;
    AM_MOSQUITTO_CALLS(AM_MOSQUITTO_MEMBER)
#undef AM_MOSQUITTO_MEMBER
};

// The library (libmosquitto.so.1), loaded and initialised on the first
// call and kept for the life of the process; null, with the reason in
// strError, when it or one of its calls cannot be found.
const SMosquittoApi* pstMosquittoApi(std::string& strError);

}  // namespace alarm_manager
}  // namespace velmora

#endif
