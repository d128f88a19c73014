# alarmctl: the configuration check table, status and reset on a store
# written by a real daemon run, test against the register service with a
# recording sender.
am_add_test(test_alarmctl
  SOURCES test_alarmctl_check.cpp test_alarmctl_store.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_alarmctl alarmctl alarm_manager rmsd rmsctl)
