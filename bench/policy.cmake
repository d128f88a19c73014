# The cost of the alarm policies: set-up with and without the keys, and one
# evaluated change with and without a policy object.
am_add_bench(bench_policy SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_policy.cpp LIBS alarm_core am_test_support)
