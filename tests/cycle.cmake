add_library(am_fake_rms STATIC support/FakeRegisterService.cpp)
target_include_directories(am_fake_rms PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(am_fake_rms PUBLIC alarm_core)

am_add_test(test_worker_cycle SOURCES test_worker_cycle.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_worker_notify SOURCES test_worker_notify.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_dispatch SOURCES test_dispatch.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_alarm_repeat SOURCES test_alarm_repeat.cpp LIBS alarm_core)
am_add_test(test_policy_engine SOURCES test_policy_engine.cpp LIBS am_fake_rms alarm_core)

am_add_test(test_process_loop SOURCES test_process_loop.cpp PROCESSES)
add_dependencies(test_process_loop alarm_manager)

am_add_test(test_end_to_end SOURCES test_end_to_end.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_end_to_end alarm_manager rmsd rmsctl)

am_add_test(test_start_delay SOURCES test_start_delay.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_policy SOURCES test_policy.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_policy_free SOURCES test_policy_free.cpp LogCapture.cpp AlarmTestEnv.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_program_limits SOURCES test_program_limits.cpp LIBS am_fake_rms alarm_core)
am_add_test(test_alarm_env SOURCES test_alarm_env.cpp LIBS alarm_core)

# The worker's reload on the fake service: state carried by name and
# condition, fresh alarms, a configuration that cannot run, the idle wait.
am_add_test(test_reload_worker SOURCES test_reload_worker.cpp LIBS am_fake_rms alarm_core)
