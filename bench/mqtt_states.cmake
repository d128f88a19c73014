# With MQTT on, the state pass after every cycle: what an alarm whose state
# did not move costs.
am_add_bench(bench_mqtt_states SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_mqtt_states.cpp LIBS alarm_core)
