# Modbus in the register service: map reader and request planner; rmsd
# against simulated field devices (pymodbus, over TCP and over a socat
# pseudo-terminal pair), mbpoll against its Modbus TCP server, and the
# daemon driven end to end; rmsd's own limits (lock, clients, streams).
am_add_test(test_modbus_map SOURCES test_modbus_map.cpp LIBS rmsd_modbus)
# The Modbus TCP server's access rules: write ranges, allowed networks.
am_add_test(test_modbus_access SOURCES test_modbus_access.cpp LIBS rmsd_access)
am_add_test(test_modbus_peers SOURCES test_modbus_peers.cpp test_modbus_rig.cpp test_faults_rig.cpp
            LIBS alarm_platform PROCESSES)
add_dependencies(test_modbus_peers alarm_manager rmsd rmsctl)
am_add_test(test_rmsd_limits SOURCES test_rmsd_limits.cpp test_modbus_rig.cpp test_faults_rig.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_limits rmsd rmsctl)
# Address mapping of every poll path against a device with a different value
# at every address, and the Modbus TCP server's range checks at register 65535.
am_add_test(test_modbus_bounds SOURCES test_modbus_mapping.cpp test_modbus_server_edges.cpp test_modbus_rig.cpp
            test_faults_rig.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_modbus_bounds rmsd rmsctl)
# Who may use rmsd's Modbus TCP server and what they may write, on the real
# service with a pymodbus master and raw connections.
am_add_test(test_rmsd_access SOURCES test_rmsd_modbus_access.cpp test_modbus_rig.cpp test_faults_rig.cpp
            LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_access rmsd rmsctl)
# rmsd's per-source figures: the request on the wire, rmsctl sources against
# a simulated device and a dead port, its metrics checked by promtool.
am_add_test(test_rmsd_figures SOURCES test_rmsd_figures.cpp test_modbus_rig.cpp test_faults_rig.cpp
            LIBS alarm_platform PROCESSES)
add_dependencies(test_rmsd_figures rmsd rmsctl)
