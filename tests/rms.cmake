# Register service (rmsd, rmsctl), its client library and the host SMS sender.
am_add_test(test_rms_service SOURCES test_rms_service.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rms_service rmsd rmsctl)
am_add_test(test_rms_client SOURCES test_rms_client.cpp LIBS alarm_platform PROCESSES)
am_add_test(test_rmsd_notify SOURCES test_rmsd_notify.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_notify rmsd)
add_dependencies(test_rms_client rmsd rmsctl)
am_add_test(test_sendalarm SOURCES test_sendalarm.cpp)
am_add_test(test_rmsd_log SOURCES test_rmsd_log.cpp test_modbus_rig.cpp test_faults_rig.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_log rmsd rmsctl)
# The register service's parts through their interfaces: the poll loop and
# its participants, the table's write observers, a field source's state.
am_add_test(test_rmsd_parts SOURCES test_rmsd_loop.cpp test_rmsd_table.cpp test_rmsd_sources.cpp LIBS rmsd_service)
