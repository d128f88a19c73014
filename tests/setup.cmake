# Alarm configuration: record parser, alarm table set-up, trigger store.
# These tests record the daemon's log calls through LogCapture.cpp.
am_add_test(test_alarm_parser SOURCES test_alarm_parser.cpp LogCapture.cpp LIBS alarm_core)
am_add_test(test_alarm_setup SOURCES test_alarm_setup.cpp LogCapture.cpp AlarmTestEnv.cpp LIBS alarm_core)
am_add_test(test_trigger_store SOURCES test_trigger_store.cpp LogCapture.cpp AlarmTestEnv.cpp LIBS alarm_core)
