# The MQTT broker fixture (mosquitto with its clients) on its own.
am_add_test(test_mqtt_broker SOURCES test_mqtt_broker.cpp PROCESSES)

# The daemon publishing to mosquitto: events, states, outages, refusals.
am_add_test(test_mqtt_daemon SOURCES test_faults_rig.cpp test_mqtt_daemon.cpp PROCESSES COST 40)
add_dependencies(test_mqtt_daemon alarm_manager alarmctl rmsd rmsctl)

# Slug, JSON, settings and outbox without a broker.
am_add_test(test_mqtt_units SOURCES test_mqtt_units.cpp LIBS alarm_core)
