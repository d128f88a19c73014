# Reload on the real processes: SIGHUP, the service manager's notifications
# around it, a configuration that cannot run, alarmctl reload.
am_add_test(test_reload SOURCES test_reload.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_reload alarm_manager alarmctl rmsd rmsctl)
