# alarmctl: the configuration check table, status and reset on a store
# written by a real daemon run, test against the register service with a
# recording sender.
am_add_test(test_alarmctl
  SOURCES test_alarmctl_check.cpp test_alarmctl_store.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_alarmctl alarmctl alarm_manager rmsd rmsctl)

# alarmctl record and replay: each scenario on the real processes and through
# the replay of its recording; --expect and malformed input.
am_add_test(test_alarmctl_replay SOURCES test_faults_rig.cpp test_alarmctl_replay.cpp PROCESSES COST 40)
add_dependencies(test_alarmctl_replay alarmctl alarm_manager rmsd rmsctl am_wallclock_step)
target_compile_definitions(test_alarmctl_replay PRIVATE AM_WALLCLOCK_STEP_LIB="$<TARGET_FILE:am_wallclock_step>")

# The line edits of alarmctl replay --expect, against an independent table.
am_add_test(test_alarmctl_diff SOURCES test_alarmctl_diff.cpp ${CMAKE_SOURCE_DIR}/alarmctl/alarmctl_diff.cpp)
target_include_directories(test_alarmctl_diff PRIVATE ${CMAKE_SOURCE_DIR}/alarmctl)

# alarmctl fleet against a real broker (mosquitto) with simulated devices
# and one real daemon.
am_add_test(test_alarmctl_fleet SOURCES test_alarmctl_fleet.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_alarmctl_fleet alarmctl alarm_manager rmsd rmsctl)
