# The one-daemon lock as others left it, on the real processes: alarmctl
# reload and the daemon's start.
am_add_test(test_instance_lock SOURCES test_instance_lock.cpp test_faults_rig.cpp PROCESSES)
add_dependencies(test_instance_lock alarm_manager alarmctl rmsd rmsctl)
