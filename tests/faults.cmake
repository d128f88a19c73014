# Fault tests on the real processes (daemon, register service, sender
# scripts): service outages, sender faults, stop signals at every stage, a
# configuration full of faults, broken trigger store segments, kill -9.
am_add_test(test_faults
  SOURCES test_faults_rig.cpp test_faults_service.cpp test_faults_sender.cpp test_faults_signals.cpp
          test_faults_config.cpp test_faults_store.cpp test_faults_streams.cpp test_faults_clock.cpp PROCESSES)
add_dependencies(test_faults alarm_manager rmsd rmsctl)

# Preloaded into the daemon by the tests that move its wall clock.
add_library(am_wallclock_step SHARED support/wallclock_step.c)
target_link_libraries(am_wallclock_step PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_faults am_wallclock_step)
target_compile_definitions(test_faults PRIVATE AM_WALLCLOCK_STEP_LIB="$<TARGET_FILE:am_wallclock_step>")

# All alarm policies and e-mail on the real processes.
am_add_test(test_policy_e2e SOURCES test_faults_rig.cpp test_policy_e2e.cpp COST 50)
add_dependencies(test_policy_e2e alarm_manager rmsd rmsctl)
