am_add_test(test_platform SOURCES test_platform.cpp test_memory_use.cpp LIBS alarm_platform)
am_add_test(test_service_notify SOURCES test_service_notify.cpp LIBS alarm_platform)
am_add_test(test_process SOURCES test_process.cpp LIBS alarm_platform alarm_build_info PROCESSES)
add_dependencies(test_process alarm_manager rmsd rmsctl alarmctl)
am_add_test(test_text_number SOURCES test_text_number.cpp LIBS alarm_platform)
# The daemon's short options, read against APR's getopt as a peer.
am_add_test(test_option_scan SOURCES test_option_scan.cpp LIBS alarm_core PkgConfig::APR)
