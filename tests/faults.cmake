# Fault tests on the real processes (daemon, register service, sender
# scripts): service outages, sender faults, stop signals at every stage, a
# configuration full of faults, broken trigger store segments, kill -9.
am_add_test(test_faults
  SOURCES test_faults_rig.cpp test_faults_service.cpp test_faults_sender.cpp test_faults_signals.cpp
          test_faults_config.cpp test_faults_store.cpp test_faults_streams.cpp)
add_dependencies(test_faults alarm_manager rmsd rmsctl)
