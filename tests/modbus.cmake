# Modbus in the register service: map reader and request planner; rmsd
# against simulated field devices (pymodbus, over TCP and over a socat
# pseudo-terminal pair), mbpoll against its Modbus TCP server, and the
# daemon driven end to end; rmsd's own limits (lock, clients, streams).
am_add_test(test_modbus_map SOURCES test_modbus_map.cpp LIBS rmsd_modbus)
