# The daemon's run time against the real register service: idle cost, latency
# from a register write to the sender starting, and change throughput.
am_add_bench(bench_daemon SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_daemon.cpp LIBS alarm_platform)
target_compile_definitions(bench_daemon PRIVATE AM_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
add_dependencies(bench_daemon alarm_manager rmsd)
