# The daemon's start-up path over a configuration of 200 records read from a
# file, with its trigger store under a private key.
am_add_bench(bench_setup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_setup.cpp LIBS alarm_core am_test_support)
