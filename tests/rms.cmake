# Register service (rmsd, rmsctl), its client library and the host SMS sender.
am_add_test(test_rms_service SOURCES test_rms_service.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rms_service rmsd rmsctl)
am_add_test(test_rms_client SOURCES test_rms_client.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rms_client rmsd rmsctl)
am_add_test(test_sendalarm SOURCES test_sendalarm.cpp)
am_add_test(test_rmsd_log SOURCES test_rmsd_log.cpp test_modbus_rig.cpp test_faults_rig.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_log rmsd rmsctl)
