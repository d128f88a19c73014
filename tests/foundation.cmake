am_add_test(test_platform SOURCES test_platform.cpp test_memory_use.cpp LIBS alarm_platform)
am_add_test(test_process SOURCES test_process.cpp LIBS alarm_platform PROCESSES)
add_dependencies(test_process alarm_manager)
am_add_test(test_text_number SOURCES test_text_number.cpp LIBS alarm_platform)
