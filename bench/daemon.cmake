# The daemon's run time against the real register service: idle cost, latency
# from a register write to the sender starting, and change throughput.
am_add_bench(bench_daemon SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_daemon.cpp LIBS alarm_platform am_test_support)
add_dependencies(bench_daemon alarm_manager rmsd rmsctl)
