# Helpers shared by the tests and the benchmarks: temporary directories,
# private shared-memory keys, child processes, an MQTT broker (mosquitto)
# with its command-line clients, and the rig that runs the
# register service and the daemon on private paths.
if(NOT TARGET am_test_support)
  add_library(am_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/TestSupport.cpp ${CMAKE_CURRENT_LIST_DIR}/DaemonRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MqttBroker.cpp)
  target_include_directories(am_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(am_test_support PUBLIC Threads::Threads)
  target_compile_definitions(am_test_support PUBLIC
    AM_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    AM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
